#include "core/store/store.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/base/clock.hpp"

namespace kiv_core::store {

// ---------------------------------------------------------------------------
// Entity catalogue

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view table;
  std::vector<std::string_view> fields;
};

const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> k = {
      {"area", "areas", {"title", "sort", "icon", "created_at", "deleted"}},
      {"project",
       "projects",
       {"title", "notes", "area_id", "status", "due", "sort", "completed_at", "icon",
        "created_at", "deleted"}},
      {"task",
       "tasks",
       {"title", "notes", "list", "project_id", "area_id", "waiting_for", "due", "defer_until",
        "reminder_at", "important", "my_day", "recurrence", "status", "completed_at", "sort",
        "today_sort", "created_at", "deleted"}},
      {"step", "steps", {"task_id", "title", "done", "done_at", "sort", "created_at", "deleted"}},
      {"context", "contexts", {"name", "sort", "icon", "created_at", "deleted"}},
      {"task_context", "task_contexts", {"task_id", "context_id", "created_at", "deleted"}},
      {"completion", "completions", {"task_id", "completed_at", "due", "created_at", "deleted"}},
      {"attachment",
       "attachments",
       {"task_id", "name", "path", "size", "created_at", "deleted"}},
      {"setting", "settings", {"value", "created_at", "deleted"}},
  };
  return k;
}

}  // namespace

const std::vector<Entity>& Entity::all() {
  static const std::vector<Entity> a = {area,    project,      task,       step,      context,
                                        task_context, completion, attachment, setting};
  return a;
}

Result<Entity> Entity::from_name(std::string_view name) {
  for (Entity e : all())
    if (e.name() == name) return e;
  return fail("unknown entity " + std::string(name));
}

std::string_view Entity::name() const { return kinds()[kind_].name; }
std::string_view Entity::table() const { return kinds()[kind_].table; }
const std::vector<std::string_view>& Entity::fields() const { return kinds()[kind_].fields; }

Status Entity::check_field(std::string_view field) const {
  for (auto f : fields())
    if (f == field) return {};
  return fail(std::string(name()) + " has no field " + std::string(field));
}

// ---------------------------------------------------------------------------
// Field values

sql::Value json_to_sql(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::monostate{};
    case Json::value_t::boolean:
      return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    default:  // array, object, binary
      return compact(v);
  }
}

Json sql_to_json(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(x) ? Json(x) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return utf8_lossy(x);
        } else {
          return nullptr;  // NULL, BLOB
        }
      },
      v);
}

Json normal_form(const Json& value) {
  sql::Value s = json_to_sql(value);
  if (auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d)) return nullptr;
    if (std::fabs(*d) < 9e15 && std::trunc(*d) == *d) return static_cast<int64_t>(*d);
    return *d;
  }
  if (auto* i = std::get_if<int64_t>(&s)) return *i;
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  return nullptr;
}

bool same_value(const Json& a, const Json& b) {
  Json x = normal_form(a), y = normal_form(b);
  if (x.is_null() || y.is_null()) return x.is_null() && y.is_null();
  if (x.is_number_integer() && y.is_number_integer()) return x.get<int64_t>() == y.get<int64_t>();
  if (x.is_number_float() && y.is_number_float()) return x.get<double>() == y.get<double>();
  if (x.is_string() && y.is_string()) return x.get_ref<const std::string&>() == y.get_ref<const std::string&>();
  return false;
}

Result<Json> read_field(sql::Connection& conn, Entity kind, std::string_view id,
                        std::string_view field) {
  std::string q = "SELECT " + std::string(field) + " FROM " + std::string(kind.table()) +
                  " WHERE id = ?1";
  auto st = KIV_TRY(conn.cached(q));
  st.bind(1, id);
  bool row = KIV_TRY(st.step());
  if (!row) return Json(nullptr);
  return sql_to_json(st.value(0));
}

// ---------------------------------------------------------------------------
// Small helpers

std::string new_id() {
  // libsodium's generator draws from the system's random source with one
  // call per id (libuuid made five system calls for each).
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char u[16];
  randombytes_buf(u, sizeof u);
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

int64_t now_ms() { return clock::now_ms(); }

std::string now_iso() {
  int64_t ms = now_ms();
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---------------------------------------------------------------------------
// Opening and the schema

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kCheckpointBusyTimeoutMs = 2000;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS areas (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  sort REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1,
  icon TEXT
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  area_id TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  due TEXT,
  sort REAL NOT NULL DEFAULT 0,
  completed_at TEXT,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1,
  icon TEXT
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  list TEXT NOT NULL DEFAULT 'inbox',
  project_id TEXT,
  area_id TEXT,
  waiting_for TEXT,
  due TEXT,
  defer_until TEXT,
  reminder_at TEXT,
  important INTEGER NOT NULL DEFAULT 0,
  my_day TEXT,
  recurrence TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  completed_at TEXT,
  sort REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1,
  today_sort REAL
);
CREATE INDEX IF NOT EXISTS tasks_list ON tasks(status, list) WHERE deleted = 0;
CREATE INDEX IF NOT EXISTS tasks_project ON tasks(project_id) WHERE deleted = 0;
CREATE TABLE IF NOT EXISTS steps (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  done INTEGER NOT NULL DEFAULT 0,
  done_at TEXT,
  sort REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS steps_task ON steps(task_id);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS attachments_task ON attachments(task_id);
CREATE TABLE IF NOT EXISTS settings (
  id TEXT PRIMARY KEY,
  value TEXT,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS contexts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  sort REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1,
  icon TEXT
);
CREATE TABLE IF NOT EXISTS task_contexts (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL DEFAULT '',
  context_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS task_contexts_task ON task_contexts(task_id);
CREATE TABLE IF NOT EXISTS completions (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL DEFAULT '',
  completed_at TEXT,
  due TEXT,
  created_at TEXT NOT NULL DEFAULT '',
  deleted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS completions_task ON completions(task_id);
CREATE TABLE IF NOT EXISTS txns (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  reverts TEXT,
  undone INTEGER NOT NULL DEFAULT 0,
  device TEXT NOT NULL,
  hlc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS txns_seq ON txns(seq);
CREATE TABLE IF NOT EXISTS changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  txn TEXT NOT NULL,
  hlc TEXT NOT NULL,
  device TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  field TEXT NOT NULL,
  old TEXT NOT NULL,
  new TEXT NOT NULL,
  synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS changes_txn ON changes(txn);
CREATE INDEX IF NOT EXISTS changes_field ON changes(entity, entity_id, field);
CREATE INDEX IF NOT EXISTS changes_unsynced ON changes(seq) WHERE synced = 0;
CREATE TABLE IF NOT EXISTS import_map (
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  PRIMARY KEY (source, source_id)
);
)sql";

// Appends `column` to `table` unless the table has it already.
Status add_column_if_missing(sql::Connection& conn, std::string_view table,
                             std::string_view column, std::string_view type) {
  std::string probe = "SELECT 1 FROM pragma_table_info('" + std::string(table) +
                      "') WHERE name = '" + std::string(column) + "'";
  auto st = KIV_TRY(conn.prepare(probe));
  bool present = KIV_TRY(st.step());
  if (present) return {};
  return conn.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                   " " + std::string(type) + ";");
}

Result<std::optional<std::string>> read_meta(sql::Connection& conn, std::string_view key) {
  auto st = KIV_TRY(conn.cached("SELECT value FROM meta WHERE key = ?1"));
  st.bind(1, key);
  bool row = KIV_TRY(st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

}  // namespace

Result<Store> Store::open(const std::string& path) {
  auto opening = [&](std::string why) {
    return fail(Error(std::move(why)).context("opening " + path));
  };
  if (path.find('\0') != std::string::npos) return opening("path holds a NUL byte");
  // A new file is made private before SQLite sees it: it will hold the sync
  // key. SQLite gives its -wal and -shm files the same mode.
  if (path.rfind("file:", 0) != 0 && path != ":memory:" && !path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto conn = sql::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return opening(conn.error().top());
  return init(std::move(*conn));
}

Result<Store> Store::init(sql::Connection conn) {
  KIV_TRY(conn.set_busy_timeout(kBusyTimeoutMs));
  KIV_TRY(conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
                    "PRAGMA foreign_keys = OFF;"));
  KIV_TRY(conn.exec(kSchema));
  KIV_TRY(add_column_if_missing(conn, "steps", "done_at", "TEXT"));
  KIV_TRY(add_column_if_missing(conn, "tasks", "today_sort", "REAL"));
  for (std::string_view table : {"areas", "projects", "contexts"})
    KIV_TRY(add_column_if_missing(conn, table, "icon", "TEXT"));
  {
    auto st = KIV_TRY(conn.prepare(
        "UPDATE meta SET value = ?1 WHERE key = 'schema_version' AND CAST(value AS INTEGER) < ?1"));
    st.bind(1, int64_t{kSchemaVersion});
    KIV_TRY(st.run());
  }
  std::optional<std::string> device = KIV_TRY(read_meta(conn, "device_id"));
  if (!device) {
    device = new_id().substr(0, 8);
    auto ins = KIV_TRY(conn.prepare("INSERT INTO meta(key, value) VALUES ('device_id', ?1)"));
    ins.bind(1, *device);
    KIV_TRY(ins.run());
    auto ver = KIV_TRY(conn.prepare("INSERT INTO meta(key, value) VALUES ('schema_version', ?1)"));
    ver.bind(1, std::to_string(kSchemaVersion));
    KIV_TRY(ver.run());
  }
  std::optional<std::string> clock = KIV_TRY(read_meta(conn, "hlc"));
  Store s(std::move(conn));
  s.device_ = *device;
  if (clock) {
    auto [wall, counter] = hlc::Hlc::parse(*clock);
    s.clock_ = hlc::Hlc{wall, counter};
  }
  return s;
}

std::string Store::db_path() const {
  const char* name = sqlite3_db_filename(conn_.handle(), "main");
  if (!name || !is_utf8(name)) return {};
  return name;
}

Status Store::set_busy_timeout(int ms) { return conn_.set_busy_timeout(ms); }

Result<std::optional<std::string>> Store::meta(std::string_view key) {
  return read_meta(conn_, key);
}

Status Store::set_meta(std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    auto st = KIV_TRY(conn_.cached(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value"));
    st.bind(1, key).bind(2, *value);
    return st.run();
  }
  auto st = KIV_TRY(conn_.cached("DELETE FROM meta WHERE key = ?1"));
  st.bind(1, key);
  return st.run();
}

Status Store::leave_checkpoints_to_background() {
  return conn_.exec("PRAGMA wal_autocheckpoint = 0;");
}

Status checkpoint(const std::string& path) {
  // The opening flags of Store::open, without its set-up: no schema work,
  // no pragmas. The connection lives for this one call.
  auto conn = KIV_TRY(sql::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  KIV_TRY(conn.set_busy_timeout(kCheckpointBusyTimeoutMs));
  auto st = KIV_TRY(conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
  return st.run();
}

CheckpointThread::CheckpointThread(std::string path, std::chrono::milliseconds period)
    : path_(std::move(path)), period_(period), thread_([this] { loop(); }) {}

CheckpointThread::~CheckpointThread() { stop(); }

void CheckpointThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CheckpointThread::loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    if (auto done = checkpoint(path_); !done)
      std::fprintf(stderr, "checkpoint: %s\n", done.error().full().c_str());
    ++runs_;
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Transactions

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

// ---------------------------------------------------------------------------
// Undo and redo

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
  struct Row {
    std::string id, kind, label;
    int64_t undone;
  };
  std::vector<Row> rows;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT id, kind, label, undone FROM txns WHERE device = ?1 ORDER BY seq DESC"));
    st.bind(1, device_);
    while (KIV_TRY(st.step())) rows.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
  }
  for (const Row& r : rows) {
    if (r.kind == "do") return std::optional<std::string>();
    if (r.kind == "undo" && r.undone != 1) {
      std::string label = r.label.rfind("Undo ", 0) == 0 ? r.label.substr(5) : r.label;
      KIV_TRY(revert(r.id, label, "redo"));
      return std::optional<std::string>(label);
    }
  }
  return std::optional<std::string>();
}

Status Store::revert(const std::string& id, const std::string& label, const std::string& kind) {
  struct Change {
    std::string entity, entity_id, field, old;
  };
  std::vector<Change> changes;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT entity, entity_id, field, old FROM changes WHERE txn = ?1 ORDER BY seq DESC"));
    st.bind(1, id);
    while (KIV_TRY(st.step())) changes.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
  Txn tx = KIV_TRY(begin_kind(label, kind, id));
  for (const Change& c : changes) {
    Entity e = KIV_TRY(Entity::from_name(c.entity));
    Json value = KIV_TRY(parse_json(c.old));
    KIV_TRY(tx.set(e, c.entity_id, c.field, value));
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

// ---------------------------------------------------------------------------
// Remote changes: the wire record

namespace kiv_core::store {

namespace {

constexpr std::array<std::string_view, 6> kChangeKeys = {"h", "d", "e", "i", "f", "v"};
constexpr std::string_view kChangeExpected = "struct RemoteChange";

int change_key_index(std::string_view key) {
  for (size_t k = 0; k < kChangeKeys.size(); ++k)
    if (kChangeKeys[k] == key) return static_cast<int>(k);
  return -1;
}

// How a value that has the wrong type is named in a reading error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + compact(v) + "`";
    case Json::value_t::string:
      return "string " + compact(v);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(kChangeExpected) +
         " with 6 elements";
}

// A SAX reader that builds the parsed value and checks every record of the
// wire form on the way, in document order, so that the first fault met is
// the one reported. It exists because the DOM reader keeps only the last of
// two equal keys, and a record with a duplicate field must be refused.
class ChangeReader : public nlohmann::json_sax<Json> {
 public:
  explicit ChangeReader(bool batch) : batch_(batch) {}

  Json root;
  std::string error;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool b) override { return scalar(Json(b)); }
  bool number_integer(number_integer_t n) override { return scalar(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return scalar(Json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return scalar(Json(d)); }
  bool string(string_t& s) override { return scalar(Json(std::move(s))); }
  bool binary(binary_t&) override { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }

  bool key(string_t& k) override {
    Frame& top = frames_.back();
    if (top.role == Role::record_object) {
      int idx = change_key_index(k);
      if (idx >= 0) {
        if (top.seen[idx]) return fault("duplicate field `" + k + "`");
        top.seen[idx] = true;
      }
      top.field = idx;
    }
    key_ = std::move(k);
    return true;
  }

  bool end_object() override {
    Frame top = frames_.back();
    frames_.pop_back();
    if (top.role == Role::record_object) {
      for (size_t k = 0; k < kChangeKeys.size(); ++k)
        if (!top.seen[k]) return fault("missing field `" + std::string(kChangeKeys[k]) + "`");
    }
    return true;
  }

  bool end_array() override {
    Frame top = frames_.back();
    frames_.pop_back();
    if (top.role == Role::record_array && top.count < kChangeKeys.size())
      return fault(invalid_length(top.count));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fault(e.what());
  }

 private:
  enum class Role { batch, record_object, record_array, other };
  struct Frame {
    Json* node;
    Role role;
    std::array<bool, 6> seen{};
    int field = -1;    // record_object: index of the key being read, -1 for others
    size_t count = 0;  // arrays: elements so far
  };

  bool fault(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // What the next value is, judged by its place; fails on a misplaced type.
  // Returns the role a container opened there takes.
  std::optional<Role> place(const Json& v) {
    bool container = v.is_object() || v.is_array();
    auto record = [&]() -> std::optional<Role> {
      if (v.is_object()) return Role::record_object;
      if (v.is_array()) return Role::record_array;
      fault(invalid_type(v, kChangeExpected));
      return std::nullopt;
    };
    if (frames_.empty()) {
      if (!batch_) return record();
      if (v.is_array()) return Role::batch;
      fault(invalid_type(v, "a sequence"));
      return std::nullopt;
    }
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::batch:
        return record();
      case Role::record_object:
        if (top.field >= 0 && top.field < 5 && !v.is_string()) {
          fault(invalid_type(v, "a string"));
          return std::nullopt;
        }
        return Role::other;
      case Role::record_array:
        if (top.count >= kChangeKeys.size()) {
          fault(invalid_length(top.count + 1));
          return std::nullopt;
        }
        if (top.count < 5 && !v.is_string()) {
          fault(invalid_type(v, "a string"));
          return std::nullopt;
        }
        return Role::other;
      default:
        (void)container;
        return Role::other;
    }
  }

  // Puts v into the value being built and returns where it now lives.
  Json* attach(Json v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = frames_.back();
    ++top.count;
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    Json& slot = (*top.node)[key_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(Json v) {
    if (!place(v)) return false;
    attach(std::move(v));
    return true;
  }

  bool open(Json v) {
    auto role = place(v);
    if (!role) return false;
    Json* node = attach(std::move(v));
    frames_.push_back(Frame{node, *role});
    return true;
  }

  bool batch_;
  std::vector<Frame> frames_;
  std::string key_;
};

Result<Json> read_checked(std::string_view text, bool batch) {
  KIV_TRY(check_nesting(text));
  ChangeReader reader(batch);
  bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || !reader.error.empty())
    return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.root);
}

}  // namespace

Json RemoteChange::to_json() const {
  Json j = Json::object();
  j["h"] = h;
  j["d"] = d;
  j["e"] = e;
  j["i"] = i;
  j["f"] = f;
  j["v"] = v;
  return j;
}

std::string RemoteChange::to_text() const { return compact(to_json()); }

std::string remote_batch_text(const std::vector<RemoteChange>& changes) {
  std::string out = "[";
  for (size_t k = 0; k < changes.size(); ++k) {
    if (k) out += ',';
    out += changes[k].to_text();
  }
  out += ']';
  return out;
}

Result<RemoteChange> RemoteChange::from_json(const Json& value) {
  std::array<const Json*, 6> parts{};
  if (value.is_object()) {
    for (size_t k = 0; k < kChangeKeys.size(); ++k) {
      auto it = value.find(std::string(kChangeKeys[k]));
      if (it == value.end()) return fail("missing field `" + std::string(kChangeKeys[k]) + "`");
      parts[k] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != kChangeKeys.size()) return fail(invalid_length(value.size()));
    for (size_t k = 0; k < kChangeKeys.size(); ++k) parts[k] = &value[k];
  } else {
    return fail(invalid_type(value, kChangeExpected));
  }
  for (size_t k = 0; k < 5; ++k)
    if (!parts[k]->is_string()) return fail(invalid_type(*parts[k], "a string"));
  RemoteChange c;
  c.h = parts[0]->get<std::string>();
  c.d = parts[1]->get<std::string>();
  c.e = parts[2]->get<std::string>();
  c.i = parts[3]->get<std::string>();
  c.f = parts[4]->get<std::string>();
  c.v = *parts[5];
  return c;
}

Result<RemoteChange> RemoteChange::parse(std::string_view text) {
  Json value = KIV_TRY(read_checked(text, false));
  return from_json(value);
}

Result<std::vector<RemoteChange>> RemoteChange::parse_batch(std::string_view text) {
  Json value = KIV_TRY(read_checked(text, true));
  std::vector<RemoteChange> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(KIV_TRY(from_json(item)));
  return out;
}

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
    if (armed && !sqlite3_get_autocommit(conn.handle())) (void)conn.exec("ROLLBACK");
  }
};

// The outcome of writing one remote change.
enum class Write { applied, refused };

}  // namespace

Result<size_t> Store::apply_remote(const std::vector<RemoteChange>& changes) {
  KIV_TRY(conn_.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard{conn_};
  const std::string txn_id = new_id();
  size_t applied = 0;

  for (const RemoteChange& c : changes) {
    auto kind = Entity::from_name(c.e);
    if (!kind || !kind->check_field(c.f)) continue;
    // A clock text wider than the fixed widths would sort above every later
    // local change and drag this device's clock past the widths for good.
    if (!hlc::fixed_width(c.h)) continue;
    const hlc::Hlc before = clock_;
    auto [wall, counter] = hlc::Hlc::parse(c.h);
    if (wall > clock_.wall || (wall == clock_.wall && counter > clock_.counter))
      clock_ = hlc::Hlc{wall, counter};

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
        .bind(4, changes.back().h);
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
  return applied;
}

}  // namespace kiv_core::store
