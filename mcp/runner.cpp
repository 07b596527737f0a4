/*
 * Runs the assistant's tools against the store. run() is the way in: it looks the tool up by name,
 * checks the shape of the arguments and hands over to one function in the tool namespace. Those
 * functions share a pattern: read arguments through the small helpers, turn names into ids with
 * resolve(), call the task model, then render the outcome or return a short text. KIV_TRY leaves a
 * function at the first failure, so the order of the steps decides which error is reported and
 * what has been written by then. Tools that add, update or move a task read it again afterwards,
 * so the answer shows the stored state.
 */
#include "mcp/runner.hpp"

#include <map>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "mcp/render.hpp"
#include "mcp/resolve.hpp"
#include "mcp/text.hpp"
#include "mcp/tools.hpp"

namespace kiv_mcp {

using kiv_core::fail;
using kiv_core::Result;
using kiv_core::store::Store;
namespace kiv = kiv_core::kiv;

// Absent, of another type and blank all come back as nullopt, so callers can't tell them apart;
// where the difference matters they look at the key itself. A found text is returned trimmed: "
// next " gives "next".
std::optional<std::string> s(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A value of the wrong type is reported as missing too: {"id": 7} fails with "missing 'id'".
Result<std::string> need(const Json& args, std::string_view key) {
  auto v = s(args, key);
  if (!v) return fail("missing '" + std::string(key) + "'");
  return *v;
}

std::string today() { return kiv_core::clock::local_today(); }

namespace {

// A text argument that clears its field when it is anything but a
// non-blank text.
Json text_or_null(const Json& args, std::string_view key) {
  return kiv_core::or_null(s(args, key));
}

// A key holding null counts as present. That separates {"due": null}, which clears the date, from
// a call without "due", which leaves it alone.
bool has(const Json& args, std::string_view key) { return args.find(key) != args.end(); }

// args[key] when it is JSON true or false.
std::optional<bool> flag(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The task as lists show it, read again after a write that found it live:
// the row of its detail, without reading the rest of the detail. An unknown
// id fails with "Query returned no rows".
Result<Json> rendered_task(Store& store, const std::string& id) {
  auto st = KIV_TRY(store.conn().cached(std::string(kiv::kTaskSelect) + " WHERE t.id = ?1"));
  st.bind(1, id);
  if (!KIV_TRY(st.step())) return fail(std::string(kiv_core::sql::kNoRows));
  // kiv::row reads the statement's current record; the unqualified row() below renders that record
  // as JSON.
  auto r = KIV_TRY(kiv::row(st));
  return row(r);
}

// The task changes that need no name resolution, in the argument order.
Json plain_changes(const Json& args) {
  // Only what the call asks for gets a key, so an empty object means no change was requested. The
  // keys are the task model's field names, which differ from the argument names in places: "start"
  // becomes "defer_until", "starred" becomes "important".
  Json changes = Json::object();
  // A blank title counts as not given, so a title can't be cleared this way.
  if (auto title = s(args, "title")) changes["title"] = *title;
  // Notes bypass s() on purpose of keeping the text exactly as sent, blanks and line breaks
  // included; "" is a valid value and empties them. A null is ignored here, unlike for the dates
  // below.
  if (auto it = args.find("notes"); it != args.end() && it->is_string()) changes["notes"] = *it;
  if (has(args, "due")) changes["due"] = text_or_null(args, "due");
  if (has(args, "start")) changes["defer_until"] = text_or_null(args, "start");
  if (has(args, "reminder")) changes["reminder_at"] = text_or_null(args, "reminder");
  if (has(args, "waiting_for")) changes["waiting_for"] = text_or_null(args, "waiting_for");
  if (auto starred = flag(args, "starred")) changes["important"] = *starred;
  // Three outcomes: true sets the current date, false writes null to take the day away, and an
  // absent or non-boolean value leaves the field out.
  if (auto on = flag(args, "today")) changes["my_day"] = *on ? Json(today()) : Json(nullptr);
  return changes;
}

}  // namespace

// Adds the changes that need a lookup. A name that can't be resolved fails the whole set before
// anything is written, and a blank "project" or "area" is skipped rather than clearing the field.
Result<Json> task_changes(Store& store, const Json& args) {
  Json changes = plain_changes(args);
  if (auto project = s(args, "project"))
    changes["project_id"] = KIV_TRY(resolve(store, "project", *project));
  if (auto area = s(args, "area")) changes["area_id"] = KIV_TRY(resolve(store, "area", *area));
  return changes;
}

// ---------------------------------------------------------------------------
// The tools, one function each; the table in mcp/tools.cpp names them.

namespace tool {

Result<Json> overview(Store& store, const Json&, const std::string& date) {
  auto c = KIV_TRY(kiv::counts(store, date));
  return Json(c);
}

Result<Json> list_tasks(Store& store, const Json& args, const std::string& date) {
  auto name = s(args, "name");
  std::string view_text = s(args, "view").value_or("next");
  // The view words fall into two tables: those that stand alone and those that also need a name.
  // "search" is in neither because its text is passed on as it is, without being resolved to an
  // id.
  static const std::map<std::string, kiv::View::Kind, std::less<>> plain = {
      {"inbox", kiv::View::inbox},         {"today", kiv::View::today},
      {"next", kiv::View::next},           {"waiting", kiv::View::waiting},
      {"scheduled", kiv::View::scheduled}, {"someday", kiv::View::someday},
      {"starred", kiv::View::starred},     {"logbook", kiv::View::logbook}};
  static const std::map<std::string, kiv::View::Kind, std::less<>> named = {
      {"project", kiv::View::project}, {"area", kiv::View::area}, {"context", kiv::View::context}};
  kiv::View view;
  if (auto p = plain.find(view_text); p != plain.end()) {
    view.kind = p->second;
  } else if (auto n = named.find(view_text); n != named.end()) {
    if (!name) return fail("give the " + view_text + " 'name'");
    view.kind = n->second;
    // The view word doubles as the kind for resolve(), which works because the keys of the second
    // table are exactly the kinds it tells apart.
    view.id = KIV_TRY(resolve(store, view_text, *name));
  } else if (view_text == "search") {
    // A search accepts its text under "name" as well, but "query" wins when both are given.
    auto query = s(args, "query");
    if (!query) query = name;
    if (!query) return fail("give a 'query'");
    view.kind = kiv::View::search;
    view.id = *query;
  } else {
    return fail("unknown view '" + view_text + "'");
  }
  // Any other "limit" is passed over without an error and 200 stays: 50 and 0 are taken, while -1,
  // 5.0 and "50" are not. The sign test comes before the conversion because a negative number
  // would turn into a huge unsigned one.
  uint64_t limit = 200;
  // Only a whole number written without fraction or exponent, 0 or more.
  if (auto it = args.find("limit"); it != args.end() && it->is_number_integer() &&
                                    (it->is_number_unsigned() || it->get<int64_t>() >= 0))
    limit = it->get<uint64_t>();
  auto page = KIV_TRY(kiv::view_page(store, view, date, limit));
  Json tasks = Json::array();
  for (const auto& r : page.rows) tasks.push_back(row(r));
  Json out = Json::object();
  // The count is the one the page reports, not the number of rows rendered here.
  out["count"] = page.count;
  out["tasks"] = std::move(tasks);
  return out;
}

Result<Json> get_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  auto d = KIV_TRY(kiv::task_detail(store, id));
  return detail(d);
}

Result<Json> list_projects(Store& store, const Json& args, const std::string&) {
  bool include_done = flag(args, "include_done").value_or(false);
  auto projects = KIV_TRY(kiv::projects(store, include_done));
  // Read once for the whole list; project_item() then looks up each project's area name in it.
  auto areas = KIV_TRY(kiv::areas(store));
  Json out = Json::array();
  for (const auto& p : projects) out.push_back(project_item(p, areas));
  return out;
}

Result<Json> list_areas(Store& store, const Json&, const std::string&) {
  auto areas = KIV_TRY(kiv::areas(store));
  Json out = Json::array();
  for (const auto& a : areas) out.push_back(area_item(a));
  return out;
}

Result<Json> list_contexts(Store& store, const Json&, const std::string& date) {
  auto contexts = KIV_TRY(kiv::contexts(store, date));
  Json out = Json::array();
  for (const auto& c : contexts) out.push_back(context_item(c));
  return out;
}

// The list word is checked and all names are resolved before capture_with(), the first write, so a
// wrong list or an unknown project leaves no task behind.
Result<Json> add_task(Store& store, const Json& args, const std::string& date) {
  std::string title = KIV_TRY(need(args, "title"));
  kiv::Placement place;
  place.list = s(args, "list");
  if (place.list && *place.list != "inbox" && *place.list != "next" && *place.list != "waiting" &&
      *place.list != "someday")
    return fail("list must be inbox, next, waiting or someday");
  if (auto project = s(args, "project"))
    place.project_id = KIV_TRY(resolve(store, "project", *project));
  if (auto area = s(args, "area")) place.area_id = KIV_TRY(resolve(store, "area", *area));
  if (auto context = s(args, "context"))
    place.context_id = KIV_TRY(resolve(store, "context", *context));
  // Comparing the optional with true makes both absent and false mean no day.
  if (flag(args, "today") == true) place.my_day = date;
  // The placement carries title, project, area and day; the rest rides along.
  Json extra = plain_changes(args);
  extra.erase("title");
  // Also keeps one date per call: plain_changes() reads the clock again and could get the next day
  // around midnight, while the placement uses the date run() took.
  extra.erase("my_day");
  std::string id = KIV_TRY(kiv::capture_with(store, title, place, extra));
  Json out = Json::object();
  out["added"] = KIV_TRY(rendered_task(store, id));
  return out;
}

Result<Json> update_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  Json changes = KIV_TRY(task_changes(store, args));
  // Also reached when arguments were given but none was usable: {"id": "x", "starred": "yes"}
  // yields no change, since only a JSON boolean counts.
  if (changes.empty()) return fail("nothing to change");
  KIV_TRY(kiv::update_task(store, id, changes));
  Json out = Json::object();
  out["updated"] = KIV_TRY(rendered_task(store, id));
  return out;
}

// Destinations are matched exactly, so "Next" is unknown. "name" is needed only for a project,
// area or context and is ignored for the others; the target is complete before the task is
// touched.
Result<Json> move_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  std::string to = KIV_TRY(need(args, "to"));
  static const std::map<std::string, kiv::Target::Kind, std::less<>> plain = {
      {"inbox", kiv::Target::inbox},     {"next", kiv::Target::next},
      {"waiting", kiv::Target::waiting}, {"someday", kiv::Target::someday},
      {"today", kiv::Target::today}};
  static const std::map<std::string, kiv::Target::Kind, std::less<>> named = {
      {"project", kiv::Target::project},
      {"area", kiv::Target::area},
      {"context", kiv::Target::context}};
  kiv::Target target;
  if (auto p = plain.find(to); p != plain.end()) {
    target.kind = p->second;
  } else if (auto n = named.find(to); n != named.end()) {
    std::string name = KIV_TRY(need(args, "name"));
    target.kind = n->second;
    target.id = KIV_TRY(resolve(store, to, name));
  } else {
    return fail("unknown destination '" + to + "'");
  }
  KIV_TRY(kiv::move_task(store, id, target));
  Json out = Json::object();
  out["moved"] = KIV_TRY(rendered_task(store, id));
  return out;
}

Result<Json> complete_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  KIV_TRY(kiv::complete(store, id));
  return Json("Done.");
}

Result<Json> reopen_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  KIV_TRY(kiv::reopen(store, id));
  return Json("Reopened.");
}

Result<Json> delete_task(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "id"));
  KIV_TRY(kiv::delete_task(store, id));
  return Json("Deleted (the user can Undo it in the app).");
}

Result<Json> add_step(Store& store, const Json& args, const std::string&) {
  std::string task_id = KIV_TRY(need(args, "task_id"));
  std::string title = KIV_TRY(need(args, "title"));
  std::string id = KIV_TRY(kiv::add_step(store, task_id, title));
  Json out = Json::object();
  out["step_id"] = id;
  return out;
}

Result<Json> complete_step(Store& store, const Json& args, const std::string&) {
  std::string id = KIV_TRY(need(args, "step_id"));
  // Leaving "done" out ticks the step off; only an explicit false asks for the opposite.
  bool done = flag(args, "done").value_or(true);
  KIV_TRY(kiv::update_step(store, id, std::nullopt, done));
  return Json("OK.");
}

Result<Json> create_project(Store& store, const Json& args, const std::string&) {
  // The area is looked at before the title.
  std::optional<std::string> area_id;
  // With an unknown area and no title, the call therefore fails on the area. Both are settled
  // before the project is created.
  if (auto area = s(args, "area")) area_id = KIV_TRY(resolve(store, "area", *area));
  std::string title = KIV_TRY(need(args, "title"));
  std::string id = KIV_TRY(kiv::create_project(store, title, area_id));
  // Blank notes count as none here and save the second write.
  if (auto notes = s(args, "notes")) {
    // A second action: when it fails, the project stays created.
    Json changes = Json::object();
    changes["notes"] = *notes;
    KIV_TRY(kiv::update_project(store, id, changes));
  }
  Json out = Json::object();
  out["project_id"] = id;
  return out;
}

// "project" picks the record and "title" is its new name. Every lookup precedes the single write,
// so an unknown area leaves the other changes unapplied too.
Result<Json> update_project(Store& store, const Json& args, const std::string&) {
  std::string project = KIV_TRY(need(args, "project"));
  std::string id = KIV_TRY(resolve(store, "project", project));
  Json changes = Json::object();
  if (auto title = s(args, "title")) changes["title"] = *title;
  if (auto it = args.find("notes"); it != args.end() && it->is_string()) changes["notes"] = *it;
  // The status word is not checked here, unlike the list in add_task(); it goes to the task model
  // as given.
  if (auto status = s(args, "status")) changes["status"] = *status;
  if (auto area = s(args, "area")) changes["area_id"] = KIV_TRY(resolve(store, "area", *area));
  if (changes.empty()) return fail("nothing to change");
  KIV_TRY(kiv::update_project(store, id, changes));
  return Json("OK.");
}

Result<Json> create_context(Store& store, const Json& args, const std::string&) {
  std::string name = KIV_TRY(need(args, "name"));
  std::string id = KIV_TRY(kiv::create_context(store, name));
  Json out = Json::object();
  out["context_id"] = id;
  return out;
}

Result<Json> create_area(Store& store, const Json& args, const std::string&) {
  std::string name = KIV_TRY(need(args, "name"));
  std::string id = KIV_TRY(kiv::create_area(store, name));
  Json out = Json::object();
  out["area_id"] = id;
  return out;
}

Result<Json> undo(Store& store, const Json&, const std::string&) {
  auto label = KIV_TRY(store.undo());
  // No label means there was nothing to take back, which is an ordinary answer; a failed undo has
  // already returned as an error above.
  if (!label) return Json("Nothing to undo.");
  return Json("Undid: " + *label);
}

}  // namespace tool

// The tool name is checked before the arguments, so an unknown tool is reported as such whatever
// was sent with it.
Result<Json> run(Store& store, std::string_view name, const Json& args) {
  // Taken once and handed to the tool, so that all its steps that use this date agree even if
  // midnight passes meanwhile.
  std::string date = today();
  const ToolDef* def = find_tool(name);
  if (!def) return fail("unknown tool '" + std::string(name) + "'");
  // Arguments of another shape would otherwise read as none, and a tool
  // without arguments (undo) would run on a call that asked for something else.
  if (!args.is_object()) return fail("arguments must be an object");
  return def->run(store, args, date);
}

}  // namespace kiv_mcp
