// The assistant server ended by a stop signal (SIGTERM from a service
// manager or an assistant app, SIGINT from Control+C, SIGHUP from a closed
// terminal), through the real executable over both transports: the request
// under way finishes, the store is closed, the process exits 0, and the
// database file alone holds every change; also after its file was moved
// away and a backup restored in its place while it ran.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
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

  // After send(): true once the answer has begun to arrive.
  bool answered_yet() {
    if (!http_) return proc_.has_output();
    pollfd ready{pending_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // After send(): the answer, waiting for it; "" when none came.
  std::string pending_answer() {
    if (!http_) return proc_.read_line(60s).value_or("");
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd ready{pending_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) break;
      const ssize_t n = ::recv(pending_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(std::exchange(pending_, -1));
    return got;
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

const std::string kGone =
    "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane "
    "to use the file now at that path.";
// What the server prints once its background look finds the file gone.
const std::string kNoticed = "checkpoint: " + kGone + "\n";

const std::string kListInbox =
    R"({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"inbox","limit":1}}})";

// The text of a list_tasks answer that counts `n` tasks.
std::string counted(int64_t n) { return R"(\"count\": )" + std::to_string(n) + ","; }

// Restoring a backup under a running server: kiv.db holds kBackupTasks
// tasks and is copied to backup.db before the server starts; the restore
// moves kiv.db to moved.db and copies backup.db to kiv.db.
struct RestoreScene {
  static constexpr int kBackupTasks = 3;
  TempDir dir;
  const std::string db = dir.file("kiv.db"), moved = dir.file("moved.db"),
                    backup = dir.file("backup.db");

  RestoreScene() {
    std::string seed;
    for (int i = 1; i <= kBackupTasks; ++i) seed += add_task(i, "In the backup") + "\n";
    EXPECT_EQ(kiv_test::run_program(orvane_path(), {"--mcp", "--db", db}, seed).exit_code, 0);
    fs::copy_file(db, backup);
  }

  void move_and_restore() const {
    fs::rename(db, moved);
    fs::copy_file(backup, db);
  }

  // The next program at the path: a server of its own that lists the inbox
  // once and ends; its answer.
  std::string next_program() const {
    kiv_test::Outcome next = kiv_test::run_program(
        orvane_path(), {"--mcp", "--db", db},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"inbox"}}})"
        "\n");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    return next.out + next.err;
  }
};

// `n` add_task calls answered by `server` as done, in batches of 50, the
// first with the id `first`.
void answer_adds(Running& server, int first, int n) {
  for (int done = 0; done < n;) {
    const int batch = std::min(50, n - done);
    std::string message = "[";
    for (int i = 0; i < batch; ++i) {
      if (i) message += ",";
      message += add_task(first + done + i, "Answered " + std::to_string(first + done + i));
    }
    std::string answer = server.call(message + "]");
    ASSERT_EQ(answer.find(R"("isError")"), std::string::npos) << answer.substr(0, 300);
    size_t results = 0;
    for (size_t at = answer.find(R"("result")"); at != std::string::npos;
         at = answer.find(R"("result")", at + 1))
      ++results;
    ASSERT_EQ(results, static_cast<size_t>(batch)) << answer.substr(0, 300);
    done += batch;
  }
}

// The file at `path` passes SQLite's integrity check and holds `tasks`
// tasks; read through a connection of its own.
void expect_whole(const std::string& path, int64_t tasks) {
  auto reader = kiv_core::sql::Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(reader) << path;
  EXPECT_EQ(kiv_test::query_text(*reader, "PRAGMA integrity_check"), "ok") << path;
  EXPECT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"), tasks)
      << path;
}

// `before` adds answered, then another program's read of the scene's file
// begun in `reader` (held, as a sqlite3 shell or a copy under way holds
// it), then `after` more adds answered: those wait in the server's log for
// that reader to end before they can be folded into the file.
void read_between_adds(Running& server, const RestoreScene& scene, int before, int after,
                       std::optional<kiv_core::sql::Connection>& reader) {
  answer_adds(server, 1, before);
  auto opened = kiv_core::sql::Connection::open(scene.db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(opened);
  reader.emplace(std::move(*opened));
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"),
            RestoreScene::kBackupTasks + before);
  answer_adds(server, before + 1, after);
}

// Clients that ask `server` for the inbox back to back, each sending its
// next request as soon as its answer is in, until stopped.
class BackToBack {
 public:
  BackToBack(Running& server, int clients) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, &server] {
        while (!stopping_) {
          if (server.call(kListInbox).find(R"("result")") == std::string::npos) {
            failed_ = true;
            return;
          }
          ++answered_;
        }
      });
  }
  ~BackToBack() { stop(); }

  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  uint64_t answered() const { return answered_; }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> answered_{0};
  std::vector<std::thread> threads_;
};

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
// from its background checkpoint, which looks at the file twice a second
// (and before each checkpoint every 30 s), or from its next write, which
// is refused; then a reader looks at the restored file and the next
// program opens it while the server still runs. Stopped, the server exits
// 0; the restored file is whole and is the backup, and the moved file holds
// every answered add.
TEST(McpStop, ABackupRestoredUnderTheServerStaysWholeAndTheMovedFileKeepsEveryAnsweredAdd) {
  constexpr int kAnswered = 300;
  for (auto [http, refused_write] : {std::pair(false, false), std::pair(false, true),
                                     std::pair(true, false), std::pair(true, true)}) {
    SCOPED_TRACE(std::string(transport(http)) + ", " +
                 (refused_write ? "told by a refused write" : "told by its background checkpoint"));
    RestoreScene scene;
    const std::string& db = scene.db;
    Running server(http, db);
    answer_adds(server, 1, kAnswered);
    ASSERT_GT(fs::file_size(db + "-wal"), 0u);
    scene.move_and_restore();

    if (refused_write) {
      std::string answer = server.call(add_task(kAnswered + 1, "After the restore"));
      EXPECT_NE(answer.find("add_task failed: " + kGone + "\""), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(kiv_test::eventually([&] { return server.proc().err() == kNoticed; }, 60s))
          << server.proc().err();
    }
    // Reads go on, from what the server had.
    std::string listed = server.call(kListInbox);
    EXPECT_NE(listed.find(counted(RestoreScene::kBackupTasks + kAnswered)), std::string::npos)
        << listed.substr(0, 300);
    // By its answer the server has folded its log into the moved file and
    // let go of the log at the path.
    EXPECT_FALSE(fs::exists(db + "-wal"));

    // A reader looks at the restored file, and the next program opens it
    // at once while the server still runs.
    EXPECT_EQ(task_count(db), RestoreScene::kBackupTasks);
    auto started = std::chrono::steady_clock::now();
    std::string next = scene.next_program();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);

    // Told by a refused write, the server has let the file go already; its
    // background checkpoint notices within half a second all the same.
    EXPECT_TRUE(kiv_test::eventually([&] { return server.proc().err() == kNoticed; }, 60s))
        << server.proc().err();
    ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
    EXPECT_EQ(server.proc().err(), kNoticed);
    expect_whole(db, RestoreScene::kBackupTasks);
    expect_whole(scene.moved, RestoreScene::kBackupTasks + kAnswered);
  }
}

// The same restore while clients ask the server for lists back to back
// (one over stdio, one and eight over HTTP), so that the server is never
// free between two requests: the server still lets go of its moved file
// within moments of its background look, before it answers anything more,
// and the next program, started 1.5 s after the move while the requests go
// on, opens the backup whole. The moved file holds every answered add.
TEST(McpStop, ARestoreUnderRequestsBackToBackIsLetGoBeforeTheNextAnswer) {
  constexpr int kAnswered = 500;
  struct Case {
    bool http;
    int clients;
  };
  for (const Case c : {Case{false, 1}, Case{true, 1}, Case{true, 8}}) {
    SCOPED_TRACE(std::string(transport(c.http)) + ", " + std::to_string(c.clients) + " clients");
    RestoreScene scene;
    Running server(c.http, scene.db);
    answer_adds(server, 1, kAnswered);
    BackToBack load(server, c.clients);
    ASSERT_TRUE(kiv_test::eventually([&] { return load.answered() >= 20; }, 60s));
    scene.move_and_restore();
    const auto moved_at = std::chrono::steady_clock::now();

    // A request sent once the server has printed that its look found the
    // file gone is answered only after the let-go: nothing of the server's
    // is left at the path then.
    ASSERT_TRUE(kiv_test::eventually([&] { return server.proc().err() == kNoticed; }, 60s))
        << server.proc().err();
    const uint64_t seen = load.answered();
    ASSERT_TRUE(kiv_test::eventually([&] { return load.answered() > seen + c.clients; }, 60s));
    EXPECT_FALSE(fs::exists(scene.db + "-wal"));
    EXPECT_FALSE(fs::exists(scene.db + "-shm"));

    std::this_thread::sleep_until(moved_at + 1500ms);
    const uint64_t before_next = load.answered();
    std::string next = scene.next_program();
    EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);
    ASSERT_TRUE(kiv_test::eventually([&] { return load.answered() > before_next; }, 60s));
    load.stop();
    EXPECT_FALSE(load.failed());

    std::string refused = server.call(add_task(kAnswered + 1, "After the restore"));
    EXPECT_NE(refused.find("add_task failed: " + kGone + "\""), std::string::npos) << refused;
    ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
    EXPECT_EQ(server.proc().err(), kNoticed);
    expect_whole(scene.db, RestoreScene::kBackupTasks);
    expect_whole(scene.moved, RestoreScene::kBackupTasks + kAnswered);
  }
}

// The same restore while another program still reads the old file (a read
// begun before the move, as a sqlite3 shell or a copy under way holds it),
// so that the server cannot fold its last answered adds into the moved
// file yet. A write is refused at once, saying where those adds wait; the
// log leaves the path for the moved file's side at once, so the next
// program opens the backup whole; reads go on. Kept past the ten seconds
// after which the server used to give up, the reader then ends and the
// server folds everything into the moved file; or the server is stopped
// first, and the adds wait beside the moved file, where SQLite reads them
// with it.
TEST(McpStop, AProgramStillReadingTheMovedFileHoldsUpNeitherRequestsNorTheRestoredFile) {
  constexpr int kBefore = 100, kAfter = 100;
  constexpr int kAll = RestoreScene::kBackupTasks + kBefore + kAfter;
  const std::string kHeld = "add_task failed: " + kGone + kiv_core::store::held_up_note("moved.db");
  for (bool http : {false, true}) {
    for (bool stopped_first : {false, true}) {
      SCOPED_TRACE(std::string(transport(http)) + (stopped_first ? ", stopped while read" : ", reader ends"));
      RestoreScene scene;
      Running server(http, scene.db);
      std::optional<kiv_core::sql::Connection> reader;
      ASSERT_NO_FATAL_FAILURE(read_between_adds(server, scene, kBefore, kAfter, reader));
      scene.move_and_restore();
      const auto moved_at = std::chrono::steady_clock::now();

      std::string refused = server.call(add_task(kAll + 1, "After the restore"));
      EXPECT_NE(refused.find(kHeld), std::string::npos) << refused;
      EXPECT_FALSE(fs::exists(scene.db + "-wal"));
      EXPECT_GT(fs::file_size(scene.moved + "-wal"), 0u);
      std::string listed = server.call(kListInbox);
      EXPECT_NE(listed.find(counted(kAll)), std::string::npos) << listed.substr(0, 300);
      std::string next = scene.next_program();
      EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);

      if (!stopped_first) {
        while (std::chrono::steady_clock::now() < moved_at + 12s) {
          listed = server.call(kListInbox);
          ASSERT_NE(listed.find(counted(kAll)), std::string::npos) << listed.substr(0, 300);
        }
        refused = server.call(add_task(kAll + 2, "Later"));
        EXPECT_NE(refused.find(kHeld), std::string::npos) << refused;
        ASSERT_TRUE(reader->exec("COMMIT"));
        reader->close();
        // Folded in as soon as the reader let go: refusals no longer say
        // that anything waits, and nothing is left beside the moved file.
        EXPECT_TRUE(kiv_test::eventually([&] {
          return server.call(add_task(kAll + 3, "Later")).find("add_task failed: " + kGone + "\"") !=
                 std::string::npos;
        }, 60s));
        EXPECT_FALSE(fs::exists(scene.moved + "-wal"));
        ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
        EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
      } else {
        ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
        EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
        EXPECT_FALSE(fs::exists(scene.db + "-wal"));
        EXPECT_GT(fs::file_size(scene.moved + "-wal"), 0u);
        next = scene.next_program();
        EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);
        ASSERT_TRUE(reader->exec("COMMIT"));
        reader->close();
      }
      EXPECT_FALSE(fs::exists(scene.db + "-wal"));
      expect_whole(scene.db, RestoreScene::kBackupTasks);
      expect_whole(scene.moved, kAll);
    }
  }
}

namespace {

// How the file at kiv.db leaves it before the backup is copied there.
enum class Away {
  // Renamed to moved.db.
  moved,
  // A second name moved.db beside it, then kiv.db removed: the kernel no
  // longer names the open file by a name it has.
  linked_beside,
  // A second name in another folder (elsewhere/moved.db), then kiv.db
  // removed: no name of it is left in its folder.
  linked_elsewhere,
};

// Where the moved file is for `away`.
std::string moved_path(const RestoreScene& scene, Away away) {
  return away == Away::linked_elsewhere ? scene.dir.file("elsewhere/moved.db") : scene.moved;
}

void move_away(const RestoreScene& scene, Away away) {
  const std::string to = moved_path(scene, away);
  if (away == Away::moved) {
    fs::rename(scene.db, to);
    return;
  }
  fs::create_directories(fs::path(to).parent_path());
  fs::create_hard_link(scene.db, to);
  fs::remove(scene.db);
}

// The names in the scene's folder, its subfolder "elsewhere" included.
std::set<std::string> names_left(const RestoreScene& scene) {
  std::set<std::string> names = kiv_test::names_in(scene.dir.path());
  if (fs::exists(scene.dir.file("elsewhere")))
    for (const std::string& name : kiv_test::names_in(scene.dir.file("elsewhere")))
      names.insert("elsewhere/" + name);
  return names;
}

// Ends another program's read of the old file and the server, in either
// order. When the reader ends first, the server folds in what it kept in
// the log as soon as it lets go: its refusals then no longer say that
// anything waits (`later_id` numbers the adds that ask).
void end_reader_and_server(Running& server, kiv_core::sql::Connection& reader,
                           bool reader_ends_first, int later_id) {
  auto end_reader = [&] {
    ASSERT_TRUE(reader.exec("COMMIT"));
    reader.close();
  };
  if (reader_ends_first) {
    end_reader();
    EXPECT_TRUE(kiv_test::eventually([&] {
      return server.call(add_task(later_id, "Later")).find("add_task failed: " + kGone + "\"") !=
             std::string::npos;
    }, 60s));
  }
  ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
  EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
  if (!reader_ends_first) end_reader();
}

}  // namespace

// A restore while another program still reads the old file, where the
// moved file's own names for its log are taken already (by files of
// nobody's, such as an empty log an earlier restore left), or where the
// file was "moved" by a second name and the first removed, beside it or
// in another folder. Whatever the case, the log leaves the path at once:
// the next program opens the backup whole, before and after the server
// quits. Files already at the moved file's names go out of the way under
// those names followed by ".stray", kept as they were, and the log goes
// beside the moved file; where the moved file is not found in its folder,
// the log goes to kiv.db-wal.moved, which the refusal names with what to
// do. Following the refusal (quit the server, end the reader, put the log
// where it says) keeps every answered add in the moved file; a reader that
// ends while the server runs has them folded in, and nothing that holds
// nothing is left.
TEST(McpStop, ARestoreWhereTheMovedFilesNamesAreTakenOrUnknownKeepsEveryAnsweredAdd) {
  constexpr int kBefore = 50, kAfter = 50;
  constexpr int kAll = RestoreScene::kBackupTasks + kBefore + kAfter;
  struct Case {
    const char* what;
    bool http;
    Away away;
    bool log_taken, map_taken;
    bool reader_ends_first;
  };
  const Case cases[] = {
      {"the log's name taken", false, Away::moved, true, false, false},
      {"both names taken", true, Away::moved, true, true, false},
      {"both names taken, the reader ends first", false, Away::moved, true, true, true},
      {"a second name beside it", true, Away::linked_beside, false, false, false},
      {"a second name in another folder", false, Away::linked_elsewhere, false, false, false},
      {"a second name in another folder, the reader ends first", true, Away::linked_elsewhere,
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + transport(c.http));
    RestoreScene scene;
    const std::string moved = moved_path(scene, c.away);
    const bool unknown = c.away == Away::linked_elsewhere;
    const std::string aside = scene.db + "-wal" + std::string(kiv_core::store::kAsideSuffix);
    const std::string note = unknown ? kiv_core::store::aside_note("kiv.db-wal.moved")
                                     : kiv_core::store::held_up_note("moved.db");
    if (c.log_taken) kiv_test::write_file(moved + "-wal", "");
    if (c.map_taken) kiv_test::write_file(moved + "-shm", "not SQLite's");
    Running server(c.http, scene.db);
    std::optional<kiv_core::sql::Connection> reader;
    ASSERT_NO_FATAL_FAILURE(read_between_adds(server, scene, kBefore, kAfter, reader));
    move_away(scene, c.away);
    fs::copy_file(scene.backup, scene.db);

    std::string refused = server.call(add_task(kAll + 1, "After the restore"));
    EXPECT_NE(refused.find("add_task failed: " + kGone + note), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(scene.db + "-wal"));
    EXPECT_FALSE(fs::exists(scene.db + "-shm"));
    EXPECT_GT(fs::file_size(unknown ? aside : moved + "-wal"), 0u);
    std::string next = scene.next_program();
    EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);

    ASSERT_NO_FATAL_FAILURE(end_reader_and_server(server, *reader, c.reader_ends_first, kAll + 2));
    EXPECT_FALSE(fs::exists(scene.db + "-wal"));
    EXPECT_FALSE(fs::exists(scene.db + "-shm"));
    next = scene.next_program();
    EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);

    // What the refusal says to do with the log set aside, once the server
    // and the reader are gone.
    if (unknown && !c.reader_ends_first) fs::rename(aside, moved + "-wal");
    expect_whole(scene.db, RestoreScene::kBackupTasks);
    expect_whole(moved, kAll);
    // Nothing of anyone's is deleted, and nothing that holds nothing is
    // left (the last connection on the moved file removed its log).
    std::set<std::string> left = {"backup.db", "kiv.db", "moved.db"};
    if (unknown) left = {"backup.db", "kiv.db", "elsewhere", "elsewhere/moved.db"};
    if (c.log_taken) left.insert("moved.db-wal.stray");
    if (c.map_taken) left.insert("moved.db-shm.stray");
    EXPECT_EQ(names_left(scene), left);
    if (c.map_taken) {
      EXPECT_EQ(kiv_test::read_file(moved + "-shm.stray"), "not SQLite's");
    }
  }
}

// The file moved away and straight back (the person changed their mind)
// while a client adds and another program still reads it: the server lets
// go of it all the same, and its log, put beside the moved file, goes back
// beside it at its path, where SQLite reads it with it. Nothing is left
// under the name it had for a moment, and every answered add is in the
// file, whether the reader ends before the server quits or after.
TEST(McpStop, AFileMovedAwayAndStraightBackLeavesNothingUnderItsPassingName) {
  constexpr int kBefore = 50, kAfter = 50;
  constexpr int kAll = RestoreScene::kBackupTasks + kBefore + kAfter;
  for (bool reader_ends_first : {false, true}) {
    SCOPED_TRACE(reader_ends_first ? "the reader ends first" : "the server quits first");
    RestoreScene scene;
    Running server(false, scene.db);
    std::optional<kiv_core::sql::Connection> reader;
    ASSERT_NO_FATAL_FAILURE(read_between_adds(server, scene, kBefore, kAfter, reader));
    fs::rename(scene.db, scene.moved);
    std::string refused = server.call(add_task(kAll + 1, "While it was away"));
    EXPECT_NE(refused.find("add_task failed: " + kGone), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(scene.moved + "-wal"));
    fs::rename(scene.moved, scene.db);
    refused = server.call(add_task(kAll + 2, "Back again"));
    EXPECT_NE(refused.find("add_task failed: " + kGone), std::string::npos) << refused;

    ASSERT_NO_FATAL_FAILURE(end_reader_and_server(server, *reader, reader_ends_first, kAll + 3));
    EXPECT_EQ(names_left(scene), (std::set<std::string>{"backup.db", "kiv.db"}));
    expect_whole(scene.db, kAll);
  }
}

// A batch of many calls (lists of a few thousand tasks) under way when
// the file is moved away and a backup restored: the server lets go between
// two of its calls once its background look has noticed, as it does
// between two requests, not at the end of the batch. The next program,
// opened while the batch goes on, finds the backup whole; the batch is
// answered in full, from what the server had; the moved file keeps every
// answered add.
TEST(McpStop, ABatchUnderWayLetsGoOfAMovedFileBetweenItsCalls) {
  constexpr int kAnswered = 100, kBulk = 8000, kProbe = 40;
  const std::string kListAll =
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"inbox","limit":1}}})";
  auto batch_of = [&](int lists) {
    std::string batch = "[";
    for (int i = 0; i < lists; ++i) batch += (i ? "," : "") + kListAll;
    return batch + "]";
  };
  for (bool http : {false, true}) {
    SCOPED_TRACE(transport(http));
    RestoreScene scene;
    {
      // Rows enough for the lists to take their time; how they were made
      // does not matter to a list.
      auto bulk = kiv_core::sql::Connection::open(scene.db, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(bulk);
      ASSERT_TRUE(bulk->exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kBulk) +
          ") INSERT INTO tasks(id, title, list, deleted, created_at) SELECT 'bulk-' || i, "
          "'Bulk ' || i, 'inbox', 0, '2026-12-01T00:00:00Z' FROM n"));
    }
    constexpr int kAll = RestoreScene::kBackupTasks + kBulk + kAnswered;
    Running server(http, scene.db);
    answer_adds(server, 1, kAnswered);
    // The batch is to outlast the background look (half a second) and the
    // next program's start by a good margin on a machine of any speed, so
    // its length comes from a short batch timed here: about three seconds.
    const auto probe_started = std::chrono::steady_clock::now();
    ASSERT_NE(server.call(batch_of(kProbe)).find(counted(kAll)), std::string::npos);
    const auto per_list = std::max<std::chrono::nanoseconds>(
        (std::chrono::steady_clock::now() - probe_started) / kProbe, 1us);
    const int lists = static_cast<int>(std::clamp<int64_t>(3s / per_list, 100, 20000));
    server.send(batch_of(lists));
    scene.move_and_restore();
    ASSERT_TRUE(kiv_test::eventually([&] { return server.proc().err() == kNoticed; }, 60s))
        << server.proc().err();
    ASSERT_FALSE(server.answered_yet()) << "the batch ended before the server noticed the move";

    // Let go before the batch ends: the next program opens the backup.
    EXPECT_TRUE(kiv_test::eventually(
        [&] { return !fs::exists(scene.db + "-wal") && !fs::exists(scene.db + "-shm"); }, 60s));
    std::string next = scene.next_program();
    EXPECT_NE(next.find(counted(RestoreScene::kBackupTasks)), std::string::npos) << next.substr(0, 300);
    EXPECT_FALSE(server.answered_yet()) << "the batch ended before the log left the path";

    const std::string answer = server.pending_answer();
    size_t listed = 0;
    for (size_t at = answer.find(counted(kAll)); at != std::string::npos;
         at = answer.find(counted(kAll), at + 1))
      ++listed;
    EXPECT_EQ(listed, static_cast<size_t>(lists)) << answer.substr(0, 300);
    ASSERT_EQ(::kill(server.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(server.proc().wait_exit(30s), std::optional<int>(0)) << server.proc().err();
    expect_whole(scene.db, RestoreScene::kBackupTasks);
    expect_whole(scene.moved, kAll);
    EXPECT_EQ(names_left(scene), (std::set<std::string>{"backup.db", "kiv.db", "moved.db"}));
  }
}
