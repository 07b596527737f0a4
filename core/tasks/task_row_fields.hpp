// The members of a task row in the order of its JSON form: the one list of
// its keys, walked by to_json and by the desktop's direct writer of many
// rows, so that the two can't differ.
#pragma once

#include "core/tasks/kiv.hpp"

namespace kiv_core::kiv {

// Calls f(key, value) for each member of `r` in order. The values are
// std::string, std::optional<std::string> (none is written as null), bool,
// int64_t and std::vector<std::string>.
template <class F>
void for_each_field(const TaskRow& r, F&& f) {
  f("id", r.id);
  f("title", r.title);
  f("list", r.list);
  f("status", r.status);
  f("area_id", r.area_id);
  f("area", r.area);
  f("project_id", r.project_id);
  f("project", r.project);
  f("due", r.due);
  f("defer_until", r.defer_until);
  f("my_day", r.my_day);
  f("waiting_for", r.waiting_for);
  f("important", r.important);
  f("repeats", r.repeats);
  f("contexts", r.contexts);
  f("has_notes", r.has_notes);
  f("steps_total", r.steps_total);
  f("steps_done", r.steps_done);
  f("completed_at", r.completed_at);
  f("created_at", r.created_at);
}

}  // namespace kiv_core::kiv
