#include "desktop/records.hpp"

namespace kiv_desktop_lib {

using kiv_core::Json;

Json opt_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

void to_json(Json& j, const Sidebar& r) {
  j = Json::object();
  j["counts"] = r.counts;
  j["contexts"] = r.contexts;
  j["areas"] = r.areas;
  j["projects"] = r.projects;
  j["undo"] = opt_json(r.undo);
  j["undo_id"] = opt_json(r.undo_id);
  j["last_seq"] = r.last_seq;
  j["today"] = r.today;
  j["home"] = opt_json(r.home);
}

void to_json(Json& j, const ProjectInfo& r) {
  j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["notes"] = r.notes;
  j["status"] = r.status;
  j["area_id"] = opt_json(r.area_id);
  j["due"] = opt_json(r.due);
}

void to_json(Json& j, const TxnTask& r) {
  j = Json::object();
  j["task"] = r.task;
  j["inside"] = r.inside;
}

void to_json(Json& j, const ImportResult& r) {
  j = Json::object();
  j["lists"] = r.lists;
  j["tasks_open"] = r.tasks_open;
  j["tasks_done"] = r.tasks_done;
  j["repeating"] = r.repeating;
  j["completions"] = r.completions;
  j["projects"] = r.projects;
  j["skipped_existing"] = r.skipped_existing;
  j["warnings"] = r.warnings;
}

void to_json(Json& j, const SyncInfo& r) {
  j = Json::object();
  j["enabled"] = r.enabled;
  j["running"] = r.running;
  j["last"] = opt_json(r.last);
  j["error"] = opt_json(r.error);
  j["files_full"] = r.files_full;
  j["code"] = opt_json(r.code);
  j["url"] = opt_json(r.url);
  j["qr"] = opt_json(r.qr);
}

void to_json(Json& j, const UpdateFound& r) {
  j = Json::object();
  j["version"] = r.version;
  j["notes"] = opt_json(r.notes);
}

}  // namespace kiv_desktop_lib
