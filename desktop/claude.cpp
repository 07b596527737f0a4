#include "desktop/claude.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json.hpp"
#include "desktop/commands/commands.hpp"

namespace kiv_desktop_lib {

namespace fs = std::filesystem;

namespace {

// The program's own JSON values for this file: a sorted map, so every
// object is written with its keys in ascending byte order.
using Sorted = nlohmann::json;

constexpr std::string_view kNoLocation = "Can't find where Claude keeps its settings";
constexpr std::string_view kNotExpected =
    "Claude's settings file is not what Orvane expects; nothing changed";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBackupSuffix = ".before-orvane";
constexpr mode_t kNewFileMode = 0600;

std::string cannot_read(std::string_view reason) {
  return "Claude's settings file can't be read (" + std::string(reason) + "); nothing changed";
}

// An environment variable that is set, not empty and UTF-8.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && kiv_core::is_utf8(v) ? v : nullptr;
}

// What reading the file found.
struct Read {
  bool exists = false;
  std::string bytes;
  mode_t mode = kNewFileMode;
  int error = 0;  // errno of a failed read
};

Read read_whole(const std::string& path) {
  Read out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.error = errno;
    return out;
  }
  out.exists = true;
  struct stat st;
  if (::fstat(fd, &st) == 0) out.mode = st.st_mode & 07777;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view without_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Parses the file's text; the error is the parser's message.
std::expected<Sorted, std::string> parse(std::string_view text) {
  try {
    return Sorted::parse(text);
  } catch (const Sorted::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Writes `bytes` to `path` through a temporary file beside it that gets
// `mode`, is synced and renamed over `path`. The error is the system's
// message.
Outcome<void> write_replacing(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string name = path + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail_with = [&](int code) -> Outcome<void> {
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(std::string(std::strerror(code)));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail_with(errno);
  if (::fsync(fd) != 0) return fail_with(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(name.c_str());
    return std::unexpected(std::string(std::strerror(code)));
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(name.c_str());
    return std::unexpected(std::string(std::strerror(code)));
  }
  return {};
}

// The file that writing `path` should replace: the target of a symbolic
// link, so that a linked configuration stays linked.
std::string write_target(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

}  // namespace

std::optional<std::string> claude_config() {
  std::string base;
  const char* xdg = env_text("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = env_text("HOME");
    if (!home) return std::nullopt;
    base = std::string(home) + "/.config";
  }
  return (fs::path(base) / "Claude" / "claude_desktop_config.json").string();
}

Outcome<void> claude_connect_file(const std::string& path, const std::string& exe) {
  Read old = read_whole(path);
  if (old.error) return std::unexpected(cannot_read(std::strerror(old.error)));
  if (old.exists && !kiv_core::is_utf8(old.bytes)) return std::unexpected(cannot_read(kNotUtf8));

  Sorted config = Sorted::object();
  if (old.exists) {
    auto parsed = parse(without_boms(old.bytes));
    if (!parsed) return std::unexpected(cannot_read(parsed.error()));
    config = std::move(*parsed);
  }
  if (!config.is_object()) return std::unexpected(std::string(kNotExpected));

  Sorted& servers = config["mcpServers"];
  if (!servers.is_object()) servers = Sorted::object();
  servers["orvane"] = Sorted{{"args", Sorted::array({"--mcp"})}, {"command", kiv_core::utf8_lossy(exe)}};

  std::error_code ec;
  fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (old.exists) (void)write_replacing(write_target(path + std::string(kBackupSuffix)), old.bytes, old.mode);
  std::string text = config.dump(2, ' ', false, Sorted::error_handler_t::replace);
  return write_replacing(write_target(path), text, old.mode);
}

bool claude_connected_file(const std::string& path) {
  Read r = read_whole(path);
  if (!r.exists || r.error || !kiv_core::is_utf8(r.bytes)) return false;
  auto parsed = parse(without_boms(r.bytes));
  if (!parsed || !parsed->is_object()) return false;
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object()) return false;
  auto entry = servers->find("orvane");
  return entry != servers->end() && entry->is_object();
}

Outcome<void> claude_connect() {
  auto path = claude_config();
  if (!path) return std::unexpected(std::string(kNoLocation));
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return claude_connect_file(*path, exe.string());
}

bool claude_connected() {
  auto path = claude_config();
  return path && claude_connected_file(*path);
}

Answer claude_connected_cmd(const Call&) { return Answer::json(kiv_core::Json(claude_connected())); }

Answer claude_connect_cmd(const Call&) { return answer_of(claude_connect()); }

}  // namespace kiv_desktop_lib
