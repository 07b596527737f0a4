// The task model: tasks, projects, areas, contexts, steps and completions as
// the user sees them.
//
// Reads (the twelve lists, the sidebar, the task detail) are SQL on the
// store's connection, outside any transaction; every list, count and sidebar
// query leaves out soft-deleted rows, while a record read by its id is found
// whether deleted or not. Writes are one labelled Txn each (one undo step).
// Every operation runs on the caller's thread with the caller's Store.
// REQUIRES (every function taking a Store): the caller holds that store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/recur.hpp"
#include "core/sqlite.hpp"
#include "core/store.hpp"

namespace kiv_core::kiv {

using store::Store;
using attach::Attachment;

// ===========================================================================
// Records
//
// Outgoing records are written as JSON objects with their members in
// declaration order, every key present, an absent value written as null (to_json
// below; `Json j = record;`). Incoming records (View, Target, Placement) are
// read from JSON by their `read` functions with the JSON reader's messages.

// One task as lists show it.
struct TaskRow {
  std::string id;
  std::string title;
  std::string list;    // "inbox", "next", "waiting" or "someday"
  std::string status;  // "open", "done" or "dropped"
  std::optional<std::string> area_id;     // the effective area (the project's, else the task's)
  std::optional<std::string> area;        // that area's title when it is live
  std::optional<std::string> project_id;  // as stored
  std::optional<std::string> project;     // the project's title when it is live
  std::optional<std::string> due;
  std::optional<std::string> defer_until;
  std::optional<std::string> my_day;
  std::optional<std::string> waiting_for;
  bool important = false;
  std::optional<std::string> repeats;  // the rule in words; none when absent or unreadable
  std::vector<std::string> contexts;   // names of the live contexts
  bool has_notes = false;
  int64_t steps_total = 0;
  int64_t steps_done = 0;
  std::optional<std::string> completed_at;
  std::string created_at;

  bool operator==(const TaskRow&) const = default;
};

// The sidebar numbers. The first seven equal the lengths of the lists of the
// same names; overdue counts open tasks due before today.
struct Counts {
  int64_t inbox = 0;
  int64_t today = 0;
  int64_t next = 0;
  int64_t waiting = 0;
  int64_t scheduled = 0;
  int64_t someday = 0;
  int64_t starred = 0;
  int64_t overdue = 0;

  bool operator==(const Counts&) const = default;
};

// An area, context or project in lists and the sidebar.
struct Named {
  std::string id;
  std::string name;  // title of an area or project, name of a context
  int64_t open = 0;
  std::optional<std::string> area_id;  // projects only
  std::optional<std::string> status;   // projects only
  bool stalled = false;                // an active project with nothing open in next
  std::string created_at;              // projects only; "" otherwise
  std::optional<std::string> completed_at;
  std::optional<std::string> icon;

  bool operator==(const Named&) const = default;
};

// One checklist item of a task.
struct Step {
  std::string id;
  std::string title;
  bool done = false;
  std::string created_at;

  bool operator==(const Step&) const = default;
};

// One finished repetition of a repeating task.
struct Completion {
  std::optional<std::string> completed_at;
  std::optional<std::string> due;

  bool operator==(const Completion&) const = default;
};

// Everything the task editor shows.
struct TaskDetail {
  TaskRow row;
  std::string notes;
  std::optional<std::string> reminder_at;
  std::optional<recur::Recurrence> recurrence;  // none when absent or unreadable
  std::vector<std::string> context_ids;
  std::vector<Step> steps;             // live steps in checklist order
  std::vector<Completion> history;     // newest 30 at most, newest first
  int64_t history_total = 0;           // all live completions
  std::string created_at;
  std::vector<Attachment> attachments;
};

void to_json(Json& j, const TaskRow& r);
void to_json(Json& j, const Counts& c);
void to_json(Json& j, const Named& n);
void to_json(Json& j, const Step& s);
void to_json(Json& j, const Completion& c);
void to_json(Json& j, const TaskDetail& d);

// Which list to show. Context, area and project carry the record's id,
// search the search text; the other kinds carry nothing (id empty).
struct View {
  enum Kind {
    inbox, today, next, waiting, scheduled, someday, starred, logbook,
    context, area, project, search
  };
  Kind kind = inbox;
  std::string id;

  bool operator==(const View&) const = default;

  // The kind's name ("inbox").
  std::string_view name() const;
  // Reads {"kind", "id"} in either member order (other members skipped) or
  // the array [kind, id]. Fails with the reader's messages: "missing field
  // `kind`", "unknown variant `{}`, expected one of `inbox`, ...",
  // "invalid type: {}, expected {}", "invalid length {}, expected {}".
  static Result<View> read(const Json& value);
};

// Where a task is moved to. Project, area and context carry the record's id.
struct Target {
  enum Kind { inbox, next, waiting, someday, today, project, area, context };
  Kind kind = inbox;
  std::string id;

  bool operator==(const Target&) const = default;

  std::string_view name() const;
  // As View::read, with the eight kinds of a Target.
  static Result<Target> read(const Json& value);
};

// Where a captured task lands; each member absent or a text.
struct Placement {
  std::optional<std::string> list;
  std::optional<std::string> project_id;
  std::optional<std::string> area_id;
  std::optional<std::string> context_id;
  std::optional<std::string> my_day;

  bool operator==(const Placement&) const = default;

  // Reads an object of the five optional members (others skipped) or an
  // array of exactly five. Each member null or a string, else
  // "invalid type: {}, expected a string".
  static Result<Placement> read(const Json& value);
};

void to_json(Json& j, const View& v);
void to_json(Json& j, const Target& t);
void to_json(Json& j, const Placement& p);

// A title cut for an undo label: Unicode white space trimmed from both ends;
// longer than 40 characters (scalar values), the first 40 and "...".
// (The name `short` is a C++ keyword.)
std::string short_(std::string_view title);

// `text` without the characters of Unicode White_Space at either end.
std::string trim(std::string_view text);

// One field of one record as text: its value when it is a JSON string, ""
// for anything else (null, a number, a missing record). Fails with
// "{kind} has no field {field}" or the read's error.
Result<std::string> str_field(Store& store, store::Entity kind, std::string_view id,
                              std::string_view field);

// The display name of a list: "Inbox", "Next Actions", "Waiting For",
// "Someday/Maybe"; "list" for anything else.
std::string list_name(std::string_view list);

// The sort key of a new item: the current UTC time in seconds with a
// millisecond fraction, so that it sorts after existing ones.
double sort_now();

// ===========================================================================
// Reading: lists, sidebar, detail
//
// `today` is always the caller's local date "YYYY-MM-DD". SQL and column
// errors pass through unchanged; no partial result is returned.

// The task query every list appends its WHERE to: twenty columns in TaskRow
// order over tasks t, with its live project p and effective live area a.
extern const std::string_view kTaskSelect;

// One result row of kTaskSelect as a TaskRow. A stored repeat rule that
// cannot be read gives no `repeats`; `important` is true only for 1.
Result<TaskRow> row(const sql::Statement& st);

// The open tasks of a list, in the list's order. An id naming no record
// gives an empty list.
Result<std::vector<TaskRow>> view(Store& store, const View& v, std::string_view today);

// The done tasks that belong with a list, newest completion first, at most
// 100; empty (without touching the database) for scheduled, logbook, project
// and search.
Result<std::vector<TaskRow>> completed(Store& store, const View& v, std::string_view today);

// The sidebar numbers; each list count equals the length of view() for the
// same today.
Result<Counts> counts(Store& store, std::string_view today);

// Live areas with the number of live open tasks whose effective area they
// are, by title ignoring ASCII case.
Result<std::vector<Named>> areas(Store& store);

// Live contexts with the number of their actionable tasks on `today` (open,
// in next or inbox, not deferred past today, not in an inactive project), by
// sort key, then name.
Result<std::vector<Named>> contexts(Store& store, std::string_view today);

// Live projects with their open-task counts and stalled flags: active ones,
// then someday, then (when include_finished) all others, each by sort key
// and title.
Result<std::vector<Named>> projects(Store& store, bool include_finished);

// The task editor's record of one task, deleted or not. An unknown id fails
// with "Query returned no rows".
Result<TaskDetail> task_detail(Store& store, std::string_view task_id);

// ===========================================================================
// Writing

}  // namespace kiv_core::kiv
