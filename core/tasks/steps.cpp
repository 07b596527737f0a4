// The steps of a task: adding, editing, deleting and reordering them.

#include "core/tasks/write_helpers.hpp"

#include <map>
#include <set>

namespace kiv_core::kiv {

// The live check comes first, so a deleted or unknown task fails before a transaction begins. The
// new step goes last: its key is the highest live sort plus 1, so sorts 1, 2 and 5 give 6, and a
// task with no live steps gives 0 + 1 = 1.
Result<std::string> add_step(Store& store, std::string_view task_id, std::string_view title) {
  KIV_TRY(require_live_task(store.conn(), task_id));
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

// The old title is read before anything else, both for the label and so that a failed read ends
// the call even when there is nothing to change. When a title and a done state come together, the
// label names only the rename, though both are written in the one transaction.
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
    // done_at moves with done in the same transaction: the present time on a check, null on an
    // uncheck.
    KIV_TRY(tx.set(Entity::step, step_id, "done_at",
                   *done ? Json(store::now_iso()) : Json(nullptr)));
  }
  KIV_TRY(tx.commit());
  return {};
}

// The row stays, marked deleted, and the other steps keep their sorts. The gap does no harm, since
// the sorts only have to give an order.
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
  // The loop below can't notice a step left out: for steps a, b, c and ids a, b each id is known
  // and given once, and only the sizes differ.
  if (ids.size() != listed.size()) return fail(std::string(kNotTheSteps));
  if (ids.empty()) return {};
  std::map<std::string, double, std::less<>> sort_of(listed.begin(), listed.end());
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // Each live step exactly once: an id given twice would leave another out.
    if (!sort_of.contains(id) || !seen.insert(id).second) return fail(std::string(kNotTheSteps));
  }
  // An order that is already in place opens no transaction, even if the sorts behind it have gaps
  // or ties.
  bool same = true;
  for (size_t i = 0; i < ids.size(); ++i) same = same && ids[i] == listed[i].first;
  if (same) return {};

  Txn tx = KIV_TRY(store.begin("Reorder steps"));
  for (size_t i = 0; i < ids.size(); ++i) {
    double k = static_cast<double>(i + 1);
    // Keys become 1, 2, 3 and so on, and only those that differ are written: a, b, c at 1, 2, 3
    // reordered to b, a, c writes b = 1 and a = 2 and leaves c alone.
    if (sort_of.at(ids[i]) != k) KIV_TRY(tx.set(Entity::step, ids[i], "sort", k));
  }
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
