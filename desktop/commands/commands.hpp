// The desktop commands: one body per command, named like the command, and
// the command table (desktop/commands/table.cpp) that maps every name to its
// wrapper, one row per command: name, where it runs, wrapper.
//
// A body takes the shared state it needs and its decoded arguments, does its
// store work through `with` (so it holds the store lock only there, and may
// be run again while the database is busy), and returns its value or the
// error text for the page. A wrapper (`name_cmd`, next to its body) reads the
// state and the arguments (desktop/dispatch.hpp), calls the body and writes
// the answer. The bodies live by kind: read.hpp (lists, the task, undo),
// edit.hpp (changes), attachments.hpp, sync.hpp, mstodo.hpp (import), and
// the app's own modules (desktop/runtime.hpp, claude.hpp, update.hpp).
//
// Adding a command:
//   1. declare its body in the header of its kind and define it there;
//   2. write a wrapper next to it: `Answer name_cmd(const Call& c)` that reads
//      the state objects first, then each argument in order with the Call
//      readers (the KIV_ARG macro below returns the first error), calls the
//      body and returns `answer_of(result)`; declare it in the same header;
//   3. add one row to the table in table.cpp: `{"name", Runs::task, &name_cmd},`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/json.hpp"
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
