// The log's file layer: what it leaves on disk, and when.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "core/store/log_writes.hpp"
#include "core/store/sqlite.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kiv_core::sql::Connection;
using kiv_test::TempDir;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// A copy of the database and its log as they are on disk now, as a crash
// at this instant would leave them, opened with SQLite's own files.
int64_t rows_in_copy_of(const std::string& db, const TempDir& dir, int n) {
  fs::path copy = dir.path() / ("copy" + std::to_string(n));
  fs::create_directory(copy);
  for (const char* end : {"", "-wal"})
    if (fs::exists(db + end)) fs::copy_file(db + end, copy / (std::string("kiv.db") + end));
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2((copy / "kiv.db").c_str(), &raw, kFlags, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  int64_t rows = -1;
  if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    rows = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return rows;
}

// Rows of about 1 KB, `n` of them from `first`, in one statement.
std::string insert_rows(int first, int n) {
  return "WITH RECURSIVE s(v) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT v + 1 " +
         "FROM s WHERE v < " + std::to_string(first + n - 1) +
         ") INSERT INTO t (n, pad) SELECT v, randomblob(1000) FROM s";
}

TEST(LogWrites, ConnectionsWriteThroughTheLayer) {
  TempDir dir;
  auto c = Connection::open(dir.file("kiv.db"), kFlags).value();
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  ASSERT_NE(kiv_core::sql::log_writes_vfs(), nullptr);
  EXPECT_STREQ(vfs->zName, kiv_core::sql::log_writes_vfs());
}

// Each commit is in the files the moment COMMIT returns, whatever its size
// (one page, several, more than the layer holds at once); a transaction
// rolled back after its pages went to the log leaves nothing committed.
TEST(LogWrites, ACommitIsOnDiskWhenItReturns) {
  TempDir dir;
  const std::string db = dir.file("kiv.db");
  auto c = Connection::open(db, kFlags).value();
  ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                     "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (n INTEGER, pad BLOB);"));
  struct Case {
    const char* what;
    int rows;
  };
  const Case cases[] = {{"one row", 1}, {"a few pages", 12}, {"beyond what is held", 3000}};
  int committed = 0, copies = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; " + insert_rows(committed, k.rows) + "; COMMIT;"));
    committed += k.rows;
    EXPECT_EQ(rows_in_copy_of(db, dir, ++copies), committed);
  }
  // A cache of a few pages makes the transaction's pages spill to the log
  // before it ends; it is then rolled back, and the next commit writes over
  // those frames.
  ASSERT_TRUE(c.exec("PRAGMA cache_size = 8; BEGIN IMMEDIATE; " + insert_rows(0, 2000) +
                     "; ROLLBACK;"));
  EXPECT_EQ(rows_in_copy_of(db, dir, ++copies), committed);
  ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; " + insert_rows(committed, 5) + "; COMMIT;"));
  committed += 5;
  EXPECT_EQ(rows_in_copy_of(db, dir, ++copies), committed);
}

// Two connections of one process write the same log in turn. The first
// spills pages of a transaction to the log and rolls it back; the second
// then commits over the same place; neither write is lost or overwritten.
TEST(LogWrites, ARolledBackSpillNeverLandsOnAnotherWritersCommit) {
  TempDir dir;
  const std::string db = dir.file("kiv.db");
  auto a = Connection::open(db, kFlags).value();
  auto b = Connection::open(db, kFlags).value();
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                     "CREATE TABLE t (n INTEGER, pad BLOB);"));
  ASSERT_TRUE(b.exec("PRAGMA wal_autocheckpoint = 0;"));
  // With the log folded back, the rollback reads nothing from it. 300 rows
  // of 1 KB spill a few dozen pages past the 8 cached: less than the layer
  // writes out for size alone, so they are held when ROLLBACK runs.
  ASSERT_TRUE(a.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA cache_size = 8; BEGIN IMMEDIATE; " +
                     insert_rows(0, 300) + "; ROLLBACK;"));
  ASSERT_TRUE(b.exec("BEGIN IMMEDIATE; " + insert_rows(0, 40) + "; COMMIT;"));
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; " + insert_rows(40, 2) + "; COMMIT;"));
  EXPECT_EQ(rows_in_copy_of(db, dir, 1), 42);
  auto check = b.prepare("PRAGMA integrity_check").value();
  ASSERT_TRUE(check.step().value());
  EXPECT_EQ(check.text(0), "ok");
  auto sum = b.prepare("SELECT sum(n) FROM t").value();
  ASSERT_TRUE(sum.step().value());
  EXPECT_EQ(sum.int64(0), 41 * 42 / 2);
}

// The same statements leave the same database file, byte for byte, as
// SQLite's own files do.
TEST(LogWrites, TheFileIsTheOneSqliteWrites) {
  TempDir dir;
  const std::string script =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8;"
      "CREATE TABLE t (n INTEGER, pad BLOB);"
      "CREATE INDEX t_n ON t(n);"
      "BEGIN; WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 3000) "
      "INSERT INTO t SELECT v, zeroblob(900 + v % 200) FROM s; COMMIT;"
      "BEGIN; DELETE FROM t WHERE n % 3 = 0; ROLLBACK;"
      "BEGIN; UPDATE t SET n = -n WHERE n % 7 = 0; COMMIT;"
      "PRAGMA wal_checkpoint(PASSIVE);"
      "BEGIN; INSERT INTO t VALUES (5, x'00'); COMMIT;";
  {
    auto c = Connection::open(dir.file("layer.db"), kFlags).value();
    ASSERT_TRUE(c.exec(script));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.file("own.db").c_str(), &raw, kFlags, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  std::string layer = kiv_test::read_file(dir.file("layer.db"));
  EXPECT_GT(layer.size(), 3'000'000u);
  EXPECT_TRUE(layer == kiv_test::read_file(dir.file("own.db")));
}

}  // namespace
