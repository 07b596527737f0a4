/*
 * Finds, checks and installs a newer release of the running program. A check fetches a JSON
 * manifest, reads the entry for this platform and compares its version with the running one. An
 * install repeats that check, downloads the package into memory, verifies its minisign signature
 * and the release named in the signed comment, and only then replaces the program file and calls
 * the restart function. PendingUpdate holds the result of the last successful check under its own
 * mutex; the restart hook is process-wide, and updater_for copies it into each Updater. The
 * command functions at the end build a new Updater per call, so settings are read afresh each
 * time.
 */
#include "desktop/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "core/base/http_client.hpp"
#include "core/base/json.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/replace_file.hpp"

#ifndef KIV_UPDATE_URL
// Base address only; channel_address appends the path and file name of the channel's manifest.
#define KIV_UPDATE_URL "https://updates.orvane.app"
#endif
#ifndef KIV_UPDATE_PUBKEY
// Must be in a form that parse_public_key reads. With an unreadable key installs_updates is false,
// and both update commands stop before any download.
#define KIV_UPDATE_PUBKEY ""
#endif
#ifndef KIV_VERSION
// Must be a string literal, because fetch joins it to the user agent at compile time. It also has
// to parse as three numbers, or check_release fails after reading the manifest.
#define KIV_VERSION "0.0.0"
#endif

namespace kiv_desktop_lib {

using kiv_core::Error;
using kiv_core::fail;
using kiv_core::Json;
using kiv_core::Result;
using kiv_core::Status;

namespace {

constexpr std::string_view kLatest = "This is already the latest version";
constexpr std::string_view kPackageBuild = "This build installs updates through its package";
// Appended to errors raised before the program file is touched; it starts with a semicolon so that
// it continues the sentence before it.
constexpr std::string_view kNothingInstalled = "; nothing was installed";
// The argument the login item starts the program with: no window, only the
// tray icon.
constexpr std::string_view kHidden = "--hidden";

#if defined(__x86_64__)
// The same text must appear as a key under "platforms" in the manifest and as the "platform" word
// of the signed comment.
constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#else
constexpr std::string_view kPlatform = "linux-unknown";
#endif

std::string sys_error(int code) { return std::strerror(code); }

// ORVANE_DB set, valid UTF-8 and not empty.
bool development_mode() {
  const char* db = std::getenv("ORVANE_DB");
  return db && *db && kiv_core::is_utf8(db);
}

// ---------------------------------------------------------------------------
// Addresses

// Only https, except plain http to loopback in development mode. Returns
// whether the address is plain http.
Result<bool> allowed_address(const std::string& url, bool development) {
  auto a = kiv_core::http::parse_address(url);
  // A malformed address is reported before its scheme is looked at, so the user sees the parser's
  // reason.
  if (!a) return fail("The update address " + url + " can't be used: " + a.error().top());
  if (a->scheme == "https") return false;
  if (a->scheme == "http" && development && kiv_core::http::is_loopback_host(a->host)) return true;
  return fail("Updates are fetched only over https, not from " + url);
}

// ---------------------------------------------------------------------------
// Downloads

std::string size_text(size_t bytes) {
  // Limits that are whole mebibytes read better that way: 209715200 gives "200 MiB", while 1500000
  // stays "1500000 bytes".
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Fetches `url` whole, with a cap on its size and a limit on its time.
// `what` names it in the error texts ("manifest", "package").
Result<std::string> fetch(const std::string& url, std::string_view what, size_t cap, long seconds,
                          const Updater& u) {
  bool plain = KIV_TRY(allowed_address(url, u.development));
  kiv_core::http::Request request;
  request.url = url;
  // The request names the one protocol that allowed_address accepted, so a plain http transfer is
  // asked for only with a loopback address in development mode.
  request.protocols = plain ? "http" : "https";
  request.max_redirects = 5;
  request.connect_timeout_seconds = u.limits.connect_seconds;
  request.timeout_seconds = seconds;
  request.stall_seconds = u.limits.stall_seconds;
  request.max_answer_bytes = cap;
  request.user_agent = "Orvane/" KIV_VERSION;
  auto answer = kiv_core::http::send(request);
  if (!answer) {
    using Kind = kiv_core::http::Failure::Kind;
    if (answer.error().kind == Kind::no_client)
      return fail("Could not start the download of the update " + std::string(what));
    if (answer.error().kind == Kind::too_large)
      return fail("The update " + std::string(what) + " is larger than " + size_text(cap));
    return fail("Could not reach the update server: " + answer.error().text);
  }
  // Other success codes are refused too: a 204 or 206 answer would not carry the whole file.
  if (answer->status != 200) {
    return fail("The update server answered " + std::to_string(answer->status) + " for the " +
                std::string(what));
  }
  return std::move(answer->body);
}

// ---------------------------------------------------------------------------
// The manifest

// Where a JSON reader stopped after reading `bytes` of `text`, as
// "line L, column C" (both counted from 1; the column in bytes).
std::string position_text(std::string_view text, size_t bytes) {
  std::string_view read = text.substr(0, std::min(bytes, text.size()));
  size_t line_start = read.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  return "line " + std::to_string(lines + 1) + ", column " + std::to_string(read.size() - line_start);
}

// The manifest's JSON value. The reader's own message names its internals
// (exception ids, token kinds); the user learns only that the file is not
// JSON and where reading stopped.
Result<Json> manifest_json(std::string_view text) {
  // Runs before Json::parse, so a text refused for its nesting never reaches the parser.
  if (auto nesting = kiv_core::check_nesting(text); !nesting) {
    return fail("The update manifest can't be read: " + nesting.error().top());
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return fail("The update manifest is not valid JSON (at " + position_text(text, e.byte) + ")");
  }
}

// Turns the manifest into a Release or an error that names the first problem found. Unknown
// members are ignored, and of "platforms" only this build's entry is read, so a broken entry for
// another platform does no harm here.
Result<Release> read_manifest(std::string_view text) {
  auto bad = [](std::string reason) {
    return fail("The update manifest can't be read: " + std::move(reason));
  };
  auto must_be_text = [&](const char* name) {
    return bad("\"" + std::string(name) + "\" must be a text");
  };
  // A member the release can't do without.
  auto required_text = [&](const Json& object, const char* name) -> Result<std::string> {
    auto it = object.find(name);
    if (it == object.end()) return bad("\"" + std::string(name) + "\" is missing");
    if (!it->is_string()) return must_be_text(name);
    return it->get<std::string>();
  };
  const Json m = KIV_TRY(manifest_json(text));
  if (!m.is_object()) return bad("it is not a JSON object");
  Release r;
  r.version = KIV_TRY(required_text(m, "version"));
  // Comparing the version with itself tests whether it parses: the optional is empty for a bad
  // version and holds 0 for a good one. The test is on the optional, not on the 0. check_release
  // relies on this having passed.
  if (!compare_versions(r.version, r.version)) {
    return bad("\"" + r.version + "\" is not a version number");
  }
  auto n = m.find("notes");
  // Missing and null notes mean the same and leave r.notes unset; a value of another type is an
  // error.
  if (n != m.end() && !n->is_null()) {
    if (!n->is_string()) return must_be_text("notes");
    r.notes = n->get<std::string>();
  }
  auto platforms = m.find("platforms");
  if (platforms == m.end()) return bad("\"platforms\" is missing");
  if (!platforms->is_object()) return bad("\"platforms\" must be an object");
  auto entry = platforms->find(std::string(kPlatform));
  if (entry == platforms->end() || !entry->is_object()) {
    return bad("it offers nothing for " + std::string(kPlatform));
  }
  r.url = KIV_TRY(required_text(*entry, "url"));
  r.signature = KIV_TRY(required_text(*entry, "signature"));
  return r;
}

// True when the text has a character that is not white space (the Unicode
// White_Space property).
bool has_visible(std::string_view s) {
  // Decodes UTF-8 by hand, one character per round. The bytes E3 80 80 give (0x3 << 12) = 0x3000,
  // the ideographic space, so the loop skips 3 bytes and goes on.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    } else {
      // Four-byte characters, stray continuation bytes and sequences cut off at the end land here.
      // White_Space has no character above 0xFFFF, so a four-byte one is visible without decoding.
      return true;
    }
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                 cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return true;
    i += len;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Versions

struct Version {
  // A version as compare_versions needs it: the three numbers, then the dot-separated pre-release
  // identifiers. An empty `pre` means a full release, which ranks above its pre-releases.
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

// An empty text is not a number; this is what makes parse_version refuse "1..2".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reads "v1.4.0-beta.2+build7" as the numbers 1, 4, 0 and the identifiers "beta" and "2". Anything
// but exactly three numbers before the dash gives no version.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata is cut before the dash is searched for, as it may hold dashes itself: in
  // "1.0.0+a-b" the "b" is no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    for (auto id : split(s.substr(dash + 1), '.')) {
      // Refuses "1.0.0-" and "1.0.0-rc..1", whose split leaves an empty identifier.
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    // Up to 18 digits fit in 64 bits, so std::stoull can't throw on what passes here.
    if (!all_digits(parts[i]) || parts[i].size() > 18) return std::nullopt;
    v.core[i] = std::stoull(std::string(parts[i]));
  }
  return v;
}

// Orders two pre-release identifiers as -1, 0 or 1. Numbers are compared as text to avoid any
// overflow.
int compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, so "9" ranks below "10" although '9'
    // sorts after '1'. With equal lengths text order is number order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numbers rank below words
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Signatures

void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  });
}

// Decodes standard, padded base64 and skips blanks and line ends. Decoded data is never longer
// than its text, so a buffer of text.size() is enough until it is cut to the real length. As no
// end pointer is passed, left-over characters make the call fail.
std::optional<std::string> base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Accepts both line endings and drops empty lines at the end only: "a\r\nb\n\n" gives "a" and "b".
// Empty lines before that stay, so parse_signature can count positions.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with a space because what follows the prefix is the exact text covered by the global
// signature; one blank more or less would make that check fail.
constexpr std::string_view kTrusted = "trusted comment: ";

// A minisign public key: the id tells which key made a signature, and `pk` is the Ed25519 key
// itself.
struct PublicKey {
  std::string id;  // 8 bytes
  std::string pk;  // 32 bytes
};

// Accepts the bare base64 key line, the key file with its comment line, or the base64 of such a
// whole file. When only comments are found, `line` stays empty and fails the length test.
std::optional<PublicKey> parse_public_key(std::string_view text, int depth = 0) {
  std::string line;
  if (text.find('\n') != std::string_view::npos || text.find(kUntrusted) != std::string_view::npos) {
    for (auto& l : lines_of(text)) {
      if (!l.empty() && !l.starts_with(kUntrusted)) {
        line = l;
        break;
      }
    }
  } else {
    line = std::string(text);
  }
  auto raw = base64(line);
  if (!raw) return std::nullopt;
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key. ed25519_ok depends on the
  // key having exactly that length.
  if (raw->size() == 42 && raw->starts_with("Ed")) return PublicKey{raw->substr(2, 8), raw->substr(10)};
  // The depth limit allows one unwrapping, so a text encoded again and again can't drive the
  // recursion.
  if (depth == 0 && raw->find(kUntrusted) != std::string::npos) return parse_public_key(*raw, 1);
  return std::nullopt;
}

// The parts of a minisign signature. `sig` covers the package ("Ed") or its hash ("ED"), while
// `global` covers `sig` followed by `trusted`.
struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;     // 8 bytes
  std::string sig;        // 64 bytes
  std::string trusted;    // the trusted comment's text
  std::string global;     // 64 bytes
};

// Accepts the signature file's text or the base64 of it. It only takes the parts apart;
// verify_minisign decides whether they hold.
std::optional<Signature> parse_signature(std::string_view text) {
  // Declared outside the branch because `text` may be pointed at it and is read after the branch
  // ends.
  std::string decoded;
  if (text.find(kUntrusted) == std::string_view::npos) {
    auto raw = base64(text);
    if (!raw || raw->find(kUntrusted) == std::string::npos) return std::nullopt;
    decoded = std::move(*raw);
    text = decoded;
  }
  auto lines = lines_of(text);
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  // From the first non-empty line there must be exactly four: untrusted comment, signature,
  // trusted comment, global signature. A fifth line or a gap between them is refused.
  if (lines.size() != first + 4 || !lines[first].starts_with(kUntrusted) ||
      !lines[first + 2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto sig = base64(lines[first + 1]);
  auto global = base64(lines[first + 3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  return Signature{sig->substr(0, 2), sig->substr(2, 8), sig->substr(10),
                   lines[first + 2].substr(kTrusted.size()), *global};
}

// libsodium reads 64 bytes of `sig` and 32 of `pk` without knowing their sizes, so callers must
// pass full-length values; the two parse functions guarantee that.
bool ed25519_ok(std::string_view sig, std::string_view message, std::string_view pk) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

// ---------------------------------------------------------------------------
// Replacing the executable

std::string folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; "." keeps the later dir + "/..." from pointing at the
  // root folder.
  return dir.empty() ? "." : dir;
}

Status install_failed(std::string step, const std::string& path, int code) {
  return fail("Installing the update failed: " + step + " " + path + ": " + sys_error(code));
}

// Puts `bytes` in place of `target`, keeping its permission bits, through a
// private temporary file in the same folder that is synced before the
// rename and removed on any failure.
Status replace_file(const std::string& target, std::string_view bytes) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return install_failed("reading", target, errno);
  std::string dir = folder_of(target);
  // The qualified name reaches the function from desktop/replace_file.hpp; unqualified, the lookup
  // would stop at this two-argument one. The mask keeps the read, write and execute bits and drops
  // set-user-id, set-group-id and sticky.
  auto replaced =
      kiv_desktop_lib::replace_file(target, dir + "/.orvane-update-XXXXXX", bytes, st.st_mode & 0777);
  if (!replaced) {
    const ReplaceFailure& f = replaced.error();
    return install_failed(f.step, f.path, f.code);
  }
  // Syncing the folder makes the rename itself last through a power loss. A failure is ignored
  // because the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// `path` with every link resolved, or as it stands when that fails.
std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// The file the update replaces: $APPIMAGE when this executable runs from
// that AppImage's mount ($APPDIR), else this executable. Both variables are
// inherited by every program an AppImage application starts, so $APPIMAGE
// alone could name another application's file.
std::string install_target() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // The empty result makes install_release stop before it downloads anything.
  if (ec) return "";
  exe = real_path(exe);
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (appimage && *appimage && appdir && *appdir) {
    // Both paths are resolved before they are compared, or a link in $APPDIR would hide that the
    // executable lies below it.
    std::string mount = real_path(appdir);
    while (mount.size() > 1 && mount.ends_with('/')) mount.pop_back();
    // The added slash makes whole folder names match: with the mount /tmp/a, the program /tmp/ab/x
    // is not inside it.
    if (exe.starts_with(mount + "/")) return real_path(appimage);
  }
  return exe;
}

// Held only while the hook is set or copied; update_install calls the copy without this lock.
std::mutex restart_mutex;
Restart restart_hook;  // GUARDED_BY(restart_mutex)

}  // namespace

// ---------------------------------------------------------------------------

std::string_view platform_key() { return kPlatform; }

// Trailing slashes are dropped, so a base with or without them gives the same address. The test
// channel differs only by "-test" before ".json".
std::string channel_address(std::string_view base, bool test) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/orvane/updates/latest-linux" + (test ? "-test" : "") + ".json";
}

Result<Updater> updater_for(bool test) {
  Updater u;
  u.development = development_mode();
  const char* over = std::getenv("ORVANE_UPDATE_URL");
  // The override counts in development mode only. The parse result is used just to refuse a
  // malformed address early; fetch applies the rules on scheme and host later.
  if (u.development && over && *over && kiv_core::is_utf8(over)) {
    KIV_TRY(kiv_core::http::parse_address(over));
    u.manifest_url = over;
  } else {
    u.manifest_url = channel_address(KIV_UPDATE_URL, test);
  }
  // Must equal the "channel" word in the release's signed comment, which check_release_comment
  // compares.
  u.channel = test ? "test" : "normal";
  u.public_key = KIV_UPDATE_PUBKEY;
  u.current_version = KIV_VERSION;
  u.target = install_target();
  {
    std::lock_guard lock(restart_mutex);
    u.restart = restart_hook ? restart_hook : Restart(restart_executable);
  }
  return u;
}

// Takes effect for Updaters built afterwards; one that already exists keeps the function it
// copied. An empty function brings back restart_executable.
void set_restart(Restart restart) {
  std::lock_guard lock(restart_mutex);
  restart_hook = std::move(restart);
}

// Replaces this process with the program at `path`, keeping its arguments and environment. On
// success execv does not return, so any return from here is a failure.
Status restart_executable(const std::string& path) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes: "orvane\0--hidden\0x\0" gives "orvane" and "x". The
  // first one is kept whatever it says, since it is the program's name.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    // The user asked for this restart, so the new version opens its window
    // even when this one was started hidden at login.
    if (args.empty() || arg != kHidden) args.push_back(std::move(arg));
    start = end + 1;
  }
  if (args.empty()) args.push_back(path);
  // The pointers refer to the strings in `args`, which must not change from here on; execv needs
  // the null pointer as the end mark.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return fail("starting " + path + ": " + sys_error(errno));
}

// Returns -1, 0 or 1, or nothing when either side is no version. 1.2.0-rc.2 ranks below
// 1.2.0-rc.10, and both below 1.2.0; build metadata does not count.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // A pre-release ranks below its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    int c = compare_identifier(va->pre[i], vb->pre[i]);
    if (c != 0) return c;
  }
  // When all shared identifiers are equal the longer list ranks higher, so 1.0.0-rc comes before
  // 1.0.0-rc.1.
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

// Checks `message` against the signature and returns the trusted comment. The comment is handed
// out only after both signatures hold, so callers may base decisions on its text.
Result<std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                    std::string_view message) {
  sodium_once();
  auto key = parse_public_key(public_key);
  if (!key) return fail("The update key of this build can't be read" + std::string(kNothingInstalled));
  auto sig = parse_signature(signature);
  if (!sig) return fail("The update's signature can't be read" + std::string(kNothingInstalled));
  if (sig->algorithm != "Ed" && sig->algorithm != "ED") {
    return fail("The update's signature is of an unknown kind" + std::string(kNothingInstalled));
  }
  // The id only serves to give a clearer error; whether the signature holds is decided by the key
  // below.
  if (sig->key_id != key->id) {
    return fail("The update was signed with another key" + std::string(kNothingInstalled));
  }
  bool ok;
  if (sig->algorithm == "ED") {
    // "ED" signs the 64-byte BLAKE2b hash of the package, without a key, so the digest must have
    // this full length to match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    ok = ed25519_ok(sig->sig, std::string_view(reinterpret_cast<char*>(digest), sizeof digest),
                    key->pk);
  } else {
    ok = ed25519_ok(sig->sig, message, key->pk);
  }
  if (!ok) {
    return fail("The update's signature does not match the package" + std::string(kNothingInstalled));
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the two
  // together: a comment taken from another release's signature fails here.
  if (!ed25519_ok(sig->global, sig->sig + sig->trusted, key->pk)) {
    return fail("The update's trusted comment does not match its signature" +
                std::string(kNothingInstalled));
  }
  return sig->trusted;
}

std::string release_comment(std::string_view version, std::string_view platform,
                            std::string_view channel) {
  return "product:orvane version:" + std::string(version) + " platform:" + std::string(platform) +
         " channel:" + std::string(channel);
}

// Makes sure the signed comment describes the very release the manifest offered, for this platform
// and channel, and newer than the running version. The manifest itself is not signed, so its
// version is only believed once the comment repeats it.
Status check_release_comment(const Updater& u, const Release& r, std::string_view comment) {
  std::map<std::string, std::string, std::less<>> fields;
  for (size_t i = 0; i < comment.size();) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view word = comment.substr(i, end - i);
    // A word is cut at its first colon, so a value may contain more of them. Words without one are
    // skipped, and emplace keeps the first value when a key is repeated.
    if (size_t colon = word.find(':'); colon != std::string_view::npos)
      fields.emplace(std::string(word.substr(0, colon)), std::string(word.substr(colon + 1)));
    i = end + 1;
  }
  // A missing field reads as empty, so the test below refuses missing and empty fields alike.
  auto field = [&](std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string nothing(kNothingInstalled);
  if (field("product") != "orvane" || field("version").empty() || field("platform").empty() ||
      field("channel").empty())
    return fail("The update is not signed as an Orvane release" + nothing);
  // Compares the texts, not the versions: "v1.3.0" and "1.3.0" rank equal but don't pass here.
  if (field("version") != r.version)
    return fail("The update is signed as version " + field("version") + ", not " + r.version + nothing);
  if (field("platform") != kPlatform)
    return fail("The update is signed for " + field("platform") + ", not " + std::string(kPlatform) +
                nothing);
  if (field("channel") != u.channel)
    return fail("The update is signed for the " + field("channel") + " channel, not the " +
                u.channel + " channel" + nothing);
  // Tested on the signed version, so neither the same version nor an older one can be installed,
  // whatever the manifest claimed.
  auto order = compare_versions(field("version"), u.current_version);
  if (!order || *order <= 0)
    return fail("The update's version " + field("version") + " is not newer than " +
                u.current_version + nothing);
  return {};
}

// Three outcomes: an error, an empty optional when the running version is current or newer, or the
// release on offer.
Result<std::optional<Release>> check_release(const Updater& u) {
  std::string text = KIV_TRY(fetch(u.manifest_url, "manifest", u.limits.manifest_bytes,
                                   u.limits.manifest_seconds, u));
  Release r = KIV_TRY(read_manifest(text));
  auto order = compare_versions(r.version, u.current_version);
  // read_manifest has already shown that r.version parses, so an empty order can only come from
  // the running version.
  if (!order) return fail("The running version " + u.current_version + " is not a version number");
  if (*order <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

// The local conditions are checked first, so a build that can't replace its own file fails before
// the large download. The package stays in memory until both checks on it pass.
Status install_release(const Updater& u, const Release& r) {
  if (!parse_public_key(u.public_key)) {
    return fail("This build has no usable key to check updates with" + std::string(kNothingInstalled));
  }
  if (u.target.empty()) return fail("Orvane can't find its own program file" + std::string(kNothingInstalled));
  struct stat st;
  if (::stat(u.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Orvane can't find its own program file at " + u.target + std::string(kNothingInstalled));
  }
  std::string dir = folder_of(u.target);
  // The folder's permission matters, not the file's: the update creates a temporary file there and
  // renames it over the target.
  if (::access(dir.c_str(), W_OK) != 0) {
    return fail("Orvane can't update itself: its folder " + dir +
                " is not writable. It was probably installed by the system's package manager; "
                "update it there.");
  }
  std::string package = KIV_TRY(fetch(r.url, "package", u.limits.package_bytes,
                                      u.limits.package_seconds, u));
  std::string comment = KIV_TRY(verify_minisign(u.public_key, r.signature, package));
  // The signature alone would accept any release the key ever signed: an
  // older one, another platform's or a test build. Its trusted comment
  // says which release it is.
  KIV_TRY(check_release_comment(u, r, comment));
  return replace_file(u.target, package);
}

// Records the result in `p` and returns what the page shows. The download runs without the lock.
// When it fails, `p` keeps its earlier release; when nothing newer exists, that release is
// cleared.
Outcome<std::optional<UpdateFound>> update_check(PendingUpdate& p, const Updater& u) {
  auto found = check_release(u);
  if (!found) return std::unexpected(err(found.error()));
  {
    std::lock_guard lock(p.mutex);
    if (p.poisoned) return std::unexpected(std::string(kPoisoned));
    p.release = *found;
  }
  if (!*found) return std::optional<UpdateFound>();
  // Refers to the local `found`, not to p.release, so it may be read after the lock is released.
  const Release& r = **found;
  UpdateFound out{r.version, std::nullopt};
  // Notes made only of white space are reported as no notes.
  if (r.notes && has_visible(*r.notes)) out.notes = r.notes;
  return std::optional<UpdateFound>(std::move(out));
}

bool installs_updates(const Updater& u) { return parse_public_key(u.public_key).has_value(); }

// Answers {"package": true} when the build can't verify updates, null when there is nothing newer,
// and otherwise the found release.
Outcome<Json> update_check_answer(PendingUpdate& p, const Updater& u) {
  if (!installs_updates(u)) {
    std::lock_guard lock(p.mutex);
    if (p.poisoned) return std::unexpected(std::string(kPoisoned));
    // Drops any release recorded earlier, so the pending state agrees with the answer.
    p.release.reset();
    return Json{{"package", true}};
  }
  auto found = update_check(p, u);
  if (!found) return std::unexpected(found.error());
  return *found ? Json(**found) : Json(nullptr);
}

// Checks again before installing, so it installs what the server offers now, which may be newer
// than what an earlier check showed.
Outcome<void> update_install(PendingUpdate& p, const Updater& u) {
  if (!installs_updates(u)) {
    return std::unexpected(std::string(kPackageBuild) + std::string(kNothingInstalled));
  }
  auto checked = update_check(p, u);
  if (!checked) return std::unexpected(checked.error());
  std::optional<Release> r;
  {
    std::lock_guard lock(p.mutex);
    if (p.poisoned) return std::unexpected(std::string(kPoisoned));
    // Copied so that the download and the file replacement run without holding the lock.
    r = p.release;
  }
  if (!r) return std::unexpected(std::string(kLatest));
  auto installed = install_release(u, *r);
  if (!installed) return std::unexpected(err(installed.error()));
  // Without a restart function the install still succeeds; the running process simply goes on with
  // the old program.
  if (!u.restart) return {};
  auto restarted = u.restart(u.target);
  if (!restarted) {
    // The file has been replaced by now, so this error must say that the update is installed and
    // must not carry the "nothing was installed" ending.
    return std::unexpected("The update is installed, but Orvane could not start again (" +
                           restarted.error().full() + "); start it yourself");
  }
  return {};
}

Answer update_check_cmd(const Call& c) {
  PendingUpdate* p = KIV_ARG(c.state<PendingUpdate>("p"));
  // A missing "test" argument means the normal channel.
  std::optional<bool> test = KIV_ARG(c.opt_boolean("test"));
  auto u = updater_for(test.value_or(false));
  if (!u) return Answer::error(err(u.error()));
  return answer_of(update_check_answer(*p, *u));
}

Answer update_install_cmd(const Call& c) {
  PendingUpdate* p = KIV_ARG(c.state<PendingUpdate>("p"));
  // The channel comes from this call alone: update_install checks again with it, so the channel of
  // an earlier check has no effect.
  std::optional<bool> test = KIV_ARG(c.opt_boolean("test"));
  auto u = updater_for(test.value_or(false));
  if (!u) return Answer::error(err(u.error()));
  return answer_of(update_install(*p, *u));
}

}  // namespace kiv_desktop_lib
