// Split reads: a long read shared out by rowid among the store's connection
// and its readers, each on a thread of its own, all reading the same moment
// of the file.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv {

namespace {

std::atomic<int64_t> g_split_from{SplitReads{}.from_tasks};
std::atomic<unsigned> g_split_parts{SplitReads{}.parts};

Result<int64_t> data_version(sql::Connection& conn) {
  sql::Statement st = KIV_TRY(conn.cached("PRAGMA data_version"));
  return sql::query_one(st, [](const sql::Statement& s) { return s.int64(0); });
}

// True when some live task of `status` is in none of KIV_LISTS: each gap
// between them is one step down tasks_list.
Result<bool> tasks_elsewhere(Store& store, std::string_view status) {
  const std::string task = "EXISTS (SELECT 1 FROM tasks t WHERE t.deleted = 0 AND t.status = '" +
                           std::string(status) + "' AND ";
  sql::Statement st = KIV_TRY(store.conn().cached(
      "SELECT " + task + "t.list < 'inbox') OR " + task +
      "t.list > 'inbox' AND t.list < 'next') OR " + task +
      "t.list > 'next' AND t.list < 'someday') OR " + task +
      "t.list > 'someday' AND t.list < 'waiting') OR " + task + "t.list > 'waiting')"));
  return sql::query_one(st, [](const sql::Statement& s) { return s.int64(0) != 0; });
}

}  // namespace

void set_split_reads(SplitReads split) {
  g_split_from.store(split.from_tasks);
  g_split_parts.store(split.parts);
}

namespace detail {

Helpers Helpers::prepare(Store& store) {
  Helpers h;
  sqlite3* db = store.conn().handle();
  if (!sqlite3_get_autocommit(db)) return h;
  // A statement under way holds a read of an earlier moment, which the
  // connection's next read would go on seeing.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return h;
  unsigned parts = g_split_parts.load();
  if (parts == 0) parts = std::min(4u, std::thread::hardware_concurrency());
  if (parts < 2) return h;
  // A store whose tasks' rowids stop short of the span a split needs
  // opens no readers.
  {
    auto st = store.conn().cached("SELECT max(rowid) FROM tasks");
    if (!st || !st->step().value_or(false) || st->int64(0) < g_split_from.load()) return h;
  }
  auto readers = store.readers(parts - 1);
  if (!readers) return h;
  for (sql::Connection& conn : *readers) {
    if (!sqlite3_get_autocommit(conn.handle())) continue;
    if (auto v = data_version(conn)) h.noted_.push_back({&conn, *v});
  }
  return h;
}

void Helpers::align() {
  for (auto [conn, version] : noted_) {
    if (!conn->exec("BEGIN")) continue;
    auto now = data_version(*conn);
    if (now && *now == version) {
      aligned_.push_back(conn);
    } else {
      (void)conn->exec("COMMIT");
    }
  }
  noted_.clear();
}

Result<Ranges> split_ranges(Store& store, Helpers& helpers, const ViewDef::Split& split) {
  Ranges r;
  if (!helpers.any_noted()) return r;
  if (!split.status.empty() && KIV_TRY(tasks_elsewhere(store, split.status))) return r;
  // Apart, each is one step down the index; together SQLite reads them all.
  const std::string from = " FROM tasks t WHERE " + split.over + ")";
  sql::Statement st = KIV_TRY(store.conn().cached("SELECT (SELECT min(t.rowid)" + from +
                                                  ", (SELECT max(t.rowid)" + from));
  if (!KIV_TRY(st.step()) || st.is_null(0)) return r;
  r.first = st.int64(0);
  r.last = st.int64(1);
  st.reset();
  if (static_cast<__int128>(r.last) - r.first + 1 < g_split_from.load()) return r;
  helpers.align();
  if (helpers.aligned().empty()) return r;
  r.count = (helpers.aligned().size() + 1) * kRangesPerPart;
  return r;
}

std::string in_range(std::string_view cond, const ViewDef::Split& split) {
  return std::string(cond) + (split.status.empty() ? "" : " AND " KIV_LISTS) +
         " AND t.rowid BETWEEN ?8 AND ?9";
}

}  // namespace detail

}  // namespace kiv_core::kiv
