// The twelve lists read: each list's rows ranked by their sort keys, then
// the first of them read whole, in one statement or in parts (split reads);
// the done tasks under a list; and the plain reading they are held to.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv {

using namespace detail;

namespace {

// "ORDER BY" and the terms.
std::string order_by(const Order& order) {
  std::string out = "ORDER BY ";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += order[i].expr;
    if (order[i].desc) out += " DESC";
  }
  return out;
}

std::vector<std::string> split_spaces(const std::string& joined) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t space = joined.find(' ', start);
    if (space == std::string::npos) {
      parts.push_back(joined.substr(start));
      return parts;
    }
    parts.push_back(joined.substr(start, space - start));
    start = space + 1;
  }
}

// The words of each stored repeat rule met while reading one list: a list
// holds few distinct rules, so each is parsed once per list, not per row.
class RuleWords {
 public:
  const std::optional<std::string>& of(const std::string& rule) {
    auto it = words_.find(rule);
    if (it != words_.end()) return it->second;
    std::optional<std::string> words;
    if (auto parsed = recur::Recurrence::parse(rule)) words = parsed->describe();
    return words_.emplace(rule, std::move(words)).first->second;
  }

 private:
  std::unordered_map<std::string, std::optional<std::string>> words_;
};

// Reads one row of kTaskSelect into r (see row()).
void fill_row(const sql::Statement& st, TaskRow& r, RuleWords& rules) {
  r.id = st.text(0);
  r.title = st.text(1);
  r.list = st.text(2);
  r.status = st.text(3);
  r.area_id = st.opt_text(4);
  r.area = st.opt_text(5);
  r.project_id = st.opt_text(6);
  r.project = st.opt_text(7);
  r.due = st.opt_text(8);
  r.defer_until = st.opt_text(9);
  r.my_day = st.opt_text(10);
  r.waiting_for = st.opt_text(11);
  // Another device may have stored anything here; only 1 stars a task,
  // as in the starred list's own condition.
  r.important = is_one(st, 12);
  if (auto rule = st.opt_text(13)) r.repeats = rules.of(*rule);
  if (auto names = st.opt_text(14)) r.contexts = split_spaces(*names);
  r.has_notes = st.int64(15) != 0;
  r.steps_total = st.int64(16);
  r.steps_done = st.int64(17);
  r.completed_at = st.opt_text(18);
  r.created_at = st.text(19);
}

// True when `sql` names a column of the table aliased `alias` ("p.status").
bool names_alias(std::string_view sql, char alias) {
  for (size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] != alias || sql[i + 1] != '.') continue;
    const char before = i ? sql[i - 1] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

// The ORDER BY keys of the rows of a list, sorted here rather than by SQLite
// and in the same order: values compare as SQLite compares them (NULL first,
// then numbers by value, then text and blobs by their bytes), DESC turns a
// term round, and rows whose keys are all equal keep the order they were
// read in, as SQLite's sort keeps it. Sorting here spares SQLite from
// carrying every column of every row through its sort.
class SortKeys {
 public:
  explicit SortKeys(const Order& order) : order_(order) {}

  // Appends a row's keys, read from the columns from `first` on.
  void add(const sql::Statement& st, int first) {
    for (size_t k = 0; k < order_.size(); ++k) {
      const int col = first + static_cast<int>(k);
      Key key;
      key.type = static_cast<uint8_t>(st.column_type(col));
      switch (key.type) {
        case SQLITE_INTEGER: key.i = st.int64(col); break;
        case SQLITE_FLOAT: key.r = st.real(col); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p = key.type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(st.handle(), col))
                              : sqlite3_column_blob(st.handle(), col);
          key.at = bytes_.size();
          key.len = static_cast<uint32_t>(sqlite3_column_bytes(st.handle(), col));
          if (p) bytes_.append(static_cast<const char*>(p), key.len);
          break;
        }
        default: break;
      }
      keys_.push_back(key);
    }
  }

  size_t size() const { return order_.empty() ? 0 : keys_.size() / order_.size(); }

  // These rows' keys at `at`, in that order.
  SortKeys pick(const std::vector<size_t>& at) const {
    SortKeys out(order_);
    const size_t n = order_.size();
    out.keys_.reserve(at.size() * n);
    for (size_t row : at) {
      for (size_t k = 0; k < n; ++k) {
        Key key = keys_[row * n + k];
        if (key.type == SQLITE_TEXT || key.type == SQLITE_BLOB) {
          const uint64_t from = key.at;
          key.at = out.bytes_.size();
          out.bytes_.append(bytes_, from, key.len);
        }
        out.keys_.push_back(key);
      }
    }
    return out;
  }

  // Appends the rows of `more` (of the same order) after these.
  void append(const SortKeys& more) {
    const size_t from = keys_.size(), shift = bytes_.size();
    keys_.insert(keys_.end(), more.keys_.begin(), more.keys_.end());
    bytes_ += more.bytes_;
    for (size_t k = from; k < keys_.size(); ++k)
      if (keys_[k].type == SQLITE_TEXT || keys_[k].type == SQLITE_BLOB) keys_[k].at += shift;
  }

  // Rows a and b in list order: negative, zero (all keys equal) or positive.
  int compare(size_t a, size_t b) const {
    const size_t n = order_.size();
    for (size_t k = 0; k < n; ++k) {
      const int c = compare(keys_[a * n + k], keys_[b * n + k]);
      if (c != 0) return order_[k].desc ? -c : c;
    }
    return 0;
  }

 private:
  // 16 bytes: a list holds two or three keys per row.
  struct Key {
    union {
      int64_t i = 0;
      double r;
      uint64_t at;  // text and blobs: where their bytes start in bytes_
    };
    uint32_t len = 0;  // text and blobs: how many (SQLite's limit is 10^9)
    uint8_t type = SQLITE_NULL;
  };

  static int rank_of(int type) {
    switch (type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  }

  template <class T>
  static int three_way(T x, T y) {
    return x < y ? -1 : y < x ? 1 : 0;
  }

  int compare(const Key& x, const Key& y) const {
    const int rx = rank_of(x.type), ry = rank_of(y.type);
    if (rx != ry) return rx < ry ? -1 : 1;
    if (rx == 0) return 0;
    if (rx == 1) {
      if (x.type == SQLITE_INTEGER && y.type == SQLITE_INTEGER) return three_way(x.i, y.i);
      // A whole number against a real compares exactly, as SQLite does.
      const long double lx = x.type == SQLITE_INTEGER ? static_cast<long double>(x.i) : x.r;
      const long double ly = y.type == SQLITE_INTEGER ? static_cast<long double>(y.i) : y.r;
      return three_way(lx, ly);
    }
    const int c = std::memcmp(bytes_.data() + x.at, bytes_.data() + y.at, std::min(x.len, y.len));
    return c != 0 ? c : three_way(x.len, y.len);
  }

  Order order_;
  std::vector<Key> keys_;
  std::string bytes_;
};

// The rows of a list by rowid, with their sort keys, in the order read.
struct Ranked {
  explicit Ranked(const Order& order) : keys(order) {}
  std::vector<int64_t> rowids;
  SortKeys keys;
  uint64_t dropped = 0;  // rows read but left out by keep_first()

  // The rows read.
  uint64_t size() const { return rowids.size() + dropped; }

  // The places of the first `n` rows in list order, in that order.
  std::vector<size_t> first_at(uint64_t n) const {
    std::vector<size_t> at(rowids.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, at.size()));
    // Ties go by reading order, so the partial sort gives what a stable
    // sort of them all would.
    std::partial_sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(keep), at.end(),
                      [&](size_t a, size_t b) {
                        const int c = keys.compare(a, b);
                        return c != 0 ? c < 0 : a < b;
                      });
    at.resize(keep);
    return at;
  }

  // The rowids of the first `n` rows in list order.
  std::vector<int64_t> first(uint64_t n) const {
    std::vector<int64_t> out;
    for (size_t i : first_at(n)) out.push_back(rowids[i]);
    return out;
  }

  // Keeps only the first `n` rows, in list order. Rows of equal keys stay
  // in the order read, so parts kept so and put one after another, in the
  // order read, still give the first `n` of them all.
  void keep_first(uint64_t n) {
    if (rowids.size() <= n) return;
    const std::vector<size_t> at = first_at(n);
    std::vector<int64_t> kept;
    kept.reserve(at.size());
    for (size_t i : at) kept.push_back(rowids[i]);
    keys = keys.pick(at);
    dropped += rowids.size() - kept.size();
    rowids = std::move(kept);
  }
};

// The statement that ranks the rows of a list (cond): their rowids and
// sort keys.
std::string rank_sql(std::string_view source, std::string_view cond, const Order& order) {
  std::string sql = "SELECT t.rowid";
  std::string used(cond);
  for (const OrderTerm& term : order) {
    sql += ", " + std::string(term.expr);
    used += " " + std::string(term.expr);
  }
  // Only the joins the list looks at: SQLite keeps a join whose table is
  // named only by a later join's condition.
  const bool area = names_alias(used, 'a'), project = area || names_alias(used, 'p');
  sql += " FROM " + std::string(source);
  if (project) sql += " " KIV_PROJECT_JOIN;
  if (area) sql += " " KIV_AREA_JOIN;
  sql += " WHERE " + std::string(cond);
  return sql;
}

// Every row of a list (cond), by rowid and sort keys, read in the order
// SQLite reads them for the list's own statement. With `split`, read in
// parts when `helpers` can (see ViewDef::split); the keys then end with its
// ties, and each part keeps only its first `keep` rows.
Result<Ranked> rank(Store& store, std::string_view source, std::string_view cond,
                    const Order& order, bool binds_id, const View& v, std::string_view today,
                    Helpers* helpers = nullptr,
                    const std::optional<ViewDef::Split>& split = std::nullopt,
                    uint64_t keep = UINT64_MAX) {
  auto read = [&](sql::Statement& st, Ranked& ranked) -> Status {
    st.bind(1, today);
    if (binds_id) st.bind(2, second_param(v));
    while (KIV_TRY(st.step())) {
      ranked.rowids.push_back(st.int64(0));
      ranked.keys.add(st, 1);
    }
    return {};
  };
  if (helpers && split) {
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, *split));
    if (ranges.count) {
      const Order keys = with_ties(order, split->ties);
      const std::string sql = rank_sql(source, in_range(cond, *split), keys);
      std::vector<std::optional<Ranked>> parts(ranges.count);
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(8, lo).bind(9, hi);
                            Ranked& part = parts[i].emplace(keys);
                            KIV_TRY(read(st, part));
                            part.keep_first(keep);
                            return {};
                          }));
      Ranked ranked(keys);
      for (std::optional<Ranked>& part : parts) {
        ranked.rowids.insert(ranked.rowids.end(), part->rowids.begin(), part->rowids.end());
        ranked.keys.append(part->keys);
        ranked.dropped += part->dropped;
      }
      return ranked;
    }
  }
  sql::Statement st = KIV_TRY(store.conn().cached(rank_sql(source, cond, order)));
  Ranked ranked(order);
  KIV_TRY(read(st, ranked));
  return ranked;
}

// The live areas' titles and the live contexts' names by id, read once for
// a list: a user has a few dozen of them, so looking them up here costs
// less than SQLite's search of their tables for every row. An id matches
// as SQL's "a.id = ..." matches it (TypedIds).
struct Names {
  TypedIds<std::optional<std::string>> areas, contexts;  // NULL is kept as NULL

  static Result<Names> read(Store& store) {
    Names names;
    for (auto [sql, map] :
         {std::pair{"SELECT id, title FROM areas WHERE deleted = 0", &names.areas},
          std::pair{"SELECT id, name FROM contexts WHERE deleted = 0", &names.contexts}}) {
      sql::Statement st = KIV_TRY(store.conn().cached(sql));
      while (KIV_TRY(st.step()))
        if (const Cell id = cell(st, 0); id.type != SQLITE_NULL) map->at(id) = st.opt_text(1);
    }
    return names;
  }
};

// Rows in the shape of kTaskSelect's, read by one statement however many
// there are. Each task's contexts and steps come from joins rather than
// from kTaskSelect's sub-selects, which SQLite sets up afresh for every row:
// a task gives one result row per live link times live step (at least one),
// in the order its links and steps are read, and its rows come together.
// Columns: kTaskSelect's, with the area's title, the contexts and the step
// counts left empty (filled from Names and the joins), then the task's
// rowid, the link's rowid, its context's id, the step's rowid, whether the
// step is done, and the sort keys of `order`. `source` names the tasks t
// (and what picks them); `where` must not name the area a.
std::string joined_sql(std::string_view source, const Order& order, std::string_view where) {
  std::string sql = "SELECT " KIV_ROW_HEAD_OF("NULL") "NULL, t.notes <> '', 0, 0, " KIV_ROW_TAIL
                    ", t.rowid, lc.rowid, lc.context_id, ls.rowid, ls.done = 1";
  for (const OrderTerm& term : order) sql += ", " + std::string(term.expr);
  sql += " FROM " + std::string(source) +
         " " KIV_PROJECT_JOIN
         " LEFT JOIN task_contexts lc ON lc.task_id = t.id AND lc.deleted = 0"
         " LEFT JOIN steps ls ON ls.task_id = t.id AND ls.deleted = 0 " +
         std::string(where);
  return sql;
}

// Where read_joined_into() puts the rows it reads: a vector that grows, or
// a place of fixed size, which holds as many as it has room for.
struct GrowingRows {
  std::vector<TaskRow> rows;
  bool empty() const { return rows.empty(); }
  TaskRow* add() { return &rows.emplace_back(); }
  TaskRow& back() { return rows.back(); }
};

struct FixedRows {
  std::span<TaskRow> rows;
  size_t used = 0;
  bool empty() const { return used == 0; }
  TaskRow* add() { return used < rows.size() ? &rows[used++] : nullptr; }
  TaskRow& back() { return rows[used - 1]; }
};

// Reads every row of a joined_sql() statement: the tasks in the order read,
// and their sort keys into `keys` when given.
template <class Rows>
Status read_joined_into(sql::Statement& st, const Names& by_id, SortKeys* keys, Rows& read) {
  constexpr int kAreaId = 4, kRowid = 20, kLink = 21, kContext = 22, kStep = 23, kStepDone = 24,
                kKeys = 25;
  RuleWords rules;
  // The task being read: its rowid, its first and last link, its context
  // names joined as group_concat(name, ' ') joins them.
  int64_t rowid = 0;
  std::optional<int64_t> first_link;
  // The last link read of the task, when `seen_link`.
  int64_t last_link = 0;
  bool seen_link = false;
  std::optional<std::string> names;
  auto close_task = [&] {
    if (names) read.back().contexts = split_spaces(*names);
  };
  while (KIV_TRY(st.step())) {
    if (read.empty() || st.int64(kRowid) != rowid) {
      if (!read.empty()) close_task();
      rowid = st.int64(kRowid);
      // Before fill_row reads the area's id as text, which leaves a blob
      // id looking like text.
      const auto* area = by_id.areas.find(cell(st, kAreaId));
      TaskRow* added = read.add();
      if (!added) return fail(std::string("a task came more than once"));
      TaskRow& row = *added;
      fill_row(st, row, rules);
      if (area) row.area = *area;
      if (keys) keys->add(st, kKeys);
      first_link = st.opt_int64(kLink);
      seen_link = false;
      names.reset();
    }
    TaskRow& r = read.back();
    const std::optional<int64_t> link = st.opt_int64(kLink);
    if (link && (!seen_link || *link != last_link)) {
      last_link = *link;
      seen_link = true;
      if (const auto* name = by_id.contexts.find(cell(st, kContext)); name && *name) {
        if (names) *names += ' ';
        else names.emplace();
        *names += **name;
      }
    }
    // Every step comes once with the first link (or with none).
    if (link == first_link && !st.is_null(kStep)) {
      ++r.steps_total;
      if (st.column_type(kStepDone) == SQLITE_INTEGER && st.int64(kStepDone) == 1) ++r.steps_done;
    }
  }
  if (!read.empty()) close_task();
  return {};
}

Result<std::vector<TaskRow>> read_joined(sql::Statement& st, const Names& by_id, SortKeys* keys) {
  GrowingRows read;
  KIV_TRY(read_joined_into(st, by_id, keys, read));
  return std::move(read.rows);
}

// How many rows a helper reads at least when rows_at() shares them out.
constexpr size_t kRowsPerHelper = 32;

// The rows at `rowids` (rowids of tasks), in that order; shared out among
// `helpers` when aligned and there are rows enough. Each part writes its
// rows into its own place in the one list returned.
Result<std::vector<TaskRow>> rows_at(Store& store, const std::vector<int64_t>& rowids,
                                     const Helpers* helpers = nullptr) {
  if (rowids.empty()) return std::vector<TaskRow>{};
  static const std::string sql =
      joined_sql("json_each(?1) j CROSS JOIN tasks t ON t.rowid = j.value", {}, "");
  const Names names = KIV_TRY(Names::read(store));
  const size_t parts = std::max<size_t>(
      1, helpers ? std::min(helpers->aligned().size() + 1, rowids.size() / kRowsPerHelper) : 1);
  std::vector<TaskRow> rows(rowids.size());
  std::vector<FixedRows> places(parts);
  auto part = [&](sql::Connection& conn, size_t i) -> Status {
    const size_t from = rowids.size() * i / parts, to = rowids.size() * (i + 1) / parts;
    std::string list = "[";
    for (size_t k = from; k < to; ++k) {
      if (list.size() > 1) list += ',';
      list += std::to_string(rowids[k]);
    }
    list += ']';
    sql::Statement st = KIV_TRY(conn.cached(sql));
    st.bind(1, list);
    places[i].rows = std::span<TaskRow>(rows.data() + from, to - from);
    return read_joined_into(st, names, nullptr, places[i]);
  };
  if (parts == 1) {
    KIV_TRY(part(store.conn(), 0));
  } else {
    KIV_TRY(read_parts(store, *helpers, parts, part));
  }
  // A rowid with no task leaves its place empty: the rows close up.
  size_t kept = 0;
  for (const FixedRows& place : places) {
    for (size_t k = 0; k < place.used; ++k) {
      TaskRow& row = place.rows[k];
      if (&rows[kept] != &row) rows[kept] = std::move(row);
      ++kept;
    }
  }
  rows.resize(kept);
  return rows;
}

// Rows read in parts and their sort keys, as one list in the order read.
struct Read {
  explicit Read(const Order& order) : keys(order) {}
  std::vector<TaskRow> rows;
  SortKeys keys;
};

// The first `limit` rows of `parts` (their rows in the order read, one part
// after another) in list order: sorted by their keys, rows of equal keys
// kept in that order.
std::vector<TaskRow> first_of(std::vector<Read>& parts, uint64_t limit) {
  std::vector<TaskRow*> read;
  for (Read& part : parts)
    for (TaskRow& row : part.rows) read.push_back(&row);
  SortKeys& keys = parts.front().keys;
  for (size_t i = 1; i < parts.size(); ++i) keys.append(parts[i].keys);
  std::vector<size_t> at(read.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(),
                   [&](size_t a, size_t b) { return keys.compare(a, b) < 0; });
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, at.size()));
  std::vector<TaskRow> rows;
  rows.reserve(keep);
  for (size_t i = 0; i < keep; ++i) rows.push_back(std::move(*read[at[i]]));
  return rows;
}

// A whole list in one statement (or, with `helpers`, in parts when it
// splits), sorted here, at most `limit` rows.
Result<std::vector<TaskRow>> whole_list(Store& store, const ViewDef& def, const View& v,
                                        std::string_view today, uint64_t limit,
                                        Helpers* helpers = nullptr) {
  const Names names = KIV_TRY(Names::read(store));
  auto read = [&](sql::Statement& st, Read& part) -> Status {
    st.bind(1, today);
    if (def.binds_id) st.bind(2, second_param(v));
    part.rows = KIV_TRY(read_joined(st, names, &part.keys));
    return {};
  };
  std::vector<Read> parts;
  if (helpers && def.split) {
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, *def.split));
    if (ranges.count) {
      const Order keys = with_ties(def.sort_keys(), def.split->ties);
      const std::string sql =
          joined_sql(def.source, keys, "WHERE " + in_range(def.cond, *def.split));
      for (size_t i = 0; i < ranges.count; ++i) parts.emplace_back(keys);
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(8, lo).bind(9, hi);
                            return read(st, parts[i]);
                          }));
      return first_of(parts, limit);
    }
  }
  const Order keys = def.sort_keys();
  sql::Statement st =
      KIV_TRY(store.conn().cached(joined_sql(def.source, keys, "WHERE " + def.cond)));
  KIV_TRY(read(st, parts.emplace_back(keys)));
  return first_of(parts, limit);
}

}  // namespace

// A constant, so that it is ready before any other file's static data.
const std::string_view kTaskSelect =
    "SELECT " KIV_ROW_HEAD
    "(SELECT group_concat(c.name, ' ') FROM task_contexts tc JOIN contexts c ON c.id = "
    "tc.context_id WHERE tc.task_id = t.id AND tc.deleted = 0 AND c.deleted = 0), "
    "t.notes <> '', "
    "(SELECT count(*) FROM steps s WHERE s.task_id = t.id AND s.deleted = 0), "
    "(SELECT count(*) FROM steps s WHERE s.task_id = t.id AND s.deleted = 0 AND s.done = 1), "
    KIV_ROW_TAIL " " KIV_TASK_FROM;

Result<TaskRow> row(const sql::Statement& st) {
  TaskRow r;
  RuleWords rules;
  fill_row(st, r, rules);
  return r;
}

Result<std::vector<TaskRow>> view(Store& store, const View& v, std::string_view today) {
  Helpers helpers = view_defs()[v.kind].split ? Helpers::prepare(store) : Helpers();
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  const ViewDef def = KIV_TRY(read_def(store, v));
  const uint64_t limit = def.limit > 0 ? static_cast<uint64_t>(def.limit) : UINT64_MAX;
  if (def.keys_first) {
    Ranked ranked = KIV_TRY(rank(store, def.source, def.cond, def.sort_keys(), def.binds_id, v,
                                 today, &helpers, def.split, limit));
    return rows_at(store, ranked.first(limit), &helpers);
  }
  return whole_list(store, def, v, today, limit, &helpers);
}

Result<ViewPage> view_page(Store& store, const View& v, std::string_view today, uint64_t limit) {
  Helpers helpers = view_defs()[v.kind].split ? Helpers::prepare(store) : Helpers();
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  const ViewDef def = KIV_TRY(read_def(store, v));
  // A list with a limit of its own is at most that long.
  const uint64_t own = def.limit > 0 ? static_cast<uint64_t>(def.limit) : UINT64_MAX;
  Ranked ranked = KIV_TRY(rank(store, def.source, def.cond, def.sort_keys(), def.binds_id, v,
                               today, &helpers, def.split, std::min(limit, own)));
  const uint64_t length = std::min(ranked.size(), own);
  ViewPage page;
  page.count = static_cast<int64_t>(length);
  page.rows = KIV_TRY(rows_at(store, ranked.first(std::min(limit, length)), &helpers));
  return page;
}

Result<std::vector<TaskRow>> completed(Store& store, const View& v, std::string_view today) {
  const ViewDef& def = view_defs()[v.kind];
  if (def.done_cond.empty()) return std::vector<TaskRow>{};
  static const Order kNewestFirst = {{"t.completed_at", true}};
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  Ranked ranked =
      KIV_TRY(rank(store, "tasks t", "t.deleted = 0 AND t.status = 'done' AND " + def.done_cond, kNewestFirst,
                   def.binds_id, v, today));
  return rows_at(store, ranked.first(100));
}

Result<std::vector<TaskRow>> plain_list(Store& store, const View& v, std::string_view today,
                                        bool done) {
  const ViewDef& def = view_defs()[v.kind];
  std::string sql = std::string(kTaskSelect) + " WHERE ";
  if (done) {
    if (def.done_cond.empty()) return std::vector<TaskRow>{};
    sql += "t.deleted = 0 AND t.status = 'done' AND " + def.done_cond +
           " ORDER BY t.completed_at DESC LIMIT 100";
  } else {
    sql += (def.plain_cond.empty() ? def.cond : def.plain_cond) + " " + order_by(def.order);
    if (def.limit > 0) sql += " LIMIT " + std::to_string(def.limit);
  }
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  if (def.binds_id) st.bind(2, second_param(v));
  std::vector<TaskRow> rows;
  RuleWords rules;
  while (KIV_TRY(st.step())) fill_row(st, rows.emplace_back(), rules);
  return rows;
}

}  // namespace kiv_core::kiv
