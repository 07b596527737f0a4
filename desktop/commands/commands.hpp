// The desktop commands: one body per command, named like the command, and
// the command table that maps every name to its wrapper.
//
// A body takes the shared state it needs and its decoded arguments, does its
// store work through `with` (so it holds the store lock only there, and may
// be run again while the database is busy), and returns its value or the
// error text for the page. The wrappers in commands.cpp read the state and
// the arguments (desktop/dispatch.hpp), call the body and write the answer.
//
// Adding a command (the sync and import commands join this way):
//   1. declare its body in a header of its own module and define it there;
//   2. write a wrapper next to it: `Answer name_cmd(const Call& c)` that reads
//      the state objects first, then each argument in order with the Call
//      readers (the KIV_ARG macro below returns the first error), calls the
//      body and returns `answer_of(result)`;
//   3. add one line to the table in command_table() (commands.cpp):
//      `{"name", Runs::task, &name_cmd},`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/records.hpp"

namespace kiv_desktop_lib {

// Every command of the app, in no particular order.
std::span<const CommandDef> command_table();

// ---------------------------------------------------------------------------
// Answers

// Writes a body's value as the command's JSON answer; an error becomes the
// error answer. Records use their to_json writers; an absent optional and a
// body without a value answer null.
template <class T>
kiv_core::Json answer_value(const T& v) {
  kiv_core::Json j = v;
  return j;
}
template <class T>
kiv_core::Json answer_value(const std::optional<T>& v) {
  return v ? answer_value(*v) : kiv_core::Json(nullptr);
}
template <class T>
kiv_core::Json answer_value(const std::vector<T>& v) {
  kiv_core::Json a = kiv_core::Json::array();
  for (const T& x : v) a.push_back(answer_value(x));
  return a;
}
template <class T>
std::string answer_text(const T& v) {
  return kiv_core::compact(answer_value(v));
}
inline std::string answer_text(const std::vector<kiv_core::kiv::TaskRow>& rows) {
  return task_rows_text(rows);
}
template <class T>
Answer answer_of(const Outcome<T>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>) {
    return Answer::null();
  } else {
    return Answer{Answer::Kind::json, answer_text(*r)};
  }
}

// ---------------------------------------------------------------------------
// Reading commands and the store's own actions

// The sidebar: counts, contexts, areas, active and someday projects, what
// Undo would revert, the highest transaction sequence number and the Home
// layout, all for today's date read on each attempt. Any failing read fails
// the whole call.
Outcome<Sidebar> sidebar(AppState& s);
// The open tasks of a list, for today's date.
Outcome<std::vector<kiv_core::kiv::TaskRow>> view(AppState& s, const kiv_core::kiv::View& v);
// The done tasks that belong with a list, for today's date.
Outcome<std::vector<kiv_core::kiv::TaskRow>> completed(AppState& s,
                                                       const kiv_core::kiv::View& v);
// The task editor's record of one task.
Outcome<kiv_core::kiv::TaskDetail> task(AppState& s, const std::string& id);
// The done and dropped projects, latest completion first; those without a
// completion time last; ties keep the sidebar's project order.
Outcome<std::vector<kiv_core::kiv::Named>> finished_projects(AppState& s);
// The label of the action undone, or none when there was nothing to undo.
Outcome<std::optional<std::string>> undo(AppState& s);
// The label of the action redone, or none.
Outcome<std::optional<std::string>> redo(AppState& s);
// The task that transaction `id` touched, or none.
Outcome<std::optional<TxnTask>> txn_task(AppState& s, const std::string& id);
// The database file's name as SQLite gives it; "" when it gives none.
Outcome<std::string> db_path(AppState& s);
// A project's header by its id, deleted or not; "Query returned no rows"
// for an unknown id.
Outcome<ProjectInfo> project(AppState& s, const std::string& id);

}  // namespace kiv_desktop_lib

// KIV_ARG(expr): evaluates an Outcome inside a wrapper; on error returns
// Answer::error with its text, else yields the value.
#define KIV_ARG(...)                                                        \
  ({                                                                        \
    auto kiv_arg_result_ = (__VA_ARGS__);                                   \
    if (!kiv_arg_result_.has_value())                                       \
      return ::kiv_desktop_lib::Answer::error(                              \
          ::std::move(kiv_arg_result_.error()));                            \
    ::std::move(kiv_arg_result_).value();                                   \
  })
