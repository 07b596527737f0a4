// The change log as sync sees it: the changes still to send, and the
// merging of changes made on other devices.

#include "core/store/store.hpp"

#include <unordered_set>

namespace kiv_core::store {

// ---------------------------------------------------------------------------
// Unsent changes

Result<std::pair<std::vector<RemoteChange>, int64_t>> Store::unsynced() {
  using Out = std::pair<std::vector<RemoteChange>, int64_t>;
  int64_t watermark = 0;
  {
    auto st = KIV_TRY(conn_.cached("SELECT MAX(seq) FROM changes WHERE synced = 0"));
    bool row = KIV_TRY(st.step());
    if (!row || st.is_null(0)) return Out{{}, 0};
    watermark = st.int64(0);
  }
  // The partial index on unsent rows is named: left to itself the planner
  // walks the whole per-field index to save the grouping sort, which makes
  // the cost grow with the log instead of with what is unsent.
  auto st = KIV_TRY(conn_.cached(
      "SELECT c.hlc, c.device, c.entity, c.entity_id, c.field, c.new FROM changes c "
      "JOIN (SELECT entity, entity_id, field, MAX(seq) AS seq FROM changes "
      "INDEXED BY changes_unsynced WHERE synced = 0 AND seq <= ?1 GROUP BY entity, entity_id, field) last "
      "ON last.seq = c.seq ORDER BY c.seq"));
  st.bind(1, watermark);
  Out out{{}, watermark};
  while (KIV_TRY(st.step())) {
    RemoteChange c;
    c.h = st.text(0);
    c.d = st.text(1);
    c.e = st.text(2);
    c.i = st.text(3);
    c.f = st.text(4);
    std::string text = st.text(5);
    auto value = parse_json(text);
    c.v = value ? std::move(*value) : Json(nullptr);
    out.first.push_back(std::move(c));
  }
  return out;
}

Status Store::mark_synced(int64_t seq) {
  KIV_TRY(check_in_place());
  auto st = KIV_TRY(conn_.cached("UPDATE changes SET synced = 1 WHERE synced = 0 AND seq <= ?1"));
  st.bind(1, seq);
  return st.run();
}

// ---------------------------------------------------------------------------
// Remote changes: merging

namespace {

// Rolls the connection's open transaction back unless disarmed.
struct RollbackGuard {
  sql::Connection& conn;
  bool armed = true;
  ~RollbackGuard() {
    // Only while a transaction is open: after some errors SQLite has rolled it back itself.
    if (armed && !sqlite3_get_autocommit(conn.handle())) (void)conn.exec("ROLLBACK");
  }
};

// The outcome of writing one remote change.
enum class Write { applied, refused };

}  // namespace

Result<std::vector<RemoteChange>> Store::held_changes() {
  auto st = KIV_TRY(conn_.cached("SELECT value FROM meta WHERE key = 'sync_held'"));
  if (!KIV_TRY(st.step())) return std::vector<RemoteChange>{};
  // Written only by apply_remote below; should it ever not read, what it
  // held is given up rather than stopping every later merge.
  auto held = RemoteChange::parse_batch(st.text(0));
  return held ? std::move(*held) : std::vector<RemoteChange>{};
}

Result<size_t> Store::held_count() {
  return KIV_TRY(held_changes()).size();
}

Result<size_t> Store::apply_remote(const std::vector<RemoteChange>& changes) {
  KIV_TRY(check_in_place());
  KIV_TRY(conn_.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard{conn_};
  KIV_TRY(follow_file_clock());
  const std::string txn_id = new_id();
  size_t applied = 0;

  // Changes stamped too far ahead of this device's wall clock are kept
  // aside, not merged; each call merges those whose time has come, first.
  const int64_t latest = now_ms() + hlc::kMaxAheadMs;
  auto too_far = [&](const RemoteChange& c) { return hlc::Hlc::parse(c.h).first > latest; };
  auto key_of = [](const RemoteChange& c) { return c.h + '\n' + c.e + '\n' + c.i + '\n' + c.f; };
  std::vector<RemoteChange> held = KIV_TRY(held_changes());
  std::vector<RemoteChange> still_held;
  std::unordered_set<std::string> held_keys;
  std::vector<const RemoteChange*> work;
  work.reserve(held.size() + changes.size());
  for (const RemoteChange& c : held) {
    if (too_far(c)) {
      if (held_keys.insert(key_of(c)).second) still_held.push_back(c);
    } else {
      work.push_back(&c);
    }
  }
  const size_t held_before = still_held.size();
  const bool released = held_before < held.size();
  for (const RemoteChange& c : changes) work.push_back(&c);

  for (const RemoteChange* item : work) {
    const RemoteChange& c = *item;
    auto kind = Entity::from_name(c.e);
    if (!kind || !kind->check_field(c.f)) continue;
    // A clock text wider than the fixed widths would sort above every later
    // local change and drag this device's clock past the widths for good.
    if (!hlc::fixed_width(c.h)) continue;
    auto [wall, counter] = hlc::Hlc::parse(c.h);
    // Neither merged nor allowed to move the clock; kept once.
    if (wall > latest) {
      if (held_keys.insert(key_of(c)).second) still_held.push_back(c);
      continue;
    }
    const hlc::Hlc before = clock_;
    clock_.raise(wall, counter);

    {
      auto st = KIV_TRY(conn_.cached(
          "SELECT MAX(hlc) FROM changes WHERE entity = ?1 AND entity_id = ?2 AND field = ?3"));
      st.bind(1, c.e).bind(2, c.i).bind(3, c.f);
      bool row = KIV_TRY(st.step());
      if (row && !st.is_null(0) && !(st.text(0) < c.h)) continue;
    }

    const std::string table(kind->table());
    // A value a column refuses (a faulty peer's null for a NOT NULL column)
    // is skipped like an unknown field: otherwise the same page would come
    // back every round and sync would stall on it for good.
    auto write = [&]() -> Result<Write> {
      bool created = false;
      {
        auto st = KIV_TRY(conn_.cached("INSERT OR IGNORE INTO " + table + " (id) VALUES (?1)"));
        st.bind(1, c.i);
        KIV_TRY(st.run());
        created = conn_.changes() > 0;
      }
      Json old = KIV_TRY(read_field(conn_, *kind, c.i, c.f));
      Json next = normal_form(c.v);
      {
        auto st = KIV_TRY(
            conn_.cached("UPDATE " + table + " SET " + c.f + " = ?1 WHERE id = ?2"));
        st.bind(1, json_to_sql(next)).bind(2, c.i);
        Status ran = st.run();
        if (!ran) {
          if (sqlite3_errcode(conn_.handle()) != SQLITE_CONSTRAINT) return fail(ran.error());
          if (created) {
            auto del = KIV_TRY(conn_.cached("DELETE FROM " + table + " WHERE id = ?1"));
            del.bind(1, c.i);
            KIV_TRY(del.run());
          }
          return Write::refused;
        }
      }
      auto st = KIV_TRY(conn_.cached(
          "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new, synced) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)"));
      st.bind(1, txn_id)
          .bind(2, c.h)
          .bind(3, c.d)
          .bind(4, c.e)
          .bind(5, c.i)
          .bind(6, c.f)
          .bind(7, compact(old))
          .bind(8, compact(next));
      KIV_TRY(st.run());
      return Write::applied;
    };
    Write outcome = KIV_TRY(write());
    if (outcome == Write::refused) {
      clock_ = before;
      continue;
    }
    ++applied;
  }

  if (applied > 0) {
    int64_t seq = 0;
    {
      auto st = KIV_TRY(conn_.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM txns"));
      seq = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.int64(0); }));
    }
    auto st = KIV_TRY(conn_.prepare(
        "INSERT INTO txns (id, seq, label, kind, reverts, device, hlc) "
        "VALUES (?1, ?2, ?3, 'remote', NULL, 'remote', ?4)"));
    st.bind(1, txn_id)
        .bind(2, seq)
        .bind(3, "Synced " + std::to_string(applied) + " changes")
        .bind(4, work.back()->h);
    KIV_TRY(st.run());
  }
  if (released || still_held.size() > held_before) {
    auto st = KIV_TRY(conn_.prepare(
        still_held.empty()
            ? "DELETE FROM meta WHERE key = 'sync_held'"
            : "INSERT INTO meta(key, value) VALUES ('sync_held', ?1) ON CONFLICT(key) DO UPDATE "
              "SET value = excluded.value"));
    std::string text;
    if (!still_held.empty()) {
      text = remote_batch_text(still_held);
      st.bind_unowned(1, text);
    }
    KIV_TRY(st.run());
  }
  {
    auto st = KIV_TRY(conn_.prepare(
        "INSERT INTO meta(key, value) VALUES ('hlc', ?1) ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value"));
    st.bind(1, clock_.meta_text());
    KIV_TRY(st.run());
  }
  Status committed = conn_.exec("COMMIT");
  if (!committed) return fail(std::move(committed.error()));  // the guard rolls back
  guard.armed = false;
  if (applied > 0) ++logged_txns_;
  return applied;
}

}  // namespace kiv_core::store
