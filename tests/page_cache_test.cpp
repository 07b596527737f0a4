// The page cache's layer: commits skip the truncations that have nothing to
// drop, and every one that has something to drop still drops it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/store/page_cache.hpp"
#include "core/store/sqlite.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::sql::Connection;
using kiv_core::sql::page_cache_counts;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// `n` rows from `first` whose index keys land all over the index, so that
// inserting them splits and balances pages; `tag` marks what they hold.
std::string insert_rows(int first, int n, const std::string& tag) {
  return "WITH RECURSIVE s(v) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT v + 1 FROM s WHERE v < " + std::to_string(first + n - 1) +
         ") INSERT INTO t (k, tag, pad) SELECT hex(randomblob(16)), '" + tag +
         "', randomblob(300) FROM s";
}

int64_t one_number(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql).value();
  EXPECT_TRUE(st.step().value());
  return st.int64(0);
}

std::string one_text(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql).value();
  EXPECT_TRUE(st.step().value());
  return st.text(0);
}

TEST(PageCache, CommitsSkipWhatHasNothingToDropAndRollbacksStillDrop) {
  kiv_test::TempDir dir;
  auto c = Connection::open(dir.file("kiv.db"), kFlags).value();
  ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (k TEXT, tag TEXT, pad BLOB); "
                     "CREATE INDEX t_k ON t(k);")
                  .has_value());
  const auto before = page_cache_counts();
  // Many small commits, each balancing pages now and then.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.exec(insert_rows(i * 20, 20, "kept")).has_value());
  const auto after_commits = page_cache_counts();
  EXPECT_GT(after_commits.skipped, before.skipped + 100);

  // A transaction that grows the file by far and is rolled back leaves
  // pages past the end in the cache; they must go, or the pages the next
  // transaction adds at the same numbers would come back with the rolled
  // back rows in them.
  const int64_t pages = one_number(c, "PRAGMA page_count");
  ASSERT_TRUE(c.exec("BEGIN").has_value());
  ASSERT_TRUE(c.exec(insert_rows(100000, 3000, "gone")).has_value());
  EXPECT_GT(one_number(c, "PRAGMA page_count"), pages + 200);
  ASSERT_TRUE(c.exec("ROLLBACK").has_value());
  EXPECT_GT(page_cache_counts().passed, after_commits.passed);
  ASSERT_TRUE(c.exec("BEGIN").has_value());
  ASSERT_TRUE(c.exec(insert_rows(200000, 3000, "new")).has_value());
  ASSERT_TRUE(c.exec("COMMIT").has_value());

  EXPECT_EQ(one_text(c, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one_number(c, "SELECT count(*) FROM t WHERE tag = 'gone'"), 0);
  EXPECT_EQ(one_number(c, "SELECT count(*) FROM t WHERE tag = 'kept'"), 4000);
  EXPECT_EQ(one_number(c, "SELECT count(*) FROM t WHERE tag = 'new'"), 3000);
  // And as another connection reads the file.
  auto other = Connection::open(dir.file("kiv.db"), kFlags).value();
  EXPECT_EQ(one_text(other, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one_number(other, "SELECT count(*) FROM t"), 7000);
}

}  // namespace
