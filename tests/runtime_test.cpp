// The desktop runtime, headless: the setup step and the background threads
// with short periods, on real database files, a loopback relay and the real
// executable as the other process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/tasks/remind.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/desktop_app.hpp"
#include "tests/support/process.hpp"
#include "tests/support/query.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/support.hpp"

namespace kiv_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Store;

using kiv_test::eventually;
using kiv_test::mode_of;

Periods fast() {
  Periods p;
  p.checkpoint = 200ms;
  p.sync_wait = 300ms;
  p.sync_debounce = 20ms;
  p.listener_sync_off = 100ms;
  p.listener_backoff_unit = 20ms;
  p.listener_after_news = 20ms;
  p.listener_long_poll = 50ms;
  p.listener_quick_empty = 100ms;
  p.watcher = 100ms;
  p.remind = 100ms;
  p.backup = 1h;
  return p;
}

// fast(), with the reminder time saved on every pass and a backup pass
// every 50 ms: the threads' own connections to the file come again and again.
Periods own_connections_often() {
  Periods p = fast();
  p.remind_save = 1ms;
  p.backup = 50ms;
  return p;
}

// The tasks in the backups of the restore tests.
constexpr int kBackupTasks = 3;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::unsetenv("ORVANE_DB");
    app_data = dir.file("data/com.vexum.kiv");
    hooks.background_setup = [this](const std::string& folder) {
      calls.push_back("background_setup " + folder);
      return kiv_core::Status{};
    };
    hooks.quick_capture_setup = [this] {
      calls.push_back("quick_capture_setup");
      return kiv_core::Status{};
    };
    hooks.set_title = [this](std::string_view title) { calls.push_back("title " + std::string(title)); };
  }

  void write_settings(const std::string& text) {
    fs::create_directories(app_data);
    kiv_test::write_file(fs::path(app_data) / "settings.json", text);
  }

  std::unique_ptr<Runtime> start(const Periods& periods = fast()) {
    auto rt = Runtime::setup(services, hooks, periods);
    EXPECT_TRUE(rt) << rt.error().full();
    return rt ? std::move(*rt) : nullptr;
  }

  // Before a restore: the app on `db` (ORVANE_DB) captures kBackupTasks
  // tasks and quits, and `db` is copied to `backup`; then the app is
  // started again and captures `captured` tasks, their commits in its log.
  std::unique_ptr<Runtime> run_before_restore(const std::string& db, const std::string& backup,
                                              int captured, const Periods& periods) {
    ::setenv("ORVANE_DB", db.c_str(), 1);
    for (int pass = 0; pass < 2; ++pass) {
      auto rt = start(periods);
      if (!rt) return nullptr;
      Dispatcher commands(rt->states());
      for (int i = 0; i < (pass ? captured : kBackupTasks); ++i)
        EXPECT_TRUE(commands.call("capture", Json{{"title", "Captured " + std::to_string(i)}}).ok());
      if (pass) return rt;
      rt->close_store();
      rt.reset();
      fs::copy_file(db, backup);
    }
    return nullptr;
  }

  kiv_test::TempDir dir;
  std::string app_data;
  RecordingServices services;
  SetupHooks hooks;
  std::vector<std::string> calls;
};

TEST_F(RuntimeTest, DevelopmentModeUsesOrvaneDbAndMakesPrivateFolders) {
  std::string db = dir.file("deep/er/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  auto rt = start();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->db_path(), db);
  EXPECT_EQ(rt->app_data(), app_data);
  // No tray or login item in development mode; the capture window and the
  // title in their places.
  EXPECT_EQ(calls, (std::vector<std::string>{"quick_capture_setup", "title Orvane"}));
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(mode_of(app_data), 0700u);
  EXPECT_EQ(mode_of(dir.file("deep")), 0700u);
  EXPECT_EQ(mode_of(dir.file("deep/er")), 0700u);
  EXPECT_EQ(rt->backups(), (std::vector<BackupTarget>{{dir.file("deep/er/backups-dev"), 5}}));
  // slow.log lies beside the database and is private.
  slow("test", "-", 0ms, 300ms);
  EXPECT_EQ(slow_log(), dir.file("deep/er/slow.log"));
  EXPECT_EQ(mode_of(dir.file("deep/er/slow.log")), 0600u);
  // The backup thread's first pass runs at once.
  std::string today = kiv_core::clock::local_today();
  EXPECT_TRUE(eventually([&] { return fs::exists(dir.file("deep/er/backups-dev/kiv-backup-" + today + ".db")); }));
  EXPECT_EQ(mode_of(dir.file("deep/er/backups-dev")), 0700u);
}

TEST_F(RuntimeTest, ADatabaseThatIsATextFileStopsStartUpBeforeAnythingElse) {
  // A text file, and another program's database (written by hand: an
  // SQLite file of one table).
  std::string other_program;
  {
    kiv_test::TempDir scratch;
    {
      auto c = kiv_core::sql::Connection::open(scratch.file("x.db"),
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT);"));
    }
    other_program = kiv_test::read_file(scratch.file("x.db"));
  }
  struct Case {
    std::string folder, bytes, error;
  } cases[] = {
      {"notes", std::string(4096, 'x'), "file is not a database"},
      {"theirs", other_program, "the file holds tables but is not an Orvane database"},
  };
  for (const Case& c : cases) {
    std::string db = dir.file(c.folder + "/kiv.db");
    fs::create_directories(dir.file(c.folder));
    kiv_test::write_file(db, c.bytes);
    ::setenv("ORVANE_DB", db.c_str(), 1);
    auto rt = Runtime::setup(services, hooks, fast());
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().full().find("opening " + db + ": " + c.error), std::string::npos)
        << rt.error().full();
    EXPECT_TRUE(calls.empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(dir.file(c.folder + "/backups-dev")));
    EXPECT_FALSE(fs::exists(dir.file(c.folder + "/slow.log")));
    EXPECT_TRUE(services.events().empty());
    EXPECT_TRUE(kiv_test::read_file(db) == c.bytes) << c.folder << ": the file was changed";
  }
}

TEST_F(RuntimeTest, AFailingBackgroundSetupStopsStartUp) {
  hooks.background_setup = [](const std::string&) -> kiv_core::Status { return kiv_core::fail("no tray"); };
  auto rt = Runtime::setup(services, hooks, fast());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().full(), "no tray");
  EXPECT_FALSE(fs::exists(fs::path(app_data) / "kiv.db"));
}

TEST_F(RuntimeTest, AHotkeyFailureIsOnlyPrinted) {
  hooks.quick_capture_setup = []() -> kiv_core::Status { return kiv_core::fail("taken"); };
  testing::internal::CaptureStderr();
  auto rt = start();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rt);
  EXPECT_NE(err.find("capture hotkey: taken\n"), std::string::npos) << err;
}

TEST_F(RuntimeTest, SettingsChooseTheDatabaseAndTheBackupFolders) {
  std::string db = dir.file("elsewhere/main.db");
  std::string b1 = dir.file("b1"), b2 = dir.file("b2");
  write_settings(Json{{"db", db},
                      {"backup_dirs", Json::array({b1, Json{{"path", b2}, {"keep", 3}}})},
                      {"keep_backups", 10}}
                     .dump());
  // b2 already holds four older backups: it keeps the newest three of all.
  fs::create_directories(b2);
  for (std::string d : {"2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"}) {
    kiv_test::write_file(fs::path(b2) / ("kiv-backup-" + d + ".db"), "old");
  }
  // An attachment file to mirror.
  fs::create_directories(dir.file("elsewhere/files/abc"));
  kiv_test::write_file(dir.file("elsewhere/files/abc/note.txt"), "hello");

  auto rt = start();
  ASSERT_TRUE(rt);
  EXPECT_EQ(calls.front(), "background_setup " + app_data);
  EXPECT_EQ(rt->db_path(), db);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(slow_log(), dir.file("elsewhere/slow.log"));
  EXPECT_EQ(rt->backups(), (std::vector<BackupTarget>{{b1, 10}, {b2, 3}}));
  std::string name = "kiv-backup-" + kiv_core::clock::local_today() + ".db";
  ASSERT_TRUE(eventually([&] {
    return fs::exists(fs::path(b1) / name) && fs::exists(fs::path(b2) / name) &&
           fs::exists(fs::path(b2) / "files/abc/note.txt");
  }));
  EXPECT_EQ(kiv_test::read_file(fs::path(b1) / "files/abc/note.txt"), "hello");
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path(b2) / "kiv-backup-2020-01-02.db"); }));
  EXPECT_FALSE(fs::exists(fs::path(b2) / "kiv-backup-2020-01-01.db"));
  EXPECT_TRUE(fs::exists(fs::path(b2) / "kiv-backup-2020-01-03.db"));
  EXPECT_TRUE(fs::exists(fs::path(b2) / "kiv-backup-2020-01-04.db"));
  EXPECT_FALSE(fs::exists(fs::path(app_data) / "backups"));
}

TEST_F(RuntimeTest, StartUpTidiesTheInboxAndAdoptsManualOrder) {
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  fs::create_directories(dir.file("db"));
  std::string task;
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    auto txn = store->begin("Add");
    ASSERT_TRUE(txn);
    auto project = txn->create(Entity::project, {{"title", "Garden"}, {"status", "active"}});
    ASSERT_TRUE(project);
    auto id = txn->create(Entity::task, {{"title", "Dig"}, {"list", "inbox"}, {"project_id", *project}});
    ASSERT_TRUE(id);
    task = *id;
    ASSERT_TRUE(txn->commit());
  }
  auto rt = start();
  ASSERT_TRUE(rt);
  std::lock_guard lock(rt->app().mutex);
  auto list = kiv_core::store::read_field(rt->app().store.conn(), Entity::task, task, "list");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, Json("next"));
  auto adopted = rt->app().store.meta("manual_order");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, std::optional<std::string>("1"));
}

TEST(BackupList, FromSettings) {
  Settings none;
  Settings keep7;
  keep7.keep_backups = 7;
  Settings dirs;
  dirs.keep_backups = 10;
  dirs.backup_dirs = {{"/a", std::nullopt}, {"/b", 3}};
  EXPECT_EQ(backup_list(false, "/x/kiv.db", "/app", none), (std::vector<BackupTarget>{{"/app/backups", 30}}));
  EXPECT_EQ(backup_list(false, "/x/kiv.db", "/app", keep7), (std::vector<BackupTarget>{{"/app/backups", 7}}));
  EXPECT_EQ(backup_list(false, "/x/kiv.db", "/app", dirs),
            (std::vector<BackupTarget>{{"/a", 10}, {"/b", 3}}));
  EXPECT_EQ(backup_list(true, "/x/kiv.db", "/app", dirs), (std::vector<BackupTarget>{{"/x/backups-dev", 5}}));
  EXPECT_EQ(backup_list(true, "kiv.db", "/app", dirs), (std::vector<BackupTarget>{{"/app/backups-dev", 5}}));
}

TEST(OutsideChange, RecordsEveryGoodReadAndReportsARiseOverARecordedNumber) {
  struct Case {
    std::string what;
    int64_t seen;  // SEEN_SEQ before the pass
    kiv_core::Result<int64_t> read;
    int64_t seen_after;
    bool reported;
  } cases[] = {
      {"first read of a new database", kSeqUnread, 0, 0, false},
      {"first read of a database with actions", kSeqUnread, 7, 7, false},
      {"the first change of a new database", 0, 1, 1, true},
      {"changes past a recorded number", 4, 6, 6, true},
      {"nothing new", 4, 4, 4, false},
      {"a lower number", 4, 2, 2, false},
      {"a failed read", 4, kiv_core::fail("disk I/O error"), 4, false},
      {"a failed first read", kSeqUnread, kiv_core::fail("disk I/O error"), kSeqUnread, false},
  };
  for (const Case& c : cases) {
    SEEN_SEQ = c.seen;
    EXPECT_EQ(outside_change(c.read), c.reported) << c.what;
    EXPECT_EQ(SEEN_SEQ.load(), c.seen_after) << c.what;
  }
  SEEN_SEQ = kSeqUnread;
}

// The app's command layer on a fresh database, with a second connection to
// the same file as the other process and the watcher's pass run by hand.
class OutsideChangeSeen : public kiv_test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    auto store = Store::open(dir.file("kiv.db"));
    ASSERT_TRUE(store) << store.error().full();
    other.emplace(std::move(*store));
  }

  static kiv_core::Status add(Store& store, const std::string& title) {
    auto txn = KIV_TRY(store.begin("Add \"" + title + "\""));
    KIV_TRY(txn.create(Entity::task, {{"title", title}}));
    KIV_TRY(txn.commit());
    return {};
  }

  std::optional<Store> other;
};

// "synced" events with 1: reports of an outside change.
int synced_ones(const RecordingServices& services) {
  int n = 0;
  for (const auto& e : services.events()) n += e.name == "synced" && e.payload == Json(1);
  return n;
}

TEST_F(OutsideChangeSeen, ARiseTheAppDidNotMakeIsReportedByWhoeverSeesItFirst) {
  enum class First { command, watcher };
  struct Case {
    std::string what;
    bool outside_write;  // the other connection adds a task first
    bool own_write;      // the command's body adds a task
    First first;         // who looks first; the other one looks right after
    int synced;          // "synced" events with 1 to the page
    size_t wakes;        // wakes of the sync worker
    bool during = false;  // the other connection adds a task while the body runs
  } cases[] = {
      // In order, on one database: SEEN_SEQ starts as "not read yet".
      {"the first read after start only records", true, false, First::command, 0, 0},
      {"a rise seen first by a command", true, false, First::command, 1, 1},
      {"a rise seen first by the watcher", true, false, First::watcher, 1, 1},
      {"the app's own write", false, true, First::command, 0, 1},
      {"the app's own write on top of an outside one", true, true, First::command, 1, 1},
      {"nothing new", false, false, First::watcher, 0, 0},
      // Another process's commit that lands while a command reads: the
      // command's number after the body takes it in, so the watcher would
      // never see it rise.
      {"an outside write while a command reads", false, false, First::command, 1, 1, true},
      {"an outside write while a command writes", false, true, First::command, 1, 1, true},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    RecordingServices page;
    app->events = &page;
    if (c.outside_write) {
      ASSERT_TRUE(add(*other, "from the assistant")) << c.what;
    }
    auto command = [&] {
      ASSERT_TRUE(with(*app, [&](Store& store) -> kiv_core::Status {
        if (c.during) KIV_TRY(add(*other, "from the assistant, meanwhile"));
        return c.own_write ? add(store, "from the app") : kiv_core::Status{};
      })) << c.what;
    };
    if (c.first == First::command) {
      command();
      (void)watch_once(*app, page, wake.get());
    } else {
      (void)watch_once(*app, page, wake.get());
      command();
    }
    seq += c.outside_write + c.own_write + c.during;
    EXPECT_EQ(synced_ones(page), c.synced) << c.what;
    EXPECT_EQ(page.events().size(), static_cast<size_t>(c.synced)) << c.what;
    EXPECT_EQ(wake->drain(), c.wakes) << c.what;
    EXPECT_EQ(SEEN_SEQ.load(), seq) << c.what;
    app->events = nullptr;
  }
}

TEST_F(OutsideChangeSeen, ACommandAndTheWatcherSeeingOneRiseAtOnceReportItOnce) {
  RecordingServices page;
  app->events = &page;
  ASSERT_TRUE(with(*app, [](Store&) -> kiv_core::Status { return {}; }));  // the first read
  constexpr int kRounds = 30;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(add(*other, "from the assistant"));
    std::latch go(2);
    std::thread command([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(with(*app, [](Store&) -> kiv_core::Status { return {}; }));
    });
    std::thread watcher([&] {
      go.arrive_and_wait();
      (void)watch_once(*app, page, wake.get());
    });
    command.join();
    watcher.join();
    ASSERT_EQ(synced_ones(page), round);
    ASSERT_EQ(wake->drain(), 1u);
  }
  app->events = nullptr;
}

// The assistant server, a process of its own on the same file, runs one tool.
std::string assistant(const std::string& db, const std::string& tool, const Json& arguments) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
           {"params", Json{{"name", tool}, {"arguments", arguments}}}}
          .dump() +
      "\n";
  auto out = kiv_test::run_program(kiv_test::orvane_path(), {"--mcp", "--db", db}, input);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// The file at `path`, opened by a store of its own at once, passes
// SQLite's integrity check and holds `tasks` tasks.
void expect_whole(const std::string& path, int64_t tasks) {
  auto started = std::chrono::steady_clock::now();
  auto store = Store::open(path);
  ASSERT_TRUE(store) << path << ": " << store.error().full();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << path;
  EXPECT_EQ(kiv_test::query_text(store->conn(), "PRAGMA integrity_check"), "ok") << path;
  EXPECT_EQ(kiv_test::query_int(store->conn(), "SELECT count(*) FROM tasks WHERE deleted = 0"), tasks)
      << path;
}

const std::string kGone =
    "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane to "
    "use the file now at that path.";


TEST_F(RuntimeTest, TheWatcherOnlyRecordsAtFirstAndReportsTheAssistantServersWrites) {
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  fs::create_directories(dir.file("db"));
  auto add_area = [](Store& store, const std::string& title) -> kiv_core::Status {
    auto txn = KIV_TRY(store.begin("Add area " + title));
    KIV_TRY(txn.create(Entity::area, {{"title", title}}));
    KIV_TRY(txn.commit());
    return {};
  };
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(add_area(*store, "Home"));
  }
  auto rt = start();
  ASSERT_TRUE(rt);
  // The first pass takes note of the action from before the start.
  ASSERT_TRUE(eventually([] { return SEEN_SEQ.load() == 1; }));
  // A command of the app itself records its own number: no report.
  ASSERT_TRUE(with(rt->app(), [&](Store& store) { return add_area(store, "Garden"); }));
  EXPECT_EQ(SEEN_SEQ.load(), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(synced_ones(services), 0);

  // Another process undoes the app's action.
  ASSERT_NE(assistant(db, "undo", Json::object()).find("Undid: Add area Garden"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return synced_ones(services) == 1; }));
  EXPECT_EQ(SEEN_SEQ.load(), 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(synced_ones(services), 1);
}

TEST_F(RuntimeTest, TheAssistantServersFirstTaskOnANewDatabaseIsReported) {
  // The page's first command usually reads the new store's 0 before the
  // watcher does; either way 0 is a number seen, and the first task rises
  // over it.
  struct Case {
    std::string what;
    bool command_reads_first;
  } cases[] = {
      {"a command read the new store first", true},
      {"only the watcher read it", false},
  };
  for (const Case& c : cases) {
    std::string db = dir.file(std::string(c.command_reads_first ? "command" : "watcher") + "/kiv.db");
    ::setenv("ORVANE_DB", db.c_str(), 1);
    SEEN_SEQ = kSeqUnread;  // as in a new process
    RecordingServices seen;
    auto rt = Runtime::setup(seen, hooks, fast());
    ASSERT_TRUE(rt) << rt.error().full();
    if (c.command_reads_first) {
      ASSERT_TRUE(with((*rt)->app(), [](Store&) -> kiv_core::Status { return {}; }));
    }
    ASSERT_TRUE(eventually([] { return SEEN_SEQ.load() == 0; })) << c.what;

    std::string out = assistant(db, "add_task", Json{{"title", "First task"}});
    ASSERT_NE(out.find("First task"), std::string::npos) << out;
    EXPECT_TRUE(eventually([&] { return synced_ones(seen) == 1; })) << c.what;
    EXPECT_EQ(SEEN_SEQ.load(), 1) << c.what;
  }
}

// kiv.db removed under the running app (moved away by its user): no
// background pass makes a new file at the path, and a capture answers the
// page the message instead of success; once the app closes its store, the
// path is still empty.
TEST_F(RuntimeTest, ADatabaseMovedAwayIsNeverMadeAnewAndCapturesFail) {
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  auto rt = start(own_connections_often());
  ASSERT_TRUE(rt);
  Dispatcher commands(rt->states());
  ASSERT_TRUE(commands.call("capture", Json{{"title", "Before"}}).ok());
  ASSERT_TRUE(fs::remove(db));

  // The checkpoint thread notices within half a second, while the backup pass
  // and the saving of the reminder time run every few milliseconds.
  ASSERT_TRUE(eventually([&] { return rt->checkpoint_left(); }));
  EXPECT_FALSE(fs::exists(db));
  Answer captured = commands.call("capture", Json{{"title", "After"}});
  EXPECT_EQ(captured, Answer::error("kiv.db was moved or deleted while Orvane had it open; nothing "
                                    "was saved. Restart Orvane to use the file now at that path."));
  Answer listed = commands.call("view", Json{{"view", {{"kind", "inbox"}}}});
  ASSERT_TRUE(listed.ok()) << listed.body;
  EXPECT_NE(listed.body.find("Before"), std::string::npos);

  rt->close_store();
  EXPECT_EQ(commands.call("capture", Json{{"title", "Later"}}), Answer::error(std::string(kClosed)));
  EXPECT_FALSE(fs::exists(db));
}

// A backup restored over kiv.db (the file moved away, the backup copied to
// its path) while the app runs with changes in its log. The app learns of
// it from its own threads (the checkpoint thread's look, or a connection
// of the reminder or backup pass refused for another file at the path), or
// from a capture, which is refused. Either way, before the next command is
// answered, the store has folded its log into the moved file and let go of
// the log at the path: at once a list still shows what the app had, the
// next program (the assistant server) opens the backup whole, and the
// moved file holds every capture the app answered.
TEST_F(RuntimeTest, ABackupRestoredUnderTheAppStaysWholeAndTheMovedFileKeepsEveryCapture) {
  constexpr int kCaptured = 300;
  struct Case {
    const char* told_by;
    Periods periods;
    bool refused_capture;
  };
  // Told by a capture, with the checkpoint thread at work nearly all the
  // time: the capture's fold meets a checkpoint under way.
  Periods busy_checkpoints = fast();
  busy_checkpoints.checkpoint = 1ms;
  const Case cases[] = {{"its own threads", own_connections_often(), false},
                        {"a refused capture", busy_checkpoints, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("told by ") + c.told_by);
    const std::string folder = dir.file(c.refused_capture ? "refused" : "threads");
    const std::string db = folder + "/kiv.db", moved = folder + "/moved.db",
                      backup = folder + "/backup.db";
    auto rt = run_before_restore(db, backup, kCaptured, c.periods);
    ASSERT_TRUE(rt);
    Dispatcher commands(rt->states());
    ASSERT_GT(fs::file_size(db + "-wal"), 0u);
    fs::rename(db, moved);
    fs::copy_file(backup, db);
    if (c.refused_capture) {
      EXPECT_EQ(commands.call("capture", Json{{"title", "After"}}), Answer::error(kGone));
    } else {
      ASSERT_TRUE(eventually([&] { return rt->checkpoint_left(); }));
    }

    // At once: the lists show what the app had, the log at the path holds
    // nothing, and the next program finds the backup as it was.
    Answer listed = commands.call("view", Json{{"view", {{"kind", "inbox"}}}});
    ASSERT_TRUE(listed.ok()) << listed.body;
    EXPECT_NE(listed.body.find("Captured " + std::to_string(kCaptured - 1)), std::string::npos);
    EXPECT_TRUE(!fs::exists(db + "-wal") || fs::file_size(db + "-wal") == 0);
    std::string next = assistant(db, "list_tasks", Json{{"view", "inbox"}});
    EXPECT_NE(next.find(R"(\"count\": )" + std::to_string(kBackupTasks)), std::string::npos)
        << next.substr(0, 300);

    expect_whole(db, kBackupTasks);
    expect_whole(moved, kBackupTasks + kCaptured);
    EXPECT_EQ(commands.call("capture", Json{{"title", "Later"}}), Answer::error(kGone));
    rt->close_store();
    expect_whole(db, kBackupTasks);
    expect_whole(moved, kBackupTasks + kCaptured);
  }
}

// The same restore while the page's commands come back to back from two
// callers, so that the store is never free for the checkpoint thread: the
// command under way when the thread finds the file gone lets it go before
// it answers, the next program, started 1.5 s after the move while the
// commands go on, finds the backup whole, and the moved file keeps every
// capture.
TEST_F(RuntimeTest, ARestoreUnderCommandsBackToBackIsLetGoBeforeTheNextAnswer) {
  constexpr int kCaptured = 300, kCallers = 2;
  const std::string db = dir.file("db/kiv.db"), moved = dir.file("db/moved.db"),
                    backup = dir.file("db/backup.db");
  auto rt = run_before_restore(db, backup, kCaptured, fast());
  ASSERT_TRUE(rt);
  Dispatcher commands(rt->states());
  std::atomic<bool> stopping{false}, failed{false};
  std::atomic<uint64_t> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      while (!stopping) {
        if (!commands.call("view", Json{{"view", {{"kind", "inbox"}}}}).ok()) failed = true;
        ++answered;
      }
    });
  auto stop = [&] {
    stopping = true;
    for (std::thread& t : callers)
      if (t.joinable()) t.join();
  };
  ASSERT_TRUE(eventually([&] { return answered >= 20; }, 60s));
  fs::rename(db, moved);
  fs::copy_file(backup, db);
  const auto moved_at = std::chrono::steady_clock::now();

  // Once the thread has seen the store let go, and a command or two more
  // have been answered, nothing of the app's is left at the path.
  EXPECT_TRUE(eventually([&] { return rt->checkpoint_left(); }, 60s));
  const uint64_t seen = answered;
  EXPECT_TRUE(eventually([&] { return answered > seen + kCallers; }, 60s));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));

  std::this_thread::sleep_until(moved_at + 1500ms);
  const uint64_t before_next = answered;
  std::string next = assistant(db, "list_tasks", Json{{"view", "inbox"}});
  EXPECT_NE(next.find(R"(\"count\": )" + std::to_string(kBackupTasks)), std::string::npos)
      << next.substr(0, 300);
  EXPECT_TRUE(eventually([&] { return answered > before_next; }, 60s));
  stop();
  EXPECT_FALSE(failed);

  EXPECT_EQ(commands.call("capture", Json{{"title", "After"}}), Answer::error(kGone));
  rt->close_store();
  expect_whole(db, kBackupTasks);
  expect_whole(moved, kBackupTasks + kCaptured);
}

// The app's quit closes its store, the file's last connection: the log is
// folded back and removed, so that kiv.db alone holds every change.
TEST_F(RuntimeTest, ClosingTheStoreLeavesTheDatabaseFileAlone) {
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  auto rt = start();
  ASSERT_TRUE(rt);
  Dispatcher commands(rt->states());
  ASSERT_TRUE(commands.call("capture", Json{{"title", "Buy milk"}}).ok());
  ASSERT_TRUE(fs::exists(db + "-wal"));
  rt->close_store();
  EXPECT_FALSE(fs::exists(db + "-wal"));
  fs::copy_file(db, dir.file("copy.db"));
  auto copy = Store::open(dir.file("copy.db"));
  ASSERT_TRUE(copy) << copy.error().full();
  EXPECT_EQ(kiv_test::query_text(copy->conn(), "SELECT group_concat(title) FROM tasks"), "Buy milk");
}

TEST_F(RuntimeTest, ADueReminderBecomesOneNotificationAndTheCheckTimeIsSaved) {
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  fs::create_directories(dir.file("db"));
  int64_t now = kiv_core::clock::now_ms();
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().full();
    using kiv_core::remind::Instant;
    ASSERT_TRUE(store->set_meta("remind_seen", kiv_core::remind::format_utc(
                                                   Instant(std::chrono::milliseconds(now - 3'600'000)))));
    auto txn = store->begin("Add");
    ASSERT_TRUE(txn);
    auto at = kiv_core::remind::format_utc(Instant(std::chrono::milliseconds(now - 600'000)));
    auto later = kiv_core::remind::format_utc(Instant(std::chrono::milliseconds(now + 3'600'000)));
    ASSERT_TRUE(txn->create(Entity::task, {{"title", "Call the dentist"}, {"list", "inbox"}, {"status", "open"},
                                          {"reminder_at", at}}));
    ASSERT_TRUE(txn->create(Entity::task, {{"title", "Not yet"}, {"list", "inbox"}, {"status", "open"},
                                          {"reminder_at", later}}));
    ASSERT_TRUE(txn->commit());
  }
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(eventually([&] { return !services.notifications().empty(); }));
  std::this_thread::sleep_for(400ms);  // later passes find nothing new
  auto shown = services.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Call the dentist");
  EXPECT_EQ(shown[0].body, "Orvane reminder");
  auto store = Store::open(db);
  ASSERT_TRUE(store);
  auto seen = kiv_core::remind::seen(*store);
  ASSERT_TRUE(seen && *seen);
  auto seen_ms = std::chrono::duration_cast<std::chrono::milliseconds>((*seen)->time_since_epoch()).count();
  EXPECT_GE(seen_ms, now);
}

TEST_F(RuntimeTest, TheSyncWorkerRunsARoundAndRecordsItsStatus) {
  kiv_test::Relay relay;
  std::string db = dir.file("db/kiv.db");
  ::setenv("ORVANE_DB", db.c_str(), 1);
  fs::create_directories(dir.file("db"));
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(kiv_core::sync::enable(*store, relay.url(), std::nullopt));
    auto txn = store->begin("Add");
    ASSERT_TRUE(txn->create(Entity::task, {{"title", "Synced task"}, {"list", "inbox"}}));
    ASSERT_TRUE(txn->commit());
  }
  auto rt = start();
  ASSERT_TRUE(rt);
  // The queued wake makes the first round (the listener's news may make
  // more; the status is looked at between rounds).
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rt->sync().mutex);
    return rt->sync().status.last.has_value() && !rt->sync().status.running;
  }));
  {
    std::lock_guard lock(rt->sync().mutex);
    EXPECT_FALSE(rt->sync().status.error);
  }
  EXPECT_GE(relay.item_count(), 1);
  bool emitted = false;
  for (const auto& e : services.events()) emitted |= e.name == "synced" && e.payload == Json(0);
  EXPECT_TRUE(emitted);

  // The relay fails: the next round keeps the error and the last good time.
  relay.force(kiv_test::Relay::Forced{});
  ASSERT_TRUE(rt->sync().wake->send());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rt->sync().mutex);
    return rt->sync().status.error.has_value();
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rt->sync().mutex);
    return !rt->sync().status.running;
  }));
  std::lock_guard lock(rt->sync().mutex);
  EXPECT_TRUE(rt->sync().status.last);
  EXPECT_NE(rt->sync().status.error->find("500"), std::string::npos) << *rt->sync().status.error;
}

TEST_F(RuntimeTest, RuntimeCommandsWakeSyncAndSetTheBadge) {
  ::setenv("ORVANE_DB", dir.file("db/kiv.db").c_str(), 1);
  auto rt = start();
  ASSERT_TRUE(rt);
  Dispatcher d(rt->states());
  EXPECT_EQ(d.call("sync_soon", Json::object()), Answer::null());
  EXPECT_EQ(d.call("set_badge", Json{{"count", 120}, {"size", 16}, {"overlay", Json::array()},
                                     {"corner", Json::array()}}),
            Answer::null());
  EXPECT_EQ(d.call("set_badge", Json{{"count", 0}, {"size", 16}, {"overlay", Json::array()},
                                     {"corner", Json::array()}}),
            Answer::null());
  EXPECT_EQ(d.call("set_badge", Json{{"size", 16}}),
            Answer::error("invalid args `count` for command `set_badge`: command set_badge missing "
                          "required key count"));
  EXPECT_EQ(services.badges(), (std::vector<int64_t>{120, 0}));
  uint64_t before = LISTENER.load();
  EXPECT_EQ(d.call("sync_resume", Json::object()), Answer::null());
  EXPECT_EQ(d.call("sync_resume", Json::object()), Answer::null());
  EXPECT_EQ(LISTENER.load(), before + 2);
}

}  // namespace
}  // namespace kiv_desktop_lib
