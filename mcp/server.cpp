#include "mcp/server.hpp"

#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/paths.hpp"
#include "mcp/http.hpp"
#include "mcp/json_text.hpp"
#include "mcp/os_error.hpp"
#include "mcp/rpc.hpp"
#include "mcp/text.hpp"

namespace kiv_mcp {

using kiv_core::Error;
using kiv_core::fail;
using kiv_core::Result;
using kiv_core::Status;

namespace {

// A token shorter than this is too easy to guess for the only protection of
// the HTTP endpoint.
constexpr size_t kMinTokenBytes = 24;
// Where the token may come from instead of the command line.
constexpr const char* kTokenVariable = "ORVANE_MCP_TOKEN";
// Names both ways of giving the token: the variable keeps it out of the
// process list, so it is the one to prefer.
constexpr const char* kNoToken =
    "--http needs --token (or the environment variable ORVANE_MCP_TOKEN, set and not empty)";

// The value of the first `option` in `args`: none when the option is absent,
// "{option} needs a value" when it is the last argument.
Result<std::optional<std::string>> option(const std::vector<std::string>& args,
                                           std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 >= args.size()) return fail(std::string(option) + " needs a value");
    return std::optional<std::string>(args[i + 1]);
  }
  return std::optional<std::string>();
}

}  // namespace

std::string database_from_settings(const std::string& app_dir) {
  std::filesystem::path dir(app_dir);
  std::string fallback = (dir / "kiv.db").string();
  auto read = kiv_core::paths::read_file((dir / "settings.json").string(),
                                         kiv_core::paths::kSettingsFileLimit);
  if (!read) return fallback;
  std::string text = std::move(*read);
  if (!kiv_core::is_utf8(text)) return fallback;
  std::string_view rest = text;
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  auto settings = read_json(rest);
  if (!settings || !settings->is_object()) return fallback;
  auto db = settings->find("db");
  if (db == settings->end() || !db->is_string()) return fallback;
  return db->get<std::string>();
}

Status send(std::FILE* out, const kiv_core::Json& value) {
  std::string line = write_compact(value);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
    return fail(os_error(errno));
  return {};
}

kiv_core::Status use_server_cache(kiv_core::store::Store& store) {
  return store.conn().exec("PRAGMA cache_size = -" + std::to_string(kServerCacheKiB));
}

Status serve_stdio(kiv_core::store::Store& store, std::FILE* in, std::FILE* out) {
  char* raw = nullptr;
  size_t cap = 0;
  struct Free {
    char** p;
    ~Free() { std::free(*p); }
  } free_line{&raw};
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&raw, &cap, in);
    if (n < 0) {
      if (std::ferror(in)) return fail(os_error(errno ? errno : EIO));
      return {};
    }
    std::string_view line(raw, static_cast<size_t>(n));
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (trim(line).empty()) continue;
    // The JSON reader refuses bytes that are not UTF-8 like any other
    // unreadable text.
    auto message = read_json(line);
    if (!message) {
      KIV_TRY(send(out, parse_error_reply(message.error().top())));
      continue;
    }
    if (auto reply = answer(store, *message)) KIV_TRY(send(out, *reply));
  }
}

void hide_token(int argc, char** argv) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--token") continue;
    std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
    return;
  }
}

Status serve(const std::vector<std::string>& args) {
  // A reader that went away must end the server with an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto db = KIV_TRY(option(args, "--db"));
  std::string path;
  if (db) {
    path = *db;
  } else {
    std::string app_dir = KIV_TRY(kiv_core::paths::app_data_dir());
    path = database_from_settings(app_dir);
    // On a machine where the app never ran, its folder does not exist yet.
    if (path == (std::filesystem::path(app_dir) / "kiv.db").string())
      (void)kiv_core::paths::make_private_dir(app_dir);
  }
  auto store = KIV_TRY(kiv_core::store::Store::open(path));
  KIV_TRY(use_server_cache(store));
  // Commits never wait for a checkpoint: as in the app, a thread of the
  // server's own folds the log back every 30 s, and ends with the server.
  // A long run of calls wakes it sooner, so that the log is flushed and
  // folded back as it grows, not all at once by the close.
  std::optional<kiv_core::store::CheckpointThread> checkpoints;
  if (store.leave_checkpoints_to_background()) {
    checkpoints.emplace(path);
    checkpoints->follow(store);
  }

  auto address = KIV_TRY(option(args, "--http"));
  if (!address) {
    Status served = serve_stdio(store, stdin, stdout);
    // The checkpoint's connection first, so that the store's close is the
    // file's last (unless another program has it open) and folds the log
    // back into the database and removes it.
    checkpoints.reset();
    store.close();
    return served;
  }
  auto token = KIV_TRY(option(args, "--token"));
  if (!token) {
    const char* from_env = std::getenv(kTokenVariable);
    if (from_env && from_env[0]) token = from_env;
  }
  if (!token) return fail(kNoToken);
  if (token->size() < kMinTokenBytes) return fail("the token must be at least 24 characters");
  return serve_http(*address, *token, store);
}

}  // namespace kiv_mcp
