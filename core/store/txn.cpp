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
  if (!open_) return;
  (void)store_->conn().exec("ROLLBACK");
  // A check made inside the transaction that found the file gone.
  store_->finish_leaving();
}

Status Store::follow_file_clock() {
  // A statement of its own rather than one of the cache: the commit path
  // already keeps the cache full, and this runs once per write.
  if (!read_clock_.handle())
    read_clock_ = KIV_TRY(conn_.prepare("SELECT value FROM meta WHERE key = 'hlc'"));
  if (KIV_TRY(read_clock_.step())) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read_clock_.handle(), 0));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(read_clock_.handle(), 0));
    auto [wall, counter] = hlc::Hlc::parse(text ? std::string_view(text, size) : std::string_view());
    clock_.raise(wall, counter);
  }
  read_clock_.reset();
  return {};
}

Result<Txn> Store::begin_kind(std::string label, std::string kind,
                              std::optional<std::string> reverts) {
  KIV_TRY(check_in_place());
  {
    auto st = KIV_TRY(conn_.cached("BEGIN IMMEDIATE"));
    KIV_TRY(st.run());
  }
  Txn tx(this, std::move(label), std::move(kind), std::move(reverts));
  KIV_TRY(follow_file_clock());  // a failure drops tx, which rolls back
  return tx;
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

// One logged set: the field (and its place among the columns a record is
// created with), the value before and the value after.
struct FieldChange {
  size_t column;
  std::string_view field;
  Json old;
  Json next;
};

// "INSERT INTO changes ... VALUES (...), (...)" for `rows` change rows of
// one record. The values all rows share are bound once: ?1 transaction, ?2
// device, ?3 entity, ?4 record id; then each row's clock text, field, old
// and new value.
std::string changes_insert_text(size_t rows) {
  std::string q =
      "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    const size_t p = 5 + r * 4;
    q += (r ? ", (?1, ?" : "(?1, ?") + std::to_string(p) + ", ?2, ?3, ?4, ?" +
         std::to_string(p + 1) + ", ?" + std::to_string(p + 2) + ", ?" + std::to_string(p + 3) +
         ")";
  }
  return q;
}

// changes_insert_text, made once for the row counts a record usually has.
const std::string& changes_insert(size_t rows, std::string& scratch) {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> v;
    for (size_t r = 0; r <= Entity(Entity::task).fields().size(); ++r)
      v.push_back(changes_insert_text(r));
    return v;
  }();
  if (rows < made.size()) return made[rows];
  scratch = changes_insert_text(rows);
  return scratch;
}

// Writes the change rows of one record of transaction `txn` in one
// statement, in order, each with a fresh clock value.
Status log_changes(Store& store, const std::string& txn, Entity kind, std::string_view id,
                   const std::vector<FieldChange>& changed) {
  if (changed.empty()) return {};
  // The texts bound below live until the statement has run.
  std::vector<std::string> texts;
  texts.reserve(changed.size() * 3);
  for (const auto& c : changed) {
    texts.push_back(store.clock().tick(now_ms(), store.device()));
    texts.push_back(change_text(c.old));
    texts.push_back(change_text(c.next));
  }
  std::string scratch;
  auto st = KIV_TRY(store.conn().cached(changes_insert(changed.size(), scratch)));
  st.bind_unowned(1, txn)
      .bind_unowned(2, store.device())
      .bind_unowned(3, kind.name())
      .bind_unowned(4, id);
  int p = 5;
  for (size_t k = 0; k < changed.size(); ++k, p += 4) {
    st.bind_unowned(p, texts[3 * k])
        .bind_unowned(p + 1, changed[k].field)
        .bind_unowned(p + 2, texts[3 * k + 1])
        .bind_unowned(p + 3, texts[3 * k + 2]);
  }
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
  std::vector<std::string_view> columns;  // each field once, by first set
  std::vector<size_t> column_of;          // the column of each set
  for (const auto& set : sets) {
    auto at = std::find(columns.begin(), columns.end(), set.first);
    column_of.push_back(static_cast<size_t>(at - columns.begin()));
    if (at == columns.end()) columns.push_back(set.first);
  }
  // What set() does for each in turn, done once for the record: a value
  // that differs from the one stored (or set just before) is logged, in
  // the same order and with the same clock values, and the record is
  // written once.
  auto plan = [&](std::vector<Json>& stored, std::vector<FieldChange>& changed) {
    for (size_t k = 0; k < sets.size(); ++k) {
      Json& now = stored[column_of[k]];
      if (same_value(sets[k].second, now)) continue;
      Json next = normal_form(sets[k].second);
      changed.push_back({column_of[k], sets[k].first, std::exchange(now, next), next});
    }
  };
  std::vector<Json> stored(columns.size());
  std::vector<FieldChange> changed;
  auto& fresh = store_->fresh_[kind.kind()];
  bool known = std::all_of(columns.begin(), columns.end(),
                           [&](std::string_view c) { return fresh.contains(c); });
  if (known) {
    // A record that does not exist yet is inserted whole: it would start
    // from the column defaults, which this store has seen before.
    for (size_t i = 0; i < columns.size(); ++i) stored[i] = fresh.find(columns[i])->second;
    plan(stored, changed);
    std::vector<bool> written(columns.size(), false);
    for (const auto& c : changed) written[c.column] = true;
    std::string names = "id", params = "?1";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!written[i]) continue;
      names += ", " + std::string(columns[i]);
      params += ", ?" + std::to_string(i + 2);
    }
    auto st = KIV_TRY(conn().cached("INSERT OR IGNORE INTO " + std::string(kind.table()) + " (" +
                                    names + ") VALUES (" + params + ")"));
    st.bind(1, id);
    for (size_t i = 0; i < columns.size(); ++i)
      if (written[i]) st.bind(static_cast<int>(i + 2), json_to_sql(stored[i]));
    KIV_TRY(st.run());
    if (conn().changes() == 1) {
      KIV_TRY(log_changes(*store_, id_, kind, id, changed));
      changes_ += changed.size();
      return {};
    }
    // The record exists already (or a column refused a value): go the
    // long way, which reads what is stored and reports what fails.
    changed.clear();
  }
  {
    auto st = KIV_TRY(conn().cached("INSERT OR IGNORE INTO " + std::string(kind.table()) +
                                    " (id) VALUES (?1)"));
    st.bind(1, id);
    KIV_TRY(st.run());
  }
  const bool created = conn().changes() == 1;
  {
    std::string q = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) q += (i ? ", " : "") + std::string(columns[i]);
    auto st = KIV_TRY(conn().cached(q + " FROM " + std::string(kind.table()) + " WHERE id = ?1"));
    st.bind(1, id);
    if (!KIV_TRY(st.step()))
      return fail(std::string(kind.name()) + " " + std::string(id) + " does not exist");
    for (size_t i = 0; i < columns.size(); ++i) {
      stored[i] = sql_to_json(st.value(static_cast<int>(i)));
      if (created) fresh.insert_or_assign(std::string(columns[i]), stored[i]);
    }
  }
  plan(stored, changed);
  KIV_TRY(log_changes(*store_, id_, kind, id, changed));
  changes_ += changed.size();
  std::vector<bool> written(columns.size(), false);
  for (const auto& c : changed) written[c.column] = true;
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
  KIV_TRY(log_changes(*store_, id_, kind, id, {{0, field, std::move(old), std::move(next)}}));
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
    auto st = KIV_TRY(conn().cached("COMMIT"));
    return st.run();
  };
  Status s = write();
  if (!s) return fail(std::move(s.error()));  // the destructor rolls back
  open_ = false;
  if (changes_ > 0) ++store_->logged_txns_;
  store_->finish_leaving();
  return id_;
}

}  // namespace kiv_core::store
