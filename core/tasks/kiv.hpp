// The task model: tasks, projects, areas, contexts, steps and completions as
// the user sees them.
//
// Reads (the twelve lists, the sidebar, the task detail) are SQL on the
// store's connection, outside any transaction; every list, count and sidebar
// query leaves out soft-deleted rows, while a record read by its id is found
// whether deleted or not. Writes are one labelled Txn each (one undo step).
// Every operation runs on the caller's thread with the caller's Store; a
// long read may hand parts to the store's readers on threads of its own and
// waits for them (see SplitReads).
// REQUIRES (every function taking a Store): the caller holds that store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/attach.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/tasks/recur.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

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
// `text` without the characters of Unicode White_Space at its end.
std::string trim_end(std::string_view text);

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

// The first rows of a list and the list's whole length.
struct ViewPage {
  int64_t count = 0;          // the length of view() for the same list and today
  std::vector<TaskRow> rows;  // the first `limit` rows of view(), in its order
};

// The reads whose cost follows the number of tasks (Next, the logbook,
// search and the sidebar's numbers) are read in parts at once when the store is
// large: their rows are split by rowid among the store's connection and up
// to `parts` - 1 readers (Store::readers), each part on a thread of its
// own, all reading the same moment of the file. The rows, their order and
// the numbers are the same as read whole. A read is split when the rowids
// of the tasks it walks span at least `from_tasks`; `parts` 0 takes the
// machine's cores, at most 4. The setting is the process's; tests lower it.
struct SplitReads {
  int64_t from_tasks = 4096;
  unsigned parts = 0;
};
void set_split_reads(SplitReads split);

// One page of a list: both the rows and the count are read in SQL, so the
// cost follows `limit`, not the length of the list. The reads share one
// snapshot of the store, so the count and the rows always agree.
Result<ViewPage> view_page(Store& store, const View& v, std::string_view today, uint64_t limit);

// The rows of view() (or, with `done`, of completed()) read the plain way:
// one statement that SQLite sorts and cuts itself, with per-row sub-selects
// for contexts and steps. Slower; kept as the reference the faster readers
// are held to.
Result<std::vector<TaskRow>> plain_list(Store& store, const View& v, std::string_view today,
                                        bool done);

// The done tasks that belong with a list, newest completion first, at most
// 100; empty (without touching the database) for scheduled, logbook, project
// and search.
Result<std::vector<TaskRow>> completed(Store& store, const View& v, std::string_view today);

// The sidebar numbers; each list count equals the length of view() for the
// same today. They are what sidebar() counts, read in one pass.
Result<Counts> counts(Store& store, std::string_view today);

// counts() read the plain way: one statement that SQLite sums. Slower; kept
// as the reference the sidebar's numbers are held to.
Result<Counts> plain_counts(Store& store, std::string_view today);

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

// The live areas, projects (of every status) or contexts by id and name
// alone, in the order of areas(), projects(store, true) and contexts(); the
// other members keep their defaults. Any other kind gives an empty list.
Result<std::vector<Named>> names(Store& store, store::Entity kind);

// Everything the sidebar lists, read together.
struct SidebarLists {
  Counts counts;
  std::vector<Named> contexts;
  std::vector<Named> areas;
  std::vector<Named> projects;
};

// counts(), contexts(), areas() and projects(include_finished) for the same
// today, with the same results, at less cost: the list lengths and the
// areas' and projects' numbers come from one pass over the open tasks.
// Separate statements, not one transaction: a write by another connection
// between them can show in some of the numbers only.
Result<SidebarLists> sidebar(Store& store, std::string_view today, bool include_finished);

// The task editor's record of one live task. An unknown or deleted task
// fails with "task {id} does not exist", as the writes on one task do.
Result<TaskDetail> task_detail(Store& store, std::string_view task_id);

// ===========================================================================
// Writing
//
// Every operation below is one user action. It first reads what it needs on
// the store's connection, then makes all its writes in one transaction of
// kind "do" whose label is the undo text (titles in labels cut by the label
// shortener), and commits. A failure before the transaction begins writes
// nothing; a failure after it rolls the whole action back. An action whose
// every write finds the value already stored commits without a transaction
// record, so it leaves no undo step.
// REQUIRES: the caller holds the store for the whole call.

// True for the four lists a task can be in: inbox, next, waiting, someday.
bool is_list(std::string_view name);

// --- Capture (labelled "Add \"{title}\"")

// Adds a task with the trimmed title. Its list is the placement's list, else
// "inbox" when the placement names no day, area, project or context, else
// "next"; the placement's project, area and day are stored unchanged and its
// context becomes the link "{task}:{context}". `extra` (a JSON object, or
// null for none) may set due, notes, important, waiting_for, defer_until and
// reminder_at; a null extra is left out. Returns the new task's id.
// Fails, before writing, with "task field {} cannot be set when adding" (the
// first other name in byte order), "task field {} must be ..." for a value
// of the wrong type (important takes a boolean or a whole number and is
// stored as 0 or 1; the others take a text) or for a date that is no
// calendar day "YYYY-MM-DD" (due, defer_until, the placement's my_day) or a
// reminder time in none of the stored forms, "empty title", or
// "unknown list {}".
Result<std::string> capture_with(store::Store& store, std::string_view title,
                                 const Placement& placement, const Json& extra);
// capture_with without extra fields.
Result<std::string> capture_into(store::Store& store, std::string_view title,
                                 const Placement& placement);

// Moves live inbox tasks that have a project or a repeat rule to "next" in
// one action ("Move project and repeating tasks out of the Inbox") and
// returns how many; 0 without any transaction when there are none.
Result<uint64_t> tidy_inbox(store::Store& store);

// --- Editing

// Sets the given fields of a task (`changes`, a JSON object applied in byte
// order of its names) and applies the follow-up rules: the area follows the
// project; an inbox task with a project leaves the inbox when the edit gave
// the project, else loses it; a new repeat rule takes the task out of the
// inbox (unless a list is sent) and gives it today's local date as due date
// when it has none; a new due date moves the day (and month) of a fixed-day
// monthly or yearly rule; a cleared due date clears the rule unless a new
// one is sent. An empty text clears every field but title and notes.
// The label names the single change ("Rename \"{}\"", "Star \"{}\"", ...)
// with the title from before the edit, else "Edit \"{}\"".
// Fails before writing with "task field {} is not editable",
// "unknown list {}" (any list value but the four list names),
// "task field {} must be ..." for a value of the wrong type (title and notes
// take a text; sort a number; important a boolean or a whole number, stored
// as 0 or 1; the other fields a text or null) or for a date or time in no
// form the task stores (due, defer_until and my_day a calendar day
// "YYYY-MM-DD", reminder_at what remind::well_formed accepts; null or the
// empty text clears them), the repeat rule reader's message, or
// "task {id} does not exist" for an unknown or deleted task.
Status update_task(store::Store& store, std::string_view id, const Json& changes);

// Keeps a task's own area and its project from both standing after an edit
// that set the area (`area_changed`) or the project (`project_changed`):
// an area chosen alone takes the task out of its project; a chosen project
// clears the task's own area; a task taken out of `project_before` gets
// that project's area. Fails with "Query returned no rows" when
// `project_before` names no project row and is needed.
// REQUIRES: `tx` is the caller's open transaction.
Status area_follows_project(store::Txn& tx, std::string_view task_id,
                            const std::optional<std::string>& project_before, bool area_changed,
                            bool project_changed);

// --- Moving and context links

// Puts a task into a list, onto Today (today's local date; a someday task
// also goes to "next"), into a project or area (an inbox task goes to
// "next"), or under a context (adds the link; an inbox task goes to "next").
// Fails before writing with "task {id} does not exist" for an unknown or
// deleted task.
Status move_task(store::Store& store, std::string_view id, const Target& target);

// Adds ("Tag \"{}\" {}") or removes ("Untag \"{}\" {}") the link between a
// task and a context; a removed link keeps its row and is revived when added
// again. Removing a link that does not exist changes nothing. Never changes
// the task's list.
Status set_context(store::Store& store, std::string_view task_id, std::string_view context_id,
                   bool on);

// --- Completing

// Checks a task off ("Complete \"{}\""). A task without a repeat rule or
// without a due date becomes done at now_iso(). A repeating task with a due
// date records a completion, moves its due date to the rule's next date,
// shifts its defer date and the date of its reminder by the same days,
// unchecks its done steps, leaves Today and stays open. Fails with
// "task {id} does not exist" for an unknown or deleted task, the rule
// reader's message, "invalid date {}" for a due date that is no plain date,
// or the rule's own errors; nothing is written then.
Status complete(store::Store& store, std::string_view id);
// Makes a task open again and clears its completion time ("Reopen \"{}\"").
// Fails with "task {id} does not exist" for an unknown or deleted task.
Status reopen(store::Store& store, std::string_view id);

// --- Areas, projects, contexts, settings

// A new area with the trimmed title (an empty title is allowed).
Result<std::string> create_area(store::Store& store, std::string_view title);
// A new context with the trimmed name, "@" put in front when missing.
// Fails with "empty name".
Result<std::string> create_context(store::Store& store, std::string_view name);
// A new active project with the trimmed title, in `area_id` when given.
// Fails with "A project needs a name".
Result<std::string> create_project(store::Store& store, std::string_view title,
                                   const std::optional<std::string>& area_id);
// Sets title, notes, status, area_id, due or sort of a project (`changes`, a
// JSON object, values stored unchanged). A status "done" stamps
// completed_at, any other status clears it. Fails before writing with
// "project field {} is not editable", "project field due must be a date
// YYYY-MM-DD, not {}" (null and the empty text pass), or "unknown project
// status {}" for any status but active, someday, done and dropped.
Status update_project(store::Store& store, std::string_view id, const Json& changes);
// Sets the name ("name" of a context, "title" of every other kind) to the
// trimmed text. Fails with "{kind} has no field title" for kinds without one.
Status rename(store::Store& store, store::Entity kind, std::string_view id, std::string_view name);
// Sets the icon (trimmed) or clears it (none, or blank). Only areas,
// projects and contexts have one: others fail with "{kind} has no field ...".
Status set_icon(store::Store& store, store::Entity kind, std::string_view id,
                const std::optional<std::string>& icon);
// Deletes one task; its steps, links, completions and files stay as they are.
// Fails with "task {id} does not exist" for an unknown or deleted task.
Status delete_task(store::Store& store, std::string_view id);
// Deletes a record: a project with its open tasks, a context with its task
// links; an area is taken off its live tasks and projects first.
Status delete_entity(store::Store& store, store::Entity kind, std::string_view id);
// The value of the live settings record `id`; none when absent or null.
Result<std::optional<std::string>> setting(store::Store& store, std::string_view id);
// Sets (or creates, or revives) the settings record `id`, labelled `label`.
Status set_setting(store::Store& store, std::string_view id, std::string_view value,
                   std::string_view label);

// --- Steps

// Adds a step with the trimmed title after the task's last live step
// (sort = highest live sort + 1). Returns its id. Fails before writing with
// "task {id} does not exist" for an unknown or deleted task.
Result<std::string> add_step(store::Store& store, std::string_view task_id,
                             std::string_view title);
// Renames (trimmed) and/or checks a step; checking stamps done_at, unchecking
// clears it. With neither given nothing happens.
Status update_step(store::Store& store, std::string_view step_id,
                   const std::optional<std::string>& title, std::optional<bool> done);
// Deletes one step.
Status delete_step(store::Store& store, std::string_view step_id);
// Numbers the task's live steps 1..n in the given order ("Reorder steps").
// Fails with "those are not this task's steps" unless `ids` holds each live
// step of the task exactly once. The current order writes nothing.
Status reorder_steps(store::Store& store, std::string_view task_id,
                     const std::vector<std::string>& ids);

// --- Manual order

// The manual-order meta key; "1" once adopt_manual_order has run.
inline constexpr std::string_view kManualOrderKey = "manual_order";

// Gives the tasks `ids` (in that order) the sort keys they already hold,
// sorted ascending and made strictly increasing by steps of 0.001, labelled
// `label`. Fewer than two ids do nothing. Fails with "Query returned no rows"
// for an id of no task (deleted tasks count), before writing.
Status reorder_labelled(store::Store& store, const std::vector<std::string>& ids,
                        std::string_view label);
// reorder_labelled with "Reorder".
Status reorder(store::Store& store, const std::vector<std::string>& ids);
// The same on projects, "Reorder projects".
Status reorder_projects(store::Store& store, const std::vector<std::string>& ids);
// Numbers the Today list 1..n in the given order ("Reorder Today").
Status reorder_today(store::Store& store, const std::vector<std::string>& ids);
// Once per database: turns the automatic order of the live open tasks
// (starred first, then by due date, then by key) into their sort keys and
// sets meta manual_order to "1".
Status adopt_manual_order(store::Store& store);
// Puts the open tasks of one list back into the automatic order within the
// keys they hold ("Back to app order").
Status app_order(store::Store& store, const View& view, std::string_view today);

// --- Putting one item inside another, promoting

// Makes a task a step of another task: its steps follow, its due date and
// notes go into the target's notes, its files move to the target, and it is
// deleted. Fails with "a task can't go inside itself",
// "\"{}\" repeats, and a step can't repeat", "Query returned no rows".
Status task_into(store::Store& store, std::string_view task_id, std::string_view target_id);
// Folds a project into one new task of another project: its open repeating
// tasks move over, every other task (not dropped) becomes a step of the new
// task with its notes and files carried along, and the project is deleted.
// Returns the new task's id. Fails with "a project can't go inside itself",
// "Query returned no rows".
Result<std::string> project_into(store::Store& store, std::string_view project_id,
                                 std::string_view target_id);
// Turns a step into a task right after its parent, in the parent's list,
// project, area and contexts. Returns the new task's id.
Result<std::string> step_to_task(store::Store& store, std::string_view step_id);
// Turns a task into an active project whose tasks are the task's steps.
// Returns the new project's id.
Result<std::string> task_to_project(store::Store& store, std::string_view task_id);

}  // namespace kiv_core::kiv
