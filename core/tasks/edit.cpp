// Editing a task: one labelled transaction for any set of field changes,
// with the rules that keep list, project, area, due date and repeat in step.

#include "core/tasks/write_helpers.hpp"

#include <map>
#include <set>

#include "core/base/clock.hpp"
#include "core/tasks/recur.hpp"

namespace kiv_core::kiv {

namespace {

// A value that is a text and not empty.
bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// A JSON value with the keys of every object in ascending byte order.
Json with_sorted_keys(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, Json> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = with_sorted_keys(it.value());
    Json out = Json::object();
    for (auto& [k, x] : sorted) out[k] = std::move(x);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(with_sorted_keys(x));
    return out;
  }
  return v;
}

// Sets `key` of a rule object to a whole number; true when that changed it
// (a stored 17.0 differs from 17, as its text does).
bool set_number(Json& rule, const char* key, uint32_t value) {
  auto it = rule.find(key);
  bool same = it != rule.end() && it->is_number_integer() && !it->is_number_float() &&
              compact(*it) == std::to_string(value);
  rule[key] = value;
  return !same;
}

// The label of an edit with exactly one change.
std::string single_change_label(const std::string& name, const Json& v, const std::string& title) {
  auto q = [&](std::string_view before, std::string_view after = "") {
    return quoted_label(before, title, after);
  };
  if (name == "due") return q("Change due date of ");
  if (name == "list" && v.is_string()) return q("Move ", " to " + list_name(v.get<std::string>()));
  if (name == "title") return q("Rename ");
  if (name == "notes") return q("Edit notes of ");
  if (name == "my_day") {
    bool off = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    return off ? q("Remove ", " from Today") : q("Add ", " to Today");
  }
  if (name == "area_id") return q("Change area of ");
  if (name == "important") {
    bool on = v.is_boolean() ? v.get<bool>() : (v.is_number_integer() && compact(v) != "0");
    return on ? q("Star ") : q("Unstar ");
  }
  if (name == "recurrence") return q("Change repeat of ");
  if (name == "project_id") return q("Change project of ");
  if (name == "defer_until") return q("Schedule ");
  if (name == "waiting_for") return q("Edit waiting-for of ");
  return q("Edit ");
}

// The repeat follows a new due date: the day (and month) of a fixed-day
// rule moves with it.
Status follow_due(Txn& tx, std::string_view id, const std::string& due) {
  auto stored = KIV_TRY(
      task_text_column(tx.conn(), "SELECT recurrence FROM tasks WHERE id = ?1", id));
  if (!stored) return {};
  auto date = plain_date(due);
  if (!date) return {};
  auto parsed = parse_json(*stored);  // a rule may have come from another device
  if (!parsed || !parsed->is_object()) return {};
  Json& rule = *parsed;
  auto kind = rule.find("kind");
  if (kind == rule.end() || !kind->is_string()) return {};
  std::string k = kind->get<std::string>();
  bool changed = false;
  if (k == "absoluteMonthly") {
    changed = set_number(rule, "dayOfMonth", date->day);
  } else if (k == "absoluteYearly") {
    changed = set_number(rule, "dayOfMonth", date->day);
    changed = set_number(rule, "month", date->month) || changed;
  } else {
    return {};
  }
  if (!changed) return {};
  return tx.set(Entity::task, id, "recurrence", compact(with_sorted_keys(rule)));
}

}  // namespace

Status area_follows_project(Txn& tx, std::string_view task_id,
                            const std::optional<std::string>& project_before, bool area_changed,
                            bool project_changed) {
  std::optional<std::string> project, area;
  {
    auto st = KIV_TRY(tx.conn().cached("SELECT project_id, area_id FROM tasks WHERE id = ?1"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    project = st.opt_text(0);
    area = st.opt_text(1);
  }
  if (project) {
    if (area_changed && !project_changed) return tx.set(Entity::task, task_id, "project_id", nullptr);
    if (project_changed && area) return tx.set(Entity::task, task_id, "area_id", nullptr);
    return {};
  }
  if (project_changed && !area_changed && project_before) {
    auto project_area = KIV_TRY(task_text_column(
        tx.conn(), "SELECT area_id FROM projects WHERE id = ?1", *project_before));
    if (project_area) return tx.set(Entity::task, task_id, "area_id", *project_area);
  }
  return {};
}

Status update_task(Store& store, std::string_view id, const Json& changes) {
  static const std::set<std::string, std::less<>> kEditable = {
      "due",     "list",      "sort",       "title",      "notes",       "my_day",     "area_id",
      "important", "project_id", "recurrence", "waiting_for", "defer_until", "reminder_at"};
  std::vector<std::string> names = KIV_TRY(sorted_names(changes, "task changes"));
  for (const auto& n : names)
    if (!kEditable.contains(n)) return fail("task field " + n + " is not editable");
  std::map<std::string, Json> values;
  for (const auto& n : names) values[n] = KIV_TRY(checked_task_value(n, changes.at(n)));
  auto has = [&](const char* n) { return values.contains(n); };
  auto sent_text = [&](const char* n) { return has(n) && non_empty_text(values.at(n)); };
  if (sent_text("recurrence"))
    KIV_TRY(recur::Recurrence::parse(values.at("recurrence").get_ref<const std::string&>()));
  KIV_TRY(require_live_task(store.conn(), id));

  std::string title = short_(KIV_TRY(str_field(store, Entity::task, id, "title")));
  std::string label = values.size() == 1
                          ? single_change_label(values.begin()->first, values.begin()->second, title)
                          : quoted_label("Edit ", title, "");
  std::optional<std::string> project_before = KIV_TRY(
      task_text_column(store.conn(), "SELECT project_id FROM tasks WHERE id = ?1", id));

  Txn tx = KIV_TRY(store.begin(label));
  for (const auto& [name, v] : values) {
    bool clears = v.is_string() && v.get_ref<const std::string&>().empty() && name != "title" &&
                  name != "notes";
    KIV_TRY(tx.set(Entity::task, id, name, clears ? Json(nullptr) : v));
  }
  KIV_TRY(area_follows_project(tx, id, project_before, has("area_id"), has("project_id")));

  std::string list;
  std::optional<std::string> project;
  {
    auto st = KIV_TRY(tx.conn().cached("SELECT list, project_id FROM tasks WHERE id = ?1"));
    st.bind(1, id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    list = st.text(0);
    project = st.opt_text(1);
  }
  // An inbox task has no project.
  if (list == "inbox" && project) {
    if (has("project_id")) {
      KIV_TRY(tx.set(Entity::task, id, "list", "next"));
    } else {
      KIV_TRY(tx.set(Entity::task, id, "project_id", nullptr));
    }
  }
  // A new repeat leaves the inbox.
  if (sent_text("recurrence") && list == "inbox" && !has("list"))
    KIV_TRY(tx.set(Entity::task, id, "list", "next"));
  // The repeat follows a new due date.
  if (sent_text("due") && !has("recurrence"))
    KIV_TRY(follow_due(tx, id, values.at("due").get<std::string>()));
  // A cleared due date ends the repeat.
  if (has("due") && !sent_text("due")) {
    auto stored = KIV_TRY(
        task_text_column(tx.conn(), "SELECT recurrence FROM tasks WHERE id = ?1", id));
    if (stored && !sent_text("recurrence"))
      KIV_TRY(tx.set(Entity::task, id, "recurrence", nullptr));
  }
  // A new repeat gets a due date.
  if (sent_text("recurrence")) {
    auto due = KIV_TRY(task_text_column(tx.conn(), "SELECT due FROM tasks WHERE id = ?1", id));
    if (!due) KIV_TRY(tx.set(Entity::task, id, "due", clock::local_today()));
  }
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
