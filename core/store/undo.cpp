// Undo and redo: reverting a transaction from its change rows, and which
// task a transaction touched.

#include "core/store/store.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace kiv_core::store {

Result<std::optional<std::pair<std::string, std::string>>> Store::undo_target() {
  auto st = KIV_TRY(conn_.cached(
      "SELECT id, label FROM txns WHERE device = ?1 AND kind IN ('do', 'redo') AND undone = 0 "
      "ORDER BY seq DESC LIMIT 1"));
  st.bind(1, device_);
  bool row = KIV_TRY(st.step());
  if (!row) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(std::pair(st.text(0), st.text(1)));
}

Result<std::optional<std::string>> Store::undo() {
  auto target = KIV_TRY(undo_target());
  if (!target) return std::optional<std::string>();
  KIV_TRY(revert(target->first, "Undo " + target->second, "undo"));
  return std::optional<std::string>(target->second);
}

Result<std::optional<std::string>> Store::redo() {
  // The walk ends at the first action or at the first undo not yet redone,
  // so only the rows above that one are read.
  std::optional<std::pair<std::string, std::string>> target;  // (id, label)
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT id, kind, label, undone FROM txns WHERE device = ?1 ORDER BY seq DESC"));
    st.bind(1, device_);
    while (KIV_TRY(st.step())) {
      const std::string kind = st.text(1);
      if (kind == "do") return std::optional<std::string>();
      if (kind == "undo" && st.int64(3) != 1) {
        target.emplace(st.text(0), st.text(2));
        break;
      }
    }
  }
  if (!target) return std::optional<std::string>();
  const std::string& undo_label = target->second;
  std::string label = undo_label.rfind("Undo ", 0) == 0 ? undo_label.substr(5) : undo_label;
  KIV_TRY(revert(target->first, label, "redo"));
  return std::optional<std::string>(label);
}

namespace {

// A change row read back for a revert.
struct LoggedChange {
  std::string entity, entity_id, field, old;
};

// The change rows of a revert, written many to a statement. The rows keep
// their order, and so their seq numbers; what each statement costs besides
// its rows (starting, halting, the AUTOINCREMENT counter's update) is paid
// once per batch. Nothing reads the log while a revert writes it, so rows
// may wait for their batch.
class ChangeRows {
 public:
  ChangeRows(sql::Connection& conn, const std::string& txn, const std::string& device)
      : conn_(conn), txn_(txn), device_(device) {}

  Status add(std::string hlc, std::string_view entity, std::string_view id,
             std::string_view field, std::string old, std::string next) {
    rows_.push_back(
        {std::move(hlc), entity, std::string(id), field, std::move(old), std::move(next)});
    return rows_.size() == kBatch ? flush() : Status{};
  }

  // Writes the rows still waiting.
  Status flush() {
    if (rows_.empty()) return {};
    std::optional<sql::Statement> tail;
    sql::Statement* st;
    if (rows_.size() == kBatch) {
      if (!full_) full_ = KIV_TRY(conn_.prepare(insert_sql(kBatch)));
      st = &*full_;
      st->reset();
    } else {
      tail = KIV_TRY(conn_.prepare(insert_sql(rows_.size())));
      st = &*tail;
    }
    // The texts stay in rows_ until the statement has run, so SQLite may
    // read them where they are instead of copying each.
    int bound = SQLITE_OK;
    auto bind = [&](int at, std::string_view text) {
      int rc = sqlite3_bind_text64(st->handle(), at, text.data(), text.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
      if (bound == SQLITE_OK) bound = rc;
    };
    bind(1, txn_);
    bind(2, device_);
    for (size_t r = 0; r < rows_.size(); ++r) {
      const int at = static_cast<int>(3 + 6 * r);
      const Row& row = rows_[r];
      bind(at, row.hlc);
      bind(at + 1, row.entity);
      bind(at + 2, row.id);
      bind(at + 3, row.field);
      bind(at + 4, row.old);
      bind(at + 5, row.next);
    }
    if (bound != SQLITE_OK) return fail(sqlite3_errstr(bound));
    Status ran = st->run();
    // Nothing may point into rows_ once they are cleared.
    sqlite3_clear_bindings(st->handle());
    KIV_TRY(ran);
    rows_.clear();
    return {};
  }

 private:
  static constexpr size_t kBatch = 64;

  struct Row {
    std::string hlc;
    std::string_view entity;
    std::string id;
    std::string_view field;
    std::string old, next;
  };

  // The row insert of Txn::set, n rows at once: ?1 the transaction, ?2 the
  // device, then six parameters a row. OR FAIL: a refused row would end the
  // statement without taking back the rows before it, so SQLite keeps no
  // statement journal of every page the batch touches (a failure ends the
  // whole revert, which rolls everything back anyway).
  static std::string insert_sql(size_t n) {
    std::string q =
        "INSERT OR FAIL INTO changes (txn, hlc, device, entity, entity_id, field, old, new) "
        "VALUES ";
    for (size_t r = 0; r < n; ++r) {
      q += r ? ", (?1, " : "(?1, ";
      for (size_t k = 0; k < 6; ++k) {
        if (k == 1) q += "?2, ";
        q += '?';
        q += std::to_string(3 + 6 * r + k);
        q += k < 5 ? ", " : ")";
      }
    }
    return q;
  }

  sql::Connection& conn_;
  const std::string& txn_;
  const std::string& device_;
  std::vector<Row> rows_;
  std::optional<sql::Statement> full_;
};

// sql_to_json of a column's value, read without an sql::Value in between.
Json column_json(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, col);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, col);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      return utf8_lossy(p ? std::string_view(p, n) : std::string_view());
    }
    default:  // NULL, BLOB
      return nullptr;
  }
}

// What an old text of the change log gives back: the value it parses to,
// the normal form written to the column, and that form's text for the new
// change row. A revert meets a few texts ("", 0, null, "inbox") over and
// over, so each is worked out once (up to kRemembered texts of a revert).
struct OldValue {
  Json value;
  Json next;
  std::string next_text;
};

class OldValues {
 public:
  Result<const OldValue*> of(const std::string& text) {
    if (auto it = known_.find(text); it != known_.end()) return &it->second;
    Json value = KIV_TRY(parse_json(text));
    Json next = normal_form(value);
    std::string next_text = change_text(next);
    OldValue v{std::move(value), std::move(next), std::move(next_text)};
    if (known_.size() < kRemembered) return &known_.emplace(text, std::move(v)).first->second;
    last_ = std::move(v);
    return &last_;
  }

 private:
  static constexpr size_t kRemembered = 4096;
  std::unordered_map<std::string, OldValue> known_;
  OldValue last_;  // the latest text not remembered; valid until the next call
};

// The page cache of a connection, made larger for a large revert and set
// back when this ends. A revert writes into pages spread over the whole of
// the change log's indexes; with a cache smaller than the pages it dirties,
// SQLite writes pages to the log before the commit and reads them back, and
// writes them again at the commit.
class CacheForRevert {
 public:
  // The cache of `conn` holds at least kPerChange bytes a change row (at
  // most kLargest) until this ends; a larger cache stays as it is.
  static Result<CacheForRevert> make(sql::Connection& conn, size_t rows) {
    CacheForRevert c;
    const int64_t want_kib =
        static_cast<int64_t>(std::min(rows * kPerChange, kLargest) / 1024);
    const int64_t now = KIV_TRY(pragma(conn, "PRAGMA cache_size"));
    // A positive setting counts pages, a negative one KiB.
    const int64_t now_kib =
        now < 0 ? -now : now * KIV_TRY(pragma(conn, "PRAGMA page_size")) / 1024;
    if (now_kib >= want_kib) return c;
    KIV_TRY(conn.exec("PRAGMA cache_size = " + std::to_string(-want_kib)));
    c.conn_ = &conn;
    c.old_ = now;
    return c;
  }
  CacheForRevert(CacheForRevert&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), old_(o.old_) {}
  CacheForRevert& operator=(CacheForRevert&&) = delete;
  ~CacheForRevert() {
    // Setting the cache back cannot fail; if it did, the connection would
    // only keep the larger cache.
    if (conn_) (void)conn_->exec("PRAGMA cache_size = " + std::to_string(old_));
  }

 private:
  // Measured on the undo of a 10k import: its commit writes about 400
  // bytes of pages a change row; twice that leaves room for the pages it
  // reads again and again.
  static constexpr size_t kPerChange = 1024;
  static constexpr size_t kLargest = size_t{256} << 20;

  CacheForRevert() = default;

  static Result<int64_t> pragma(sql::Connection& conn, const char* q) {
    auto st = KIV_TRY(conn.prepare(q));
    return sql::query_one(st, [](sql::Statement& s) { return s.int64(0); });
  }

  sql::Connection* conn_ = nullptr;
  int64_t old_ = 0;
};

// Sets the fields of a revert back, with the outcome of Txn::set for each
// change row in turn: the same values compared, the same change rows and
// clock ticks in the same order, the same errors. The change rows that
// touch one record one after another (the fields of a created task, say)
// share one read of its row and one UPDATE of the fields they change; the
// record's change rows are logged once that UPDATE has run.
class Reverter {
 public:
  Reverter(Store& store, const std::string& txn)
      : store_(store), rows_(store.conn(), txn, store.device()) {}

  // Txn::set of the change row's field to its old value.
  Status apply(const LoggedChange& c) {
    auto kind = Entity::from_name(c.entity);
    if (!kind) return after_pending(std::move(kind.error()));
    auto old = old_values_.of(c.old);
    if (!old) return after_pending(std::move(old.error()));
    const auto& fields = kind->fields();
    const size_t f = static_cast<size_t>(std::find(fields.begin(), fields.end(), c.field) - fields.begin());
    if (f == fields.size()) return after_pending(std::move(kind->check_field(c.field).error()));
    // A field set again is read back from its column, as the column's type
    // may have changed what was written.
    if (!in_hand_ || *kind != kind_ || c.entity_id != id_ || pending_field(f)) {
      KIV_TRY(write_pending());
      KIV_TRY(read(*kind, c.entity_id));
    }
    if (same_value((*old)->value, stored_[f])) return {};
    if (!exists_)
      return fail(std::string(kind_.name()) + " " + id_ + " does not exist");
    pending_.push_back({f, std::move(stored_[f]), (*old)->next, (*old)->next_text});
    return {};
  }

  // Writes what is still pending. Call once after the last apply().
  Status finish() {
    KIV_TRY(write_pending());
    return rows_.flush();
  }

  // Change rows logged so far.
  size_t logged() const { return logged_; }

 private:
  struct Pending {
    size_t field;           // index into kind_.fields()
    Json old, next;         // as read_field read it; the normal form to write
    std::string next_text;  // change_text(next)
  };

  // `error`, unless a pending change fails first: in field order those
  // changes come before the one that failed.
  Status after_pending(Error error) {
    KIV_TRY(write_pending());
    return fail(std::move(error));
  }

  bool pending_field(size_t f) const {
    for (const Pending& p : pending_)
      if (p.field == f) return true;
    return false;
  }

  // A statement of this revert's own, prepared on first use.
  Result<sql::Statement*> statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
      it = statements_.emplace(sql, KIV_TRY(store_.conn().prepare(sql))).first;
    it->second.reset();
    return &it->second;
  }

  // Reads every field of the record, as read_field reads each.
  Status read(Entity kind, const std::string& id) {
    const auto& fields = kind.fields();
    std::string q = "SELECT ";
    for (size_t i = 0; i < fields.size(); ++i) q += (i ? ", " : "") + std::string(fields[i]);
    sql::Statement* st = KIV_TRY(statement(q + " FROM " + std::string(kind.table()) + " WHERE id = ?1"));
    st->bind(1, id);
    exists_ = KIV_TRY(st->step());
    stored_.assign(fields.size(), Json(nullptr));
    if (exists_)
      for (size_t i = 0; i < fields.size(); ++i) stored_[i] = column_json(st->handle(), static_cast<int>(i));
    st->reset();
    in_hand_ = true;
    kind_ = kind;
    id_ = id;
    return {};
  }

  // One UPDATE of the pending fields, then their change rows.
  Status write_pending() {
    if (pending_.empty()) return {};
    const std::string table(kind_.table());
    std::string q = "UPDATE " + table + " SET ";
    for (size_t k = 0; k < pending_.size(); ++k)
      q += (k ? ", " : "") + std::string(kind_.fields()[pending_[k].field]) + " = ?" + std::to_string(k + 2);
    sql::Statement* st = KIV_TRY(statement(q + " WHERE id = ?1"));
    st->bind(1, id_);
    for (size_t k = 0; k < pending_.size(); ++k)
      st->bind(static_cast<int>(k + 2), json_to_sql(pending_[k].next));
    if (Status ran = st->run(); !ran) {
      if (sqlite3_errcode(store_.conn().handle()) != SQLITE_CONSTRAINT) return ran;
      return write_one_by_one();
    }
    if (store_.conn().changes() == 0) return does_not_exist();
    for (const Pending& p : pending_) KIV_TRY(log(p));
    pending_.clear();
    return {};
  }

  // A column refused a value: the fields are set one at a time, as
  // Txn::set sets them, so that the refusal reported is the first one in
  // field order and the clock ticks for the fields set before it.
  Status write_one_by_one() {
    const std::string table(kind_.table());
    for (const Pending& p : pending_) {
      auto st = KIV_TRY(store_.conn().cached("UPDATE " + table + " SET " +
                                             std::string(kind_.fields()[p.field]) + " = ?1 WHERE id = ?2"));
      st.bind(1, json_to_sql(p.next)).bind(2, id_);
      KIV_TRY(st.run());
      if (store_.conn().changes() == 0) return does_not_exist();
      KIV_TRY(log(p));
    }
    pending_.clear();
    return {};
  }

  Status does_not_exist() const {
    return fail(std::string(kind_.name()) + " " + id_ + " does not exist");
  }

  Status log(const Pending& p) {
    std::string hlc = store_.clock().tick(now_ms(), store_.device());
    KIV_TRY(rows_.add(std::move(hlc), kind_.name(), id_, kind_.fields()[p.field], change_text(p.old),
                      p.next_text));
    ++logged_;
    return {};
  }

  Store& store_;
  ChangeRows rows_;
  std::unordered_map<std::string, sql::Statement> statements_;
  // The record in hand: its kind, id, whether its row exists, its fields.
  bool in_hand_ = false;
  Entity kind_ = Entity::task;
  std::string id_;
  bool exists_ = false;
  std::vector<Json> stored_;
  std::vector<Pending> pending_;  // each field at most once, in field order
  OldValues old_values_;
  size_t logged_ = 0;
};

}  // namespace

Status Store::revert(const std::string& id, const std::string& label, const std::string& kind) {
  std::vector<LoggedChange> changes;
  {
    // One write transaction's change rows have consecutive seq numbers, so
    // they are read straight from the table between the first and the last
    // (the index gives both); a row of another transaction in between would
    // only be skipped. Through the index, each row cost a seek of its own.
    auto st = KIV_TRY(conn_.cached(
        "SELECT entity, entity_id, field, old FROM changes "
        "WHERE seq BETWEEN (SELECT min(seq) FROM changes WHERE txn = ?1) "
        "AND (SELECT max(seq) FROM changes WHERE txn = ?1) AND +txn = ?1 ORDER BY seq DESC"));
    st.bind(1, id);
    while (KIV_TRY(st.step())) changes.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
  CacheForRevert cache = KIV_TRY(CacheForRevert::make(conn_, changes.size()));
  Txn tx = KIV_TRY(begin_kind(label, kind, id));
  {
    Reverter reverter(*this, tx.id());
    Status done = [&]() -> Status {
      for (const LoggedChange& c : changes) KIV_TRY(reverter.apply(c));
      return reverter.finish();
    }();
    tx.changes_ += reverter.logged();
    KIV_TRY(done);
  }
  {
    auto st = KIV_TRY(conn_.cached("UPDATE txns SET undone = 1 WHERE id = ?1"));
    st.bind(1, id);
    KIV_TRY(st.run());
  }
  KIV_TRY(tx.commit());
  return {};
}

Result<std::optional<std::pair<std::string, bool>>> Store::txn_task(const std::string& id) {
  using Out = std::optional<std::pair<std::string, bool>>;
  std::string entity, entity_id;
  {
    auto st = KIV_TRY(
        conn_.cached("SELECT entity, entity_id FROM changes WHERE txn = ?1 ORDER BY seq LIMIT 1"));
    st.bind(1, id);
    if (!KIV_TRY(st.step())) return Out();
    entity = st.text(0);
    entity_id = st.text(1);
  }
  if (entity == "task") return Out(std::pair(entity_id, false));
  bool inside;
  std::string_view table;
  if (entity == "step") {
    inside = true, table = "steps";
  } else if (entity == "task_context") {
    inside = true, table = "task_contexts";
  } else if (entity == "attachment") {
    inside = true, table = "attachments";
  } else if (entity == "completion") {
    inside = false, table = "completions";
  } else {
    return Out();
  }
  std::string parent;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT new FROM changes WHERE txn = ?1 AND entity_id = ?2 AND field = 'task_id' LIMIT 1"));
    st.bind(1, id).bind(2, entity_id);
    if (KIV_TRY(st.step())) {
      auto v = parse_json(st.text(0));
      if (v && v->is_string()) parent = v->get<std::string>();
    }
  }
  if (parent.empty()) {
    auto st = KIV_TRY(conn_.cached("SELECT task_id FROM " + std::string(table) + " WHERE id = ?1"));
    st.bind(1, entity_id);
    if (KIV_TRY(st.step())) parent = st.text(0);
  }
  if (parent.empty()) return Out();
  return Out(std::pair(parent, inside));
}

}  // namespace kiv_core::store
