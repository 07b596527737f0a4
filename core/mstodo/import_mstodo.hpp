// Microsoft To Do import: how each To Do list is placed (ListRule, guess,
// Mapping), the loose To Do values and dates (s, many, date_of, datetime_of),
// the export folder reader, and the import itself, which brings lists and
// tasks into the store as one undoable action ("Import from Microsoft To Do")
// and remembers every To Do id it brought in (table import_map), so that a
// later import skips what is still there.
//
// Nothing here keeps state between calls. The import runs on the caller's
// thread with the store the caller holds (in the desktop: under the store
// lock); it talks to no network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace kiv_core::import_mstodo {

// ---------------------------------------------------------------------------
// List rules

// Where the tasks of one To Do list go.
//   area     into the area `name` (or the list's own name when absent),
//            list "someday" when `someday`, else "next"
//   inbox    the Inbox
//   waiting  Waiting For
//   context  Next Actions, linked to the context `name`
//   projects every task becomes a project, its checklist its tasks
//   skip     the list is left out
struct ListRule {
  enum class As { area, inbox, waiting, context, projects, skip };

  As as = As::area;
  // area: optional; context: always set; unused by the other variants.
  std::optional<std::string> name;
  // area only.
  bool someday = false;

  static ListRule area(std::optional<std::string> name, bool someday) {
    return {As::area, std::move(name), someday};
  }
  static ListRule inbox() { return {As::inbox, std::nullopt, false}; }
  static ListRule waiting() { return {As::waiting, std::nullopt, false}; }
  static ListRule context(std::string name) { return {As::context, std::move(name), false}; }
  static ListRule projects() { return {As::projects, std::nullopt, false}; }
  static ListRule skip() { return {As::skip, std::nullopt, false}; }

  bool operator==(const ListRule&) const = default;

  // The JSON form, keys in this order: {"as":"area","name":…,"someday":…}
  // ("name" null when absent), {"as":"inbox"}, {"as":"waiting"},
  // {"as":"context","name":…}, {"as":"projects"}, {"as":"skip"}.
  Json to_json() const;
  // compact(to_json()).
  std::string to_text() const;

  // Reads the JSON form strictly: "as" must be one of the six tags (case
  // counts); area's "name" absent, null or a text, "someday" absent, true or
  // false; context's "name" a text; other keys are ignored. Fails with
  // "missing field `{}`", "unknown variant `{}`, expected one of `area`,
  // `inbox`, `waiting`, `context`, `projects`, `skip`" or
  // "invalid type: {found}, expected {expected}".
  static Result<ListRule> from_json(const Json& value);
  // As from_json, from JSON text; also fails with "duplicate field `{}`"
  // for a key given twice, and with the parser's message for bad JSON.
  static Result<ListRule> parse(std::string_view text);
};

// The rule proposed for a list of this name. Pure; never fails.
ListRule guess(std::string_view list_name);

// The user's rules: list name → rule, names compared byte for byte.
struct Mapping {
  std::map<std::string, ListRule> rules;

  // A copy of the rule stored under exactly `list_name`, else guess of it.
  ListRule rule_for(std::string_view list_name) const;

  // Reads an object of list name → rule (ListRule::from_json for each).
  // A value that is not an object fails with
  // "invalid type: {found}, expected a map"; a bad rule with its message.
  static Result<Mapping> from_json(const Json& value);
  // As from_json, from JSON text, refusing keys given twice at any level.
  static Result<Mapping> parse(std::string_view text);
};

// ---------------------------------------------------------------------------
// To Do values and dates. None of these fails: what they cannot use gives
// none (or an empty sequence).

// The text of a JSON text that is not empty (untrimmed); else none.
std::optional<std::string> s(const Json& value);
// null → empty; an array → its elements; any other value → that one value.
std::vector<Json> many(const Json& value);
// The calendar date ("YYYY-MM-DD") of a To Do due date-time object
// {"dateTime", "timeZone"}: the first ten characters of "dateTime", moved
// to the next day when its hour is 12 or later and they read as a date.
std::optional<std::string> date_of(const Json& date_time);
// "YYYY-MM-DDTHH:MM:SS" (the first 19 characters of "dateTime") with "Z"
// appended when "timeZone" is "UTC" in any letter case.
std::optional<std::string> datetime_of(const Json& date_time);

// ---------------------------------------------------------------------------
// Source lists and the report

// One To Do list as it came in: its name and its task objects in the
// Microsoft Graph form.
struct SrcList {
  std::string name;
  std::vector<Json> tasks;
  bool operator==(const SrcList&) const = default;
};
using Lists = std::vector<SrcList>;

// The outcome of one import.
struct Report {
  std::vector<std::string> warnings;  // in the order they arose
  std::optional<std::string> txn;     // the import's transaction, once committed
  uint64_t lists = 0;                 // lists given, skipped ones included
  uint64_t areas = 0;                 // areas created
  uint64_t contexts = 0;              // contexts created
  uint64_t projects = 0;              // projects created
  uint64_t tasks_open = 0;            // tasks created open
  uint64_t tasks_done = 0;            // tasks created done
  uint64_t repeating = 0;             // repeating groups imported as a new task
  uint64_t completions = 0;           // completion records created
  uint64_t steps = 0;                 // steps created from checklist items
  uint64_t skipped_existing = 0;      // To Do tasks whose earlier import still lives
};

// Where the tasks of one list go.
struct Target {
  std::optional<std::string> area_id;
  std::optional<std::string> context_id;
  std::string list;           // "inbox", "next", "waiting" or "someday"
  bool project_mode = false;  // each plain task becomes a project
};

// Lower-case name → record id.
using NameCache = std::unordered_map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Reading an export folder

// Reads every file "list_*.json" directly in `folder` (names compared
// exactly), in byte order of the names; leading byte-order marks are
// dropped. Each file gives its list name ("list"."displayName" when a
// non-empty text, else "Untitled") and its tasks (many of "tasks").
// Fails with "reading {folder}" over the system's error when the folder
// cannot be listed or an entry cannot be read from the listing; with
// "reading {file}" over the reason when a file is no regular file, is
// larger than 256 MiB, cannot be read or is not UTF-8; and with
// "parsing {file}" over the parser's error (nesting included). Nothing is
// partial: any failure returns no lists. Touches no store, so callers read
// the folder before they take the store.
Result<Lists> read_export(const std::filesystem::path& folder);

// read_export of the folder, then import_lists. A read error ends it before
// anything is written.
Result<Report> import_dir(store::Store& store, const std::filesystem::path& folder,
                          const Mapping& mapping);

// ---------------------------------------------------------------------------
// The import

// Imports the lists in one transaction labelled "Import from Microsoft To
// Do", placing each by mapping.rule_for of its name. To Do tasks recorded in
// import_map whose record still lives are skipped; repeating tasks of a list
// that share a title become one repeating task with its completions. On any
// store error the transaction rolls back (no record, no import_map row) and
// the error passes through unchanged.
// REQUIRES: no Txn of `store` is open.
Result<Report> import_lists(store::Store& store, Lists lists, const Mapping& mapping);

// Creates one task from To Do task `t` under `target`, with its steps and
// context link; counts it in `report`. A due date that is not a calendar
// day is left out with a warning in `report`. Returns the new task's id.
Result<std::string> import_task(store::Txn& txn, const Json& t, const Target& target,
                                const std::optional<std::string>& recurrence_text,
                                Report& report, double sort);

// The id of the record of `kind` whose lower-case `field` is the lower-case
// `wanted`, from `cache`; else creates one with `field` = wanted, adds it to
// the cache and raises `counter`.
Result<std::string> get_or_create(store::Txn& txn, NameCache& cache, store::Entity kind,
                                  std::string_view field, const std::string& wanted,
                                  uint64_t& counter);

// The live rows of `table` keyed by the lower-case form of `column`.
// REQUIRES: `table` and `column` are fixed names of the caller.
Result<NameCache> existing_by_name(store::Store& store, std::string_view table,
                                   std::string_view column);

// Records that To Do id `todo_id` became record `entity_id` of `entity`
// ("task" or "project"), replacing an earlier row for the same id. Not
// logged as a change; committed or rolled back with the surrounding Txn.
Status map(sql::Connection& conn, const std::string& todo_id, std::string_view entity,
           const std::string& entity_id);

}  // namespace kiv_core::import_mstodo
