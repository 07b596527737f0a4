/*
 * Builds the texts and JSON schemas that describe the tools to an assistant and ties each to the
 * function that runs it. Small helpers assemble the schemas from property objects, and a constant
 * table refers to them through function pointers, so a row holds no JSON and its schema is made
 * when asked for. Listing walks the whole table and calls every schema function, while a call
 * looks up one row by name and uses its run pointer. The table is constant and the only data
 * shared, so lookups and listings need no set-up or order.
 */
#include "mcp/tools.hpp"

#include <initializer_list>
#include <string>

#include "mcp/runner.hpp"

namespace kiv_mcp {

using kiv_core::Json;

namespace {

// One property of a schema. Without a description the key is left out altogether, so
// prop("string") gives {"type":"string"}, with no null or empty text beside it.
Json prop(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

// A string property limited to the given values, kept in the order written. It takes no
// description, so what the values mean has to be said in the tool's own description.
Json enum_prop(std::initializer_list<const char*> values) {
  Json p = prop("string");
  p["enum"] = Json::array();
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

// The task-id property several tools share.
Json id_prop() { return prop("string", "Task id (from list_tasks)"); }

// The ten editable fields of a task.
Json task_fields() {
  // These keys are the argument names that task_changes() in mcp/runner.hpp reads. A key renamed
  // only here would still be offered to the assistant but no longer be picked up there.
  Json p = Json::object();
  p["title"] = prop("string");
  p["notes"] = prop("string");
  // The text has to say that an empty string clears, because leaving the argument out means
  // something else: task_changes() adds nothing for an absent field.
  p["due"] = prop("string", "Due date YYYY-MM-DD; empty string clears");
  p["start"] = prop("string", "Start (tickler) date YYYY-MM-DD: hidden until then; empty clears");
  p["reminder"] = prop("string", "Reminder in local time YYYY-MM-DDTHH:MM; empty clears");
  p["waiting_for"] = prop("string", "Who it waits on; empty clears");
  p["starred"] = prop("boolean");
  p["today"] = prop("boolean", "On the Today list");
  p["project"] = prop("string", "Project name or id");
  p["area"] = prop("string", "Area name or id");
  return p;
}

// Wraps properties as the schema of a whole argument object. Each required name should also be a
// key of the properties; nothing here checks that.
Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // Set before the loop, so that a tool without required arguments still gets an empty array
  // instead of no "required" key.
  s["required"] = Json::array();
  for (const char* r : required) s["required"].push_back(r);
  return s;
}

// `base` with every member of `extra` added (replacing equal keys), one
// required name.
Json merged_schema(Json base, const Json& extra, const char* required) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  // For add_task the ten task fields plus "list" and "context" make twelve properties with "title"
  // required; for update_task the ten plus "id" make eleven, and "title" is optional.
  return object_schema(std::move(base), {required});
}

// Lets a schema be written inline as name and property pairs. When a name occurs twice, the later
// pair replaces the earlier one.
Json props(std::initializer_list<std::pair<const char*, Json>> members) {
  Json p = Json::object();
  for (const auto& [k, v] : members) p[k] = v;
  return p;
}

Json no_args() { return object_schema(Json::object(), {}); }
Json just_id() { return object_schema(props({{"id", id_prop()}}), {"id"}); }

// The table: one row per tool, in the order tools/list gives them.
constexpr ToolDef kTools[] = {
    {"overview",
     "How many tasks are in each list (inbox, today, next, waiting, scheduled, someday, starred).",
     no_args, tool::overview},
    {"list_tasks",
     "List tasks in a view. Views: inbox, today, next, waiting, scheduled (dated tasks not shown "
     "yet), someday, starred, logbook (done), project/area/context (give 'name'), search (give "
     "'query').",
     [] {
       // Only "view" is required: "name" and "query" matter for some views only, which the
       // description explains, as this schema does not express such a dependency.
       return object_schema(
           props({{"view", enum_prop({"inbox", "today", "next", "waiting", "scheduled", "someday",
                                      "starred", "logbook", "project", "area", "context",
                                      "search"})},
                  {"name", prop("string")},
                  {"query", prop("string")},
                  {"limit", prop("integer")}}),
           {"view"});
     },
     tool::list_tasks},
    {"get_task", "One task with notes, steps, reminder and repeat rule.", just_id, tool::get_task},
    {"add_task", "Add a task. Default: the Inbox. A task with a project goes to Next.",
     [] {
       return merged_schema(task_fields(),
                            props({{"list", enum_prop({"inbox", "next", "waiting", "someday"})},
                                   {"context", prop("string", "Context name, e.g. @calls")}}),
                            "title");
     },
     tool::add_task},
    {"update_task", "Change fields of a task. Only the fields given change.",
     [] { return merged_schema(task_fields(), props({{"id", id_prop()}}), "id"); },
     tool::update_task},
    {"move_task",
     "Move a task to inbox/next/waiting/someday/today, or into a project/area/context (give "
     "'name').",
     [] {
       // "name" stays optional because only the project, area and context targets use it.
       return object_schema(props({{"id", id_prop()},
                                   {"to", enum_prop({"inbox", "next", "waiting", "someday",
                                                     "today", "project", "area", "context"})},
                                   {"name", prop("string")}}),
                            {"id", "to"});
     },
     tool::move_task},
    {"complete_task", "Mark a task done (a repeating task moves on to its next date).", just_id,
     tool::complete_task},
    {"reopen_task", "Mark a done task open again.", just_id, tool::reopen_task},
    {"delete_task", "Delete a task (the user can undo it).", just_id, tool::delete_task},
    {"add_step", "Add a checklist step to a task.",
     [] {
       return object_schema(props({{"task_id", id_prop()}, {"title", prop("string")}}),
                            {"task_id", "title"});
     },
     tool::add_step},
    {"complete_step", "Tick a step (done=false unticks).",
     [] {
       // The step id does not use id_prop(), whose description speaks of a task id from
       // list_tasks.
       return object_schema(props({{"step_id", prop("string")}, {"done", prop("boolean")}}),
                            {"step_id"});
     },
     tool::complete_step},
    {"list_projects", "Projects with status, area and open task count.",
     [] { return object_schema(props({{"include_done", prop("boolean")}}), {}); },
     tool::list_projects},
    {"list_areas", "Areas of responsibility.", no_args, tool::list_areas},
    {"list_contexts", "Contexts (@calls, @shopping, ...).", no_args, tool::list_contexts},
    {"create_project", "Create a project (an outcome that needs several steps).",
     [] {
       return object_schema(
           props({{"title", prop("string")}, {"area", prop("string")}, {"notes", prop("string")}}),
           {"title"});
     },
     tool::create_project},
    {"update_project",
     "Rename a project or change its notes, status (active/someday/done/dropped) or area.",
     [] {
       // "status" is a plain string without an enum, so the four accepted words reach the
       // assistant only through the tool's description; keep the two in step.
       return object_schema(props({{"project", prop("string", "Name or id")},
                                   {"title", prop("string")},
                                   {"notes", prop("string")},
                                   {"status", prop("string")},
                                   {"area", prop("string")}}),
                            {"project"});
     },
     tool::update_project},
    {"create_context", "Create a context, e.g. @calls or @errands.",
     [] { return object_schema(props({{"name", prop("string")}}), {"name"}); },
     tool::create_context},
    {"create_area", "Create an area of responsibility (Work, Health, Money...).",
     [] { return object_schema(props({{"name", prop("string")}}), {"name"}); }, tool::create_area},
    {"undo", "Undo the most recent change in Orvane, whoever made it.", no_args, tool::undo},
};

}  // namespace

// A view of the static table, not a copy, so it stays valid as long as the program runs.
std::span<const ToolDef> tool_table() { return kTools; }

// Scans the rows in order and compares whole names, case included: "undo" finds its row, "Undo"
// gives null. The pointer leads into the static table, so the caller must not free it.
const ToolDef* find_tool(std::string_view name) {
  for (const ToolDef& def : kTools) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

Json tools() {
  Json list = Json::array();
  for (const ToolDef& def : kTools) {
    Json t = Json::object();
    t["name"] = def.name;
    t["description"] = def.description;
    // Calls the row's schema function, so each listing builds its schemas afresh and the caller
    // owns the result.
    t["inputSchema"] = def.schema();
    list.push_back(std::move(t));
  }
  return list;
}

}  // namespace kiv_mcp
