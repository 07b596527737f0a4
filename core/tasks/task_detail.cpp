// The task editor's record of one task.
#include <optional>
#include <string>
#include <utility>

#include "core/tasks/kiv.hpp"

namespace kiv_core::kiv {

// Builds the record query by query, each statement in a block of its own. The first query settles
// whether the task exists and is live; the later ones rely on that and test only the deleted flags
// of their own rows.
Result<TaskDetail> task_detail(Store& store, std::string_view task_id) {
  sql::Connection& conn = store.conn();
  TaskDetail d;
  {
    // A deleted task is as unknown as one that never was.
    sql::Statement st =
        KIV_TRY(conn.cached(std::string(kTaskSelect) + " WHERE t.id = ?1 AND t.deleted = 0"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail("task " + std::string(task_id) + " does not exist");
    d.row = KIV_TRY(row(st));
  }
  // Held as text until the queries are done, then parsed below.
  std::optional<std::string> rule;
  {
    sql::Statement st = KIV_TRY(
        conn.cached("SELECT notes, reminder_at, recurrence, created_at FROM tasks WHERE id = ?1"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    d.notes = st.text(0);
    d.reminder_at = st.opt_text(1);
    rule = st.opt_text(2);
    d.created_at = st.text(3);
  }
  {
    // With no ORDER BY, the ids come in no promised order.
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT context_id FROM task_contexts WHERE task_id = ?1 AND deleted = 0"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) d.context_ids.push_back(st.text(0));
  }
  {
    // The same order reorder_steps compares against, ties broken by created_at; the two must stay
    // alike, or a list sent back unchanged could count as a reordering.
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT id, title, done, created_at FROM steps WHERE task_id = ?1 AND deleted = 0 "
        "ORDER BY sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step()))
      d.steps.push_back(Step{st.text(0), st.text(1), st.int64(2) != 0, st.text(3)});
  }
  {
    // Only the newest 30 are loaded; the count below has no limit, so 45 completions give 30
    // entries and a total of 45.
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT completed_at, due FROM completions WHERE task_id = ?1 AND deleted = 0 "
        "ORDER BY completed_at DESC LIMIT 30"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) d.history.push_back(Completion{st.opt_text(0), st.opt_text(1)});
  }
  {
    sql::Statement st = KIV_TRY(
        conn.cached("SELECT count(*) FROM completions WHERE task_id = ?1 AND deleted = 0"));
    st.bind(1, task_id);
    d.history_total = KIV_TRY(sql::query_one(st, [](const sql::Statement& s) { return s.int64(0); }));
  }
  if (rule) {
    // A rule that doesn't parse is passed over, and the rest of the record still loads.
    if (auto parsed = recur::Recurrence::parse(*rule)) d.recurrence = std::move(*parsed);
  }
  d.attachments = KIV_TRY(attach::list(store, std::string(task_id)));
  return d;
}

}  // namespace kiv_core::kiv
