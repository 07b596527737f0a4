// The records the desktop commands answer with, beyond plain values and the
// task model's own records. Each has one JSON writer: an object with its
// keys in the order declared here, every key written, an absent value as
// null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/tasks/kiv.hpp"

namespace kiv_desktop_lib {

// What the sidebar shows (command sidebar).
struct Sidebar {
  kiv_core::kiv::Counts counts;
  std::vector<kiv_core::kiv::Named> contexts;
  std::vector<kiv_core::kiv::Named> areas;
  std::vector<kiv_core::kiv::Named> projects;  // active and someday
  std::optional<std::string> undo;     // the label of the action Undo would revert
  std::optional<std::string> undo_id;  // that action's transaction id
  int64_t last_seq = 0;                // highest transaction sequence number, 0 with none
  std::string today;                   // the date the numbers are for
  std::optional<std::string> home;     // the Home layout, JSON text passed on unparsed
};

// A project's header (command project).
struct ProjectInfo {
  std::string id;
  std::string title;
  std::string notes;
  std::string status;  // "active", "someday", "done" or "dropped"
  std::optional<std::string> area_id;
  std::optional<std::string> due;
};

// The task an action touched (command txn_task): `inside` is true when the
// action changed something inside the task rather than the task itself.
struct TxnTask {
  std::string task;
  bool inside = false;
};

// The outcome of a Microsoft To Do import, as the page sees it.
struct ImportResult {
  uint64_t lists = 0;
  uint64_t tasks_open = 0;
  uint64_t tasks_done = 0;
  uint64_t repeating = 0;
  uint64_t completions = 0;
  uint64_t projects = 0;
  uint64_t skipped_existing = 0;
  std::vector<std::string> warnings;
};

// Whether sync is on, how the last round went and what another device
// needs to join (command sync_info).
struct SyncInfo {
  bool enabled = false;
  bool running = false;
  std::optional<std::string> last;
  std::optional<std::string> error;
  bool files_full = false;
  std::optional<std::string> code;
  std::optional<std::string> url;
  std::optional<std::string> qr;  // SVG markup
};

// A newer version found by the update check.
struct UpdateFound {
  std::string version;
  std::optional<std::string> notes;
};

// JSON writers (found by nlohmann's argument-dependent lookup, so
// Json(record) works too).
void to_json(kiv_core::Json& j, const Sidebar& r);
void to_json(kiv_core::Json& j, const ProjectInfo& r);
void to_json(kiv_core::Json& j, const TxnTask& r);
void to_json(kiv_core::Json& j, const ImportResult& r);
void to_json(kiv_core::Json& j, const SyncInfo& r);
void to_json(kiv_core::Json& j, const UpdateFound& r);

// The compact JSON text of a list of task rows, exactly as
// kiv_core::compact(Json(rows)) writes it, but written directly: lists are
// the largest answers, and building them as Json first costs as much as
// reading them.
std::string task_rows_text(const std::vector<kiv_core::kiv::TaskRow>& rows);

}  // namespace kiv_desktop_lib
