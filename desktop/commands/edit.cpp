/*
 * Carries out the commands that edit tasks, steps, areas, projects, contexts and the Home layout.
 * A call reaches a `_cmd` wrapper, which decodes the state and arguments; the body then runs one
 * task model function inside `with`, and answer_of turns the Outcome into JSON, null or an error.
 * Argument errors therefore end the call before the store is taken. Since `with` may run a lambda
 * again, the lambdas capture their inputs by reference, leave them unchanged and build whatever
 * they need anew on each attempt.
 */
#include "desktop/commands/edit.hpp"

#include "desktop/commands/commands.hpp"

namespace kiv_desktop_lib {

namespace kiv = kiv_core::kiv;
using kiv_core::Json;
using kiv_core::Result;
using kiv_core::Status;
using kiv_core::store::Entity;
using kiv_core::store::Store;

// ---------------------------------------------------------------------------
// Bodies

Outcome<std::string> capture(AppState& s, const std::string& title,
                             const std::optional<kiv::Placement>& placement) {
  return with(s, [&](Store& store) {
    // A fresh placement for every attempt.
    kiv::Placement fresh = placement.value_or(kiv::Placement{});
    // capture_into gets the local copy, so whatever it does to the placement ends with this
    // attempt. When the caller gave none, value_or supplies a default-built one.
    return kiv::capture_into(store, title, fresh);
  });
}

Outcome<void> complete(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::complete(store, id); });
}

Outcome<void> reopen(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::reopen(store, id); });
}

// The field names and values are not looked at here; the JSON goes on as it came, and the task
// model decides what is acceptable.
Outcome<void> update_task(AppState& s, const std::string& id, const Json& changes) {
  return with(s, [&](Store& store) { return kiv::update_task(store, id, changes); });
}

Outcome<void> delete_task(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::delete_task(store, id); });
}

// The target is already decoded by the wrapper through Target::read, so one that cannot be read
// fails before the store is touched.
Outcome<void> move_task(AppState& s, const std::string& id, const kiv::Target& target) {
  return with(s, [&](Store& store) { return kiv::move_task(store, id, target); });
}

// `on` states the wanted end state and is not a toggle, so a repeated attempt asks for the same
// result.
Outcome<void> set_context(AppState& s, const std::string& task_id, const std::string& context_id,
                          bool on) {
  return with(s, [&](Store& store) { return kiv::set_context(store, task_id, context_id, on); });
}

// Both ids are plain strings, so swapping them would still compile and would fold the wrong task:
// `id` is the one folded, `target` the one that receives it.
Outcome<void> task_into(AppState& s, const std::string& id, const std::string& target) {
  return with(s, [&](Store& store) { return kiv::task_into(store, id, target); });
}

// The order is carried by the position in `ids`. Nothing is sorted, filtered or checked for
// duplicates on the way, here or in the wrapper.
Outcome<void> reorder(AppState& s, const std::vector<std::string>& ids) {
  return with(s, [&](Store& store) { return kiv::reorder(store, ids); });
}

Outcome<void> reorder_today(AppState& s, const std::vector<std::string>& ids) {
  return with(s, [&](Store& store) { return kiv::reorder_today(store, ids); });
}

Outcome<std::string> add_step(AppState& s, const std::string& task_id, const std::string& title) {
  return with(s, [&](Store& store) { return kiv::add_step(store, task_id, title); });
}

Outcome<void> update_step(AppState& s, const std::string& id,
                          const std::optional<std::string>& title, std::optional<bool> done) {
  // Both optionals are passed on whole, because an absent `done` differs from false. Filling it
  // with value_or(false) would turn a call that gives only a title into one that also marks the
  // step as not done.
  return with(s, [&](Store& store) { return kiv::update_step(store, id, title, done); });
}

Outcome<void> delete_step(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::delete_step(store, id); });
}

// Needs the task's id besides the step ids, unlike the reorder calls for tasks and projects, which
// take the list alone.
Outcome<void> reorder_steps(AppState& s, const std::string& task_id,
                            const std::vector<std::string>& ids) {
  return with(s, [&](Store& store) { return kiv::reorder_steps(store, task_id, ids); });
}

Outcome<std::string> step_to_task(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::step_to_task(store, id); });
}

Outcome<std::string> task_to_project(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::task_to_project(store, id); });
}

Outcome<std::string> create_area(AppState& s, const std::string& title) {
  return with(s, [&](Store& store) { return kiv::create_area(store, title); });
}

Outcome<std::string> create_context(AppState& s, const std::string& name) {
  return with(s, [&](Store& store) { return kiv::create_context(store, name); });
}

Outcome<std::string> create_project(AppState& s, const std::string& title,
                                    const std::optional<std::string>& area_id) {
  // An absent area stays an empty optional and is not turned into an empty string, which would
  // look like an id.
  return with(s, [&](Store& store) { return kiv::create_project(store, title, area_id); });
}

Outcome<void> update_project(AppState& s, const std::string& id, const Json& changes) {
  return with(s, [&](Store& store) { return kiv::update_project(store, id, changes); });
}

Outcome<std::string> project_into(AppState& s, const std::string& project_id,
                                  const std::string& target_id) {
  return with(s, [&](Store& store) { return kiv::project_into(store, project_id, target_id); });
}

Outcome<void> reorder_projects(AppState& s, const std::vector<std::string>& ids) {
  return with(s, [&](Store& store) { return kiv::reorder_projects(store, ids); });
}

Outcome<void> rename(AppState& s, const std::string& kind, const std::string& id,
                     const std::string& name) {
  // The return type is written out because the lambda can leave in two ways, by KIV_TRY's early
  // return of an error and by the last line, and both must give one type.
  return with(s, [&](Store& store) -> Status {
    // Turns the kind's name into an Entity before anything is written, so an unknown name changes
    // nothing. The early return leaves only the lambda; the error then travels through `with` like
    // any other failure.
    Entity entity = KIV_TRY(Entity::from_name(kind));
    return kiv::rename(store, entity, id, name);
  });
}

Outcome<void> delete_item(AppState& s, const std::string& kind, const std::string& id) {
  return with(s, [&](Store& store) -> Status {
    Entity entity = KIV_TRY(Entity::from_name(kind));
    // Unlike delete_task and delete_step, this serves several record kinds, so the Entity has to
    // go along with the id.
    return kiv::delete_entity(store, entity, id);
  });
}

Outcome<void> set_icon(AppState& s, const std::string& kind, const std::string& id,
                       const std::optional<std::string>& icon) {
  return with(s, [&](Store& store) -> Status {
    Entity entity = KIV_TRY(Entity::from_name(kind));
    // The optional goes on as it is, so the task model can tell an absent icon from an empty text.
    return kiv::set_icon(store, entity, id, icon);
  });
}

Outcome<void> set_home(AppState& s, const std::vector<std::string>& cards,
                       const std::string& label) {
  return with(s, [&](Store& store) {
    // The card order is kept: the keys "a" and "b" become ["a","b"]. The whole layout is one text
    // under the setting "home", so a card left out of `cards` is missing from what is stored.
    std::string text = kiv_core::compact(Json(cards));
    return kiv::set_setting(store, "home", text, label);
  });
}

Outcome<void> app_order(AppState& s, const kiv::View& view) {
  // today() is asked inside the lambda, so an attempt repeated after midnight uses the new date.
  return with(s, [&](Store& store) { return kiv::app_order(store, view, today()); });
}

// ---------------------------------------------------------------------------
// Wrappers: the state first, then the arguments in the order of the table.

#define KIV_STORE() KIV_ARG(c.state<AppState>("s"))

Answer capture_cmd(const Call& c) {
  // KIV_STORE works only where the Call parameter is named `c`. If the state cannot be read, it
  // returns the error answer from the wrapper, so `s` can be used without a further check.
  AppState* s = KIV_STORE();
  std::string title = KIV_ARG(c.text("title"));
  // Placement::read is handed over as the decoder. Arguments are read in order and the first error
  // ends the call, so if title and placement are both bad, the title's error is the one reported.
  auto placement = KIV_ARG(c.opt_record<kiv::Placement>("placement", kiv::Placement::read));
  return answer_of(capture(*s, title, placement));
}

Answer complete_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  // The body yields no value, so success is answered as null; the same holds for the other
  // wrappers whose body returns Outcome<void>.
  return answer_of(complete(*s, id));
}

Answer reopen_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(reopen(*s, id));
}

Answer update_task_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  // Kept as JSON instead of being decoded into a record, so the set of fields can differ from call
  // to call.
  Json changes = KIV_ARG(c.object("changes"));
  return answer_of(update_task(*s, id, changes));
}

Answer delete_task_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(delete_task(*s, id));
}

Answer move_task_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  kiv::Target target = KIV_ARG(c.record<kiv::Target>("target", kiv::Target::read));
  return answer_of(move_task(*s, id, target));
}

Answer set_context_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  // The quoted names are the keys the caller sends, written in camel case, while the C++ variables
  // use underscores. Renaming a key breaks the callers, renaming a variable does not.
  std::string task_id = KIV_ARG(c.text("taskId"));
  std::string context_id = KIV_ARG(c.text("contextId"));
  bool on = KIV_ARG(c.boolean("on"));
  return answer_of(set_context(*s, task_id, context_id, on));
}

Answer task_into_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  // Here "target" is a plain id, whereas move_task_cmd reads a whole record under the same key.
  std::string target = KIV_ARG(c.text("target"));
  return answer_of(task_into(*s, id, target));
}

Answer reorder_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::vector<std::string> ids = KIV_ARG(c.texts("ids"));
  return answer_of(reorder(*s, ids));
}

Answer reorder_today_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::vector<std::string> ids = KIV_ARG(c.texts("ids"));
  return answer_of(reorder_today(*s, ids));
}

Answer add_step_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string task_id = KIV_ARG(c.text("taskId"));
  std::string title = KIV_ARG(c.text("title"));
  return answer_of(add_step(*s, task_id, title));
}

Answer update_step_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  // The opt_ readers let the caller leave out either argument, which reaches the body as an empty
  // optional.
  auto title = KIV_ARG(c.opt_text("title"));
  auto done = KIV_ARG(c.opt_boolean("done"));
  return answer_of(update_step(*s, id, title, done));
}

Answer delete_step_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(delete_step(*s, id));
}

Answer reorder_steps_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string task_id = KIV_ARG(c.text("taskId"));
  std::vector<std::string> ids = KIV_ARG(c.texts("ids"));
  return answer_of(reorder_steps(*s, task_id, ids));
}

Answer step_to_task_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  // The new id is answered as JSON text: an id abc arrives as "abc", quotes included.
  return answer_of(step_to_task(*s, id));
}

Answer task_to_project_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(task_to_project(*s, id));
}

Answer create_area_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string title = KIV_ARG(c.text("title"));
  return answer_of(create_area(*s, title));
}

Answer create_context_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string name = KIV_ARG(c.text("name"));
  return answer_of(create_context(*s, name));
}

Answer create_project_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string title = KIV_ARG(c.text("title"));
  // Only the title is required; a call without areaId still goes through.
  auto area_id = KIV_ARG(c.opt_text("areaId"));
  return answer_of(create_project(*s, title, area_id));
}

Answer update_project_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string id = KIV_ARG(c.text("id"));
  Json changes = KIV_ARG(c.object("changes"));
  return answer_of(update_project(*s, id, changes));
}

Answer project_into_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string project_id = KIV_ARG(c.text("projectId"));
  std::string target_id = KIV_ARG(c.text("targetId"));
  return answer_of(project_into(*s, project_id, target_id));
}

Answer reorder_projects_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::vector<std::string> ids = KIV_ARG(c.texts("ids"));
  return answer_of(reorder_projects(*s, ids));
}

Answer rename_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string kind = KIV_ARG(c.text("kind"));
  std::string id = KIV_ARG(c.text("id"));
  std::string name = KIV_ARG(c.text("name"));
  // Three strings in a row, so the compiler would not notice a swap; the order must match the
  // body's kind, id, name.
  return answer_of(rename(*s, kind, id, name));
}

Answer delete_item_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string kind = KIV_ARG(c.text("kind"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(delete_item(*s, kind, id));
}

Answer set_icon_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::string kind = KIV_ARG(c.text("kind"));
  std::string id = KIV_ARG(c.text("id"));
  auto icon = KIV_ARG(c.opt_text("icon"));
  return answer_of(set_icon(*s, kind, id, icon));
}

Answer set_home_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  std::vector<std::string> cards = KIV_ARG(c.texts("cards"));
  // The caller supplies the wording of the action's label, so a call without it fails before the
  // layout is written.
  std::string label = KIV_ARG(c.text("label"));
  return answer_of(set_home(*s, cards, label));
}

Answer app_order_cmd(const Call& c) {
  AppState* s = KIV_STORE();
  // Decoded through View::read before the body runs, so the lambda in app_order works on a
  // finished view on every attempt.
  kiv::View view = KIV_ARG(c.record<kiv::View>("view", kiv::View::read));
  return answer_of(app_order(*s, view));
}

#undef KIV_STORE

}  // namespace kiv_desktop_lib
