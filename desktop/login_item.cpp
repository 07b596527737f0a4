/*
 * Builds the text of an autostart entry for the running executable and puts it in the user's
 * autostart folder. The folder and the text are both worked out before anything is written, so a
 * failure in either leaves the disk untouched.
 */
#include "desktop/login_item.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/paths.hpp"

namespace kiv_desktop_lib {

kiv_core::Result<std::string> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (config && *config == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return kiv_core::fail("no home folder");
  return std::string(home) + "/.config/autostart";
}

kiv_core::Result<std::string> autostart_entry(std::string_view exe) {
  // An argument in Exec is quoted; inside the quotes ", `, $ and \ take a
  // backslash. The value as a whole is a string, whose own escape doubles
  // every backslash. A literal % is written %%.
  std::string quoted = "\"";
  for (char c : exe) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and a UTF-8
    // path would be refused as holding control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return kiv_core::fail("cannot start " + std::string(exe) + " at login");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      // Both escape layers are applied at once: $ is written as \\$, which the string layer
      // reduces to \$ and the quoting layer to $. A backslash comes out as four.
      quoted += "\\\\";
      if (c == '\\') quoted += "\\\\";
      else quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane\n"
         "Comment=Capture and organise your tasks\n"
         "Exec=" + quoted + " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

kiv_core::Status enable_login_item() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kiv_core::fail("finding the program: " + ec.message());
  auto dir = KIV_TRY(autostart_dir());
  auto text = KIV_TRY(autostart_entry(exe.string()));
  KIV_TRY(kiv_core::paths::make_private_dir(dir));
  std::string path = dir + "/com.vexum.kiv.desktop";
  // The partial file sits in the same folder, so the rename replaces an older entry in one step.
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return kiv_core::fail("writing " + partial);
    out << text;
    if (!out.flush()) return kiv_core::fail("writing " + partial);
  }
  std::filesystem::permissions(partial, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(partial, path, ec);
  if (ec) return kiv_core::fail("writing " + path + ": " + ec.message());
  return {};
}

}  // namespace kiv_desktop_lib
