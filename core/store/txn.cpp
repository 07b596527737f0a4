// Transactions: one user action, each field it sets logged in the change
// log, and the txns row written at commit.

#include "core/store/store.hpp"

#include <algorithm>

namespace kiv_core::store {

Txn::Txn(Store* store, std::string label, std::string kind, std::optional<std::string> reverts)
    : store_(store),
      id_(new_id()),
      label_(std::move(label)),
      kind_(std::move(kind)),
      reverts_(std::move(reverts)) {}

Txn::Txn(Txn&& o) noexcept
    : store_(o.store_),
      id_(std::move(o.id_)),
      label_(std::move(o.label_)),
      kind_(std::move(o.kind_)),
      reverts_(std::move(o.reverts_)),
      changes_(o.changes_),
      open_(std::exchange(o.open_, false)) {}

Txn::~Txn() {
  if (open_) (void)store_->conn().exec("ROLLBACK");
}

Result<Txn> Store::begin_kind(std::string label, std::string kind,
                              std::optional<std::string> reverts) {
  KIV_TRY(conn_.exec("BEGIN IMMEDIATE"));
  return Txn(this, std::move(label), std::move(kind), std::move(reverts));
}

Result<Txn> Store::begin(std::string label) {
  return begin_kind(std::move(label), "do", std::nullopt);
}

Result<std::string> Txn::create(Entity kind, const Fields& fields) {
  std::string id = new_id();
  KIV_TRY(create_with_id(kind, id, fields));
  return id;
}

namespace {

// Writes the change row of one field of transaction `txn` set from `old`
// to `next`, with a fresh clock value.
Status log_change(Store& store, const std::string& txn, Entity kind, std::string_view id,
                  std::string_view field, const Json& old, const Json& next) {
  std::string hlc = store.clock().tick(now_ms(), store.device());
  auto st = KIV_TRY(store.conn().cached(
      "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.bind(1, txn)
      .bind(2, hlc)
      .bind(3, store.device())
      .bind(4, kind.name())
      .bind(5, id)
      .bind(6, field)
      .bind(7, compact(old))
      .bind(8, compact(next));
  return st.run();
}

}  // namespace

Status Txn::create_with_id(Entity kind, std::string_view id, const Fields& fields) {
  // The sets in their order: created_at unless given, the fields, deleted.
  std::vector<std::pair<std::string_view, Json>> sets;
  bool has_created = false;
  for (const auto& [f, v] : fields) has_created = has_created || f == "created_at";
  if (!has_created) sets.emplace_back("created_at", now_iso());
  for (const auto& [f, v] : fields) {
    KIV_TRY(kind.check_field(f));
    sets.emplace_back(f, v);
  }
  sets.emplace_back("deleted", 0);
  {
    auto st = KIV_TRY(conn().cached("INSERT OR IGNORE INTO " + std::string(kind.table()) +
                                    " (id) VALUES (?1)"));
    st.bind(1, id);
    KIV_TRY(st.run());
  }
  // What set() does for each in turn, with one read and one update of the
  // row: a value that differs from the one stored (or set just before) is
  // logged, in the same order and with the same clock values.
  std::vector<std::string_view> columns;  // each field once, by first set
  for (const auto& set : sets)
    if (std::find(columns.begin(), columns.end(), set.first) == columns.end())
      columns.push_back(set.first);
  std::vector<Json> stored(columns.size());
  {
    std::string q = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) q += (i ? ", " : "") + std::string(columns[i]);
    auto st = KIV_TRY(conn().cached(q + " FROM " + std::string(kind.table()) + " WHERE id = ?1"));
    st.bind(1, id);
    if (!KIV_TRY(st.step()))
      return fail(std::string(kind.name()) + " " + std::string(id) + " does not exist");
    for (size_t i = 0; i < columns.size(); ++i)
      stored[i] = sql_to_json(st.value(static_cast<int>(i)));
  }
  std::vector<bool> written(columns.size(), false);
  for (const auto& [field, value] : sets) {
    const size_t i =
        static_cast<size_t>(std::find(columns.begin(), columns.end(), field) - columns.begin());
    if (same_value(value, stored[i])) continue;
    Json next = normal_form(value);
    KIV_TRY(log_change(*store_, id_, kind, id, field, stored[i], next));
    ++changes_;
    stored[i] = std::move(next);
    written[i] = true;
  }
  std::string assignments;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!written[i]) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(columns[i]) + " = ?" + std::to_string(i + 2);
  }
  if (assignments.empty()) return {};
  auto st = KIV_TRY(conn().cached("UPDATE " + std::string(kind.table()) + " SET " + assignments +
                                  " WHERE id = ?1"));
  st.bind(1, id);
  for (size_t i = 0; i < columns.size(); ++i)
    if (written[i]) st.bind(static_cast<int>(i + 2), json_to_sql(stored[i]));
  return st.run();
}

Status Txn::set(Entity kind, std::string_view id, std::string_view field, const Json& value) {
  KIV_TRY(kind.check_field(field));
  Json old = KIV_TRY(read_field(conn(), kind, id, field));
  if (same_value(value, old)) return {};
  Json next = normal_form(value);
  {
    auto st = KIV_TRY(conn().cached("UPDATE " + std::string(kind.table()) + " SET " +
                                    std::string(field) + " = ?1 WHERE id = ?2"));
    st.bind(1, json_to_sql(next)).bind(2, id);
    KIV_TRY(st.run());
  }
  if (conn().changes() == 0)
    return fail(std::string(kind.name()) + " " + std::string(id) + " does not exist");
  KIV_TRY(log_change(*store_, id_, kind, id, field, old, next));
  ++changes_;
  return {};
}

Result<std::string> Txn::commit() {
  auto write = [&]() -> Status {
    if (changes_ > 0) {
      int64_t seq = 0;
      {
        auto st = KIV_TRY(conn().cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM txns"));
        seq = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.int64(0); }));
      }
      {
        auto st = KIV_TRY(conn().cached(
            "INSERT INTO txns (id, seq, label, kind, reverts, device, hlc) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        const hlc::Hlc& c = store_->clock();
        st.bind(1, id_)
            .bind(2, seq)
            .bind(3, label_)
            .bind(4, kind_)
            .bind(5, reverts_)
            .bind(6, store_->device())
            .bind(7, hlc::clock_text(c.wall, c.counter, store_->device()));
        KIV_TRY(st.run());
      }
      auto st = KIV_TRY(conn().cached(
          "INSERT INTO meta(key, value) VALUES ('hlc', ?1) ON CONFLICT(key) DO UPDATE SET "
          "value = excluded.value"));
      st.bind(1, store_->clock().meta_text());
      KIV_TRY(st.run());
    }
    return conn().exec("COMMIT");
  };
  Status s = write();
  if (!s) return fail(std::move(s.error()));  // the destructor rolls back
  open_ = false;
  return id_;
}

}  // namespace kiv_core::store
