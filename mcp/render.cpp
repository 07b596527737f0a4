/*
 * Turns task model records into the JSON objects that tool answers carry. It reads only the
 * records it is given and never the store, so the caller must fetch them first. Task rows pass
 * each optional field through one filter that drops values with nothing to say, and the task
 * detail is built on top of such a row. The project, area and context items bypass that filter, so
 * their keys stay even when a value is null.
 */
#include "mcp/render.hpp"

#include <string>

namespace kiv_mcp {

namespace {

using kiv_core::or_null;

// Adds `key` unless the value says nothing: null, false, "" or [].
void put(Json& out, const char* key, Json value) {
  if (value.is_null()) return;
  if (value.is_boolean() && !value.get<bool>()) return;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return;
  if (value.is_array() && value.empty()) return;
  out[key] = std::move(value);
}


}  // namespace

Json row(const kiv_core::kiv::TaskRow& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["title"] = r.title;
  out["list"] = r.list;
  // The common status is turned into null just so that put() drops it: "open" leaves no key, any
  // other status is written as it stands.
  put(out, "status", r.status != "open" ? Json(r.status) : Json(nullptr));
  put(out, "project", or_null(r.project));
  put(out, "area", or_null(r.area));
  put(out, "due", or_null(r.due));
  put(out, "start", or_null(r.defer_until));
  // Only the presence of the date counts here; false is dropped by put(), so the key is either
  // true or absent.
  put(out, "today", r.my_day.has_value());
  put(out, "waiting_for", or_null(r.waiting_for));
  put(out, "starred", r.important);
  put(out, "contexts", Json(r.contexts));
  put(out, "repeats", or_null(r.repeats));
  // A task without steps gets no "0/0"; with 2 of 5 done the text is "2/5".
  if (r.steps_total > 0)
    put(out, "steps", std::to_string(r.steps_done) + "/" + std::to_string(r.steps_total));
  put(out, "completed_at", or_null(r.completed_at));
  return out;
}

Json detail(const kiv_core::kiv::TaskDetail& d) {
  Json out = row(d.row);
  out["notes"] = d.notes;
  out["created_at"] = d.created_at;
  if (d.reminder_at) out["reminder"] = *d.reminder_at;
  if (d.recurrence) out["recurrence"] = d.recurrence->json();
  Json steps = Json::array();
  for (const auto& s : d.steps) {
    Json item = Json::object();
    item["id"] = s.id;
    item["title"] = s.title;
    item["done"] = s.done;
    steps.push_back(std::move(item));
  }
  // Replaces the "2/5" text that row() may have set under the same key, so this has to come after
  // the row() call.
  out["steps"] = std::move(steps);
  if (!d.attachments.empty()) {
    Json files = Json::array();
    for (const auto& a : d.attachments) files.push_back(a.name);
    out["files"] = std::move(files);
  }
  return out;
}

Json project_item(const kiv_core::kiv::Named& project,
                  const std::vector<kiv_core::kiv::Named>& areas) {
  // Stays null when the project has no area id, and also when the id is not among the areas passed
  // in.
  Json area = nullptr;
  if (project.area_id) {
    for (const auto& a : areas) {
      if (a.id == *project.area_id) {
        area = a.name;
        break;
      }
    }
  }
  Json out = Json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["status"] = or_null(project.status);
  out["open_tasks"] = project.open;
  out["area"] = std::move(area);
  return out;
}

Json area_item(const kiv_core::kiv::Named& area) {
  Json out = Json::object();
  out["id"] = area.id;
  out["name"] = area.name;
  return out;
}

Json context_item(const kiv_core::kiv::Named& context) {
  Json out = Json::object();
  out["id"] = context.id;
  out["name"] = context.name;
  out["open"] = context.open;
  return out;
}

}  // namespace kiv_mcp
