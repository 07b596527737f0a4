// Opening a store: the schema and its migrations, the device id and the
// clock, the meta table, and the write-ahead-log checkpoints.

#include "core/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/base/held_files.hpp"

namespace kiv_core::store {

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kCheckpointBusyTimeoutMs = 2000;
// How long a store that finds its file gone waits at first for the fold of
// its log: a checkpoint of its own background thread under way ends within
// it. A reader of another program is not waited for.
constexpr std::chrono::milliseconds kFoldPatience{250};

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

// Columns that tables gained after their first release, in the order they
// are appended to a file that lacks them.
struct AddedColumn {
  std::string_view table, column, type;
};
constexpr AddedColumn kAddedColumns[] = {{"steps", "done_at", "TEXT"},
                                         {"tasks", "today_sort", "REAL"},
                                         {"areas", "icon", "TEXT"},
                                         {"projects", "icon", "TEXT"},
                                         {"contexts", "icon", "TEXT"}};

// Appends `column` to `table` unless the table has it already.
Status add_column_if_missing(sql::Connection& conn, const AddedColumn& added) {
  std::string probe = "SELECT 1 FROM pragma_table_info('" + std::string(added.table) +
                      "') WHERE name = '" + std::string(added.column) + "'";
  auto st = KIV_TRY(conn.prepare(probe));
  bool present = KIV_TRY(st.step());
  if (present) return {};
  return conn.exec("ALTER TABLE " + std::string(added.table) + " ADD COLUMN " +
                   std::string(added.column) + " " + std::string(added.type) + ";");
}

// The objects kSchema creates, as "table NAME" and "index NAME".
std::vector<std::string> schema_objects() {
  std::vector<std::string> out;
  for (std::string_view type : {"table", "index"}) {
    std::string create = "CREATE " + std::string(type == "table" ? "TABLE" : "INDEX") +
                         " IF NOT EXISTS ";
    for (size_t at = kSchema.find(create); at != std::string_view::npos;
         at = kSchema.find(create, at)) {
      at += create.size();
      size_t end = kSchema.find_first_of(" (", at);
      out.push_back(std::string(type) + " " + std::string(kSchema.substr(at, end - at)));
    }
  }
  return out;
}

// What a file holds before anything is written to it.
struct Found {
  // Every object of the file's schema, as "table NAME", "index NAME", ...
  std::set<std::string> objects;
  // It has a table meta with the columns key and value and a
  // schema_version row: the mark every store has had since its first open.
  bool store_meta = false;

  // A file with no schema objects (new, or zero bytes) or with a store's meta.
  bool store_or_empty() const { return objects.empty() || store_meta; }
};

Result<Found> look_at(sql::Connection& conn) {
  Found found;
  {
    auto st = KIV_TRY(conn.prepare("SELECT type || ' ' || name FROM sqlite_schema"));
    while (KIV_TRY(st.step())) found.objects.insert(st.text(0));
  }
  if (found.objects.contains("table meta")) {
    // Does not compile when the table lacks either column.
    auto st = conn.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (st) found.store_meta = KIV_TRY(st->step());
  }
  return found;
}

// True when kSchema and the added columns would change nothing in the file:
// every object kSchema creates is among `objects` under its name with its
// kind (so each CREATE ... IF NOT EXISTS would be skipped) and every added
// column is there. This costs one statement that names the added columns
// (besides the read of the schema table that gave `objects`), where running
// them costs about thirty.
bool schema_in_place(sql::Connection& conn, const std::set<std::string>& objects) {
  for (const std::string& object : schema_objects())
    if (!objects.contains(object)) return false;
  // Prepared only: it compiles when every table has its added column.
  std::string names, from;
  for (size_t i = 0; i < std::size(kAddedColumns); ++i) {
    std::string alias = "t";
    alias += std::to_string(i);
    const char* comma = i ? ", " : "";
    names.append(comma).append(alias).append(".").append(kAddedColumns[i].column);
    from.append(comma).append(kAddedColumns[i].table).append(" ").append(alias);
  }
  return conn.prepare("SELECT " + names + " FROM " + from + " LIMIT 0").has_value();
}

Result<std::optional<std::string>> read_meta(sql::Connection& conn, std::string_view key) {
  auto st = KIV_TRY(conn.cached("SELECT value FROM meta WHERE key = ?1"));
  st.bind(1, key);
  bool row = KIV_TRY(st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

constexpr std::string_view kNotAStore =
    "the file holds tables but is not an Orvane database; it was left unchanged";

// Inside the transaction that init() opens: refuses a file that holds
// anything but is no store, creates the schema in an empty file, brings a
// store's schema up to date, and returns the device id (made for a new
// store, with its schema_version).
Result<std::string> make_or_migrate(sql::Connection& conn) {
  Found found = KIV_TRY(look_at(conn));
  if (!found.store_or_empty()) return fail(std::string(kNotAStore));
  if (!schema_in_place(conn, found.objects)) {
    KIV_TRY(conn.exec(kSchema));
    for (const AddedColumn& added : kAddedColumns) KIV_TRY(add_column_if_missing(conn, added));
  }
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
  return *device;
}

}  // namespace

namespace {

constexpr int kOpenExisting = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Error opening(const std::string& path, std::string why) {
  return Error(std::move(why)).context("opening " + path);
}

// An open of an existing file that failed: kFileGone when nothing is at
// `path`, else SQLite's own reason.
Error open_failed(const std::string& path, std::string sqlite_says) {
  struct stat st {};
  if (path.rfind("file:", 0) != 0 && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return opening(path, std::string(kFileGone));
  return opening(path, std::move(sqlite_says));
}

// What a write, or the background checkpoint, says once the store's file
// is not at its path.
std::string moved_message(const std::string& path) {
  return std::filesystem::path(path).filename().string() +
         " was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane to "
         "use the file now at that path.";
}

// What a write says while the store's path cannot be looked at; `error`
// is the errno of the look.
std::string unreachable_message(const std::string& path, int error) {
  return std::filesystem::path(path).filename().string() + " cannot be looked at just now (" +
         std::strerror(error) + "); nothing was saved. Try again once its folder answers.";
}

// Where `file` is now: at its path; gone from it (nothing there, or another
// file); or unknown, when the path cannot be looked at (a network share
// that does not answer, say), which is no reason to let the file go.
enum class Place { here, gone, unknown };

// `error` receives the errno of a look that failed.
Place place_of(const FileId& file, int* error = nullptr) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) {
    const int why = errno;
    if (error) *error = why;
    return why == ENOENT || why == ENOTDIR ? Place::gone : Place::unknown;
  }
  return st.st_dev == file.device && st.st_ino == file.inode ? Place::here : Place::gone;
}

bool at_path(const FileId& file) { return place_of(file) == Place::here; }

// The connection opened `file`. SQLite tells whether the path still names
// the file it opened (it compares the path's inode with that of its own
// descriptor); `file` at the path just before and just after that means it
// opened `file`, short of the file going away and coming back in between.
bool opened(sqlite3* db, const FileId& file) {
  if (!at_path(file)) return false;
  int moved = 1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved)
    return false;
  return at_path(file);
}

}  // namespace

Result<Store> Store::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(opening(path, "path holds a NUL byte"));
  // A new file is made private before SQLite sees it: it will hold the sync
  // key. SQLite gives its -wal and -shm files the same mode.
  if (path.rfind("file:", 0) != 0 && path != ":memory:" && !path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return open_with(path, kOpenExisting | SQLITE_OPEN_CREATE);
}

Result<Store> Store::open_existing(const FileId& file) {
  auto conn = KIV_TRY(open_connection(file));
  Store s = KIV_TRY(with_context(init(std::move(conn)), "opening " + file.path));
  s.file_ = file;
  s.background_ = true;
  return s;
}

Result<Store> Store::open_with(const std::string& path, int flags) {
  auto conn = sql::Connection::open(path, flags);
  if (!conn) return fail(opening(path, conn.error().top()));
  // Noted before anything else can happen to the path: the file SQLite has
  // just opened is the one there now.
  std::optional<FileId> file;
  if (const char* name = sqlite3_db_filename(conn->handle(), "main"); name && *name) {
    struct stat st {};
    if (::stat(name, &st) == 0) file = FileId{name, st.st_dev, st.st_ino};
  }
  Store s = KIV_TRY(with_context(init(std::move(*conn)), "opening " + path));
  s.file_ = std::move(file);
  return s;
}

std::string held_up_note(std::string_view moved_name) {
  const std::string name(moved_name);
  return " Another program still reads " + name + ", so Orvane's last changes wait beside it in " +
         name + "-wal, which SQLite reads with it: keep the two files together, and close that "
         "program to have them folded in.";
}

std::string aside_note(std::string_view aside_name) {
  const std::string aside(aside_name);
  return " Orvane cannot tell where it went, and another program still reads it, so Orvane's last "
         "changes wait in " + aside + ": close that program to have them folded into the moved "
         "file. Should Orvane and the assistant quit first, rename " + aside + " to the moved "
         "file's own name followed by -wal, in the moved file's folder, before you open that file.";
}

std::string stuck_note(std::string_view name) {
  const std::string log = std::string(name) + "-wal", map = std::string(name) + "-shm";
  return " Its last changes could not be moved out of the way: they wait in " + log + ", which "
         "SQLite would read into the file now at that path. Before anything opens that file, "
         "move " + log + " and " + map + " to the moved file's own name followed by -wal and "
         "-shm, in the moved file's folder.";
}

Status Store::check_in_place() {
  if (!file_) return {};
  if (!gone_) {
    int error = 0;
    const Place place = place_of(*file_, &error);
    if (place == Place::here) return {};
    if (place == Place::unknown) return fail(unreachable_message(file_->path, error));
    leave_file();
  }
  std::string refused = moved_message(file_->path);
  auto name_of = [](const std::string& path) {
    return std::filesystem::path(path).filename().string();
  };
  if (log_off_path_ && !file_left()) {
    if (log_stuck_)
      refused += stuck_note(name_of(file_->path));
    else if (log_aside_)
      refused += aside_note(name_of(*log_aside_));
    else if (moved_to_)
      refused += held_up_note(name_of(*moved_to_));
  }
  return fail(std::move(refused));
}

Result<sql::Connection> open_connection(const FileId& file) {
  auto conn = sql::Connection::open(file.path, kOpenExisting);
  if (!conn) return fail(open_failed(file.path, conn.error().top()));
  // Closed unread when it is not the file: SQLite reads nothing at the
  // open but the file's own header.
  if (!opened(conn->handle(), file)) {
    conn->close();
    return fail(open_failed(file.path, std::string(kNotTheFile)));
  }
  return std::move(*conn);
}

Result<Store> Store::init(sql::Connection conn) {
  KIV_TRY(conn.set_busy_timeout(kBusyTimeoutMs));
  // SQLite opens a file it may not write read-only without a word, and
  // would say so only at the first write.
  if (sqlite3_db_readonly(conn.handle(), "main") == 1) return fail(sqlite3_errstr(SQLITE_READONLY));
  // A file that holds anything but a store is refused before the switch
  // to the write-ahead log rewrites its header.
  if (!KIV_TRY(look_at(conn)).store_or_empty()) return fail(std::string(kNotAStore));
  KIV_TRY(conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
                    "PRAGMA foreign_keys = OFF;"));
  // The schema is made or migrated in one transaction, so that a failure
  // leaves nothing behind; the file is looked at again under its write
  // lock, so that two processes opening one new file make it once.
  KIV_TRY(conn.exec("BEGIN IMMEDIATE"));
  Result<std::string> device = make_or_migrate(conn);
  if (!device) {
    (void)conn.exec("ROLLBACK");
    return fail(std::move(device.error()));
  }
  KIV_TRY(conn.exec("COMMIT"));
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
  // Also once the file was let go, when the connection is a copy in memory.
  if (file_) return is_utf8(file_->path) ? file_->path : std::string();
  const char* name = sqlite3_db_filename(conn_.handle(), "main");
  if (!name || !is_utf8(name)) return {};
  return name;
}

Status Store::set_busy_timeout(int ms) { return conn_.set_busy_timeout(ms); }

Result<std::optional<std::string>> Store::meta(std::string_view key) {
  return read_meta(conn_, key);
}

Status Store::set_meta(std::string_view key, const std::optional<std::string>& value) {
  KIV_TRY(check_in_place());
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

Store::~Store() { close(); }

namespace {

// What "PRAGMA wal_checkpoint(MODE)" reports: frames in the log, and
// whether it folded back every one of them.
struct Folded {
  int64_t log = 0;
  bool all = false;
};

Result<Folded> checkpoint_with(sql::Connection& conn, std::string_view mode) {
  auto st = KIV_TRY(conn.prepare("PRAGMA wal_checkpoint(" + std::string(mode) + ")"));
  if (!KIV_TRY(st.step())) return Folded{};
  return Folded{st.int64(1), st.int64(0) == 0 && st.int64(1) == st.int64(2)};
}

// True while a statement of `db` has begun and not been reset.
bool statement_under_way(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

// A copy of `from`'s database in memory, in one read of it, that can only
// be read.
Result<sql::Connection> copy_into_memory(sql::Connection& from) {
  auto copy = KIV_TRY(sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", from.handle(), "main");
  if (!backup) return fail(copy.errmsg());
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return fail(sqlite3_errstr(stepped));
  if (finished != SQLITE_OK) return fail(sqlite3_errstr(finished));
  KIV_TRY(copy.exec("PRAGMA query_only = 1"));
  return copy;
}

}  // namespace

void Store::close() {
  read_clock_ = sql::Statement();
  readers_.clear();
  if (conn_.handle() && file_ && !background_ && !file_left() &&
      (gone_ || place_of(*file_) == Place::gone)) {
    gone_ = true;
    if (!log_off_path_) move_log_off_path();
    follow_moved_file();
    // What a reader of another program still keeps in the log stays
    // there, beside the moved file (or where the refusals said). A
    // deleted file keeps nothing.
    const bool folded = file_deleted_ || fold_log_into_file(kFoldPatience);
    close_on_moved_file(folded);
    return;
  }
  conn_.close();
}

void Store::leave_file() {
  gone_ = true;
  leaving_->found_gone = true;
  if (background_ || file_left() || !conn_.handle()) return;
  // A fold from inside a read or write of this connection would wait for
  // that read itself; the end of it lets the file go (finish_leaving).
  if (statement_under_way(conn_.handle()) || !sqlite3_get_autocommit(conn_.handle())) {
    leave_due_ = true;
    return;
  }
  leave_due_ = false;
  const bool first = !log_off_path_;
  if (first) {
    read_clock_ = sql::Statement();
    // The readers first: a read of theirs would hold frames in the log.
    readers_.clear();
    move_log_off_path();
  } else {
    follow_moved_file();
  }
  // A deleted file keeps nothing for anyone: there is nothing to fold.
  // Only the first try waits a moment, for a checkpoint of this process.
  const auto patience = first ? kFoldPatience : std::chrono::milliseconds(0);
  if (!file_deleted_ && !fold_log_into_file(patience)) {
    leave_due_ = true;
    return;
  }
  auto copy = copy_into_memory(conn_);
  close_on_moved_file(true);
  // Should the copy fail, reads find an empty database rather than none.
  if (!copy) copy = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (copy) conn_ = std::move(*copy);
  leaving_->left = true;
}

namespace {

// Where a store's file went once it left its path.
struct MovedTo {
  // No name is left for it.
  bool deleted = false;
  // Its name now, when one was found.
  std::optional<std::string> name;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` names the file `file` opened.
bool names(const std::string& path, const FileId& file) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

// Where `file` is now, while a descriptor of this process holds it: the
// name the kernel gives that descriptor; or, when that is no name of it
// any more (it was given a second name and the first was removed: the
// kernel then names it "{old path} (deleted)"), a name of it in its old
// folder; none when neither is found.
MovedTo moved_to(const FileId& file) {
  const auto now = held_files::find(file.device, file.inode);
  if (now && now->deleted) return {true, std::nullopt};
  if (now && names(now->path, file)) return {false, now->path};
  std::string folder = std::filesystem::path(file.path).parent_path().string();
  if (folder.empty()) folder = ".";
  return {false, held_files::name_in_folder(folder, file.device, file.inode)};
}

// What is at `path` when a descriptor of this process holds it: a log or
// shared-memory file of the store's connection. Only what this process
// has open is the store's: a file at the path that nobody here holds
// belongs to the file there now.
std::optional<struct stat> held_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !held_files::holds(st.st_dev, st.st_ino))
    return std::nullopt;
  return st;
}

// Moves the file at `at` (which is `ours`) to `to`, beside the moved file.
// A file already at `to` that is not this one is no part of the moved
// file (SQLite would read a stray log there into it, or take a stray
// shared-memory file for its own), so it first goes out of the way, to
// `to`.stray (or .stray-2, ...), and nothing is deleted; unless not
// `clear_way`, when it stays and nothing is moved. True when `ours` is at
// `to` then, also when another program's store put it there first.
bool put_beside(const std::string& at, const struct stat& ours, const std::string& to,
                bool clear_way = true) {
  for (int tries = 0; tries < 3; ++tries) {
    if (held_files::rename_without_replacing(at, to)) return true;
    const int why = errno;
    struct stat there {};
    if (::stat(to.c_str(), &there) == 0 && same_file(there, ours)) return true;
    if (why != EEXIST || !clear_way ||
        !held_files::rename_to_free_name(to, to + std::string(kStraySuffix)))
      return false;
  }
  return false;
}

}  // namespace

void Store::move_log_off_path() {
  log_off_path_ = true;
  const MovedTo where = moved_to(*file_);
  file_deleted_ = where.deleted;
  const std::string wal = file_->path + "-wal", shm = file_->path + "-shm";
  // The log first: the shared-memory file goes where it went.
  if (auto log = held_at(wal)) {
    if (where.deleted) {
      ::unlink(wal.c_str());
    } else if (where.name && put_beside(wal, *log, *where.name + "-wal")) {
      placed_log_ = Placed{*where.name + "-wal", log->st_dev, log->st_ino};
    } else if (auto aside = held_files::rename_to_free_name(wal, wal + std::string(kAsideSuffix))) {
      // Where the file went is unknown (or nothing can be put beside it):
      // the log leaves the path all the same, to a name the refusals give.
      log_aside_ = *aside;
      placed_log_ = Placed{*aside, log->st_dev, log->st_ino};
    } else {
      // The shared-memory file stays beside it.
      log_stuck_ = true;
      return;
    }
  }
  if (where.name && !log_aside_) moved_to_ = where.name;
  if (auto map = held_at(shm)) {
    if (moved_to_ && put_beside(shm, *map, *moved_to_ + "-shm")) {
      placed_shm_ = Placed{*moved_to_ + "-shm", map->st_dev, map->st_ino};
    } else {
      // Without a log beside the file it would go with, nobody opens it by
      // another name: those who have it mapped keep it, and at the path it
      // would be taken for the restored file's.
      ::unlink(shm.c_str());
    }
  }
}

void Store::follow_moved_file() {
  if (!log_off_path_ || log_stuck_ || file_deleted_ || !placed_log_) return;
  const MovedTo now = moved_to(*file_);
  if (now.deleted || !now.name || now.name == moved_to_) return;
  bool log_beside = false;
  for (auto [placed, suffix] : {std::pair(&placed_log_, "-wal"), std::pair(&placed_shm_, "-shm")}) {
    if (!*placed) continue;
    struct stat st {};
    if (::stat((*placed)->path.c_str(), &st) != 0 || st.st_dev != (*placed)->device ||
        st.st_ino != (*placed)->inode)
      continue;
    const std::string to = *now.name + suffix;
    // The shared-memory file only goes where the log went. A file at
    // those names now may be the log of a program that opened the file
    // there since: it is left alone, and so is the store's.
    if ((placed == &placed_log_ || log_beside) && put_beside((*placed)->path, st, to, false)) {
      (*placed)->path = to;
      if (placed == &placed_log_) log_beside = true;
    }
  }
  if (!log_beside) return;
  moved_to_ = now.name;
  log_aside_.reset();
}

void Store::close_on_moved_file(bool folded) {
  // Where the file is now, asked while the connection still holds it: it
  // may have moved on, or come back, since the log was put beside it.
  const MovedTo now = moved_to(*file_);
  // SQLite folds and removes nothing when it closes a connection whose file
  // is no longer at the path it opened, so the names there are safe.
  conn_.close();
  if (moved_to_ && now.name == moved_to_) {
    FileId moved{*moved_to_, file_->device, file_->inode};
    // A read opens the log and shared-memory file by the moved file's
    // names; when its connection is the file's last, its close folds what
    // is left and removes them. Another program's store doing the same at
    // that moment would make both closes see the other: a few more tries.
    for (int tries = 0; tries < 3; ++tries) {
      if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(5 * tries));
      auto tidy = open_connection(moved);
      if (!tidy) break;
      (void)tidy->exec("SELECT count(*) FROM sqlite_schema");
      tidy->close();
      struct stat st {};
      if (::stat((*moved_to_ + "-wal").c_str(), &st) != 0) break;
    }
    return;
  }
  // The log and shared-memory file this store moved lie where no file goes
  // with them (the file moved on or came back, or where it went was not
  // found): once the log is folded they hold nothing.
  if (!folded) return;
  for (const std::optional<Placed>* placed : {&placed_log_, &placed_shm_}) {
    if (!*placed) continue;
    struct stat st {};
    const bool ours = ::stat((*placed)->path.c_str(), &st) == 0 &&
                      st.st_dev == (*placed)->device && st.st_ino == (*placed)->inode;
    if (ours && (placed == &placed_shm_ || st.st_size == 0)) ::unlink((*placed)->path.c_str());
  }
}

void Store::finish_leaving() {
  if (!leaving_) return;
  if (leaving_->noted.exchange(false) && !gone_) (void)check_in_place();
  if (leave_due_) leave_file();
}

void Store::note_gone() {
  if (leaving_) leaving_->noted = true;
}

LetGo Store::let_go_state() const {
  if (!leaving_) return LetGo::none;
  if (leaving_->left) return LetGo::done;
  return leaving_->found_gone ? LetGo::under_way : LetGo::none;
}

Status Store::fold_log_into_file(std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + patience;
  // The busy timeout would wait for a reader of the log however long it
  // reads; the loop waits no longer than `patience`.
  (void)conn_.set_busy_timeout(0);
  Result<Folded> folded;
  for (;;) {
    folded = checkpoint_with(conn_, "TRUNCATE");
    if (!folded || folded->all || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)conn_.set_busy_timeout(kBusyTimeoutMs);
  if (!folded) return fail(std::move(folded.error()));
  if (!folded->all) return fail("frames are left in the log");
  return {};
}

Status Store::leave_checkpoints_to_background() {
  return conn_.exec("PRAGMA wal_autocheckpoint = 0;");
}

Result<std::span<sql::Connection>> Store::readers(size_t n) {
  if (readers_.size() < n) {
    if (!file_ || gone_) return std::span<sql::Connection>{};
    // A reader on another file would read another database.
    if (!check_in_place()) return std::span<sql::Connection>{};
    sql::Statement size = KIV_TRY(conn_.cached("PRAGMA cache_size"));
    const int64_t cache = KIV_TRY(sql::query_one(size, [](auto& st) { return st.int64(0); }));
    while (readers_.size() < n) {
      auto conn = KIV_TRY(open_connection(*file_));
      KIV_TRY(conn.set_busy_timeout(kBusyTimeoutMs));
      KIV_TRY(conn.exec("PRAGMA query_only = 1; PRAGMA cache_size = " + std::to_string(cache)));
      readers_.push_back(std::move(conn));
    }
  }
  return std::span<sql::Connection>(readers_.data(), n);
}

namespace {

// Size of the write-ahead log file of `conn`'s database; 0 when it has none.
int64_t log_file_bytes(sql::Connection& conn) {
  const char* log = sqlite3_filename_wal(sqlite3_db_filename(conn.handle(), "main"));
  struct stat st {};
  if (!log || ::stat(log, &st) != 0) return 0;
  return st.st_size;
}

// checkpoint(), returning the size of the log file it leaves.
Result<int64_t> fold_and_cut(const FileId& file, int64_t log_limit_bytes) {
  // The connection lives for this one call.
  auto conn = KIV_TRY(open_connection(file));
  KIV_TRY(conn.set_busy_timeout(kCheckpointBusyTimeoutMs));
  Folded passive = KIV_TRY(checkpoint_with(conn, "PASSIVE"));
  if (!passive.all || log_file_bytes(conn) < log_limit_bytes) return log_file_bytes(conn);
  // The cut holds the write lock while it folds back what was committed
  // since and while it shortens the file; so it is left for a moment when
  // no commit came during the passive checkpoint (a second one finds the
  // log as it was), and then writers wait for the shortening alone.
  Folded again = KIV_TRY(checkpoint_with(conn, "PASSIVE"));
  if (!again.all || again.log != passive.log) return log_file_bytes(conn);
  // A TRUNCATE checkpoint cuts the file only when no reader still reads
  // from the log. Without waiting: a writer or reader present means busy,
  // and the log is cut by a later call.
  KIV_TRY(conn.set_busy_timeout(0));
  KIV_TRY(checkpoint_with(conn, "TRUNCATE"));
  return log_file_bytes(conn);
}

}  // namespace

Status checkpoint(const FileId& file, int64_t log_limit_bytes) {
  KIV_TRY(fold_and_cut(file, log_limit_bytes));
  return {};
}

CheckpointThread::CheckpointThread(FileId file, std::function<LetGo()> leave,
                                   std::chrono::milliseconds period, int after_frames,
                                   int limit_frames, int64_t log_limit_bytes)
    : file_(std::move(file)),
      leave_(std::move(leave)),
      period_(period),
      after_frames_(after_frames),
      limit_frames_(limit_frames),
      log_limit_bytes_(log_limit_bytes),
      thread_([this] { loop(); }) {}

CheckpointThread::~CheckpointThread() { stop(); }

void CheckpointThread::follow(Store& store) {
  followed_store_ = &store;
  followed_ = store.conn().handle();
  frames_at_last_wake_ = 0;
  frames_at_last_fold_ = 0;
  sqlite3_wal_hook(followed_, &CheckpointThread::committed, this);
}

int CheckpointThread::committed(void* self, sqlite3* db, const char*, int frames) {
  auto* t = static_cast<CheckpointThread*>(self);
  // A log that starts over after a full checkpoint is shorter than before.
  if (frames < t->frames_at_last_wake_) t->frames_at_last_wake_ = 0;
  if (frames < t->frames_at_last_fold_) t->frames_at_last_fold_ = 0;
  if (frames >= t->limit_frames_ &&
      frames - t->frames_at_last_fold_ >= std::min(t->after_frames_, t->limit_frames_)) {
    // See follow(). Busy: the thread is folding back; the next commit
    // tries again. Otherwise, when not all of it could be folded back, a
    // reader holds older pages: try again once the log grew some more.
    int log = 0, folded = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &folded);
    if (rc != SQLITE_BUSY) t->frames_at_last_fold_ = frames;
  }
  if (frames - t->frames_at_last_wake_ >= t->after_frames_) {
    t->frames_at_last_wake_ = frames;
    {
      std::lock_guard lock(t->mutex_);
      t->due_ = true;
    }
    t->wake_.notify_one();
  }
  return SQLITE_OK;
}

void CheckpointThread::stop() {
  // A store that let its file go closed the connection the hook was on.
  if (followed_ && followed_store_->conn().handle() == followed_)
    sqlite3_wal_hook(followed_, nullptr, nullptr);
  followed_ = nullptr;
  followed_store_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CheckpointThread::Ended CheckpointThread::let_go(std::unique_lock<std::mutex>& lock) {
  for (bool first = true;; first = false) {
    lock.unlock();
    const LetGo state = leave_ ? leave_() : LetGo::done;
    // Only a store that has not found its file gone may still be on it: one
    // that has moved its log off the path is not to be checkpointed there.
    const bool back = state == LetGo::none && place_of(file_) == Place::here;
    // After the first call, which noted the file gone for the store's
    // owner: whoever reads the line and then asks the store finds it let go.
    if (first && !back) std::fprintf(stderr, "checkpoint: %s\n", moved_message(file_.path).c_str());
    lock.lock();
    if (state == LetGo::done) {
      left_ = true;
      return Ended::left;
    }
    if (back) return Ended::came_back;
    if (wake_.wait_for(lock, kLeaveRetry, [this] { return stopping_; })) return Ended::stopping;
  }
}

void CheckpointThread::loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  bool log_long = false;
  auto next = Clock::now() + period_;
  for (;;) {
    // A period passed, or the followed store's log grew long: either way a
    // checkpoint is due, unless the thread is to end. A log file left long
    // is tried again soon, so that it is cut once the writes stop, before
    // the next run of writes can build on it. In between, the file's place
    // is looked at.
    bool woken = wake_.wait_until(lock, std::min(next, Clock::now() + kPlaceCheckEvery),
                                  [this] { return stopping_ || due_; });
    if (stopping_) return;
    if (place_of(file_) == Place::gone) {
      const Ended ended = let_go(lock);
      if (ended == Ended::stopping) return;
      if (ended == Ended::left) break;
      continue;
    }
    if (!woken && Clock::now() < next) continue;
    due_ = false;
    lock.unlock();
    // A run that commits started falls amid a run of writes, which a cut
    // would make wait.
    int64_t limit = woken ? std::numeric_limits<int64_t>::max() : log_limit_bytes_;
    auto left = fold_and_cut(file_, limit);
    const bool moved = !left && place_of(file_) == Place::gone;
    if (!left && !moved) std::fprintf(stderr, "checkpoint: %s\n", left.error().full().c_str());
    log_long = left && *left >= log_limit_bytes_;
    next = Clock::now() + (log_long ? std::min(period_, kLogCutRetry) : period_);
    ++runs_;
    lock.lock();
    if (moved) {
      const Ended ended = let_go(lock);
      if (ended == Ended::stopping) return;
      if (ended == Ended::left) break;
    }
  }
  // The store's file was moved away and let go: nothing at the path is the
  // store's to fold back any more.
  wake_.wait(lock, [this] { return stopping_; });
}

}  // namespace kiv_core::store
