// The assistant server ended by a stop signal (SIGTERM from a service
// manager or an assistant app, SIGINT from Control+C, SIGHUP from a closed
// terminal), through the real executable over both transports: the request
// under way finishes, the store is closed, the process exits 0, and the
// database file alone holds every change; also after its file was moved
// away and a backup restored in its place while it ran.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/sqlite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

using kiv_test::Background;
using kiv_test::orvane_path;
using kiv_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "s3cret-token-of-32-bytes-exactly";

std::string add_task(int id, const std::string& title) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"add_task","arguments":{"title":")" + title +
         R"("}}})";
}

// A server on `db`, over stdio (its input kept open) or over HTTP on a
// fresh loopback port.
class Running {
 public:
  Running(bool http, const std::string& db)
      : http_(http),
        port_(http ? kiv_test::free_port() : 0),
        proc_(orvane_path(), args(db), {}, /*piped=*/!http) {}
  ~Running() {
    if (pending_ >= 0) ::close(pending_);
  }

  Background& proc() { return proc_; }

  // Sends `message` and waits for its answer, by which time the changes it
  // made are committed; "" when none came.
  std::string call(const std::string& message) {
    if (!http_) {
      if (!proc_.write(message + "\n")) return "";
      return proc_.read_line(60s).value_or("");
    }
    return kiv_test::http_exchange(port_, post(message));
  }

  // Sends `message` and goes on without waiting for the answer.
  void send(const std::string& message) {
    if (!http_) {
      EXPECT_TRUE(proc_.write(message + "\n"));
      return;
    }
    pending_ = kiv_test::connect_loopback(port_);
    ASSERT_GE(pending_, 0);
    std::string request = post(message);
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(pending_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }

 private:
  std::vector<std::string> args(const std::string& db) const {
    std::vector<std::string> a = {"--mcp", "--db", db};
    if (http_)
      a.insert(a.end(), {"--http", "127.0.0.1:" + std::to_string(port_), "--token", kToken});
    return a;
  }
  static std::string post(const std::string& body) {
    return "POST /" + kToken + "/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  bool http_;
  int port_;
  Background proc_;
  int pending_ = -1;
};

// The tasks in `db`, read through a connection of its own that is closed
// again at once (so that it never keeps the server's close from being the
// file's last).
int64_t task_count(const std::string& db) {
  auto reader = kiv_core::sql::Connection::open(db, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(reader.has_value()) << reader.error().full();
  if (!reader) return -1;
  return kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0");
}

// The tasks in a copy of the database file alone, without its log.
int64_t tasks_in_copy(const TempDir& dir) {
  fs::create_directories(dir.file("copy"));
  fs::copy_file(dir.file("kiv.db"), dir.file("copy/kiv.db"), fs::copy_options::overwrite_existing);
  return task_count(dir.file("copy/kiv.db"));
}

const char* transport(bool http) { return http ? "HTTP" : "stdio"; }

}  // namespace

// Each stop signal, over each transport, and SIGTERM right after the end of
// input (as an assistant app may end its stdio server): the server that has
// a commit in its log closes its store and exits 0, so that no log is left
// beside the database and a copy of the file alone holds the commit.
TEST(McpStop, AStopSignalClosesTheStoreAndTheServerExitsZero) {
  struct Case {
    bool http;
    int signal;
    bool input_ended = false;
  };
  const Case cases[] = {
      {false, SIGTERM}, {false, SIGINT}, {false, SIGHUP},       {true, SIGTERM},
      {true, SIGINT},   {true, SIGHUP},  {false, SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(transport(c.http)) + ", " + sigabbrev_np(c.signal) +
                 (c.input_ended ? " after the end of input" : ""));
    TempDir dir;
    std::string db = dir.file("kiv.db");
    Running server(c.http, db);
    std::string answer = server.call(add_task(1, "Written before the stop"));
    ASSERT_NE(answer.find(R"("result")"), std::string::npos) << answer;
    ASSERT_EQ(answer.find(R"("isError")"), std::string::npos) << answer;
    ASSERT_TRUE(fs::exists(db + "-wal"));

    if (c.input_ended) server.proc().close_input();
    ASSERT_EQ(::kill(server.proc().pid(), c.signal), 0);
    EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_EQ(tasks_in_copy(dir), 1);
    EXPECT_EQ(server.proc().err(), "");
  }
}

// A stop signal that comes while a long request writes (a batch of many
// add_task calls, each its own commit) lets the whole request finish before
// the store is closed: no write is cut off half way, and none is lost.
TEST(McpStop, TheRequestUnderWayFinishesBeforeTheServerEnds) {
  // Many times the moments between the first commit seen and the signal, and
  // few enough to finish well within the test's time on a busy machine.
  constexpr int kTasks = 500;
  std::string batch = "[";
  for (int i = 1; i <= kTasks; ++i) {
    if (i > 1) batch += ",";
    batch += add_task(i, "Task " + std::to_string(i));
  }
  batch += "]";
  for (bool http : {false, true}) {
    SCOPED_TRACE(transport(http));
    TempDir dir;
    std::string db = dir.file("kiv.db");
    Running server(http, db);
    ASSERT_NE(server.call(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"), "");
    server.send(batch);

    // The batch has begun once its first task is committed.
    int64_t seen = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((seen = task_count(db)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    ASSERT_GT(seen, 0) << "the batch never began";
    ASSERT_LT(seen, kTasks) << "the batch ended before the signal";

    ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(server.proc().wait_exit(120s), std::optional<int>(0)) << server.proc().err();
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_EQ(tasks_in_copy(dir), kTasks);
  }
}

// The steps of restoring a backup while the server runs, over each
// transport: kiv.db holds 3
// tasks and is copied to backup.db; a server on kiv.db answers `kAnswered`
// add_task calls (their commits still in its log); kiv.db is moved to
// moved.db and backup.db copied to kiv.db. The server learns of it either
// from its background checkpoint, which looks at the file every second
// (and before each checkpoint every 30 s), or from its next write, which
// is refused; then a reader looks at the restored file and the next
// program opens it while the server still runs. Stopped, the server exits
// 0; the restored file is whole and is the backup, and the moved file holds
// every answered add.
TEST(McpStop, ABackupRestoredUnderTheServerStaysWholeAndTheMovedFileKeepsEveryAnsweredAdd) {
  constexpr int kBackupTasks = 3, kAnswered = 300;
  const std::string kGone =
      "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane "
      "to use the file now at that path.";
  for (auto [http, refused_write] : {std::pair(false, false), std::pair(false, true),
                                     std::pair(true, false), std::pair(true, true)}) {
    SCOPED_TRACE(std::string(transport(http)) + ", " +
                 (refused_write ? "told by a refused write" : "told by its background checkpoint"));
    TempDir dir;
    const std::string db = dir.file("kiv.db"), moved = dir.file("moved.db"),
                      backup = dir.file("backup.db");
    std::string seed;
    for (int i = 1; i <= kBackupTasks; ++i) seed += add_task(i, "In the backup") + "\n";
    ASSERT_EQ(kiv_test::run_program(orvane_path(), {"--mcp", "--db", db}, seed).exit_code, 0);
    fs::copy_file(db, backup);

    Running server(http, db);
    for (int i = 1; i <= kAnswered; ++i) {
      std::string answer = server.call(add_task(i, "Answered " + std::to_string(i)));
      ASSERT_NE(answer.find(R"("result")"), std::string::npos) << answer;
      ASSERT_EQ(answer.find(R"("isError")"), std::string::npos) << answer;
    }
    ASSERT_GT(fs::file_size(db + "-wal"), 0u);
    fs::rename(db, moved);
    fs::copy_file(backup, db);

    const std::string noticed = "checkpoint: " + kGone + "\n";
    if (refused_write) {
      std::string answer = server.call(add_task(kAnswered + 1, "After the restore"));
      EXPECT_NE(answer.find("add_task failed: " + kGone), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(kiv_test::eventually([&] { return server.proc().err() == noticed; }, 60s))
          << server.proc().err();
    }
    // Reads go on, from what the server had.
    std::string listed = server.call(
        R"({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"inbox","limit":1}}})");
    EXPECT_NE(listed.find(R"(\"count\": )" + std::to_string(kBackupTasks + kAnswered)),
              std::string::npos)
        << listed.substr(0, 300);
    // By its answer the server has folded its log into the moved file and
    // let go of the log at the path.
    EXPECT_TRUE(!fs::exists(db + "-wal") || fs::file_size(db + "-wal") == 0);

    // A reader looks at the restored file, and the next program opens it
    // at once while the server still runs.
    EXPECT_EQ(task_count(db), kBackupTasks);
    auto started = std::chrono::steady_clock::now();
    kiv_test::Outcome next = kiv_test::run_program(
        orvane_path(), {"--mcp", "--db", db},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"inbox"}}})"
        "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.out.find(R"(\"count\": )" + std::to_string(kBackupTasks)), std::string::npos)
        << next.out.substr(0, 300) << next.err;

    // Told by a refused write, the server has let the file go already; its
    // background checkpoint notices within a second all the same.
    EXPECT_TRUE(kiv_test::eventually([&] { return server.proc().err() == noticed; }, 60s))
        << server.proc().err();
    ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
    EXPECT_EQ(server.proc().err(), noticed);
    for (const auto& [file, tasks] : {std::pair(db, kBackupTasks), std::pair(moved, kBackupTasks + kAnswered)}) {
      auto reader = kiv_core::sql::Connection::open(file, SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader) << file;
      EXPECT_EQ(kiv_test::query_text(*reader, "PRAGMA integrity_check"), "ok") << file;
      EXPECT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"), tasks)
          << file;
    }
  }
}
