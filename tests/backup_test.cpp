// Daily backups (writing, naming, pruning, one result per folder) and the
// write-ahead-log checkpoint on a connection of its own.
#include "core/files/backup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/store/store.hpp"
#include "tests/support/support.hpp"

namespace backup = kiv_core::backup;
namespace fs = std::filesystem;
using kiv_test::mode_of;
using kiv_test::names_in;
using kiv_core::store::Entity;
using kiv_core::store::Store;

namespace {

Store open_store(const std::string& path) {
  auto s = Store::open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full());
  return std::move(*s);
}

void add_task(Store& s, const std::string& title, const std::string& notes = "") {
  auto tx = s.begin("Capture");
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->create(Entity::task, {{"title", title}, {"notes", notes}}).has_value());
  ASSERT_TRUE(tx->commit().has_value());
}

int64_t count_tasks(const std::string& path) {
  Store s = open_store(path);
  auto st = s.conn().prepare("SELECT COUNT(*) FROM tasks WHERE deleted = 0");
  EXPECT_TRUE(st->step().value_or(false));
  return st->int64(0);
}

}  // namespace

TEST(Backup, FirstCallOfTheDayWritesAPrivateCopyThatOpens) {
  kiv_test::TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "one");
  add_task(s, "two");
  fs::path folder = dir.path() / "new" / "backups";
  auto results = backup::daily(s, {folder.string()}, 30, "2026-03-04");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().full();
  fs::path file = folder / "kiv-backup-2026-03-04.db";
  EXPECT_EQ(*results[0], file.string());
  EXPECT_EQ(names_in(folder), std::set<std::string>{"kiv-backup-2026-03-04.db"});
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
  // An ordinary database with the same rows.
  EXPECT_EQ(count_tasks(file.string()), 2);
  EXPECT_EQ(backup::file_name("2026-03-04"), "kiv-backup-2026-03-04.db");
}

TEST(Backup, SameDateAgainLeavesTheFolderAlone) {
  kiv_test::TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "one");
  fs::path folder = dir.path() / "b";
  fs::create_directories(folder);
  for (const char* d : {"2026-01-01", "2026-01-02"})
    kiv_test::write_file(folder / ("kiv-backup-" + std::string(d) + ".db"), "old");
  ASSERT_TRUE(backup::daily(s, {folder.string()}, 5, "2026-01-03")[0].has_value());
  add_task(s, "two");
  // Even with a smaller keep, today's existing file means nothing to do.
  auto again = backup::daily(s, {folder.string()}, 1, "2026-01-03");
  ASSERT_TRUE(again[0].has_value());
  EXPECT_EQ(*again[0], (folder / "kiv-backup-2026-01-03.db").string());
  EXPECT_EQ(names_in(folder).size(), 3u);
  EXPECT_EQ(count_tasks((folder / "kiv-backup-2026-01-03.db").string()), 1);
  // Whatever stands there counts, even a folder.
  fs::create_directories(folder / "kiv-backup-2026-01-04.db");
  auto odd = backup::daily(s, {folder.string()}, 1, "2026-01-04");
  ASSERT_TRUE(odd[0].has_value());
  EXPECT_EQ(names_in(folder).size(), 4u);
}

TEST(Backup, PruningKeepsTheNewestAndTouchesNothingElse) {
  kiv_test::TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  fs::path folder = dir.path() / "b";
  fs::create_directories(folder);
  for (const char* name : {"kiv-backup-2026-05-01.db", "kiv-backup-2026-05-02.db",
                           "kiv-backup-2026-05-03.db", "notes.txt", "kiv-backup-x.db.bak",
                           "kiv-backup-old.txt", "kiv-backup-\xff.db", "kiv-backup.db"})
    kiv_test::write_file(folder / name, "x");
  // A stale temporary file of an interrupted run is replaced.
  kiv_test::write_file(folder / "kiv-backup-2026-05-04.partial", "half written");
  auto r = backup::daily(s, {folder.string()}, 3, "2026-05-04");
  ASSERT_TRUE(r[0].has_value()) << r[0].error().full();
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"kiv-backup-2026-05-02.db", "kiv-backup-2026-05-03.db",
                                   "kiv-backup-2026-05-04.db", "notes.txt",
                                   "kiv-backup-x.db.bak", "kiv-backup-old.txt",
                                   "kiv-backup-\xff.db", "kiv-backup.db"}));
  // "kiv-backup.db" has no date but is no backup by the name rule either.
  EXPECT_EQ(count_tasks((folder / "kiv-backup-2026-05-04.db").string()), 0);

  // Keep 1 directly: only the newest backup stays.
  ASSERT_TRUE(backup::prune(folder.string(), 1).has_value());
  EXPECT_FALSE(fs::exists(folder / "kiv-backup-2026-05-03.db"));
  EXPECT_TRUE(fs::exists(folder / "kiv-backup-2026-05-04.db"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST(Backup, PruneFailures) {
  kiv_test::TempDir dir;
  fs::path folder = dir.path() / "b";
  auto missing = backup::prune(folder.string(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  fs::create_directories(folder / "kiv-backup-2026-01-01.db");  // a folder by that name
  kiv_test::write_file(folder / "kiv-backup-2026-01-02.db", "x");
  kiv_test::write_file(folder / "kiv-backup-2026-01-03.db", "x");
  auto r = backup::prune(folder.string(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(),
            "removing old backup " + (folder / "kiv-backup-2026-01-01.db").string() +
                ": Is a directory");
  EXPECT_TRUE(fs::exists(folder / "kiv-backup-2026-01-02.db"));  // the later ones stay
}

TEST(Backup, EachFolderHasItsOwnOutcome) {
  kiv_test::TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "one");
  kiv_test::write_file(dir.path() / "blocker", "");
  fs::path bad = dir.path() / "blocker" / "backups";
  fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  for (const char* d : {"2026-02-01", "2026-02-02"}) {
    kiv_test::write_file(a / ("kiv-backup-" + std::string(d) + ".db"), "x");
    kiv_test::write_file(b / ("kiv-backup-" + std::string(d) + ".db"), "x");
  }
  auto r = backup::daily(s, {bad.string(), a.string(), b.string()}, 2, "2026-02-03");
  ASSERT_EQ(r.size(), 3u);
  ASSERT_FALSE(r[0].has_value());
  EXPECT_EQ(r[0].error().full(), "creating " + bad.string() + ": Not a directory");
  ASSERT_TRUE(r[1].has_value());
  ASSERT_TRUE(r[2].has_value());
  for (const fs::path& f : {a, b})
    EXPECT_EQ(names_in(f), (std::set<std::string>{"kiv-backup-2026-02-02.db",
                                                  "kiv-backup-2026-02-03.db"}));
  EXPECT_EQ(count_tasks((b / "kiv-backup-2026-02-03.db").string()), 1);
}

TEST(Backup, WriteFailuresCarryTheirContextAndSkipPruning) {
  kiv_test::TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  fs::path folder = dir.path() / "b";
  fs::create_directories(folder);
  kiv_test::write_file(folder / "kiv-backup-2025-12-30.db", "x");
  kiv_test::write_file(folder / "kiv-backup-2025-12-31.db", "x");
  fs::path dest = folder / "kiv-backup-2026-01-01.db";
  // VACUUM INTO cannot run inside an open transaction of its connection.
  ASSERT_TRUE(s.conn().exec("BEGIN").has_value());
  auto r = backup::daily(s, {folder.string()}, 1, "2026-01-01");
  ASSERT_TRUE(s.conn().exec("ROLLBACK").has_value());
  ASSERT_FALSE(r[0].has_value());
  EXPECT_EQ(r[0].error().chain().front(),
            "backing up to " + (folder / "kiv-backup-2026-01-01.partial").string());
  EXPECT_EQ(r[0].error().chain().size(), 2u);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(names_in(folder).count("kiv-backup-2025-12-30.db"), 1u);  // not pruned
  // Once the write works, the same day's call writes and prunes.
  auto ok = backup::daily(s, {folder.string()}, 1, "2026-01-01");
  ASSERT_TRUE(ok[0].has_value()) << ok[0].error().full();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"kiv-backup-2026-01-01.db"});
  // The rename's failure has no context line: the destination is a folder
  // that is not empty.
  fs::path busy = folder / "kiv-backup-2026-01-02.db";
  fs::create_directories(busy / "inside");
  auto w = backup::write(s, busy.string());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().full(), "Is a directory");
}

TEST(Checkpoint, TheStoreConnectionNeverCheckpointsTheBackgroundOneDoes) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  Store s = open_store(db);
  ASSERT_TRUE(s.leave_checkpoints_to_background().has_value());
  ASSERT_TRUE(kiv_core::store::checkpoint(*s.file()).has_value());
  auto main_size = [&] { return fs::file_size(db); };
  uintmax_t before = main_size();
  // Well over SQLite's automatic checkpoint threshold of 1000 pages.
  std::string notes(8000, 'n');
  for (int i = 0; i < 700; ++i) add_task(s, "task " + std::to_string(i), notes);
  EXPECT_EQ(main_size(), before);
  EXPECT_GT(fs::file_size(db + "-wal"), 5'000'000u);

  ASSERT_TRUE(kiv_core::store::checkpoint(*s.file()).has_value());
  EXPECT_GT(main_size(), 5'000'000u);
  // The file alone, without its log, now holds every row.
  fs::create_directories(dir.path() / "copy");
  fs::copy_file(db, dir.path() / "copy" / "kiv.db");
  EXPECT_EQ(count_tasks((dir.path() / "copy" / "kiv.db").string()), 700);
}

TEST(Checkpoint, TheBackgroundThreadFoldsTheLogBackUntilStopped) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  Store s = open_store(db);
  ASSERT_TRUE(s.leave_checkpoints_to_background().has_value());
  uintmax_t before = fs::file_size(db);
  std::string notes(8000, 'n');
  for (int i = 0; i < 300; ++i) add_task(s, "task " + std::to_string(i), notes);
  EXPECT_EQ(fs::file_size(db), before);

  kiv_core::store::CheckpointThread thread(*s.file(), nullptr, std::chrono::milliseconds(50));
  EXPECT_TRUE(kiv_test::eventually([&] { return fs::file_size(db) > 2'000'000u; }));
  thread.stop();
  uint64_t runs = thread.runs();
  EXPECT_GE(runs, 1u);
  thread.stop();  // a second stop does nothing
  EXPECT_EQ(thread.runs(), runs);
}

TEST(Checkpoint, AFollowedStoreWakesTheThreadOnceItsLogGrowsLong) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  Store s = open_store(db);
  ASSERT_TRUE(s.leave_checkpoints_to_background().has_value());
  uintmax_t before = fs::file_size(db);
  // An hour's period: only the log's length can start a checkpoint here.
  kiv_core::store::CheckpointThread thread(*s.file(), nullptr, std::chrono::hours(1), 1000);
  thread.follow(s);
  for (int i = 0; i < 3; ++i) add_task(s, "task " + std::to_string(i));
  EXPECT_EQ(thread.runs(), 0u);  // a few dozen frames: not yet
  std::string notes(8000, 'n');  // each task several frames
  for (int i = 0; i < 400; ++i) add_task(s, "more " + std::to_string(i), notes);
  EXPECT_TRUE(kiv_test::eventually([&] { return thread.runs() >= 1; }));
  EXPECT_TRUE(kiv_test::eventually([&] { return fs::file_size(db) > before + 500'000u; }));
  thread.stop();
  // The store goes on committing without its follower.
  add_task(s, "after", notes);
  EXPECT_EQ(count_tasks(db), 404);
}

// Commits that never pause leave the thread no moment at which the whole log
// is folded back, so the log could only grow; past its limit the committing
// connection folds it back and the log starts over.
TEST(Checkpoint, ALongRunOfCommitsKeepsTheLogWithinItsLimit) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  Store s = open_store(db);
  ASSERT_TRUE(s.leave_checkpoints_to_background().has_value());
  uintmax_t before = fs::file_size(db);
  // The thread itself never runs here: only the limit (300 frames) acts.
  kiv_core::store::CheckpointThread thread(*s.file(), nullptr, std::chrono::hours(1), 1'000'000'000,
                                           300);
  thread.follow(s);
  std::string notes(8000, 'n');  // each task several frames
  uintmax_t longest = 0;
  for (int i = 0; i < 400; ++i) {
    add_task(s, "task " + std::to_string(i), notes);
    longest = std::max(longest, fs::file_size(db + "-wal"));
  }
  // 400 such tasks make a log of about 37 MB; the limit is about 1.2 MB, and
  // one more task runs past it before the fold.
  EXPECT_LT(longest, 2'000'000u);
  EXPECT_GT(fs::file_size(db), before + 2'000'000u);  // folded back into the file
  EXPECT_EQ(thread.runs(), 0u);
  thread.stop();
  EXPECT_EQ(count_tasks(db), 400);
}

// A reader that holds the log through a burst of another store's writes
// keeps the log from starting over and from being folded back; once the
// writes have stopped and the reader is done, the background checkpoint
// cuts the file back under its limit.
TEST(Checkpoint, ALogLeftLongByABurstIsCutBackOnceWritesStop) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  const std::string log = db + "-wal";
  auto log_bytes = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
  constexpr int64_t kLimit = 1'000'000;
  Store app = open_store(db);
  ASSERT_TRUE(app.leave_checkpoints_to_background().has_value());
  kiv_core::store::CheckpointThread thread(*app.file(), nullptr, std::chrono::milliseconds(20),
                                           kiv_core::store::kCheckpointAfterFrames,
                                           kiv_core::store::kLogLimitFrames, kLimit);
  Store writer = open_store(db);
  ASSERT_TRUE(writer.leave_checkpoints_to_background().has_value());

  ASSERT_TRUE(app.conn().exec("BEGIN; SELECT COUNT(*) FROM tasks;").has_value());
  std::string notes(8000, 'n');  // each task several frames
  for (int i = 0; i < 300; ++i) add_task(writer, "task " + std::to_string(i), notes);
  EXPECT_GT(log_bytes(), 4u * kLimit);
  uint64_t runs = thread.runs();
  EXPECT_TRUE(kiv_test::eventually([&] { return thread.runs() >= runs + 3; }));
  EXPECT_GT(log_bytes(), 4u * kLimit);  // not while the reader holds it
  ASSERT_TRUE(app.conn().exec("COMMIT").has_value());

  EXPECT_TRUE(kiv_test::eventually([&] { return log_bytes() < kLimit; }));
  EXPECT_EQ(count_tasks(db), 300);
}

TEST(Checkpoint, AFailingCheckpointIsOneLineAndTheThreadGoesOn) {
  kiv_test::TempDir dir;
  const std::string db = dir.file("kiv.db");
  kiv_test::write_file(db, std::string(4096, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  testing::internal::CaptureStderr();
  {
    kiv_core::store::CheckpointThread thread({db, st.st_dev, st.st_ino}, nullptr,
                                             std::chrono::milliseconds(20));
    EXPECT_TRUE(kiv_test::eventually([&] { return thread.runs() >= 2; }));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "checkpoint: file is not a database\n");
  EXPECT_EQ(kiv_test::read_file(db), std::string(4096, 'x'));
}
