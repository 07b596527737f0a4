// Settings: reading one, and writing one as a labelled transaction.

#include "core/tasks/write_helpers.hpp"

namespace kiv_core::kiv {

Result<std::optional<std::string>> setting(Store& store, std::string_view id) {
  auto st = KIV_TRY(
      store.conn().cached("SELECT value FROM settings WHERE id = ?1 AND deleted = 0"));
  st.bind(1, id);
  // An absent or deleted setting is an empty optional, not a failure.
  if (!KIV_TRY(st.step())) return std::optional<std::string>();
  return st.opt_text(0);
}

Status set_setting(Store& store, std::string_view id, std::string_view value,
                   std::string_view label) {
  bool live;
  {
    // A deleted row counts as not live, so it takes the create path below with its old id. The
    // inner block ends this statement's use before the transaction begins.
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
  // Any failure above returns early, so commit is reached only after the write has succeeded.
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
