// The writing half of the task model: every operation reads first, then
// writes one labelled transaction.

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "core/tasks/recur.hpp"

namespace kiv_core::kiv {

using store::Entity;
using store::Fields;
using store::Store;
using store::Txn;

namespace {

// ---------------------------------------------------------------------------
// Small helpers

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The names of a JSON object of changes in ascending byte order; null reads
// as no changes. Anything else is refused.
Result<std::vector<std::string>> sorted_names(const Json& changes, std::string_view what) {
  std::vector<std::string> names;
  if (changes.is_null()) return names;
  if (!changes.is_object()) return fail(std::string(what) + " must be a JSON object");
  for (auto it = changes.begin(); it != changes.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

// The name field of a kind: contexts have a name, every other kind a title.
std::string_view name_field(Entity kind) {
  return kind == Entity::context ? "name" : "title";
}

// A task's title, cut for a label.
Result<std::string> short_title(Store& store, Entity kind, std::string_view id) {
  std::string title = KIV_TRY(str_field(store, kind, id, name_field(kind)));
  return short_(title);
}

std::string quoted_label(std::string_view form_before, const std::string& title,
                         std::string_view form_after) {
  return std::string(form_before) + "\"" + title + "\"" + std::string(form_after);
}

// Runs a query with one bound text and collects column 0 of every row.
Result<std::vector<std::string>> ids_where(sql::Connection& conn, std::string_view sql,
                                           std::string_view arg) {
  auto st = KIV_TRY(conn.cached(sql));
  st.bind(1, arg);
  std::vector<std::string> out;
  while (KIV_TRY(st.step())) out.push_back(st.text(0));
  return out;
}

// The live context ids of a task.
Result<std::vector<std::string>> context_ids_of(Store& store, std::string_view task_id) {
  return ids_where(store.conn(),
                   "SELECT context_id FROM task_contexts WHERE task_id = ?1 AND deleted = 0",
                   task_id);
}

std::string link_id(std::string_view task_id, std::string_view context_id) {
  return std::string(task_id) + ":" + std::string(context_id);
}

Status add_link(Txn& tx, std::string_view task_id, std::string_view context_id) {
  return tx.create_with_id(Entity::task_context, link_id(task_id, context_id),
                           {{"task_id", std::string(task_id)},
                            {"context_id", std::string(context_id)}});
}

// A value that is a text and not empty.
bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// ---------------------------------------------------------------------------
// Checking task field values

// important: a boolean or a whole number, stored as 0 or 1.
Result<Json> important_value(const Json& v) {
  if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) {
    bool on = v.is_number_unsigned() ? v.get<uint64_t>() != 0 : v.get<int64_t>() != 0;
    return Json(on ? 1 : 0);
  }
  return fail("task field important must be true, false or a whole number");
}

std::string list_error(const Json& v) {
  return "unknown list " + (v.is_string() ? v.get<std::string>() : compact(v));
}

// Checks the value of one task field by its kind and returns the value to
// store. Title and notes take a text; sort a number; important a boolean or
// a whole number; list one of the four list names; every other field a text
// or null.
Result<Json> checked_task_value(const std::string& field, const Json& v) {
  if (field == "important") return important_value(v);
  if (field == "list") {
    if (!v.is_string() || !is_list(v.get_ref<const std::string&>())) return fail(list_error(v));
    return v;
  }
  if (field == "sort") {
    if (!v.is_number()) return fail("task field sort must be a number");
    return v;
  }
  if (field == "title" || field == "notes") {
    if (!v.is_string()) return fail("task field " + field + " must be a text");
    return v;
  }
  if (!v.is_string() && !v.is_null()) return fail("task field " + field + " must be a text or null");
  return v;
}

// ---------------------------------------------------------------------------
// Dates

// The whole text as a plain date.
std::optional<recur::Date> plain_date(std::string_view text) {
  auto d = recur::parse_date(text);
  if (!d) return std::nullopt;
  return *d;
}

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

}  // namespace

bool is_list(std::string_view name) {
  return name == "next" || name == "waiting" || name == "someday" || name == "inbox";
}

// ---------------------------------------------------------------------------
// Capture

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
    if (v.is_null()) continue;
    extras.emplace_back(n, KIV_TRY(checked_task_value(n, v)));
  }

  std::string trimmed = trim(title);
  if (trimmed.empty()) return fail("empty title");

  std::string list;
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
  if (placement.context_id) KIV_TRY(add_link(tx, id, *placement.context_id));
  KIV_TRY(tx.commit());
  return id;
}

Result<std::string> capture_into(Store& store, std::string_view title, const Placement& placement) {
  return capture_with(store, title, placement, Json::object());
}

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

// ---------------------------------------------------------------------------
// Editing

namespace {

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

Result<std::optional<std::string>> task_text_column(sql::Connection& conn, std::string_view sql,
                                                    std::string_view id) {
  auto st = KIV_TRY(conn.cached(sql));
  st.bind(1, id);
  return sql::query_one(st, [](sql::Statement& s) { return s.opt_text(0); });
}

// Rule c: a new due date moves the day (and month) of a fixed-day rule.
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
  // a. An inbox task has no project.
  if (list == "inbox" && project) {
    if (has("project_id")) {
      KIV_TRY(tx.set(Entity::task, id, "list", "next"));
    } else {
      KIV_TRY(tx.set(Entity::task, id, "project_id", nullptr));
    }
  }
  // b. A new repeat leaves the inbox.
  if (sent_text("recurrence") && list == "inbox" && !has("list"))
    KIV_TRY(tx.set(Entity::task, id, "list", "next"));
  // c. The repeat follows a new due date.
  if (sent_text("due") && !has("recurrence"))
    KIV_TRY(follow_due(tx, id, values.at("due").get<std::string>()));
  // d. A cleared due date ends the repeat.
  if (has("due") && !sent_text("due")) {
    auto stored = KIV_TRY(
        task_text_column(tx.conn(), "SELECT recurrence FROM tasks WHERE id = ?1", id));
    if (stored && !sent_text("recurrence"))
      KIV_TRY(tx.set(Entity::task, id, "recurrence", nullptr));
  }
  // e. A new repeat gets a due date.
  if (sent_text("recurrence")) {
    auto due = KIV_TRY(task_text_column(tx.conn(), "SELECT due FROM tasks WHERE id = ?1", id));
    if (!due) KIV_TRY(tx.set(Entity::task, id, "due", clock::local_today()));
  }
  KIV_TRY(tx.commit());
  return {};
}

// ---------------------------------------------------------------------------
// Moving and context links

Status move_task(Store& store, std::string_view id, const Target& target) {
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, id, "title")));
  std::string list = KIV_TRY(str_field(store, Entity::task, id, "list"));
  std::string today = clock::local_today();
  auto to_list = [&](const char* name) -> Status {
    Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to " + list_name(name))));
    KIV_TRY(tx.set(Entity::task, id, "list", name));
    KIV_TRY(tx.commit());
    return {};
  };
  // Reads the project before the first write; fails for a task with no row.
  auto project_now = [&](Txn& tx) {
    return task_text_column(tx.conn(), "SELECT project_id FROM tasks WHERE id = ?1", id);
  };
  using K = Target::Kind;
  switch (target.kind) {
    case K::inbox: {
      Json project = KIV_TRY(store::read_field(store.conn(), Entity::task, id, "project_id"));
      if (!project.is_string()) return to_list("inbox");
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to Inbox, out of its project")));
      KIV_TRY(tx.set(Entity::task, id, "list", "inbox"));
      KIV_TRY(tx.set(Entity::task, id, "project_id", nullptr));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::next:
      return to_list("next");
    case K::waiting:
      return to_list("waiting");
    case K::someday:
      return to_list("someday");
    case K::today: {
      Txn tx = KIV_TRY(store.begin(quoted_label("Add ", title, " to Today")));
      KIV_TRY(tx.set(Entity::task, id, "my_day", today));
      if (list == "someday") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::project: {
      std::string project = KIV_TRY(short_title(store, Entity::project, target.id));
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to project \"" + project + "\"")));
      auto before = KIV_TRY(project_now(tx));
      KIV_TRY(tx.set(Entity::task, id, "project_id", target.id));
      KIV_TRY(area_follows_project(tx, id, before, false, true));
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::area: {
      std::string area = KIV_TRY(short_title(store, Entity::area, target.id));
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to " + area)));
      auto before = KIV_TRY(project_now(tx));
      KIV_TRY(tx.set(Entity::task, id, "area_id", target.id));
      KIV_TRY(area_follows_project(tx, id, before, true, false));
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::context: {
      std::string name = KIV_TRY(str_field(store, Entity::context, target.id, "name"));
      Txn tx = KIV_TRY(store.begin(quoted_label("Tag ", title, " " + name)));
      KIV_TRY(add_link(tx, id, target.id));
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
  }
  return fail("unknown target");
}

Status set_context(Store& store, std::string_view task_id, std::string_view context_id, bool on) {
  std::string name = KIV_TRY(str_field(store, Entity::context, context_id, "name"));
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, task_id, "title")));
  std::string link = link_id(task_id, context_id);
  Txn tx = KIV_TRY(store.begin(quoted_label(on ? "Tag " : "Untag ", title, " " + name)));
  if (on) {
    KIV_TRY(add_link(tx, task_id, context_id));
  } else {
    bool exists;
    {
      auto st = KIV_TRY(tx.conn().cached("SELECT 1 FROM task_contexts WHERE id = ?1"));
      st.bind(1, link);
      exists = KIV_TRY(st.step());
    }
    if (exists) KIV_TRY(tx.set(Entity::task_context, link, "deleted", 1));
  }
  KIV_TRY(tx.commit());
  return {};
}

// ---------------------------------------------------------------------------
// Completing

Status complete(Store& store, std::string_view id) {
  // One read of the five fields; a missing task reads as empty texts and
  // nulls, so it takes the plain path and fails at its first write.
  std::string title, rule_text;
  Json due, defer, reminder;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, recurrence, due, defer_until, reminder_at FROM tasks WHERE id = ?1"));
    st.bind(1, id);
    if (KIV_TRY(st.step())) {
      auto text_of = [&](int col) {
        Json v = store::sql_to_json(st.value(col));
        return v.is_string() ? v.get<std::string>() : std::string();
      };
      title = text_of(0);
      rule_text = text_of(1);
      due = store::sql_to_json(st.value(2));
      defer = store::sql_to_json(st.value(3));
      reminder = store::sql_to_json(st.value(4));
    }
  }
  std::vector<std::string> done_steps = KIV_TRY(ids_where(
      store.conn(), "SELECT id FROM steps WHERE task_id = ?1 AND deleted = 0 AND done = 1", id));
  std::string now = store::now_iso();

  Txn tx = KIV_TRY(store.begin(quoted_label("Complete ", short_(title), "")));
  std::optional<recur::Recurrence> rule;
  if (!rule_text.empty()) rule = KIV_TRY(recur::Recurrence::parse(rule_text));
  if (!rule || !due.is_string()) {
    KIV_TRY(tx.set(Entity::task, id, "status", "done"));
    KIV_TRY(tx.set(Entity::task, id, "completed_at", now));
    KIV_TRY(tx.commit());
    return {};
  }
  const std::string& due_text = due.get_ref<const std::string&>();
  recur::Date old_due = KIV_TRY(recur::parse_date(due_text));
  recur::Date next = KIV_TRY(rule->next_after(old_due));
  int64_t shift = recur::days_between(old_due, next);

  KIV_TRY(tx.create(Entity::completion,
                    {{"task_id", std::string(id)}, {"completed_at", now}, {"due", due_text}}));
  KIV_TRY(tx.set(Entity::task, id, "due", next.text()));
  if (defer.is_string()) {
    if (auto d = plain_date(defer.get_ref<const std::string&>())) {
      recur::Date moved = KIV_TRY(recur::add_days(*d, shift));
      KIV_TRY(tx.set(Entity::task, id, "defer_until", moved.text()));
    }
  }
  if (reminder.is_string()) {
    const std::string& r = reminder.get_ref<const std::string&>();
    if (r.size() >= 10) {
      if (auto d = plain_date(std::string_view(r).substr(0, 10))) {
        recur::Date moved = KIV_TRY(recur::add_days(*d, shift));
        KIV_TRY(tx.set(Entity::task, id, "reminder_at", moved.text() + r.substr(10)));
      }
    }
  }
  for (const auto& step : done_steps) KIV_TRY(tx.set(Entity::step, step, "done", 0));
  KIV_TRY(tx.set(Entity::task, id, "my_day", nullptr));
  KIV_TRY(tx.commit());
  return {};
}

Status reopen(Store& store, std::string_view id) {
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, id, "title")));
  Txn tx = KIV_TRY(store.begin(quoted_label("Reopen ", title, "")));
  KIV_TRY(tx.set(Entity::task, id, "status", "open"));
  KIV_TRY(tx.set(Entity::task, id, "completed_at", nullptr));
  KIV_TRY(tx.commit());
  return {};
}

// ---------------------------------------------------------------------------
// Areas, projects, contexts, settings

Result<std::string> create_area(Store& store, std::string_view title) {
  Txn tx = KIV_TRY(store.begin(quoted_label("Add area ", short_(title), "")));
  std::string id = KIV_TRY(tx.create(Entity::area, {{"title", trim(title)}, {"sort", sort_now()}}));
  KIV_TRY(tx.commit());
  return id;
}

Result<std::string> create_context(Store& store, std::string_view name) {
  std::string n = trim(name);
  if (n.empty()) return fail("empty name");
  if (n[0] != '@') n = "@" + n;
  Txn tx = KIV_TRY(store.begin("Add context " + n));
  std::string id = KIV_TRY(tx.create(Entity::context, {{"name", n}, {"sort", sort_now()}}));
  KIV_TRY(tx.commit());
  return id;
}

Result<std::string> create_project(Store& store, std::string_view title,
                                   const std::optional<std::string>& area_id) {
  std::string t = trim(title);
  if (t.empty()) return fail("A project needs a name");
  Txn tx = KIV_TRY(store.begin(quoted_label("Add project ", short_(title), "")));
  Fields fields = {{"title", t}, {"status", "active"}, {"sort", sort_now()}};
  if (area_id) fields.emplace_back("area_id", *area_id);
  std::string id = KIV_TRY(tx.create(Entity::project, fields));
  KIV_TRY(tx.commit());
  return id;
}

Status update_project(Store& store, std::string_view id, const Json& changes) {
  static const std::set<std::string, std::less<>> kEditable = {"title",   "notes", "status",
                                                               "area_id", "due",   "sort"};
  std::vector<std::string> names = KIV_TRY(sorted_names(changes, "project changes"));
  for (const auto& n : names)
    if (!kEditable.contains(n)) return fail("project field " + n + " is not editable");
  std::string title = KIV_TRY(short_title(store, Entity::project, id));
  std::optional<std::string> status;
  if (changes.is_object() && changes.contains("status") && changes.at("status").is_string())
    status = changes.at("status").get<std::string>();
  std::string label = quoted_label("Edit project ", title, "");
  if (status == "someday") label = quoted_label("Move project ", title, " to Someday");
  if (status == "dropped") label = quoted_label("Drop project ", title, "");
  if (status == "active") label = quoted_label("Activate project ", title, "");
  if (status == "done") label = quoted_label("Complete project ", title, "");

  Txn tx = KIV_TRY(store.begin(label));
  for (const auto& n : names) KIV_TRY(tx.set(Entity::project, id, n, changes.at(n)));
  if (status) {
    KIV_TRY(tx.set(Entity::project, id, "completed_at",
                   *status == "done" ? Json(store::now_iso()) : Json(nullptr)));
  }
  KIV_TRY(tx.commit());
  return {};
}

Status rename(Store& store, Entity kind, std::string_view id, std::string_view name) {
  std::string old = KIV_TRY(short_title(store, kind, id));
  Txn tx = KIV_TRY(store.begin(quoted_label("Rename ", old, "")));
  KIV_TRY(tx.set(kind, id, name_field(kind), trim(name)));
  KIV_TRY(tx.commit());
  return {};
}

Status set_icon(Store& store, Entity kind, std::string_view id,
                const std::optional<std::string>& icon) {
  std::string name = KIV_TRY(short_title(store, kind, id));
  Json value = nullptr;
  if (icon) {
    std::string t = trim(*icon);
    if (!t.empty()) value = t;
  }
  Txn tx = KIV_TRY(store.begin(quoted_label("Icon of ", name, "")));
  KIV_TRY(tx.set(kind, id, "icon", value));
  KIV_TRY(tx.commit());
  return {};
}

Status delete_task(Store& store, std::string_view id) {
  std::string title = KIV_TRY(short_title(store, Entity::task, id));
  Txn tx = KIV_TRY(store.begin(quoted_label("Delete ", title, "")));
  KIV_TRY(tx.set(Entity::task, id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

Status delete_entity(Store& store, Entity kind, std::string_view id) {
  std::string name = KIV_TRY(short_title(store, kind, id));
  std::vector<std::string> tasks;
  if (kind == Entity::project)
    tasks = KIV_TRY(ids_where(
        store.conn(),
        "SELECT id FROM tasks WHERE project_id = ?1 AND deleted = 0 AND status = 'open'", id));
  std::string label = quoted_label("Delete ", name, "");
  if (tasks.size() == 1) label += " and its task";
  if (tasks.size() > 1) label += " and its " + std::to_string(tasks.size()) + " tasks";

  Txn tx = KIV_TRY(store.begin(label));
  for (const auto& t : tasks) KIV_TRY(tx.set(Entity::task, t, "deleted", 1));
  if (kind == Entity::area) {
    for (Entity e : {Entity(Entity::task), Entity(Entity::project)}) {
      std::vector<std::string> filed = KIV_TRY(ids_where(
          tx.conn(),
          "SELECT id FROM " + std::string(e.table()) + " WHERE area_id = ?1 AND deleted = 0", id));
      for (const auto& r : filed) KIV_TRY(tx.set(e, r, "area_id", nullptr));
    }
  } else if (kind == Entity::context) {
    std::vector<std::string> links = KIV_TRY(ids_where(
        tx.conn(), "SELECT id FROM task_contexts WHERE context_id = ?1 AND deleted = 0", id));
    for (const auto& l : links) KIV_TRY(tx.set(Entity::task_context, l, "deleted", 1));
  }
  KIV_TRY(tx.set(kind, id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

Result<std::optional<std::string>> setting(Store& store, std::string_view id) {
  auto st = KIV_TRY(
      store.conn().cached("SELECT value FROM settings WHERE id = ?1 AND deleted = 0"));
  st.bind(1, id);
  if (!KIV_TRY(st.step())) return std::optional<std::string>();
  return st.opt_text(0);
}

Status set_setting(Store& store, std::string_view id, std::string_view value,
                   std::string_view label) {
  bool live;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT EXISTS(SELECT 1 FROM settings WHERE id = ?1 AND deleted = 0)"));
    st.bind(1, id);
    live = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.int64(0) != 0; }));
  }
  Txn tx = KIV_TRY(store.begin(std::string(label)));
  if (live) {
    KIV_TRY(tx.set(Entity::setting, id, "value", std::string(value)));
  } else {
    KIV_TRY(tx.create_with_id(Entity::setting, id, {{"value", std::string(value)}}));
  }
  KIV_TRY(tx.commit());
  return {};
}

// ---------------------------------------------------------------------------
// Steps

Result<std::string> add_step(Store& store, std::string_view task_id, std::string_view title) {
  double highest;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT COALESCE(MAX(sort), 0) FROM steps WHERE task_id = ?1 AND deleted = 0"));
    st.bind(1, task_id);
    highest = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.real(0); }));
  }
  Txn tx = KIV_TRY(store.begin(quoted_label("Add step ", short_(title), "")));
  std::string id = KIV_TRY(tx.create(
      Entity::step,
      {{"task_id", std::string(task_id)}, {"title", trim(title)}, {"sort", highest + 1}}));
  KIV_TRY(tx.commit());
  return id;
}

Status update_step(Store& store, std::string_view step_id, const std::optional<std::string>& title,
                   std::optional<bool> done) {
  std::string old = KIV_TRY(short_title(store, Entity::step, step_id));
  if (!title && !done) return {};
  std::string label = title   ? quoted_label("Rename step ", old, "")
                      : *done ? quoted_label("Check step ", old, "")
                              : quoted_label("Uncheck step ", old, "");
  Txn tx = KIV_TRY(store.begin(label));
  if (title) KIV_TRY(tx.set(Entity::step, step_id, "title", trim(*title)));
  if (done) {
    KIV_TRY(tx.set(Entity::step, step_id, "done", *done));
    KIV_TRY(tx.set(Entity::step, step_id, "done_at",
                   *done ? Json(store::now_iso()) : Json(nullptr)));
  }
  KIV_TRY(tx.commit());
  return {};
}

Status delete_step(Store& store, std::string_view step_id) {
  std::string title = KIV_TRY(short_title(store, Entity::step, step_id));
  Txn tx = KIV_TRY(store.begin(quoted_label("Delete step ", title, "")));
  KIV_TRY(tx.set(Entity::step, step_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

Status reorder_steps(Store& store, std::string_view task_id, const std::vector<std::string>& ids) {
  static constexpr std::string_view kNotTheSteps = "those are not this task's steps";
  std::vector<std::pair<std::string, double>> listed;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, sort FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) listed.emplace_back(st.text(0), st.real(1));
  }
  if (ids.size() != listed.size()) return fail(std::string(kNotTheSteps));
  if (ids.empty()) return {};
  std::map<std::string, double, std::less<>> sort_of(listed.begin(), listed.end());
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // Each live step exactly once: an id given twice would leave another out.
    if (!sort_of.contains(id) || !seen.insert(id).second) return fail(std::string(kNotTheSteps));
  }
  bool same = true;
  for (size_t i = 0; i < ids.size(); ++i) same = same && ids[i] == listed[i].first;
  if (same) return {};

  Txn tx = KIV_TRY(store.begin("Reorder steps"));
  for (size_t i = 0; i < ids.size(); ++i) {
    double k = static_cast<double>(i + 1);
    if (sort_of.at(ids[i]) != k) KIV_TRY(tx.set(Entity::step, ids[i], "sort", k));
  }
  KIV_TRY(tx.commit());
  return {};
}

// ---------------------------------------------------------------------------
// Manual order

namespace {

constexpr double kKeyGap = 0.001;

// Gives the records `ids` the keys they hold, sorted and made strictly
// increasing, in the given order.
Status exchange_keys(Store& store, Entity kind, const std::vector<std::string>& ids,
                     std::string_view label) {
  if (ids.size() < 2) return {};
  std::vector<double> keys;
  keys.reserve(ids.size());
  {
    auto st = KIV_TRY(store.conn().cached("SELECT COALESCE(sort, 0) FROM " +
                                          std::string(kind.table()) + " WHERE id = ?1"));
    for (const auto& id : ids) {
      st.bind(1, id);
      keys.push_back(KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.real(0); })));
      st.reset();
    }
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i] <= keys[i - 1]) keys[i] = keys[i - 1] + kKeyGap;
  Txn tx = KIV_TRY(store.begin(std::string(label)));
  for (size_t i = 0; i < ids.size(); ++i) KIV_TRY(tx.set(kind, ids[i], "sort", keys[i]));
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace

Status reorder_labelled(Store& store, const std::vector<std::string>& ids, std::string_view label) {
  return exchange_keys(store, Entity::task, ids, label);
}

Status reorder(Store& store, const std::vector<std::string>& ids) {
  return reorder_labelled(store, ids, "Reorder");
}

Status reorder_projects(Store& store, const std::vector<std::string>& ids) {
  return exchange_keys(store, Entity::project, ids, "Reorder projects");
}

Status reorder_today(Store& store, const std::vector<std::string>& ids) {
  if (ids.size() < 2) return {};
  Txn tx = KIV_TRY(store.begin("Reorder Today"));
  for (size_t i = 0; i < ids.size(); ++i)
    KIV_TRY(tx.set(Entity::task, ids[i], "today_sort", static_cast<int64_t>(i + 1)));
  KIV_TRY(tx.commit());
  return {};
}

Status adopt_manual_order(Store& store) {
  std::optional<std::string> done = KIV_TRY(store.meta(kManualOrderKey));
  if (done == "1") return {};
  std::vector<std::pair<std::string, int64_t>> changed;
  {
    auto st = KIV_TRY(store.conn().prepare(
        "SELECT t.id, COALESCE(t.sort, 0) FROM tasks t WHERE t.deleted = 0 AND t.status = 'open' "
        "ORDER BY t.important DESC, t.due IS NULL, t.due, t.sort, t.created_at"));
    int64_t n = 0;
    while (KIV_TRY(st.step())) {
      ++n;
      if (st.real(1) != static_cast<double>(n)) changed.emplace_back(st.text(0), n);
    }
  }
  if (!changed.empty()) {
    Txn tx = KIV_TRY(store.begin("Keep the list order as your own order"));
    for (const auto& [id, n] : changed) KIV_TRY(tx.set(Entity::task, id, "sort", n));
    KIV_TRY(tx.commit());
  }
  return store.set_meta(kManualOrderKey, "1");
}

Status app_order(Store& store, const View& v, std::string_view today) {
  std::vector<TaskRow> rows = KIV_TRY(view(store, v, today));
  using Key = std::tuple<bool, bool, std::string, size_t, std::string>;
  std::vector<Key> open;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TaskRow& r = rows[i];
    if (r.status != "open") continue;
    open.emplace_back(!r.important, !r.due.has_value(), r.due.value_or(""), i, r.id);
  }
  std::sort(open.begin(), open.end());
  std::vector<std::string> ids;
  for (const auto& k : open) ids.push_back(std::get<4>(k));
  return reorder_labelled(store, ids, "Back to app order");
}

// ---------------------------------------------------------------------------
// Putting one item inside another

namespace {

struct StepCopy {
  std::string title;
  Json done;
  std::optional<std::string> done_at;
};

Result<std::vector<std::string>> live_attachments(Store& store, std::string_view task_id) {
  return ids_where(store.conn(),
                   "SELECT id FROM attachments WHERE task_id = ?1 AND deleted = 0", task_id);
}

Result<double> highest_step_key(Store& store, std::string_view task_id) {
  auto st = KIV_TRY(store.conn().cached(
      "SELECT COALESCE(max(sort), 0) FROM steps WHERE task_id = ?1 AND deleted = 0"));
  st.bind(1, task_id);
  return sql::query_one(st, [](sql::Statement& s) { return s.real(0); });
}

// "{title}:\n{lines}" when there are lines, else nothing.
std::optional<std::string> notes_block(const std::string& title,
                                       const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string out = title + ":";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace

Status task_into(Store& store, std::string_view task_id, std::string_view target_id) {
  if (task_id == target_id) return fail("a task can't go inside itself");
  std::string title, notes, status;
  std::optional<std::string> due, recurrence, completed_at;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, due, recurrence, status, completed_at FROM tasks WHERE id = ?1 AND "
        "deleted = 0"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    due = st.opt_text(2);
    recurrence = st.opt_text(3);
    status = st.text(4);
    completed_at = st.opt_text(5);
  }
  if (recurrence) return fail(quoted_label("", short_(title), " repeats, and a step can't repeat"));
  std::string target_title, target_notes;
  {
    auto st = KIV_TRY(
        store.conn().cached("SELECT title, notes FROM tasks WHERE id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    target_title = st.text(0);
    target_notes = st.text(1);
  }
  std::vector<StepCopy> steps;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, done, done_at FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY "
        "sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step()))
      steps.push_back({st.text(0), store::sql_to_json(st.value(1)), st.opt_text(2)});
  }
  std::vector<std::string> files = KIV_TRY(live_attachments(store, task_id));

  std::vector<std::string> lines;
  if (due) lines.push_back("was due " + *due);
  if (std::string n = trim(notes); !n.empty()) lines.push_back(n);
  std::string kept = trim_end(target_notes);
  std::string composed = kept;
  if (auto block = notes_block(title, lines)) {
    if (!composed.empty()) composed += "\n\n";
    composed += *block;
  }
  double m = KIV_TRY(highest_step_key(store, target_id));

  Txn tx = KIV_TRY(store.begin(
      quoted_label("Make ", short_(title), " a step of \"" + short_(target_title) + "\"")));
  bool done = status == "done";
  KIV_TRY(tx.create(Entity::step, {{"task_id", std::string(target_id)},
                                   {"title", title},
                                   {"done", done ? 1 : 0},
                                   {"done_at", done ? opt_json(completed_at) : Json(nullptr)},
                                   {"sort", m + 1}}));
  for (size_t k = 0; k < steps.size(); ++k) {
    KIV_TRY(tx.create(Entity::step, {{"task_id", std::string(target_id)},
                                     {"title", steps[k].title},
                                     {"done", steps[k].done},
                                     {"done_at", opt_json(steps[k].done_at)},
                                     {"sort", m + 2 + static_cast<double>(k)}}));
  }
  if (composed != kept) KIV_TRY(tx.set(Entity::task, target_id, "notes", composed));
  for (const auto& f : files)
    KIV_TRY(tx.set(Entity::attachment, f, "task_id", std::string(target_id)));
  KIV_TRY(tx.set(Entity::task, task_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

Result<std::string> project_into(Store& store, std::string_view project_id,
                                 std::string_view target_id) {
  if (project_id == target_id) return fail("a project can't go inside itself");
  std::string title, notes, created_at;
  std::optional<std::string> due;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, due, created_at FROM projects WHERE id = ?1 AND deleted = 0"));
    st.bind(1, project_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    due = st.opt_text(2);
    created_at = st.text(3);
  }
  std::string target_title;
  {
    auto st =
        KIV_TRY(store.conn().cached("SELECT title FROM projects WHERE id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    target_title = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.text(0); }));
  }
  struct Row {
    std::string id, title, status, notes;
    std::optional<std::string> due, waiting_for, recurrence, completed_at;
  };
  std::vector<Row> rows;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, title, status, notes, due, waiting_for, recurrence, completed_at FROM tasks "
        "WHERE project_id = ?1 AND deleted = 0 AND status <> 'dropped' "
        "ORDER BY status = 'done', sort, created_at"));
    st.bind(1, project_id);
    while (KIV_TRY(st.step()))
      rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4),
                      st.opt_text(5), st.opt_text(6), st.opt_text(7)});
  }
  struct Folded {
    std::string id, step_title;
    int done;
    std::optional<std::string> completed_at;
    std::vector<std::string> files;
  };
  std::vector<Folded> folded;
  std::vector<std::string> moving;
  std::vector<std::string> blocks;
  for (const Row& r : rows) {
    if (r.recurrence && r.status == "open") {
      moving.push_back(r.id);
      continue;
    }
    std::string step_title = r.title;
    if (r.waiting_for && !r.waiting_for->empty()) step_title += " (waiting on " + *r.waiting_for + ")";
    std::vector<std::string> lines;
    if (r.due) lines.push_back("was due " + *r.due);
    if (std::string n = trim(r.notes); !n.empty()) lines.push_back(n);
    {
      auto st = KIV_TRY(store.conn().cached(
          "SELECT title, done FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY sort, "
          "created_at"));
      st.bind(1, r.id);
      while (KIV_TRY(st.step()))
        lines.push_back(std::string("[") + (st.int64(1) != 0 ? "x" : " ") + "] " + st.text(0));
    }
    if (auto block = notes_block(r.title, lines)) blocks.push_back(*block);
    std::vector<std::string> files = KIV_TRY(live_attachments(store, r.id));
    folded.push_back({r.id, step_title, r.status == "done" ? 1 : 0, r.completed_at, files});
  }
  std::string composed = trim(notes);
  if (!blocks.empty()) {
    if (!composed.empty()) composed += "\n\n";
    for (size_t i = 0; i < blocks.size(); ++i) composed += (i ? "\n\n" : "") + blocks[i];
  }
  double key;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT COALESCE(max(sort), 0) + 1 FROM tasks WHERE project_id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    key = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.real(0); }));
  }

  Txn tx = KIV_TRY(store.begin(quoted_label("Move project ", short_(title),
                                            " into \"" + short_(target_title) + "\"")));
  Fields fields = {{"title", title},
                   {"notes", composed},
                   {"list", "next"},
                   {"project_id", std::string(target_id)},
                   {"sort", key},
                   {"created_at", created_at}};
  if (due) fields.emplace_back("due", *due);
  std::string task = KIV_TRY(tx.create(Entity::task, fields));
  for (size_t k = 0; k < folded.size(); ++k) {
    const Folded& f = folded[k];
    KIV_TRY(tx.create(Entity::step, {{"task_id", task},
                                     {"title", f.step_title},
                                     {"done", f.done},
                                     {"done_at", opt_json(f.completed_at)},
                                     {"sort", static_cast<double>(k + 1)}}));
    // The folded task's files go with it, so that its new home shows them.
    for (const auto& file : f.files) KIV_TRY(tx.set(Entity::attachment, file, "task_id", task));
    KIV_TRY(tx.set(Entity::task, f.id, "deleted", 1));
  }
  for (const auto& id : moving)
    KIV_TRY(tx.set(Entity::task, id, "project_id", std::string(target_id)));
  KIV_TRY(tx.set(Entity::project, project_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return task;
}

// ---------------------------------------------------------------------------
// Promoting

Result<std::string> step_to_task(Store& store, std::string_view step_id) {
  std::string parent, title;
  int64_t done;
  std::optional<std::string> done_at;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT task_id, title, done, done_at FROM steps WHERE id = ?1 AND deleted = 0"));
    st.bind(1, step_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    parent = st.text(0);
    title = st.text(1);
    done = st.int64(2);
    done_at = st.opt_text(3);
  }
  std::string list, created_at;
  std::optional<std::string> project, area;
  double sort;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT list, project_id, area_id, sort, created_at FROM tasks WHERE id = ?1"));
    st.bind(1, parent);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    list = st.text(0);
    project = st.opt_text(1);
    area = st.opt_text(2);
    sort = st.real(3);
    created_at = st.text(4);
  }
  std::vector<std::string> contexts = KIV_TRY(context_ids_of(store, parent));
  if (list == "inbox" && project) list = "next";

  Txn tx = KIV_TRY(store.begin(quoted_label("Make step ", short_(title), " a task")));
  Fields fields = {{"title", title}, {"list", list}, {"sort", sort + kKeyGap}};
  if (project) fields.emplace_back("project_id", *project);
  if (area) fields.emplace_back("area_id", *area);
  if (done != 0) {
    fields.emplace_back("status", "done");
    fields.emplace_back("completed_at", done_at.value_or(created_at));
  }
  std::string task = KIV_TRY(tx.create(Entity::task, fields));
  for (const auto& c : contexts) KIV_TRY(add_link(tx, task, c));
  KIV_TRY(tx.set(Entity::step, step_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return task;
}

Result<std::string> task_to_project(Store& store, std::string_view task_id) {
  std::string title, notes, created_at;
  std::optional<std::string> area, due, project;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, area_id, due, project_id, created_at FROM tasks WHERE id = ?1 AND "
        "deleted = 0"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    area = st.opt_text(2);
    due = st.opt_text(3);
    project = st.opt_text(4);
    created_at = st.text(5);
  }
  if (!area && project)
    area = KIV_TRY(
        task_text_column(store.conn(), "SELECT area_id FROM projects WHERE id = ?1", *project));
  struct StepRow {
    std::string id, title;
    int64_t done;
    std::optional<std::string> done_at;
  };
  std::vector<StepRow> steps;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, title, done, done_at FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY "
        "sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) steps.push_back({st.text(0), st.text(1), st.int64(2), st.opt_text(3)});
  }
  std::vector<std::string> contexts = KIV_TRY(context_ids_of(store, task_id));

  Txn tx = KIV_TRY(store.begin(quoted_label("Make ", short_(title), " a project")));
  Fields fields = {{"title", title}, {"notes", notes}, {"status", "active"}, {"sort", sort_now()}};
  if (area) fields.emplace_back("area_id", *area);
  if (due) fields.emplace_back("due", *due);
  std::string new_project = KIV_TRY(tx.create(Entity::project, fields));
  for (size_t k = 0; k < steps.size(); ++k) {
    const StepRow& s = steps[k];
    Fields tf = {{"title", s.title},
                 {"list", "next"},
                 {"project_id", new_project},
                 {"sort", static_cast<double>(k + 1)}};
    if (s.done != 0) {
      tf.emplace_back("status", "done");
      tf.emplace_back("completed_at", s.done_at.value_or(created_at));
    }
    std::string task = KIV_TRY(tx.create(Entity::task, tf));
    for (const auto& c : contexts) KIV_TRY(add_link(tx, task, c));
    KIV_TRY(tx.set(Entity::step, s.id, "deleted", 1));
  }
  KIV_TRY(tx.set(Entity::task, task_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return new_project;
}

}  // namespace kiv_core::kiv
