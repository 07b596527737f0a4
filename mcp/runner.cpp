#include "mcp/runner.hpp"

#include <map>

#include "core/clock.hpp"
#include "core/kiv.hpp"
#include "mcp/render.hpp"
#include "mcp/resolve.hpp"
#include "mcp/text.hpp"

namespace kiv_mcp {

using kiv_core::fail;
using kiv_core::Result;
using kiv_core::store::Store;
namespace kiv = kiv_core::kiv;

std::optional<std::string> s(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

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
  auto v = s(args, key);
  return v ? Json(*v) : Json(nullptr);
}

bool has(const Json& args, std::string_view key) { return args.find(key) != args.end(); }

// args[key] when it is JSON true or false.
std::optional<bool> flag(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The task as lists show it, read again.
Result<Json> rendered_task(Store& store, const std::string& id) {
  auto d = KIV_TRY(kiv::task_detail(store, id));
  return row(d.row);
}

}  // namespace

Result<Json> task_changes(Store& store, const Json& args) {
  Json changes = Json::object();
  if (auto title = s(args, "title")) changes["title"] = *title;
  if (auto it = args.find("notes"); it != args.end() && it->is_string()) changes["notes"] = *it;
  if (has(args, "due")) changes["due"] = text_or_null(args, "due");
  if (has(args, "start")) changes["defer_until"] = text_or_null(args, "start");
  if (has(args, "reminder")) changes["reminder_at"] = text_or_null(args, "reminder");
  if (has(args, "waiting_for")) changes["waiting_for"] = text_or_null(args, "waiting_for");
  if (auto starred = flag(args, "starred")) changes["important"] = *starred;
  if (auto on = flag(args, "today")) changes["my_day"] = *on ? Json(today()) : Json(nullptr);
  if (auto project = s(args, "project"))
    changes["project_id"] = KIV_TRY(resolve(store, "project", *project));
  if (auto area = s(args, "area")) changes["area_id"] = KIV_TRY(resolve(store, "area", *area));
  return changes;
}

namespace {

using Tool = Result<Json> (*)(Store&, const Json&, const std::string& today);

Result<Json> overview(Store& store, const Json&, const std::string& date) {
  auto c = KIV_TRY(kiv::counts(store, date));
  return Json(c);
}

Result<Json> list_tasks(Store& store, const Json& args, const std::string& date) {
  auto name = s(args, "name");
  std::string view_text = s(args, "view").value_or("next");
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
    view.id = KIV_TRY(resolve(store, view_text, *name));
  } else if (view_text == "search") {
    auto query = s(args, "query");
    if (!query) query = name;
    if (!query) return fail("give a 'query'");
    view.kind = kiv::View::search;
    view.id = *query;
  } else {
    return fail("unknown view '" + view_text + "'");
  }
  auto rows = KIV_TRY(kiv::view(store, view, date));
  uint64_t limit = 200;
  // Only a whole number written without fraction or exponent, 0 or more.
  if (auto it = args.find("limit"); it != args.end() && it->is_number_integer() &&
                                    (it->is_number_unsigned() || it->get<int64_t>() >= 0))
    limit = it->get<uint64_t>();
  Json tasks = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i) tasks.push_back(row(rows[i]));
  Json out = Json::object();
  out["count"] = rows.size();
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

Result<Json> undo(Store& store, const Json&, const std::string&) {
  auto label = KIV_TRY(store.undo());
  if (!label) return Json("Nothing to undo.");
  return Json("Undid: " + *label);
}

// Every tool by name: the one place to look a tool up.
const std::map<std::string, Tool, std::less<>>& table() {
  static const std::map<std::string, Tool, std::less<>> t = {
      {"overview", &overview},
      {"list_tasks", &list_tasks},
      {"get_task", &get_task},
      {"list_projects", &list_projects},
      {"list_areas", &list_areas},
      {"list_contexts", &list_contexts},
      {"undo", &undo},
  };
  return t;
}

}  // namespace

Result<Json> run(Store& store, std::string_view name, const Json& args) {
  std::string date = today();
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) return fail("unknown tool '" + std::string(name) + "'");
  return it->second(store, args, date);
}

}  // namespace kiv_mcp
