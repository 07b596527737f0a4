/*
 * Turns the desktop records into JSON in two ways. Task rows are appended straight to a string
 * through the put_value overloads, while the other records fill a Json object that the caller
 * serialises.
 */
#include "desktop/records.hpp"

#include "core/tasks/task_row_fields.hpp"

namespace kiv_desktop_lib {

using kiv_core::Json;
using kiv_core::or_null;

namespace {

void put_string(std::string& out, std::string_view text) { kiv_core::append_json_string(out, text); }

void put_value(std::string& out, const std::string& text) { put_string(out, text); }
// Together the put_value overloads cover the field types a task row can hold; a field of a new
// type needs its own overload here, or it may fail to compile or convert to another one.
void put_value(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_string(out, *text);
  } else {
    out += "null";
  }
}
void put_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void put_value(std::string& out, int64_t n) { out += std::to_string(n); }
void put_value(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    put_string(out, texts[i]);
  }
  out += ']';
}

// The key is copied without escaping, so it must hold no quote, backslash or control character.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

std::string task_rows_text(const std::vector<kiv_core::kiv::TaskRow>& rows) {
  std::string out;
  // Reserves an estimated 400 bytes per row plus the two brackets, so 100 rows reserve 40,002
  // bytes. Longer rows still fit, as the string grows.
  out.reserve(rows.size() * 400 + 2);
  out += '[';
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += ',';
    first = false;
    out += '{';
    bool first_field = true;
    // The generic lambda is instantiated for each field type, which picks the put_value overload
    // at compile time. The flag is reset for each row, so no comma follows the opening brace.
    kiv_core::kiv::for_each_field(r, [&](std::string_view key, const auto& value) {
      if (!first_field) out += ',';
      first_field = false;
      put_key(out, key);
      put_value(out, value);
    });
    out += '}';
  }
  out += ']';
  return out;
}


// Assigning an empty object first discards whatever j held. The nested records and lists are
// converted by their own to_json writers.
void to_json(Json& j, const Sidebar& r) {
  j = Json::object();
  j["counts"] = r.counts;
  j["contexts"] = r.contexts;
  j["areas"] = r.areas;
  j["projects"] = r.projects;
  j["undo"] = or_null(r.undo);
  j["undo_id"] = or_null(r.undo_id);
  j["last_seq"] = r.last_seq;
  j["today"] = r.today;
  j["home"] = or_null(r.home);
}

void to_json(Json& j, const ProjectInfo& r) {
  j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["notes"] = r.notes;
  j["status"] = r.status;
  j["area_id"] = or_null(r.area_id);
  j["due"] = or_null(r.due);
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
  j["last"] = or_null(r.last);
  j["error"] = or_null(r.error);
  j["files_full"] = r.files_full;
  j["code"] = or_null(r.code);
  j["url"] = or_null(r.url);
  j["qr"] = or_null(r.qr);
}

void to_json(Json& j, const UpdateFound& r) {
  j = Json::object();
  j["version"] = r.version;
  j["notes"] = or_null(r.notes);
}

}  // namespace kiv_desktop_lib
