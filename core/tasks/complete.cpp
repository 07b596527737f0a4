// Completing a task (a repeating one rolls forward) and reopening it.

#include "core/tasks/write_helpers.hpp"

#include "core/tasks/recur.hpp"

namespace kiv_core::kiv {

// Completes and reopens tasks. A task with both a rule and a due date is not marked done: complete
// records a completion, moves its dates to the next occurrence and resets it for another run. Any
// other task gets the status done and a completion time, which reopen takes back.
Status complete(Store& store, std::string_view id) {
  KIV_TRY(require_live_task(store.conn(), id));
  // One read of the five fields.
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
  // A rule without a due date has nothing to count from, so such a task is finished like a plain
  // one.
  if (!rule || !due.is_string()) {
    KIV_TRY(tx.set(Entity::task, id, "status", "done"));
    KIV_TRY(tx.set(Entity::task, id, "completed_at", now));
    KIV_TRY(tx.commit());
    return {};
  }
  const std::string& due_text = due.get_ref<const std::string&>();
  recur::Date old_due = KIV_TRY(recur::parse_date(due_text));
  recur::Date next = KIV_TRY(rule->next_after(old_due));
  // The defer date and the reminder move by the same number of days as the due date. Due
  // 2026-03-02 with the next on 2026-03-09 gives 7, so a defer date of 2026-02-27 becomes
  // 2026-03-06.
  int64_t shift = recur::days_between(old_due, next);

  // Keeps the old due date, which the next write replaces on the task.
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
      // Only the first ten characters are a date; the rest is put back unchanged, so with a shift
      // of 7 "2026-03-02T09:00" becomes "2026-03-09T09:00".
      if (auto d = plain_date(std::string_view(r).substr(0, 10))) {
        recur::Date moved = KIV_TRY(recur::add_days(*d, shift));
        KIV_TRY(tx.set(Entity::task, id, "reminder_at", moved.text() + r.substr(10)));
      }
    }
  }
  // The ticked steps are opened again for the next occurrence.
  for (const auto& step : done_steps) KIV_TRY(tx.set(Entity::step, step, "done", 0));
  KIV_TRY(tx.set(Entity::task, id, "my_day", nullptr));
  KIV_TRY(tx.commit());
  return {};
}

Status reopen(Store& store, std::string_view id) {
  KIV_TRY(require_live_task(store.conn(), id));
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, id, "title")));
  Txn tx = KIV_TRY(store.begin(quoted_label("Reopen ", title, "")));
  KIV_TRY(tx.set(Entity::task, id, "status", "open"));
  KIV_TRY(tx.set(Entity::task, id, "completed_at", nullptr));
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
