// The sidebar's lists: the areas, contexts and projects with their
// numbers, each read on its own or all together from the one pass over the
// open tasks (counts.cpp); and the records by name alone.
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv {

using namespace detail;

namespace {

// `head` (a SELECT over projects p) for the live projects, active first,
// then someday, then (when `include_finished`) the others, each group by
// sort key and title.
std::string projects_sql(std::string_view head, bool include_finished) {
  return std::string(head) + " WHERE p.deleted = 0 " +
         (include_finished ? "" : "AND p.status IN ('active','someday') ") +
         "ORDER BY CASE p.status WHEN 'active' THEN 0 WHEN 'someday' THEN 1 ELSE 2 END, p.sort, "
         "p.title";
}

Named named_of_sidebar_row(const sql::Statement& st) {
  Named n;
  n.id = st.text(0);
  n.name = st.text(1);
  n.icon = st.opt_text(2);
  n.open = st.int64(3);
  return n;
}

// The records `sql` reads (id, name, icon), each with its number in `open`.
Result<std::vector<Named>> named_with_open(Store& store, std::string_view sql,
                                           const TypedIds<int64_t>& open) {
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named& n = out.emplace_back();
    if (const int64_t* number = open.find(cell(st, 0))) n.open = *number;
    n.id = st.text(0);
    n.name = st.text(1);
    n.icon = st.opt_text(2);
  }
  return out;
}

}  // namespace

// The sidebar statements count in one grouped pass over the tasks and join
// the numbers to their records, rather than counting once per record.

Result<std::vector<Named>> areas(Store& store) {
  static const std::string sql =
      "SELECT a.id, a.title, a.icon, COALESCE(n.open, 0) FROM areas a LEFT JOIN ("
      "SELECT " + std::string(kAreaExpr) + " AS area_id, count(*) AS open FROM tasks t "
      "LEFT JOIN projects p ON p.id = t.project_id AND p.deleted = 0 WHERE " +
      std::string(kOpen) + " GROUP BY 1) n ON n.area_id = a.id "
      "WHERE a.deleted = 0 ORDER BY a.title COLLATE NOCASE";
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) out.push_back(named_of_sidebar_row(st));
  return out;
}

Result<std::vector<Named>> contexts(Store& store, std::string_view today) {
  static const std::string sql =
      "SELECT c.id, c.name, c.icon, COALESCE(n.open, 0) FROM contexts c LEFT JOIN ("
      "SELECT tc.context_id AS context_id, count(*) AS open FROM task_contexts tc "
      "JOIN tasks t ON t.id = tc.task_id LEFT JOIN projects p ON p.id = t.project_id WHERE " +
      all_of({"tc.deleted = 0", kOpen, "t.list IN ('next','inbox')", kDeferOk, kProjActive}) +
      " GROUP BY tc.context_id) n ON n.context_id = c.id "
      "WHERE c.deleted = 0 ORDER BY c.sort, c.name";
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  std::vector<Named> out;
  while (KIV_TRY(st.step())) out.push_back(named_of_sidebar_row(st));
  return out;
}

Result<std::vector<Named>> projects(Store& store, bool include_finished) {
  // open: live open tasks of the project in any list; in_next: those in next.
  const std::string sql = projects_sql(
      "SELECT p.id, p.title, p.area_id, p.status, COALESCE(n.open, 0), COALESCE(n.in_next, 0), "
      "p.created_at, p.completed_at, p.icon FROM projects p LEFT JOIN ("
      "SELECT t.project_id AS project_id, count(*) AS open, "
      "sum(CASE WHEN t.list = 'next' THEN 1 ELSE 0 END) AS in_next FROM tasks t "
      "WHERE t.deleted = 0 AND t.status = 'open' AND t.project_id IS NOT NULL "
      "GROUP BY t.project_id) n ON n.project_id = p.id",
      include_finished);
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named n;
    n.id = st.text(0);
    n.name = st.text(1);
    n.area_id = st.opt_text(2);
    n.status = st.opt_text(3);
    n.open = st.int64(4);
    n.stalled = n.status == "active" && st.int64(5) == 0;
    n.created_at = st.text(6);
    n.completed_at = st.opt_text(7);
    n.icon = st.opt_text(8);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<Named>> names(Store& store, store::Entity kind) {
  std::string sql;
  if (kind == store::Entity::area)
    sql = "SELECT a.id, a.title FROM areas a WHERE a.deleted = 0 ORDER BY a.title COLLATE NOCASE";
  else if (kind == store::Entity::project)
    sql = projects_sql("SELECT p.id, p.title FROM projects p", true);
  else if (kind == store::Entity::context)
    sql = "SELECT c.id, c.name FROM contexts c WHERE c.deleted = 0 ORDER BY c.sort, c.name";
  else
    return std::vector<Named>{};
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named& n = out.emplace_back();
    n.id = st.text(0);
    n.name = st.text(1);
  }
  return out;
}

Result<SidebarLists> sidebar(Store& store, std::string_view today, bool include_finished) {
  // The numbers and the records they belong to, as of one moment.
  Helpers helpers = Helpers::prepare(store);
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  SidebarLists out;
  OpenTally tally = KIV_TRY(open_tally(store, today, &helpers));
  out.counts = tally.counts;
  out.contexts = KIV_TRY(named_with_open(
      store, "SELECT c.id, c.name, c.icon FROM contexts c WHERE c.deleted = 0 ORDER BY c.sort, c.name",
      tally.by_context));
  out.areas = KIV_TRY(named_with_open(store,
                                      "SELECT a.id, a.title, a.icon FROM areas a WHERE a.deleted = 0 "
                                      "ORDER BY a.title COLLATE NOCASE",
                                      tally.by_area));
  sql::Statement st = KIV_TRY(store.conn().cached(projects_sql(
      "SELECT p.id, p.title, p.area_id, p.status, p.created_at, p.completed_at, p.icon "
      "FROM projects p",
      include_finished)));
  while (KIV_TRY(st.step())) {
    Named& n = out.projects.emplace_back();
    int64_t in_next = 0;
    if (const ProjectState* state = tally.projects.find(cell(st, 0))) {
      const ProjectCount& counted = tally.by_project[state->slot];
      n.open = counted.open;
      in_next = counted.in_next;
    }
    n.id = st.text(0);
    n.name = st.text(1);
    n.area_id = st.opt_text(2);
    n.status = st.opt_text(3);
    n.created_at = st.text(4);
    n.completed_at = st.opt_text(5);
    n.icon = st.opt_text(6);
    n.stalled = n.status == "active" && in_next == 0;
  }
  return out;
}

}  // namespace kiv_core::kiv
