#include "desktop/claude.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_pretty.hpp"
#include "core/base/regular_file.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/replace_file.hpp"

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

// The largest configuration file read, and the largest one written: the
// file is a few kilobytes in practice, and indentation grows with depth.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
constexpr size_t kMaxWrittenBytes = size_t{8} << 20;
// A number is kept as the exact text it was written with, in a binary value
// of this subtype (JSON text never yields binary values, so nothing else can
// be mistaken for one).
constexpr std::uint8_t kNumberText = 'N';

// What reading the file found.
struct Read {
  bool exists = false;
  std::string bytes;
  mode_t mode = kNewFileMode;
  std::string error;  // why an existing file could not be read
};

// Reads the file without blocking on a pipe, refusing anything but a regular
// file and a file above kMaxFileBytes.
Read read_whole(const std::string& path) {
  Read out;
  auto file = kiv_core::read_regular_file(path, kMaxFileBytes);
  if (!file) {
    out.exists = file.error().code != ENOENT;
    if (out.exists) out.error = std::move(file.error().reason);
    return out;
  }
  out.exists = true;
  out.bytes = std::move(file->bytes);
  out.mode = file->mode;
  return out;
}

std::string_view without_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Builds the file's value, keeping every number that is not a plain 64-bit
// integer as its own text, so that a member this program does not own is
// written back as it stood (123456789012345678901234567890 stays so).
class Builder : public nlohmann::json_sax<Sorted> {
 public:
  Sorted root;
  std::string error;

  bool null() override { return put(Sorted(nullptr)); }
  bool boolean(bool b) override { return put(Sorted(b)); }
  bool number_integer(number_integer_t n) override { return put(Sorted(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Sorted(n)); }
  bool number_float(number_float_t, const string_t& text) override {
    return put(Sorted::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText));
  }
  bool string(string_t& s) override { return put(Sorted(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Sorted::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Sorted::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Places a value in the open container (or as the root); a container's
  // address stays valid while it is open, since nothing else is added to
  // its parent until it closes.
  Sorted* place(Sorted v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Sorted& top = *stack_.back();
    if (top.is_object()) {
      Sorted& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(Sorted v) {
    place(std::move(v));
    return true;
  }
  bool open(Sorted v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Sorted*> stack_;
  std::string key_;
};

// Parses the file's text; the error is the parser's message, or the
// nesting limit's.
std::expected<Sorted, std::string> parse(std::string_view text) {
  if (auto nested = kiv_core::check_nesting(text); !nested) return std::unexpected(nested.error().top());
  Builder builder;
  if (!Sorted::sax_parse(text.begin(), text.end(), &builder))
    return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

// A scalar as the file shows it: numbers as the exact text they were read
// with (a binary value), strings escaped, the rest as nlohmann writes it.
void write_scalar(std::string& out, const Sorted& v) {
  if (v.is_binary()) {
    const auto& text = v.get_binary();
    out.append(text.begin(), text.end());
  } else if (v.is_string()) {
    kiv_core::append_json_string(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

// Writes `bytes` to `path` through a temporary file beside it that gets
// `mode`, is synced and renamed over `path`. The error is the system's
// message.
Outcome<void> write_replacing(const std::string& path, std::string_view bytes, mode_t mode) {
  auto replaced = replace_file(path, path + ".XXXXXX", bytes, mode);
  if (!replaced) return std::unexpected(std::string(std::strerror(replaced.error().code)));
  return {};
}

// The file that writing `path` should replace: the target of a symbolic
// link, so that a linked configuration stays linked. Only for the
// configuration itself: the backup name is always replaced as it stands.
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
  if (!old.error.empty()) return std::unexpected(cannot_read(old.error));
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
  // The written form: the program's indented layout, with number texts kept
  // as they stood.
  std::string text;
  kiv_core::append_pretty(text, config, write_scalar);
  if (text.size() > kMaxWrittenBytes)
    return std::unexpected("Claude's settings file would grow beyond " +
                           std::to_string(kMaxWrittenBytes >> 20) + " MiB; nothing changed");
  // A link at the backup name is replaced, never written through: it could
  // point at any file of the user's.
  if (old.exists) (void)write_replacing(path + std::string(kBackupSuffix), old.bytes, old.mode);
  return write_replacing(write_target(path), text, old.mode);
}

bool claude_connected_file(const std::string& path) {
  Read r = read_whole(path);
  if (!r.exists || !r.error.empty() || !kiv_core::is_utf8(r.bytes)) return false;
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
