// The records the desktop commands answer with, beyond plain values and the
// task model's own records. Each has one JSON writer: an object with its
// keys in the order declared here, every key written, an absent value as
// null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kiv_desktop_lib {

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
void to_json(kiv_core::Json& j, const ProjectInfo& r);
void to_json(kiv_core::Json& j, const TxnTask& r);
void to_json(kiv_core::Json& j, const ImportResult& r);
void to_json(kiv_core::Json& j, const SyncInfo& r);
void to_json(kiv_core::Json& j, const UpdateFound& r);

// An optional text as a string or null.
kiv_core::Json opt_json(const std::optional<std::string>& text);

}  // namespace kiv_desktop_lib
