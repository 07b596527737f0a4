// What the files of the task model's read side share: the pieces of SQL
// the lists are built from, the table of the twelve lists (views_table.cpp)
// and search's part in it (search.cpp), read snapshots and split reads
// (split_reads.cpp), ids as SQLite holds them, and the one pass over the
// open tasks that the sidebar's numbers come from (counts.cpp).
// Internal to core/tasks: nothing outside the task model includes this.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tasks/kiv.hpp"

#define KIV_AREA_EXPR "(CASE WHEN p.id IS NOT NULL THEN p.area_id ELSE t.area_id END)"

// A task's live project p and effective live area a.
#define KIV_PROJECT_JOIN "LEFT JOIN projects p ON p.id = t.project_id AND p.deleted = 0"
#define KIV_AREA_JOIN "LEFT JOIN areas a ON a.id = " KIV_AREA_EXPR " AND a.deleted = 0"

// The tasks, their live project and their effective live area.
#define KIV_TASK_FROM "FROM tasks t " KIV_PROJECT_JOIN " " KIV_AREA_JOIN

// kTaskSelect's columns before its contexts (14) and after its step counts
// (from 18 on).
#define KIV_ROW_HEAD_OF(area_title)                                              \
  "t.id, t.title, t.list, t.status, " KIV_AREA_EXPR ", " area_title                \
  ", t.project_id, p.title, t.due, t.defer_until, t.my_day, t.waiting_for, "     \
  "t.important, t.recurrence, "
#define KIV_ROW_HEAD KIV_ROW_HEAD_OF("a.title")
#define KIV_ROW_TAIL "t.completed_at, t.created_at"

// The four lists. A split read of every task of one status reads each
// through tasks_list (see ViewDef::Split).
#define KIV_LISTS "t.list IN ('inbox','next','someday','waiting')"

namespace kiv_core::kiv::detail {

// ---------------------------------------------------------------------------
// The pieces of SQL the lists are built from, and the table of the lists

// Conditions the lists share.
inline constexpr std::string_view kOpen = "t.deleted = 0 AND t.status = 'open'";
inline constexpr std::string_view kDeferOk = "(t.defer_until IS NULL OR t.defer_until <= ?1)";
inline constexpr std::string_view kTodayCond =
    "(COALESCE(t.my_day = ?1, 0) OR COALESCE(t.due <= ?1, 0) OR COALESCE(t.defer_until <= ?1, 0))";
inline constexpr std::string_view kProjActive =
    "(t.project_id IS NULL OR p.status = 'active' OR p.id IS NULL)";
inline constexpr std::string_view kNextCond =
    "(t.list = 'next' OR (t.list = 'inbox' AND (t.project_id IS NOT NULL OR t.recurrence IS NOT "
    "NULL)))";
inline constexpr std::string_view kAreaExpr = KIV_AREA_EXPR;
inline constexpr std::string_view kHasContext =
    "EXISTS (SELECT 1 FROM task_contexts tc WHERE tc.task_id = t.id AND tc.context_id = ?2 AND "
    "tc.deleted = 0)";

// One term of a list's ORDER BY.
struct OrderTerm {
  std::string_view expr;
  bool desc = false;
};
using Order = std::vector<OrderTerm>;

// The parts joined by " AND ".
std::string all_of(std::initializer_list<std::string_view> parts);

// `order` followed by the terms of `ties`.
inline Order with_ties(Order order, const Order& ties) {
  order.insert(order.end(), ties.begin(), ties.end());
  return order;
}

// One list: its condition, its order and limit, and the condition of the
// done tasks shown under it (empty when it has none). The lists and the
// sidebar counts are both built from this one table, so that a count is
// always its list's length.
//
// Indexes (as EXPLAIN QUERY PLAN shows them): every list of open tasks, and
// its count, reads the open tasks through tasks_list (status, and the list
// where the condition names one), so its cost follows the open tasks, not
// the done ones; project reads its tasks through tasks_project. The
// logbook and the done tasks under a list read the done ones through
// tasks_list: no index has the completion time, so the newest are picked
// from all of them. Search scans (see its entry).
struct ViewDef {
  std::string cond;
  Order order;
  int limit = 0;  // 0: no limit
  std::string done_cond;
  bool binds_id = false;
  // It keeps a few rows of many: sort the keys alone, then read those rows.
  bool keys_first = false;
  // Where the rows are read from, when not "tasks t" through the index
  // SQLite picks; then `ties` orders the rows whose keys tie as that index
  // orders them, and `plain_cond` is the condition as SQLite is given it
  // with that index (the reference, see plain_list()).
  std::string_view source = "tasks t";
  Order ties = {};
  std::string plain_cond = {};
  // A list that may be read in parts by rowid (see Helpers): `over` is
  // the part of `cond` that its index reads, whose rows' first and last
  // rowids SQLite finds in one step each; `ties` orders the rows whose keys
  // tie as that index orders them before their rowids. The index must take
  // a rowid range in each of its key values (EXPLAIN QUERY PLAN shows
  // "rowid>? AND rowid<?"). With `status`, the list reads every task of
  // that status, whatever its list, so the index has no range in rowids;
  // the parts then read KIV_LISTS alone, as long as no task of that status
  // is in another list.
  struct Split {
    std::string over;
    Order ties;
    std::string_view status = {};
  };
  std::optional<Split> split = {};

  Order sort_keys() const { return with_ties(order, ties); }
};

// Every list's statement is run with today's date bound to ?1; a condition
// without a date test says "?1 = ?1" so that SQLite still sees the parameter
// (binding a number the statement does not hold is an error).
const std::array<ViewDef, 12>& view_defs();

// Search's condition with the ways of matching through another record
// whose bit is set in `parts` (search.cpp); kAllSearchParts sets them all.
std::string search_cond(unsigned parts);
extern const unsigned kAllSearchParts;

// The text bound as ?2: the id, or for search the LIKE pattern (the text
// without "%" and "_", between two "%").
std::string second_param(const View& v);

// The definition a list is read with. Search leaves out each way of
// matching through another record that no record offers this time: an IN
// list with nothing in it is false for every task, and SQLite would still
// look each task up in it. REQUIRES: a ReadSnapshot around this and the
// read, so that what is found empty here stays empty.
Result<ViewDef> read_def(Store& store, const View& v);

// ---------------------------------------------------------------------------
// Reading rows

// True when the column holds 1 (a whole number or a real).
inline bool is_one(const sql::Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_INTEGER: return st.int64(col) == 1;
    case SQLITE_FLOAT: return st.real(col) == 1.0;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Snapshots and split reads

// Several statements that must see the store as of one moment: outside a
// transaction they run in a read transaction of their own, so that a write
// by another connection lands wholly before or wholly after them.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(sql::Connection& conn) {
    ReadSnapshot snap;
    if (sqlite3_get_autocommit(conn.handle())) {
      KIV_TRY(conn.exec("BEGIN"));
      snap.conn_ = &conn;
    }
    return snap;
  }
  ReadSnapshot(ReadSnapshot&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() {
    // A read transaction has nothing to keep: ending it cannot lose work.
    if (conn_ && !sqlite3_get_autocommit(conn_->handle())) (void)conn_->exec("COMMIT");
  }

 private:
  ReadSnapshot() = default;
  sql::Connection* conn_ = nullptr;
};

// The store's readers that read parts of one list beside its connection,
// each in a read transaction that sees the same moment as the connection's
// own. prepare() notes each reader's data_version before the connection
// starts its read; align(), once it has, starts each reader's read and
// keeps those whose data_version is unchanged: no commit came between, so
// they see what the connection sees. A reader that saw one sits out.
// None when the connection is inside its caller's transaction (whose
// writes only it sees) or in a statement of its caller's, the store has no
// file of its own, or the machine has one core. A reader that cannot be
// opened or cannot start its read leaves the work to the others; a failure
// in a part fails the read.
class Helpers {
 public:
  Helpers() = default;
  Helpers(Helpers&&) = default;
  Helpers& operator=(Helpers&&) = delete;
  ~Helpers() {
    // Read transactions: ending them cannot lose work.
    for (sql::Connection* conn : aligned_) (void)conn->exec("COMMIT");
  }

  // The readers noted for a split read of `store`, none when it cannot be
  // split (see above).
  static Helpers prepare(Store& store);

  // REQUIRES: the store's connection has started its read since prepare().
  void align();

  bool any_noted() const { return !noted_.empty(); }
  const std::vector<sql::Connection*>& aligned() const { return aligned_; }

 private:
  std::vector<std::pair<sql::Connection*, int64_t>> noted_;
  std::vector<sql::Connection*> aligned_;
};

// The rowid ranges a split list is read in: a few per connection, taken in
// turn by whichever connection is free, so that a range dense in the list's
// rows does not leave the others waiting.
inline constexpr size_t kRangesPerPart = 4;

struct Ranges {
  int64_t first = 0, last = -1;
  size_t count = 0;

  // Range i, the first and last open-ended so that together they cover
  // every rowid.
  std::pair<int64_t, int64_t> at(size_t i) const {
    const __int128 span = static_cast<__int128>(last) - first + 1;
    const auto edge = [&](size_t k) {
      return static_cast<int64_t>(first + span * static_cast<__int128>(k) /
                                              static_cast<__int128>(count));
    };
    return {i == 0 ? INT64_MIN : edge(i), i + 1 == count ? INT64_MAX : edge(i + 1) - 1};
  }
};

// The ranges to split a list into, over the rowids of the rows its index
// reads, after align() on `helpers` (which this calls once the store's
// connection has read that span): none when the list is read whole.
Result<Ranges> split_ranges(Store& store, Helpers& helpers, const ViewDef::Split& split);

// The condition of one rowid range (?8 to ?9) of a list split by `split`.
std::string in_range(std::string_view cond, const ViewDef::Split& split);

// Runs read(conn, i) for every part i < `parts`, on the store's connection
// and the aligned helpers at once, each on its own thread taking the next
// part left. Stops taking parts after the first failure, which it returns.
template <class Read>
Status read_parts(Store& store, const Helpers& helpers, size_t parts, const Read& read) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const size_t n = helpers.aligned().size() + 1;
  std::vector<Status> results(n);
  auto work = [&](sql::Connection& conn, Status& result) {
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < parts;) {
      result = read(conn, i);
      if (!result) {
        failed.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (size_t k = 1; k < n; ++k)
    threads.emplace_back(work, std::ref(*helpers.aligned()[k - 1]), std::ref(results[k]));
  work(store.conn(), results[0]);
  for (std::thread& t : threads) t.join();
  for (Status& s : results)
    if (!s) return s;
  return {};
}

// read_parts() over the ranges: read(conn, lo, hi, i) for range i.
template <class Read>
Status read_ranges(Store& store, const Helpers& helpers, const Ranges& ranges, const Read& read) {
  return read_parts(store, helpers, ranges.count, [&](sql::Connection& conn, size_t i) {
    const auto [lo, hi] = ranges.at(i);
    return read(conn, lo, hi, i);
  });
}

// ---------------------------------------------------------------------------
// Ids as SQLite holds them

// A map by id whose lookups take the text straight from a statement.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ById = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A stored value as SQLite holds it, for lookups by id and for the
// sidebar's comparisons (sql_eq and the rest). Text columns (list, dates,
// ids) hold only NULL, text or blobs: SQLite turns a number stored in them
// into text.
struct Cell {
  int type = SQLITE_NULL;
  std::string_view bytes;  // text or blob; valid until the statement steps
};

inline Cell cell(const sql::Statement& st, int col) {
  Cell c;
  c.type = st.column_type(col);
  const void* p = nullptr;
  if (c.type == SQLITE_TEXT) p = sqlite3_column_text(st.handle(), col);
  else if (c.type == SQLITE_BLOB) p = sqlite3_column_blob(st.handle(), col);
  else return c;
  const auto n = static_cast<size_t>(sqlite3_column_bytes(st.handle(), col));
  c.bytes = p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  return c;
}

// Records by id, with SQL's equality of ids: a text id equals the same
// text, a blob the same blob, and NULL nothing.
template <class V>
class TypedIds {
 public:
  // REQUIRES: id is not NULL.
  V& at(const Cell& id) {
    ById<V>& map = id.type == SQLITE_TEXT ? text_ : other_;
    auto it = map.find(id.bytes);
    if (it == map.end()) it = map.emplace(std::string(id.bytes), V{}).first;
    return it->second;
  }
  V* find(const Cell& id) {
    if (id.type == SQLITE_NULL) return nullptr;
    ById<V>& map = id.type == SQLITE_TEXT ? text_ : other_;
    auto it = map.find(id.bytes);
    return it == map.end() ? nullptr : &it->second;
  }
  const V* find(const Cell& id) const { return const_cast<TypedIds*>(this)->find(id); }

  // Calls f(id, value) for every record.
  template <class F>
  void each(F f) {
    for (auto& [bytes, value] : text_) f(Cell{SQLITE_TEXT, bytes}, value);
    for (auto& [bytes, value] : other_) f(Cell{SQLITE_BLOB, bytes}, value);
  }

 private:
  ById<V> text_, other_;
};

// ---------------------------------------------------------------------------
// The sidebar's one pass over the open tasks (counts.cpp)

// A project as the sidebar's conditions see it: found by id whether deleted
// or not (q), and live (p).
struct ProjectState {
  bool live = false;
  bool active = false;  // status = 'active'
  Cell area;            // area_id, into ProjectStates' texts
  size_t slot = 0;      // its place in a tally's by_project
};

// What a tally counts of a project: its open tasks and those in next, and
// where its area's number is (once looked up), so that a task with a
// project costs one lookup.
struct ProjectCount {
  int64_t open = 0, in_next = 0;
  bool area_known = false;
  int64_t* area_open = nullptr;
};

// Every project by id.
class ProjectStates {
 public:
  // Reads every project.
  static Result<ProjectStates> read(Store& store);

  // The project whose id equals `id` (SQL's =), or null.
  const ProjectState* find(const Cell& id) const { return by_id_.find(id); }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  TypedIds<ProjectState> by_id_;
  std::deque<std::string> texts_;  // the areas' ids; a deque keeps them in place
};

// Everything the sidebar counts of the open tasks, from one pass: the list
// lengths, per effective area the number of open tasks, per project the
// number of its open tasks and of those in the next list, and per context
// the links that count for it. The pass reads each open task once, through the tasks_list
// index, with its live links (one row per link, at least one row per task),
// and tests the lists' conditions here, on the values it read, rather than
// in SQL for every task: each test of tally_rows() is its list's condition in
// view_defs() (or tally_columns() for overdue and the contexts) with SQL's
// rules for NULL and for values of other types. plain_counts() is the same in
// SQL, and the tests hold the two to each other.
struct OpenTally {
  Counts counts;
  TypedIds<int64_t> by_area;
  ProjectStates projects;
  std::vector<ProjectCount> by_project;  // by ProjectState::slot
  TypedIds<int64_t> by_context;
};

// The open tasks counted in one pass for the sidebar (see OpenTally); with
// `helpers`, read in parts when they can.
Result<OpenTally> open_tally(Store& store, std::string_view today, Helpers* helpers = nullptr);

}  // namespace kiv_core::kiv::detail
