// The helpers that the writing half of the task model shares. Every write
// reads first, then writes one labelled transaction; these are the reads,
// the label wording and the value checks more than one kind of write uses.
// Internal to core/tasks: nothing outside the task model includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/kiv.hpp"
#include "core/tasks/recur.hpp"

namespace kiv_core::kiv::detail {

// The gap put between two sort keys that would otherwise be equal, and
// between a task and one promoted to sit right after it.
inline constexpr double kKeyGap = 0.001;

// The names of a JSON object of changes in ascending byte order; null reads
// as no changes. Anything else is refused.
Result<std::vector<std::string>> sorted_names(const Json& changes, std::string_view what);

// The name field of a kind: contexts have a name, every other kind a title.
std::string_view name_field(store::Entity kind);

// A task's title, cut for a label.
Result<std::string> short_title(store::Store& store, store::Entity kind, std::string_view id);

// `form_before` "title" `form_after`: how a label names its record.
std::string quoted_label(std::string_view form_before, const std::string& title,
                         std::string_view form_after);

// Runs a query with one bound text and collects column 0 of every row.
Result<std::vector<std::string>> ids_where(sql::Connection& conn, std::string_view sql,
                                           std::string_view arg);

// The id of the link between a task and a context: "{task}:{context}".
std::string link_id(std::string_view task_id, std::string_view context_id);

// Creates (or revives) the link between a task and a context.
Status add_link(store::Txn& tx, std::string_view task_id, std::string_view context_id);

// important: a boolean or a whole number, stored as 0 or 1.
Result<Json> important_value(const Json& v);

// True for the four statuses a project can have: active, someday, done,
// dropped.
bool is_project_status(std::string_view status);

// "unknown list {value}".
std::string list_error(const Json& v);

// Checks a date or time that a caller gives for a field of a task or a
// project (`kind` "task" or "project"): due, defer_until and my_day of a
// task and due of a project take a calendar day that exists, written
// "YYYY-MM-DD"; reminder_at of a task takes a time remind::well_formed
// accepts. Null and the empty text (no date) pass, as does every other
// field. Fails with "{kind} field {field} must be {form}, not {value}" (the
// value as JSON). Values that sync brings from other devices never come
// through here.
Status check_when(std::string_view kind, std::string_view field, const Json& v);

// Checks the value of one task field by its kind and returns the value to
// store. Title and notes take a text; sort a number; important a boolean or
// a whole number; list one of the four list names; every other field a text
// or null, and the date and time fields what check_when asks.
Result<Json> checked_task_value(const std::string& field, const Json& v);

// The whole text as a plain date.
std::optional<recur::Date> plain_date(std::string_view text);

// Fails with "task {id} does not exist" unless `id` names a task row that is
// not deleted: the operations on one task treat a deleted task as unknown.
// Undo and redo bring deleted rows back through the store, not through here.
Status require_live_task(sql::Connection& conn, std::string_view id);

// Runs a query with one bound id that reads one text column of one row;
// a NULL reads as none. Fails when no row matches.
Result<std::optional<std::string>> task_text_column(sql::Connection& conn, std::string_view sql,
                                                    std::string_view id);

}  // namespace kiv_core::kiv::detail

namespace kiv_core::kiv {

// What every write names without its namespace.
using store::Entity;
using store::Fields;
using store::Store;
using store::Txn;
using namespace detail;

}  // namespace kiv_core::kiv
