// Manual order: the sort keys of tasks, projects and the Today list.

#include "core/tasks/write_helpers.hpp"

#include <algorithm>
#include <tuple>

namespace kiv_core::kiv {

namespace {

// Gives the records `ids` the keys they hold, sorted and made strictly
// increasing, in the given order.
Status exchange_keys(Store& store, Entity kind, const std::vector<std::string>& ids,
                     std::string_view label) {
  if (ids.size() < 2) return {};
  std::vector<double> keys;
  keys.reserve(ids.size());
  {
    // A record without a key takes part as 0. One statement serves all ids, hence the reset before
    // the next bind.
    auto st = KIV_TRY(store.conn().cached("SELECT COALESCE(sort, 0) FROM " +
                                          std::string(kind.table()) + " WHERE id = ?1"));
    for (const auto& id : ids) {
      st.bind(1, id);
      keys.push_back(KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.real(0); })));
      st.reset();
    }
  }
  std::sort(keys.begin(), keys.end());
  // Equal keys would leave the order undecided, so each key that does not exceed its predecessor
  // is raised above it. Keys 5, 2, 2 sort to 2, 2, 5; the second becomes 2 + kKeyGap, and the 5
  // stays only if it is still larger.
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

// Numbers the tasks 1, 2, 3 in today_sort and leaves sort untouched, so the order in other lists
// does not change.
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
      // Ranks start at 1, so a task with no key, read as 0, is always written. Changes are
      // collected first, so no sort value is altered while the query ordering by it is still
      // running.
      if (st.real(1) != static_cast<double>(n)) changed.emplace_back(st.text(0), n);
    }
  }
  if (!changed.empty()) {
    Txn tx = KIV_TRY(store.begin("Keep the list order as your own order"));
    for (const auto& [id, n] : changed) KIV_TRY(tx.set(Entity::task, id, "sort", n));
    KIV_TRY(tx.commit());
  }
  // Set only after the commit, so a failed renumbering is tried again on the next call.
  return store.set_meta(kManualOrderKey, "1");
}

Status app_order(Store& store, const View& v, std::string_view today) {
  std::vector<TaskRow> rows = KIV_TRY(view(store, v, today));
  using Key = std::tuple<bool, bool, std::string, size_t, std::string>;
  std::vector<Key> open;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TaskRow& r = rows[i];
    if (r.status != "open") continue;
    // False sorts before true, so the negated flags put important tasks first, then those with a
    // due date. The row index settles ties in the view's own order and is unique, so the id is
    // only carried along.
    open.emplace_back(!r.important, !r.due.has_value(), r.due.value_or(""), i, r.id);
  }
  std::sort(open.begin(), open.end());
  std::vector<std::string> ids;
  for (const auto& k : open) ids.push_back(std::get<4>(k));
  return reorder_labelled(store, ids, "Back to app order");
}

}  // namespace kiv_core::kiv
