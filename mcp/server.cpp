#include "mcp/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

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

// The signals that stop the server: a service manager's SIGTERM, a
// terminal's SIGINT (Control+C) and SIGHUP (the terminal closed).
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Blocks the stop signals in the calling thread and so in every thread it
// starts afterwards: only StopOnSignal's thread takes them, with sigwait,
// and no thread is ever interrupted by them. REQUIRES: no other thread of
// the process runs yet.
void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Ends the server in order when a stop signal arrives. Killed by the signal,
// the server would leave its store open and its write-ahead log beside the
// database, so that the database file alone would not be the data. Instead
// a thread of its own waits for the signal, takes the lock under which the
// store handles messages (the message being handled finishes, no other
// begins), runs `close` and ends the process with status 0, without
// unwinding the other threads, which may be waiting for the lock or for a
// client. Dropping it ends its thread without a close.
class StopOnSignal {
 public:
  // Starts the waiting thread. REQUIRES: the stop signals are blocked in
  // every thread (block_stop_signals()).
  static Result<std::unique_ptr<StopOnSignal>> start(std::mutex& handling,
                                                     std::function<void()> close) {
    auto stop = std::unique_ptr<StopOnSignal>(new StopOnSignal(handling, std::move(close)));
    try {
      stop->thread_ = std::thread([s = stop.get()] { s->wait(); });
    } catch (const std::system_error& e) {
      return fail(Error(e.what()).context("starting the thread that waits for stop signals"));
    }
    return stop;
  }

  ~StopOnSignal() {
    {
      std::lock_guard lock(handling_);
      dismissed_ = true;
    }
    // Wakes the thread's sigwait; a stop signal that comes meanwhile does
    // the same, and finds it dismissed.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  StopOnSignal(std::mutex& handling, std::function<void()> close)
      : handling_(handling), close_(std::move(close)) {}

  void wait() {
    const sigset_t set = stop_signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    std::lock_guard lock(handling_);
    if (dismissed_) return;
    close_();
    std::_Exit(0);
  }

  std::mutex& handling_;
  std::function<void()> close_;
  bool dismissed_ = false;  // GUARDED_BY(handling_)
  std::thread thread_;
};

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

Status serve_stdio(kiv_core::store::Store& store, std::mutex& handling, std::FILE* in,
                   std::FILE* out) {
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
    std::optional<kiv_core::Json> reply;
    {
      std::lock_guard handled(handling);
      reply = answer(store, *message);
    }
    // Outside the lock: a client that stops reading must not keep a stop
    // signal from ending the server.
    if (reply) KIV_TRY(send(out, *reply));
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
  // Before any thread starts, so that none of them is stopped half way.
  block_stop_signals();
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
  // Held while the store handles a message.
  std::mutex handling;
  std::optional<kiv_core::store::CheckpointThread> checkpoints;
  if (store.file() && store.leave_checkpoints_to_background()) {
    // A file moved away is let go by the store between two messages, or,
    // when messages come back to back, at the end of the one under way,
    // before its answer goes out (rpc::answer). The thread is stopped
    // under `handling`, so it never waits for it.
    auto leave = [&] {
      store.note_gone();
      std::unique_lock handled(handling, std::try_to_lock);
      if (handled) store.finish_leaving();
      return store.let_go_state();
    };
    checkpoints.emplace(*store.file(), leave);
    checkpoints->follow(store);
  }
  // The checkpoint's connection first, so that the store's close is the
  // file's last (unless another program has it open) and folds the log
  // back into the database and removes it.
  auto close = [&] {
    checkpoints.reset();
    store.close();
  };
  auto stop = KIV_TRY(StopOnSignal::start(handling, close));

  auto address = KIV_TRY(option(args, "--http"));
  if (!address) {
    Status served = serve_stdio(store, handling, stdin, stdout);
    std::lock_guard handled(handling);
    close();
    return served;
  }
  auto token = KIV_TRY(option(args, "--token"));
  if (!token) {
    const char* from_env = std::getenv(kTokenVariable);
    if (from_env && from_env[0]) token = from_env;
  }
  if (!token) return fail(kNoToken);
  if (token->size() < kMinTokenBytes) return fail("the token must be at least 24 characters");
  return serve_http(*address, *token, store, handling);
}

}  // namespace kiv_mcp
