// The task model's records as the assistant reads them: small JSON objects.
//
// A rendered task row keeps only what tells something; the task detail and
// the project, area and context items keep a fixed set of keys. Objects are
// written with their keys in byte order (json_text), whatever order they
// are built in.
#pragma once

#include <vector>

#include "core/base/json.hpp"
#include "core/tasks/kiv.hpp"

namespace kiv_mcp {

using kiv_core::Json;

// One task: "id", "title" and "list" always; "status" (when not "open"),
// "project", "area", "due", "start", "today" (true when it has a My Day
// date), "waiting_for", "starred", "contexts", "repeats", "steps" ("2/5")
// and "completed_at" only when they hold something (not null, false, an
// empty text or an empty list).
Json row(const kiv_core::kiv::TaskRow& r);

// The rendered row of the detail's task with "notes" and "created_at"
// always, "reminder" and "recurrence" when set, "steps" as an array of
// {"id", "title", "done"} (also when empty), and "files" (the attached
// files' names) when there is at least one.
Json detail(const kiv_core::kiv::TaskDetail& d);

// {"id", "name", "status", "open_tasks", "area"}: "area" is the name of the
// first area in `areas` whose id is the project's area id, else null.
Json project_item(const kiv_core::kiv::Named& project,
                  const std::vector<kiv_core::kiv::Named>& areas);

// {"id", "name"}.
Json area_item(const kiv_core::kiv::Named& area);

// {"id", "name", "open"}: the name as stored (with its "@").
Json context_item(const kiv_core::kiv::Named& context);

}  // namespace kiv_mcp
