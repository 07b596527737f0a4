// The reading commands (lists, the sidebar, one task, projects) and the
// store's own actions (undo, redo), with their wrappers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tasks/kiv.hpp"
#include "desktop/access.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/records.hpp"

namespace kiv_desktop_lib {

// Reading commands and the store's own actions

// The sidebar: counts, contexts, areas, active and someday projects, what
// Undo would revert, the highest transaction sequence number and the Home
// layout, all for today's date read on each attempt. Any failing read fails
// the whole call. While nothing was written to the store since the last
// call and the date is the same, the last answer is given again unread.
Outcome<Sidebar> sidebar(AppState& s);
// The open tasks of a list, for today's date. The list of a project, area
// or context that is deleted, or that never existed, fails with "This
// project no longer exists" ("This area ...", "This context ...").
Outcome<std::vector<kiv_core::kiv::TaskRow>> view(AppState& s, const kiv_core::kiv::View& v);
// The done tasks that belong with a list, for today's date; fails as view()
// does for a project, area or context that is gone.
Outcome<std::vector<kiv_core::kiv::TaskRow>> completed(AppState& s,
                                                       const kiv_core::kiv::View& v);
// The task editor's record of one task.
Outcome<kiv_core::kiv::TaskDetail> task(AppState& s, const std::string& id);
// The done and dropped projects, latest completion first; those without a
// completion time last; ties keep the sidebar's project order.
Outcome<std::vector<kiv_core::kiv::Named>> finished_projects(AppState& s);
// The label of the action undone, or none when there was nothing to undo.
Outcome<std::optional<std::string>> undo(AppState& s);
// The label of the action redone, or none.
Outcome<std::optional<std::string>> redo(AppState& s);
// The task that transaction `id` touched, or none.
Outcome<std::optional<TxnTask>> txn_task(AppState& s, const std::string& id);
// The database file's name as SQLite gives it; "" when it gives none.
Outcome<std::string> db_path(AppState& s);
// A project's header by its id, deleted or not; "Query returned no rows"
// for an unknown id.
Outcome<ProjectInfo> project(AppState& s, const std::string& id);

// Wrappers (see commands.hpp).
Answer note_slow_cmd(const Call& c);
Answer sidebar_cmd(const Call& c);
Answer view_cmd(const Call& c);
Answer completed_cmd(const Call& c);
Answer task_cmd(const Call& c);
Answer finished_projects_cmd(const Call& c);
Answer undo_cmd(const Call& c);
Answer redo_cmd(const Call& c);
Answer txn_task_cmd(const Call& c);
Answer db_path_cmd(const Call& c);
Answer project_cmd(const Call& c);

}  // namespace kiv_desktop_lib
