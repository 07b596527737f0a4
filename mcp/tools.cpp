#include "mcp/tools.hpp"

#include <initializer_list>
#include <string>

namespace kiv_mcp {

using kiv_core::Json;

namespace {

Json prop(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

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
  Json p = Json::object();
  p["title"] = prop("string");
  p["notes"] = prop("string");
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

Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = Json::array();
  for (const char* r : required) s["required"].push_back(r);
  return s;
}

// `base` with every member of `extra` added (replacing equal keys), one
// required name.
Json merged_schema(Json base, const Json& extra, const char* required) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return object_schema(std::move(base), {required});
}

Json tool(const char* name, const char* description, Json schema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

Json props(std::initializer_list<std::pair<const char*, Json>> members) {
  Json p = Json::object();
  for (const auto& [k, v] : members) p[k] = v;
  return p;
}

}  // namespace

Json tools() {
  const Json none = Json::object();
  const Json just_id = props({{"id", id_prop()}});
  Json list = Json::array();
  list.push_back(tool(
      "overview",
      "How many tasks are in each list (inbox, today, next, waiting, scheduled, someday, starred).",
      object_schema(none, {})));
  list.push_back(tool(
      "list_tasks",
      "List tasks in a view. Views: inbox, today, next, waiting, scheduled (dated tasks not shown "
      "yet), someday, starred, logbook (done), project/area/context (give 'name'), search (give "
      "'query').",
      object_schema(props({{"view", enum_prop({"inbox", "today", "next", "waiting", "scheduled",
                                               "someday", "starred", "logbook", "project", "area",
                                               "context", "search"})},
                           {"name", prop("string")},
                           {"query", prop("string")},
                           {"limit", prop("integer")}}),
                    {"view"})));
  list.push_back(tool("get_task", "One task with notes, steps, reminder and repeat rule.",
                      object_schema(just_id, {"id"})));
  list.push_back(tool(
      "add_task", "Add a task. Default: the Inbox. A task with a project goes to Next.",
      merged_schema(task_fields(),
                    props({{"list", enum_prop({"inbox", "next", "waiting", "someday"})},
                           {"context", prop("string", "Context name, e.g. @calls")}}),
                    "title")));
  list.push_back(tool("update_task", "Change fields of a task. Only the fields given change.",
                      merged_schema(task_fields(), just_id, "id")));
  list.push_back(tool(
      "move_task",
      "Move a task to inbox/next/waiting/someday/today, or into a project/area/context (give "
      "'name').",
      object_schema(props({{"id", id_prop()},
                           {"to", enum_prop({"inbox", "next", "waiting", "someday", "today",
                                             "project", "area", "context"})},
                           {"name", prop("string")}}),
                    {"id", "to"})));
  list.push_back(tool("complete_task",
                      "Mark a task done (a repeating task moves on to its next date).",
                      object_schema(just_id, {"id"})));
  list.push_back(
      tool("reopen_task", "Mark a done task open again.", object_schema(just_id, {"id"})));
  list.push_back(tool("delete_task", "Delete a task (the user can undo it).",
                      object_schema(just_id, {"id"})));
  list.push_back(tool("add_step", "Add a checklist step to a task.",
                      object_schema(props({{"task_id", id_prop()}, {"title", prop("string")}}),
                                    {"task_id", "title"})));
  list.push_back(tool("complete_step", "Tick a step (done=false unticks).",
                      object_schema(props({{"step_id", prop("string")}, {"done", prop("boolean")}}),
                                    {"step_id"})));
  list.push_back(tool("list_projects", "Projects with status, area and open task count.",
                      object_schema(props({{"include_done", prop("boolean")}}), {})));
  list.push_back(tool("list_areas", "Areas of responsibility.", object_schema(none, {})));
  list.push_back(
      tool("list_contexts", "Contexts (@calls, @shopping, ...).", object_schema(none, {})));
  list.push_back(tool("create_project", "Create a project (an outcome that needs several steps).",
                      object_schema(props({{"title", prop("string")},
                                           {"area", prop("string")},
                                           {"notes", prop("string")}}),
                                    {"title"})));
  list.push_back(tool(
      "update_project",
      "Rename a project or change its notes, status (active/someday/done/dropped) or area.",
      object_schema(props({{"project", prop("string", "Name or id")},
                           {"title", prop("string")},
                           {"notes", prop("string")},
                           {"status", prop("string")},
                           {"area", prop("string")}}),
                    {"project"})));
  list.push_back(tool("create_context", "Create a context, e.g. @calls or @errands.",
                      object_schema(props({{"name", prop("string")}}), {"name"})));
  list.push_back(tool("create_area", "Create an area of responsibility (Work, Health, Money...).",
                      object_schema(props({{"name", prop("string")}}), {"name"})));
  list.push_back(tool("undo", "Undo the most recent change in Orvane, whoever made it.",
                      object_schema(none, {})));
  return list;
}

}  // namespace kiv_mcp
