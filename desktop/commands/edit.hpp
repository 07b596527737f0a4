// The commands that change tasks, steps, areas, projects, contexts and the
// Home layout. Each body makes exactly one call of the task model through
// `with`; the task model checks the input, writes one labelled, undoable
// transaction and applies its follow-up rules. A body never catches or
// rewrites an error: a locked or busy database is retried by `with`, any
// other failure reaches the page as its outermost message with nothing
// written. Inputs are only lent, so a repeated attempt starts from the same
// input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/tasks/kiv.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"

namespace kiv_desktop_lib {

// --- Tasks

// A new task with the title where the placement puts it (none: the Inbox);
// answers its id.
Outcome<std::string> capture(AppState& s, const std::string& title,
                             const std::optional<kiv_core::kiv::Placement>& placement);
Outcome<void> complete(AppState& s, const std::string& id);
Outcome<void> reopen(AppState& s, const std::string& id);
// `changes`: field name to new value, as the page sent them.
Outcome<void> update_task(AppState& s, const std::string& id, const kiv_core::Json& changes);
Outcome<void> delete_task(AppState& s, const std::string& id);
Outcome<void> move_task(AppState& s, const std::string& id, const kiv_core::kiv::Target& target);
// Tags the task with the context (on) or takes the tag off.
Outcome<void> set_context(AppState& s, const std::string& task_id, const std::string& context_id,
                          bool on);
// Folds task `id` into task `target` as a step.
Outcome<void> task_into(AppState& s, const std::string& id, const std::string& target);
Outcome<void> reorder(AppState& s, const std::vector<std::string>& ids);
Outcome<void> reorder_today(AppState& s, const std::vector<std::string>& ids);

// --- Steps

Outcome<std::string> add_step(AppState& s, const std::string& task_id, const std::string& title);
// With neither title nor done nothing happens.
Outcome<void> update_step(AppState& s, const std::string& id,
                          const std::optional<std::string>& title, std::optional<bool> done);
Outcome<void> delete_step(AppState& s, const std::string& id);
Outcome<void> reorder_steps(AppState& s, const std::string& task_id,
                            const std::vector<std::string>& ids);
// Answers the new task's id.
Outcome<std::string> step_to_task(AppState& s, const std::string& id);
// Answers the new project's id.
Outcome<std::string> task_to_project(AppState& s, const std::string& id);

// --- Areas, projects, contexts

Outcome<std::string> create_area(AppState& s, const std::string& title);
Outcome<std::string> create_context(AppState& s, const std::string& name);
Outcome<std::string> create_project(AppState& s, const std::string& title,
                                    const std::optional<std::string>& area_id);
Outcome<void> update_project(AppState& s, const std::string& id, const kiv_core::Json& changes);
// Answers the id of the task that now holds the folded project.
Outcome<std::string> project_into(AppState& s, const std::string& project_id,
                                  const std::string& target_id);
Outcome<void> reorder_projects(AppState& s, const std::vector<std::string>& ids);
// `kind` names the record kind ("area", "project", "context", ...); an
// unknown name fails with "unknown entity {kind}".
Outcome<void> rename(AppState& s, const std::string& kind, const std::string& id,
                     const std::string& name);
Outcome<void> delete_item(AppState& s, const std::string& kind, const std::string& id);
Outcome<void> set_icon(AppState& s, const std::string& kind, const std::string& id,
                       const std::optional<std::string>& icon);

// --- What the page shows

// Stores the Home layout: the card keys as a compact JSON array, in one
// action labelled `label`.
Outcome<void> set_home(AppState& s, const std::vector<std::string>& cards,
                       const std::string& label);
// Puts a list's open tasks back into the automatic order for today.
Outcome<void> app_order(AppState& s, const kiv_core::kiv::View& view);

// Wrappers for the command table.
Answer capture_cmd(const Call& c);
Answer complete_cmd(const Call& c);
Answer reopen_cmd(const Call& c);
Answer update_task_cmd(const Call& c);
Answer delete_task_cmd(const Call& c);
Answer move_task_cmd(const Call& c);
Answer set_context_cmd(const Call& c);
Answer task_into_cmd(const Call& c);
Answer reorder_cmd(const Call& c);
Answer reorder_today_cmd(const Call& c);
Answer add_step_cmd(const Call& c);
Answer update_step_cmd(const Call& c);
Answer delete_step_cmd(const Call& c);
Answer reorder_steps_cmd(const Call& c);
Answer step_to_task_cmd(const Call& c);
Answer task_to_project_cmd(const Call& c);
Answer create_area_cmd(const Call& c);
Answer create_context_cmd(const Call& c);
Answer create_project_cmd(const Call& c);
Answer update_project_cmd(const Call& c);
Answer project_into_cmd(const Call& c);
Answer reorder_projects_cmd(const Call& c);
Answer rename_cmd(const Call& c);
Answer delete_item_cmd(const Call& c);
Answer set_icon_cmd(const Call& c);
Answer set_home_cmd(const Call& c);
Answer app_order_cmd(const Call& c);

}  // namespace kiv_desktop_lib
