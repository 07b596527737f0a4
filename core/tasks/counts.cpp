// The sidebar's numbers: the list lengths, and per area, project and
// context the open tasks that count for it, from one pass over the open
// tasks whose tests are the lists' own conditions; and the plain sums they
// are held to.
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv {

using namespace detail;

namespace {

// The seven lists the sidebar counts, in Counts order.
constexpr View::Kind kCountedLists[] = {View::inbox,     View::today,   View::next,   View::waiting,
                                        View::scheduled, View::someday, View::starred};

// What the sidebar counts of each open task, as 0-or-1 columns: the seven
// counted lists' own conditions from view_defs() tested on the row the list
// reads; overdue, open tasks due before today that are not someday, nor in
// a project whose status (deleted or not: join q) is other than active;
// and whether the task's links count for their contexts (see contexts()).
// Every list condition requires an open live task and none has a limit, so
// each sum of its column is that list's length. The area join is left out:
// it matches at most one row and none of the conditions looks at the area.
constexpr std::string_view kProjectActiveOrNone =
    "(t.project_id IS NULL OR q.status = 'active' OR q.id IS NULL)";

// `summed`: the sums over all rows instead of one row's columns.
std::string tally_columns(bool with_context, bool summed) {
  std::vector<std::string> conds;
  for (View::Kind kind : kCountedLists) {
    // The WHERE of the pass already holds every row to the shared
    // open-task prefix of these conditions; the rest is tested per list.
    std::string_view cond = view_defs()[kind].cond;
    const std::string prefix = std::string(kOpen) + " AND ";
    if (cond.starts_with(prefix)) cond.remove_prefix(prefix.size());
    conds.emplace_back(cond);
  }
  conds.push_back(all_of({"t.list <> 'someday'", "t.due < ?1", kProjectActiveOrNone}));
  if (with_context)
    conds.push_back(all_of({"t.list IN ('next','inbox')", kDeferOk, kProjectActiveOrNone}));
  std::string cols;
  for (const std::string& cond : conds) {
    if (!cols.empty()) cols += ", ";
    const std::string term = "CASE WHEN " + cond + " THEN 1 ELSE 0 END";
    cols += summed ? "COALESCE(sum(" + term + "), 0)" : term;
  }
  return cols;
}

// The open tasks with their project q (deleted or not) and their live
// project p, the same row when it is live: one lookup by id serves both.
constexpr std::string_view kOpenTasksFrom =
    " FROM tasks t LEFT JOIN projects q ON q.id = t.project_id"
    " LEFT JOIN projects p ON p.rowid = q.rowid AND p.deleted = 0";
constexpr std::string_view kOpenTasksWhere = " WHERE t.deleted = 0 AND t.status = 'open'";

// Adds the eight list columns of tally_columns() from column `first` on.
void add_to_counts(const sql::Statement& st, int first, Counts& c) {
  int64_t* slots[] = {&c.inbox,   &c.today,   &c.next,    &c.waiting,
                      &c.scheduled, &c.someday, &c.starred, &c.overdue};
  for (int i = 0; i < 8; ++i) *slots[i] += st.int64(first + i);
}

// SQL's comparisons of a text column with a text, as WHERE reads them
// (NULL counts as false): text compares by its bytes, and a blob is greater
// than any text, so it equals none.
bool sql_eq(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes == text; }
bool sql_ne(const Cell& c, std::string_view text) {
  return c.type == SQLITE_BLOB || (c.type == SQLITE_TEXT && c.bytes != text);
}
bool sql_le(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes <= text; }
bool sql_lt(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes < text; }
bool sql_null(const Cell& c) { return c.type == SQLITE_NULL; }

}  // namespace

Result<ProjectStates> detail::ProjectStates::read(Store& store) {
  sql::Statement st = KIV_TRY(
      store.conn().cached("SELECT id, deleted = 0, status = 'active', area_id FROM projects"));
  ProjectStates out;
  while (KIV_TRY(st.step())) {
    const Cell id = cell(st, 0);
    if (sql_null(id)) continue;  // matches no task
    ProjectState state;
    state.live = st.int64(1) == 1;
    state.active = st.int64(2) == 1;
    const Cell area = cell(st, 3);
    state.area.type = area.type;
    if (!sql_null(area)) state.area.bytes = out.texts_.emplace_back(area.bytes);
    const ProjectState* seen = out.by_id_.find(id);
    state.slot = seen ? seen->slot : out.size_++;
    out.by_id_.at(id) = state;
  }
  return out;
}

namespace {

// The open tasks' columns the tally reads, ?1 being today; their
// condition is added after it.
const std::string& tally_sql() {
  static const std::string sql =
      "SELECT t.rowid, t.list, t.project_id, t.area_id, t.recurrence IS NULL, t.due, "
      "t.defer_until, t.my_day, t.important, lc.context_id FROM tasks t "
      // Only a task in these lists, not deferred, can count for a context:
      // for the others the NULL key spares SQLite the search for links.
      "LEFT JOIN task_contexts lc ON lc.task_id = CASE WHEN t.list IN ('next','inbox') AND " +
      std::string(kDeferOk) + " THEN t.id END AND lc.deleted = 0 " +
      "WHERE t.deleted = 0 AND t.status = 'open'";
  return sql;
}

// Counts the rows of a tally_sql() statement into `tally`.
// The projects are `projects`, whose slots `tally` counts in.
Status tally_rows(sql::Statement& st, std::string_view today, const ProjectStates& projects,
                  OpenTally& tally) {
  enum { kRowid, kList, kProject, kArea, kNoRule, kDue, kDefer, kMyDay, kImportant, kContext };
  Counts& c = tally.counts;
  int64_t rowid = 0;
  bool first = true, context_counts = false;
  while (KIV_TRY(st.step())) {
    if (first || st.int64(kRowid) != rowid) {
      first = false;
      rowid = st.int64(kRowid);
      const Cell list = cell(st, kList), project_id = cell(st, kProject);
      const Cell due = cell(st, kDue), defer = cell(st, kDefer), my_day = cell(st, kMyDay);
      const bool no_rule = st.int64(kNoRule) == 1;
      const ProjectState* q = projects.find(project_id);
      const ProjectState* p = q && q->live ? q : nullptr;
      // kProjActive, and the same of q (kProjectActiveOrNone).
      const bool p_active = sql_null(project_id) || !p || p->active;
      const bool q_active = sql_null(project_id) || !q || q->active;
      const bool defer_ok = sql_null(defer) || sql_le(defer, today);
      const bool on_today = sql_eq(my_day, today) || sql_le(due, today) || sql_le(defer, today);
      const bool inbox = sql_eq(list, "inbox"), next = sql_eq(list, "next");
      const bool not_someday = sql_ne(list, "someday");
      c.inbox += inbox && sql_null(project_id) && no_rule && sql_null(due) && defer_ok && !on_today;
      c.today += p_active && not_someday && on_today;
      c.next += (next || (inbox && (!sql_null(project_id) || !no_rule))) && sql_null(due) &&
                defer_ok && p_active && !on_today;
      c.waiting += sql_eq(list, "waiting") && defer_ok;
      c.scheduled += not_someday && p_active && (!sql_null(due) || !sql_null(defer));
      c.someday += sql_eq(list, "someday");
      c.starred += is_one(st, kImportant) && not_someday && p_active;
      c.overdue += not_someday && sql_lt(due, today) && q_active;
      context_counts = (next || inbox) && defer_ok && q_active;
      // The effective area: the live project's, else the task's own.
      int64_t* area_open = nullptr;
      if (p) {
        ProjectCount& counted = tally.by_project[p->slot];
        if (!counted.area_known && !sql_null(p->area))
          counted.area_open = &tally.by_area.at(p->area);
        counted.area_known = true;
        area_open = counted.area_open;
      } else if (const Cell area = cell(st, kArea); !sql_null(area)) {
        area_open = &tally.by_area.at(area);
      }
      if (area_open) ++*area_open;
      if (q) {
        ProjectCount& counted = tally.by_project[q->slot];
        ++counted.open;
        counted.in_next += next;
      }
    }
    if (const Cell context = cell(st, kContext); context_counts && !sql_null(context))
      ++tally.by_context.at(context);
  }
  return {};
}

// Adds what `part` counted to `tally`; both count the same projects.
void add_tally(OpenTally& tally, OpenTally& part) {
  Counts& c = tally.counts;
  const Counts& p = part.counts;
  c.inbox += p.inbox;
  c.today += p.today;
  c.next += p.next;
  c.waiting += p.waiting;
  c.scheduled += p.scheduled;
  c.someday += p.someday;
  c.starred += p.starred;
  c.overdue += p.overdue;
  part.by_area.each([&](const Cell& id, int64_t n) { tally.by_area.at(id) += n; });
  part.by_context.each([&](const Cell& id, int64_t n) { tally.by_context.at(id) += n; });
  for (size_t i = 0; i < part.by_project.size(); ++i) {
    tally.by_project[i].open += part.by_project[i].open;
    tally.by_project[i].in_next += part.by_project[i].in_next;
  }
}

}  // namespace

Result<OpenTally> detail::open_tally(Store& store, std::string_view today, Helpers* helpers) {
  OpenTally tally;
  tally.projects = KIV_TRY(ProjectStates::read(store));
  tally.by_project.resize(tally.projects.size());
  if (helpers) {
    static const ViewDef::Split split{std::string(kOpen) + " AND " KIV_LISTS, {}, "open"};
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, split));
    if (ranges.count) {
      const std::string sql = in_range(tally_sql(), split);
      std::vector<OpenTally> parts(ranges.count);
      for (OpenTally& part : parts) part.by_project.resize(tally.projects.size());
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(1, today).bind(8, lo).bind(9, hi);
                            return tally_rows(st, today, tally.projects, parts[i]);
                          }));
      for (OpenTally& part : parts) add_tally(tally, part);
      return tally;
    }
  }
  sql::Statement st = KIV_TRY(store.conn().cached(tally_sql()));
  st.bind(1, today);
  KIV_TRY(tally_rows(st, today, tally.projects, tally));
  return tally;
}

Result<Counts> counts(Store& store, std::string_view today) {
  Helpers helpers = Helpers::prepare(store);
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  return KIV_TRY(open_tally(store, today, &helpers)).counts;
}

Result<Counts> plain_counts(Store& store, std::string_view today) {
  static const std::string sql = "SELECT " + tally_columns(false, true) +
                                 std::string(kOpenTasksFrom) + std::string(kOpenTasksWhere);
  Counts c;
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
  add_to_counts(st, 0, c);
  return c;
}

}  // namespace kiv_core::kiv
