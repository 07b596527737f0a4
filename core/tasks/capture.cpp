// Capture: adding a task, and tidying the Inbox.

#include "core/tasks/write_helpers.hpp"

#include <set>

namespace kiv_core::kiv {

// Adds tasks and moves misplaced ones out of the Inbox. capture_with checks the extra fields, the
// day, the title and the list before it begins a transaction, then creates the task and its
// context link together; capture_into takes the same path without extra fields. tidy_inbox works
// later on stored rows and moves those with a project or a recurrence to the next list.
bool is_list(std::string_view name) {
  return name == "next" || name == "waiting" || name == "someday" || name == "inbox";
}

Result<std::string> capture_with(Store& store, std::string_view title, const Placement& placement,
                                 const Json& extra) {
  static const std::set<std::string, std::less<>> kAddable = {
      "due", "notes", "important", "waiting_for", "defer_until", "reminder_at"};
  std::vector<std::string> names = KIV_TRY(sorted_names(extra, "extra task fields"));
  for (const auto& n : names)
    if (!kAddable.contains(n)) return fail("task field " + n + " cannot be set when adding");
  Fields extras;
  for (const auto& n : names) {
    const Json& v = extra.at(n);
    // A null counts as not given, but its name must still be one of the addable ones.
    if (v.is_null()) continue;
    extras.emplace_back(n, KIV_TRY(checked_task_value(n, v)));
  }

  if (placement.my_day) KIV_TRY(check_when("task", "my_day", Json(*placement.my_day)));

  std::string trimmed = trim(title);
  if (trimmed.empty()) return fail("empty title");

  std::string list;
  // A list named by the caller wins, even "inbox" together with a project. Otherwise any placement
  // means "next": a task given only a context goes there, and one given nothing goes to the inbox.
  if (placement.list) {
    list = *placement.list;
  } else if (placement.my_day || placement.area_id || placement.project_id ||
             placement.context_id) {
    list = "next";
  } else {
    list = "inbox";
  }
  if (!is_list(list)) return fail("unknown list " + list);

  Txn tx = KIV_TRY(store.begin(quoted_label("Add ", short_(trimmed), "")));
  Fields fields = {{"title", trimmed}, {"list", list}, {"sort", sort_now()}};
  if (placement.project_id) fields.emplace_back("project_id", *placement.project_id);
  if (placement.area_id) fields.emplace_back("area_id", *placement.area_id);
  if (placement.my_day) fields.emplace_back("my_day", *placement.my_day);
  for (auto& f : extras) fields.push_back(std::move(f));
  std::string id = KIV_TRY(tx.create(Entity::task, fields));
  // The link needs the new task's id, so it follows the create; sharing the transaction keeps both
  // under one commit.
  if (placement.context_id) KIV_TRY(add_link(tx, id, *placement.context_id));
  KIV_TRY(tx.commit());
  return id;
}

Result<std::string> capture_into(Store& store, std::string_view title, const Placement& placement) {
  return capture_with(store, title, placement, Json::object());
}

// Returns how many tasks were moved. With none to move it returns 0 before beginning a
// transaction, so no labelled change is made for nothing.
Result<uint64_t> tidy_inbox(Store& store) {
  std::vector<std::string> ids;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id FROM tasks WHERE deleted = 0 AND list = 'inbox' AND (project_id IS NOT NULL "
        "OR recurrence IS NOT NULL)"));
    while (KIV_TRY(st.step())) ids.push_back(st.text(0));
  }
  if (ids.empty()) return 0;
  Txn tx = KIV_TRY(store.begin("Move project and repeating tasks out of the Inbox"));
  for (const auto& id : ids) KIV_TRY(tx.set(Entity::task, id, "list", "next"));
  KIV_TRY(tx.commit());
  return ids.size();
}

}  // namespace kiv_core::kiv
