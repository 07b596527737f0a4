// The tool runner: carries out one tool call over the task model.
//
// Every change goes through the task model's ordinary transactions, each
// with its own undo label, so a change made by an assistant is one undo step
// in the app and syncs like any other. The runner keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

using kiv_core::Json;

// Runs the tool `name` (matched exactly against the names of the tool table,
// mcp/tools.hpp) with the arguments `args` as the caller sent them. Returns
// the tool's JSON value (a confirmation text, an object or an array) or an
// error chain: "unknown tool '{}'", "arguments must be an object" (when
// `args` is not a JSON object; nothing runs), "missing '{}'", "nothing to
// change", the texts of the single tools, resolution errors and the task
// model's own errors. A failed call changes nothing, except that
// "create_project" keeps the created project when setting its notes fails.
// REQUIRES: exclusive use of `store` for the call.
kiv_core::Result<Json> run(kiv_core::store::Store& store, std::string_view name, const Json& args);

// The text of args[key] without surrounding white space, when it is a JSON
// string whose trimmed form is not empty; none otherwise.
std::optional<std::string> s(const Json& args, std::string_view key);

// As s(), but none becomes the error "missing '{key}'".
kiv_core::Result<std::string> need(const Json& args, std::string_view key);

// Today's local date as "YYYY-MM-DD".
std::string today();

// The task fields that the arguments "title", "notes", "due", "start",
// "reminder", "waiting_for", "starred", "today", "project" and "area" ask
// for, in the form kiv::update_task takes; absent or unusable arguments add
// nothing. "project" is resolved before "area"; the first resolution error
// is returned.
kiv_core::Result<Json> task_changes(kiv_core::store::Store& store, const Json& args);

// The tools themselves, one function each, as the tool table calls them:
// the store, the argument object and today's local date ("YYYY-MM-DD").
// Each returns its answer or the error chain run() describes.
// REQUIRES: exclusive use of `store` for the call.
namespace tool {
using kiv_core::store::Store;
kiv_core::Result<Json> overview(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> list_tasks(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> get_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> add_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> update_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> move_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> complete_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> reopen_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> delete_task(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> add_step(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> complete_step(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> list_projects(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> list_areas(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> list_contexts(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> create_project(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> update_project(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> create_context(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> create_area(Store& store, const Json& args, const std::string& today);
kiv_core::Result<Json> undo(Store& store, const Json& args, const std::string& today);
}  // namespace tool

}  // namespace kiv_mcp
