// The table of the twelve lists: each list's condition, order and limit,
// and the condition of the done tasks shown under it. The lists, their
// counts and the sidebar's numbers are all read from this one table.
#include <array>
#include <string>
#include <string_view>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv::detail {

namespace {

const Order kByOrder = {{"t.sort"}, {"t.created_at"}};

}  // namespace

std::string all_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += " AND ";
    out += p;
  }
  return out;
}

const std::array<ViewDef, 12>& view_defs() {
  static const std::array<ViewDef, 12> defs = [] {
    std::array<ViewDef, 12> d;
    d[View::inbox] = {
        all_of({kOpen, "t.list = 'inbox'", "t.project_id IS NULL", "t.recurrence IS NULL",
                "t.due IS NULL", kDeferOk, "NOT " + std::string(kTodayCond)}),
        kByOrder, 0, "t.list = 'inbox' AND t.project_id IS NULL AND ?1 = ?1"};
    d[View::today] = {all_of({kOpen, kProjActive, "t.list <> 'someday'", kTodayCond}),
                      {{"t.today_sort IS NULL"}, {"t.today_sort"}, {"t.important", true},
                       {"t.due IS NULL"}, {"t.due"}, {"t.sort"}, {"t.created_at"}},
                      0, "date(t.completed_at, 'localtime') = ?1"};
    // Next is kNextCond, no due date, kDeferOk, kProjActive and not
    // kTodayCond, written in fewer tests for SQLite to run on each of the
    // open tasks of the two lists (which the list test makes the index
    // read): with no due date the due test of kTodayCond is false; a
    // deferral that kDeferOk lets through, kTodayCond's own defer test
    // catches, so only no deferral is left; and a my_day that is not
    // today, NULL included, is "IS NOT ?1" (my_day holds NULL, text or a
    // blob; a blob equals no date either way). The sidebar tests the long
    // form, and the tests hold the two to each other.
    d[View::next] = {all_of({kOpen, "t.list IN ('inbox','next')",
                             "(t.list = 'next' OR t.project_id IS NOT NULL OR t.recurrence IS NOT NULL)",
                             "t.due IS NULL", "t.defer_until IS NULL", "t.my_day IS NOT ?1",
                             kProjActive}),
                     kByOrder, 0, all_of({kNextCond, "?1 = ?1"})};
    // Read through tasks_list, the inbox's rows and then next's, each by
    // rowid.
    d[View::next].split = ViewDef::Split{
        all_of({kOpen, "t.list IN ('inbox','next')"}), {{"t.list"}}};
    d[View::waiting] = {all_of({kOpen, "t.list = 'waiting'", kDeferOk}), kByOrder, 0,
                        "t.list = 'waiting' AND ?1 = ?1"};
    d[View::scheduled] = {
        all_of({kOpen, "t.list <> 'someday'", kProjActive,
                "(t.due IS NOT NULL OR t.defer_until IS NOT NULL)", "?1 = ?1"}),
        {{"COALESCE(t.due, t.defer_until)"}, {"t.title"}}, 0, ""};
    d[View::someday] = {all_of({kOpen, "t.list = 'someday'", "?1 = ?1"}), kByOrder, 0,
                        "t.list = 'someday' AND ?1 = ?1"};
    d[View::starred] = {
        all_of({kOpen, "t.important = 1", "t.list <> 'someday'", kProjActive, "?1 = ?1"}),
        kByOrder, 0, "t.important = 1 AND ?1 = ?1"};
    d[View::logbook] = {"t.deleted = 0 AND t.status = 'done' AND ?1 = ?1",
                        {{"t.completed_at", true}}, 300, "", false, true};
    d[View::logbook].split = ViewDef::Split{
        "t.deleted = 0 AND t.status = 'done' AND " KIV_LISTS, {{"t.list"}}, "done"};
    d[View::context] = {
        all_of({kOpen, "t.list IN ('next','inbox')", kDeferOk, kProjActive, kHasContext}),
        kByOrder, 0, all_of({kHasContext, "?1 = ?1"}), true};
    d[View::area] = {all_of({kOpen, std::string(kAreaExpr) + " = ?2", "?1 = ?1"}),
                     {{"CASE t.list WHEN 'next' THEN 0 WHEN 'waiting' THEN 1 WHEN 'inbox' THEN 2 "
                       "ELSE 3 END"},
                      {"t.sort"},
                      {"t.created_at"}},
                     0, std::string(kAreaExpr) + " = ?2 AND ?1 = ?1", true};
    d[View::project] = {"t.deleted = 0 AND t.project_id = ?2 AND ?1 = ?1",
                        {{"t.status = 'done'"}, {"t.sort"}, {"t.created_at"}}, 0, "", true};
    // Search looks at every live task: it reads the whole table in order,
    // which costs less than finding each live task through an index, and
    // breaks ties as the partial index tasks_project (the live tasks by
    // project) would. What matches apart from the task's own text (its live
    // project's title, its effective live area's title, a context's name, a
    // step's title) is found once per search, by the IN lists, rather than
    // looked up for every task read, and a list that comes out empty is
    // left out (read_def); the plain condition says the same with joins.
    d[View::search] = {search_cond(kAllSearchParts),
                       {{"t.status <> 'open'"}, {"t.completed_at", true}, {"t.title"}},
                       2000,
                       "",
                       true};
    d[View::search].source = "tasks t NOT INDEXED";
    d[View::search].ties = {{"t.project_id"}, {"t.rowid"}};
    // The rowid is a key: the order is whole however the rows are read.
    d[View::search].split = ViewDef::Split{"t.deleted = 0", {}, ""};
    d[View::search].plain_cond =
        "t.deleted = 0 AND (t.title LIKE ?2 OR t.notes LIKE ?2 OR t.waiting_for LIKE ?2 "
        "OR p.title LIKE ?2 OR a.title LIKE ?2 "
        "OR t.id IN (SELECT tc.task_id FROM task_contexts tc JOIN contexts c ON c.id = "
        "tc.context_id WHERE tc.deleted = 0 AND c.deleted = 0 AND c.name LIKE ?2) "
        "OR t.id IN (SELECT s.task_id FROM steps s WHERE s.deleted = 0 AND s.title LIKE ?2)) "
        "AND ?1 = ?1";
    return d;
  }();
  return defs;
}

}  // namespace kiv_core::kiv::detail
