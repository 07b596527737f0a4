// The data store: one SQLite database file holding every record, the
// field-by-field change log, the transaction log and the key/value meta table.
//
// Every local write goes through a Txn: one user action, one immediate SQLite
// transaction, one undo step. A Store is used by one thread at a time; code
// that shares one keeps it behind a mutex. Other threads and processes open
// their own Store on the same file; SQLite's write-ahead log, the busy
// timeout and immediate transactions order the writers.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/hlc.hpp"
#include "core/store/remote_change.hpp"
#include "core/base/json.hpp"
#include "core/store/sqlite.hpp"

namespace kiv_core::store {

// The schema version this build creates and migrates to.
inline constexpr int kSchemaVersion = 4;

// ---------------------------------------------------------------------------
// Entity catalogue

// One of the nine record kinds that the change log covers.
class Entity {
 public:
  enum Kind { area, project, task, step, context, task_context, completion, attachment, setting };

  constexpr Entity(Kind k) : kind_(k) {}  // NOLINT: implicit on purpose
  constexpr Kind kind() const { return kind_; }
  constexpr bool operator==(const Entity&) const = default;

  // The kind whose name is `name`, matched byte for byte.
  // Fails with "unknown entity {name}".
  static Result<Entity> from_name(std::string_view name);

  // The name stored in the change log and sent in sync records ("task").
  std::string_view name() const;
  // The table of the kind ("tasks").
  std::string_view table() const;
  // The fields a change may set: every column but id, in table order.
  const std::vector<std::string_view>& fields() const;
  // Succeeds when the kind has `field`; else "{kind} has no field {field}".
  Status check_field(std::string_view field) const;

  static const std::vector<Entity>& all();

 private:
  Kind kind_;
};

// ---------------------------------------------------------------------------
// Field values

// JSON → SQLite: null → NULL, booleans → 1/0, integers → INTEGER (unsigned
// above INT64_MAX → REAL), doubles → REAL, strings → TEXT, arrays and
// objects → their compact JSON text.
sql::Value json_to_sql(const Json& value);

// SQLite → JSON: INTEGER → integer, finite REAL → double (else null), TEXT →
// string (invalid UTF-8 becomes U+FFFD), NULL and BLOB → null.
Json sql_to_json(const sql::Value& value);

// The normal form that decides whether a set changes anything: json_to_sql
// of the value read back, with a REAL of no fraction below 9e15 in absolute
// value turned into an integer. Only null, integers, doubles and strings.
Json normal_form(const Json& value);

// A value's text in the change log: what compact() writes, with strings and
// signed integers (nearly every value) written without the serializer.
std::string change_text(const Json& value);

// Equality of normal forms with an integer never equal to a double.
bool same_value(const Json& a, const Json& b);

// Reads one field of one record as JSON (null for a missing record).
// REQUIRES: `field` was accepted by Entity::check_field or is a fixed column
// name of the caller: it is placed into the SQL text.
Result<Json> read_field(sql::Connection& conn, Entity kind, std::string_view id,
                        std::string_view field);

// ---------------------------------------------------------------------------
// Small helpers

// A new version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string new_id();
// The current UTC time in ms since the Unix epoch (clock::now_ms).
int64_t now_ms();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso();

// (field name, value) pairs, set in order.
using Fields = std::vector<std::pair<std::string, Json>>;

class Txn;

// ---------------------------------------------------------------------------
// The store

// Which file a store opened: its path as SQLite names it, and the device
// and inode found there right after the open. Every later connection to
// the file checks against it (open_connection), so that a file put at the
// path afterwards is never taken for the store's.
struct FileId {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// How far a store is in letting its file go (see Store::let_go_state()).
enum class LetGo { none, under_way, done };

class Store {
 public:
  // Opens or creates the database file (a new file is created 0600; its
  // folder must exist), sets the connection's busy timeout (15 s) and
  // pragmas (the write-ahead log among them), creates or migrates the
  // schema to version 4 in one transaction, and loads the device id and
  // the clock.
  // A file with no schema objects (new, or zero bytes) becomes a new store;
  // one whose table meta has a schema_version row is a store and is
  // migrated. Any other file that holds tables, views or indexes is
  // refused ("the file holds tables but is not an Orvane database; it was
  // left unchanged") before anything is written to it; so is a file SQLite
  // may only read ("attempt to write a readonly database"). Every failure
  // reads "opening {path}" over the reason (SQLite's message, such as "file
  // is not a database"); a schema that cannot be made or migrated is
  // rolled back whole, so no part of it is left behind.
  static Result<Store> open(const std::string& path);
  // Store::open for every connection after the first (a background pass
  // of its own) on the file another store opened: the same, except that it
  // never makes the file and opens only that file (see open_connection). It
  // fails with "opening {path}: {kFileGone}" when nothing is at the path,
  // and with "opening {path}: {kNotTheFile}" when another file is there,
  // having read and written nothing.
  static Result<Store> open_existing(const FileId& file);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  // Closes the store (see close()).
  ~Store();

  // The device id of the file: 8 lower-case hex characters.
  const std::string& device() const { return device_; }
  // The connection, for reads (and for unlogged statements inside a Txn).
  sql::Connection& conn() { return conn_; }
  hlc::Hlc& clock() { return clock_; }

  // The file name SQLite gives for the main database; "" when none.
  std::string db_path() const;
  // The file the store opened; none for a store without a file of its own
  // (a memory database).
  const std::optional<FileId>& file() const { return file_; }

  // Succeeds when the file at the store's path is still the file its
  // connection opened (same device and inode, as found at open), or when
  // the store has no file of its own (a memory database). Otherwise the
  // file was moved or deleted, or another put in its place, and whatever
  // the connection writes is lost or lands in a file nobody opens again:
  // fails with "{name} was moved or deleted while Orvane had it open;
  // nothing was saved. Restart Orvane to use the file now at that path."
  // (the file's own name in place of {name}). While another program's
  // read keeps the store's last changes in the log (see leave_file()) the
  // refusal goes on with what that means and what to do: held_up_note()
  // with the moved file's name; aside_note() when the log went to a name of
  // its own (see move_log_off_path()); stuck_note() when it could not leave
  // the path. One stat of the path; none once the file was found gone.
  // Every write of user data checks this first (begin_kind, apply_remote,
  // set_meta, mark_synced), before it begins, so that a failed check
  // writes nothing.
  // A check that finds the file gone from its path (nothing there, or
  // another file) also lets the file go (see leave_file()) before it
  // returns, or, when a statement or transaction of the connection is
  // under way, as soon as that ends (see finish_leaving()); every later
  // check fails, and reads go on: from the moved file while another
  // program's read holds its log, then from a copy of it in memory.
  // A path that merely cannot be looked at (no permission, a share that
  // does not answer) is no reason to let the file go: the check fails with
  // "{name} cannot be looked at just now ({reason}); nothing was saved.
  // Try again once its folder answers.", and succeeds again once the path
  // shows the file.
  Status check_in_place();
  // Carries on with letting the file go when there is something left to
  // do: a check found the file gone while a statement or transaction of
  // the connection was under way, another thread noted the file gone
  // (note_gone(); this call then checks the path itself), or the fold of
  // the log waits for another program's reader (tried again, without
  // waiting). Else does nothing. The end of a Txn calls it, and so does
  // whoever holds the store once each request is done, before its answer
  // goes out. While a statement or transaction of the connection is still
  // under way, the let-go stays noted for a later call.
  void finish_leaving();
  // Notes, from any thread and without the store, that a look at the path
  // found the file gone: the next finish_leaving() of whoever holds the
  // store checks the path and lets the file go, so that a store that is
  // never free for a moment still lets go at the end of its next request.
  void note_gone();
  // The store has let its file go whole (see check_in_place()): its log is
  // folded into it and the connection is a copy in memory. Safe to call
  // from any thread.
  bool file_left() const { return leaving_ && leaving_->left.load(); }
  // How far the store is in letting its file go: LetGo::none while no
  // check has found the file gone, LetGo::under_way once one has (the log
  // is off the path or about to be, and the fold may still wait), and
  // LetGo::done as file_left(). Safe to call from any thread.
  LetGo let_go_state() const;

  // Closes the connection and its readers now, as dropping the store
  // would: when no other connection to the file is open, SQLite folds the
  // write-ahead log back into the database and deletes it, so that the
  // database file alone holds every commit. A file that is not in its
  // place (check_in_place()) is let go first (see leave_file()), without
  // the copy in memory: what another program's reader still keeps in the
  // log stays in the log beside the moved file (or where the refusals
  // say), never at the path.
  // REQUIRES: no Txn is open; the store is not used afterwards.
  void close();

  // How many txns rows this store has committed since it opened: its own
  // actions (a Txn that logged changes) and merged batches (apply_remote).
  // A rise of the highest transaction sequence number beyond them came
  // from another connection.
  uint64_t logged_txns() const { return logged_txns_; }

  // Changes the busy timeout of this connection (15 s after open).
  Status set_busy_timeout(int ms);

  // One meta value; absent is nullopt. Runs outside any Txn.
  Result<std::optional<std::string>> meta(std::string_view key);
  // Stores a meta value, or deletes the key when `value` is nullopt.
  // Fails as check_in_place() does, writing nothing, when the file is not
  // in its place.
  Status set_meta(std::string_view key, const std::optional<std::string>& value);

  // "PRAGMA wal_autocheckpoint = 0": this connection never checkpoints.
  Status leave_checkpoints_to_background();

  // Up to `n` more connections to the file, for reading parts of one read
  // on other threads while conn() reads the rest. Opened on first use,
  // unable to write (query_only), with conn()'s busy timeout and cache
  // size, and kept until the store closes. None for a store without a file
  // of its own (a memory database), and no new ones once the file is not in
  // its place (check_in_place()).
  Result<std::span<sql::Connection>> readers(size_t n);

  // Begins one action: "BEGIN IMMEDIATE", then a Txn with a fresh id.
  // With the write lock held, the store's clock is raised to the clock
  // stored in the file when that is ahead (another store on the file, in
  // this process or another, wrote since), so that every change stamped in
  // the Txn sorts after every change in the file and no two change rows
  // share a clock text; the commit stores the clock back.
  // Fails with SQLite's error (e.g. "database is locked"), or as
  // check_in_place() does; nothing begun.
  // REQUIRES: no other Txn of this store is open; the store is not used
  // other than through the Txn until it ends.
  Result<Txn> begin_kind(std::string label, std::string kind,
                         std::optional<std::string> reverts);
  // begin_kind(label, "do", none): what every task-model write uses.
  Result<Txn> begin(std::string label);

  // What undo would revert now: (transaction id, label), or none.
  Result<std::optional<std::pair<std::string, std::string>>> undo_target();
  // Reverts this device's newest action that is not undone; returns its
  // label, or none when there is nothing to undo.
  Result<std::optional<std::string>> undo();
  // Reverts the newest undo that is not redone, unless a newer action was
  // made since; returns the redo's label or none.
  Result<std::optional<std::string>> redo();
  // Writes every field changed by transaction `id` back to its old value,
  // newest change first, in one transaction (label, kind "undo"/"redo",
  // reverts = id), and marks `id` undone.
  Status revert(const std::string& id, const std::string& label, const std::string& kind);
  // The task that transaction `id` first touched, and whether that change
  // was inside the task (a step, context link or attachment); none for
  // other kinds or a transaction without changes.
  Result<std::optional<std::pair<std::string, bool>>> txn_task(const std::string& id);

  // The changes to send: for every field (entity, record id, field) with
  // unsent change rows up to the watermark, only its newest unsent row, in
  // ascending change sequence; and the watermark, the highest unsent change
  // sequence number (0 and an empty list when nothing is unsent). A stored
  // value that is not JSON is sent as null. Runs outside any transaction;
  // SQLite errors pass through.
  Result<std::pair<std::vector<RemoteChange>, int64_t>> unsynced();
  // Marks every unsent change row up to `seq` as sent, including the older
  // rows of a field that unsynced() left out; rows logged after the
  // unsynced() call have greater numbers and stay unsent. Fails as
  // check_in_place() does, writing nothing, when the file is not in its
  // place.
  Status mark_synced(int64_t seq);
  // Merges changes made by other devices, in the order given, in one
  // immediate transaction. Per field the greater clock text wins (compared
  // byte by byte); a change whose clock text is not greater than the newest
  // one logged for its field is skipped, so a batch applied twice changes
  // nothing the second time. A change of an unknown entity or field, one
  // whose clock text breaks the fixed widths (hlc::fixed_width), or one
  // that a column refuses (a NOT NULL or other constraint), is skipped and
  // leaves no trace, the clock included. An applied change creates a
  // missing record bare, sets the field and logs a change row born sent. With anything applied one
  // txns row of kind "remote" labelled "Synced {n} changes" is written,
  // which undo never touches. The clock is raised to the greatest received
  // clock value and written to meta. Returns the number applied. Any other
  // error (a busy or failing database) rolls the whole batch back and passes
  // through with its own text; a file not in its place (check_in_place())
  // fails before anything begins.
  // Like a Txn, it starts from the file's clock. A change stamped more than
  // hlc::kMaxAheadMs ahead of now_ms() is neither merged nor allowed to move
  // the clock: it is kept in the file (meta key sync_held, once however
  // often it arrives) and merged, before the given changes, by the first
  // call made once now_ms() has come within hlc::kMaxAheadMs of it.
  // REQUIRES: no Txn of this store is open.
  Result<size_t> apply_remote(const std::vector<RemoteChange>& changes);
  // How many received changes are kept back for a clock too far ahead.
  Result<size_t> held_count();

 private:
  friend class Txn;
  Store(sql::Connection conn) : conn_(std::move(conn)) {}
  static Result<Store> init(sql::Connection conn);
  // Once the file is not in its place: its write-ahead log and
  // shared-memory file stay at the old path, where the next file put there
  // (a backup restored) would take them for its own, and every connection
  // still on them, in this process or another, would go on sharing them
  // with that file's programs. So, without waiting for anyone:
  // 1. the store's readers close, and both files leave the path
  //    (move_log_off_path());
  // 2. the log is folded back whole into the store's own file and cut to
  //    nothing (fold_log_into_file()); when another program's reader
  //    still needs frames of it, the store goes on reading from the moved
  //    file, and each finish_leaving() tries again;
  // 3. a copy of the file is taken into memory for the reads that go on,
  //    and the connection closes (close_on_moved_file()).
  // While a statement or transaction of the connection is under way (a
  // fold from inside it would wait for itself) it is only noted, and
  // finish_leaving() does it. Every write is refused from the first call.
  void leave_file();
  // Moves the log and shared-memory file at the path, when they are the
  // ones this process has open, to the moved file's own names for them
  // ({moved}-wal and {moved}-shm, where SQLite looks for them when it opens
  // that file, so every connection on it goes on sharing them) or, when
  // the file was deleted, removes them. The moved file's name is the one
  // the kernel gives the store's descriptor, or, when that is no name of it
  // any more (a second name given to it, and the first removed), a name of
  // it in its old folder. Files already at those names are not the moved
  // file's: they go out of the way first, under the same names followed by
  // kStraySuffix. Where the moved file's name is not found, or nothing can
  // be put beside it, the log still leaves the path, for its own name
  // followed by kAsideSuffix (the refusals say so, see aside_note()), and
  // the shared-memory file, which nobody would open by any other name, is
  // removed. Only when even that fails do both stay (see stuck_note()).
  void move_log_off_path();
  // "PRAGMA wal_checkpoint(TRUNCATE)" on the connection: it succeeds when
  // every frame of the log is in the file and the log file is cut to
  // nothing. A reader of the log (another program on the moved file, the
  // store's backup pass) or a checkpoint under way on another connection
  // holds it up; it is tried again until `patience` has passed, then fails.
  // REQUIRES: no statement or transaction of the connection is under way.
  Status fold_log_into_file(std::chrono::milliseconds patience);
  // Once the log is off the path and not yet folded whole: when the file
  // has moved on since (or come back to its path), the log and
  // shared-memory file the store moved go beside it again, by the same
  // rules, so that SQLite reads them with it wherever it is.
  void follow_moved_file();
  // Closes the connection on the moved file, then opens and closes one on
  // it by its new name: when that is the file's last connection, SQLite
  // folds what is left and removes the log and shared-memory file beside
  // it, as it would have at the old path. When the file is no longer
  // beside the log (it moved on or came back, or its name was not found),
  // the log and shared-memory file the store moved hold nothing once
  // `folded` and are removed, each only while it is still the one the
  // store moved.
  void close_on_moved_file(bool folded);
  // Raises clock_ to the clock stored in meta when that is ahead.
  // REQUIRES: inside a write transaction.
  Status follow_file_clock();
  // The received changes kept back by apply_remote.
  Result<std::vector<RemoteChange>> held_changes();
  // Store::open: opens with `flags`, notes which file it opened, and runs
  // init().
  static Result<Store> open_with(const std::string& path, int flags);

  // The file the connection opened. None for a store without a file of
  // its own.
  std::optional<FileId> file_;
  // Open by open_existing(): a background pass, whose file the first
  // store lets go; it only refuses writes once the file is gone.
  bool background_ = false;
  // What other threads see of the let-go (note_gone(), file_left()); on
  // the heap, so that it stays put when the store moves.
  struct Leaving {
    std::atomic<bool> noted{false};
    std::atomic<bool> found_gone{false};
    std::atomic<bool> left{false};
  };
  std::unique_ptr<Leaving> leaving_ = std::make_unique<Leaving>();
  // A check found the file gone from its path: every write is refused.
  bool gone_ = false;
  // leave_file() is to run again: it found the connection busy, or the
  // fold of the log waits for another program's reader.
  bool leave_due_ = false;
  // move_log_off_path() has run.
  bool log_off_path_ = false;
  // The log could not leave the path (see move_log_off_path()).
  bool log_stuck_ = false;
  // The file was deleted (no name is left for it).
  bool file_deleted_ = false;
  // Where the file is now, when it was moved (not deleted) and the log
  // went beside it.
  std::optional<std::string> moved_to_;
  // Where the log went when it could not go beside the moved file.
  std::optional<std::string> log_aside_;
  // A log or shared-memory file that move_log_off_path() moved: where it
  // put it, and which file it is.
  struct Placed {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::optional<Placed> placed_log_, placed_shm_;

  std::string device_;
  uint64_t logged_txns_ = 0;
  // Per kind, the values a bare new record holds, by column, as seen when
  // this store last created one: a new record can then be inserted whole
  // instead of inserted bare and updated.
  std::array<std::map<std::string, Json, std::less<>>, 9> fresh_;
  sql::Connection conn_;
  hlc::Hlc clock_;
  sql::Statement read_clock_;  // follow_file_clock's, prepared on first use
  // After conn_, so that they close first.
  std::vector<sql::Connection> readers_;
};

// Why a connection that may not make the database file could not open it:
// nothing is at the path.
inline constexpr std::string_view kFileGone =
    "no such file (moved or deleted?); only Orvane's start makes a new one";

// Why a connection to a store's file was refused: the file at the path is
// another one (the store's was moved away or deleted, and another put in
// its place).
inline constexpr std::string_view kNotTheFile =
    "another file is at the path now (moved or replaced?); it was left alone";

// What a refusal adds while another program's reader keeps the store's
// last changes in the log, which went beside the moved file ({moved} is
// the moved file's name): " Another program still reads {moved}, so
// Orvane's last changes wait beside it in {moved}-wal, which SQLite reads
// with it: keep the two files together, and close that program to have
// them folded in." Once the reader lets go they are folded into the file
// and refusals no longer say it.
std::string held_up_note(std::string_view moved_name);

// What a refusal adds while the log, which could not go beside the moved
// file (where it went is not known), waits for another program's reader
// under its own name followed by kAsideSuffix ({aside}): " Orvane cannot
// tell where it went, and another program still reads it, so Orvane's
// last changes wait in {aside}: close that program to have them folded
// into the moved file. Should Orvane and the assistant quit first, rename
// {aside} to the moved file's own name followed by -wal, in the moved
// file's folder, before you open that file."
std::string aside_note(std::string_view aside_name);

// What a refusal adds while the log could not leave the path at all (see
// Store::move_log_off_path) and not all of it is folded into the moved
// file ({name} is the file's name): " Its last changes could not be moved
// out of the way: they wait in {name}-wal, which SQLite would read into
// the file now at that path. Before anything opens that file, move
// {name}-wal and {name}-shm to the moved file's own name followed by -wal
// and -shm, in the moved file's folder."
std::string stuck_note(std::string_view name);

// What a file found at the moved file's -wal or -shm name is moved to:
// that name followed by this (then "-2", "-3", ... when taken).
inline constexpr std::string_view kStraySuffix = ".stray";

// What the log leaves the path for when the moved file's name is not found:
// its own name followed by this (then "-2", "-3", ... when taken).
inline constexpr std::string_view kAsideSuffix = ".moved";

// A plain connection to the database file of a store that is open already,
// for one short piece of work (the background checkpoint, the saving of the
// reminder time): read and write, URI names, no per-connection mutex, no
// schema work or pragmas, and never making the file. Before it is handed
// out it is checked to have opened `file` itself, still at its path: the
// path is looked at before and after SQLite's own look at the file it
// opened, so that a file put at the path before or during the open is
// caught, short of the store's own file going away and coming back within
// those microseconds. Nothing is read or written before that (not even the
// write-ahead log or shared-memory file at the path, which belong to
// whichever file is there). Fails with "opening {path}: {kFileGone}" when
// nothing is at the path, "opening {path}: {kNotTheFile}" when another
// file is, else with SQLite's message.
Result<sql::Connection> open_connection(const FileId& file);

// How long the write-ahead log file may stay once what it holds is in the
// database: SQLite reuses the file from its start but never shrinks it
// while a connection is open, so one burst of writes would otherwise keep
// its size for good; checkpoint() cuts a file this long to nothing.
inline constexpr int64_t kLogSizeLimitBytes = 64 * 1024 * 1024;

// Opens a separate connection to the file (open_connection, with a 2 s busy
// timeout; so a file that is gone or another in its place fails the call and
// is left alone), runs a passive write-ahead-log checkpoint and closes it
// again. When that folded back the
// whole log, no commit came meanwhile, and the log file holds at least
// `log_limit_bytes`, it then cuts the file to nothing (a TRUNCATE
// checkpoint), tried once without waiting: a writer or a reader still using
// the log makes it give up without error, and the next call tries again.
// Writers wait while the cut shortens the file (tens of milliseconds).
Status checkpoint(const FileId& file, int64_t log_limit_bytes = kLogSizeLimitBytes);

// How often the background checkpoint runs.
inline constexpr std::chrono::milliseconds kCheckpointEvery{30'000};

// How many frames (pages) commits may add to the write-ahead log before a
// followed store's background checkpoint runs without waiting for its
// period: about 16 MB with 4 KiB pages. A long run of writes then has its
// log flushed and folded back as it grows, not all at once by the close.
inline constexpr int kCheckpointAfterFrames = 4096;

// How long a followed store's log may grow before the committing connection
// folds back what the background checkpoint has not: about 256 MB with
// 4 KiB pages (see CheckpointThread::follow). Ten thousand captures in a
// row reach it twice; each time costs the commit two disk flushes.
inline constexpr int kLogLimitFrames = 16 * kCheckpointAfterFrames;

// How soon the background checkpoint tries again while the log file is at
// least kLogSizeLimitBytes long, so that it is cut within moments of the
// writes stopping, before a next run of writes can build on it.
inline constexpr std::chrono::milliseconds kLogCutRetry{1'000};

// How often the background checkpoint looks whether the store's file is
// still at its path (one stat), between its checkpoints: a store whose file
// was moved away lets it go (Store::leave_file) within this time and the
// end of the request under way, before a file restored at the path meets
// its log.
inline constexpr std::chrono::milliseconds kPlaceCheckEvery{500};

// How often the background checkpoint asks again for the store while it
// has not let its file go whole (its owner was busy, or another program's
// reader holds the log), so that the fold follows within moments of the
// reader's end.
inline constexpr std::chrono::milliseconds kLeaveRetry{50};

// The background checkpoint of a store that leaves checkpoints to the
// background: a thread of its own that runs checkpoint(file,
// log_limit_bytes) every `period`, the first one a period after it starts;
// while the log file is at least `log_limit_bytes` long, every
// kLogCutRetry instead (a checkpoint that a followed store's commits start
// early, see follow(), never cuts the file). A failed checkpoint is one line
// "checkpoint: {error chain}" on standard error and the next one comes a
// period later; the thread never ends on an error.
// Every kPlaceCheckEvery, and before each checkpoint, it looks whether
// `file` is still at its path. Once it is gone (nothing there, or another
// file), the thread runs no checkpoint any more, calls `leave` and writes
// one line "checkpoint: {the message of Store::check_in_place}", then
// calls `leave` again every kLeaveRetry until it returns LetGo::done:
// `leave` is to call the store's note_gone(), take the store from its
// owner without waiting for it and, when it got it, call finish_leaving();
// and to answer let_go_state(). A file moved away and straight back,
// before the store found it gone (its owner was busy meanwhile): once
// `leave` answers LetGo::none with the file at its path again, the thread
// goes back to its checkpoints, as the store goes on with the file.
// stop(), or destruction, wakes the thread and joins it; a checkpoint under
// way finishes first (within its 2 s busy timeout). REQUIRES: `leave` does
// not wait for whoever may call stop().
class CheckpointThread {
 public:
  CheckpointThread(FileId file, std::function<LetGo()> leave,
                   std::chrono::milliseconds period = kCheckpointEvery,
                   int after_frames = kCheckpointAfterFrames, int limit_frames = kLogLimitFrames,
                   int64_t log_limit_bytes = kLogSizeLimitBytes);
  ~CheckpointThread();
  CheckpointThread(const CheckpointThread&) = delete;
  CheckpointThread& operator=(const CheckpointThread&) = delete;

  // From now on, whenever commits on `store`'s connection have added
  // `after_frames` frames to the log since the last such run, the thread
  // runs its checkpoint at once instead of at the end of the period (and
  // the next period counts from then). The commit only wakes the thread: it
  // never waits for the checkpoint.
  //
  // The log only starts over when a write begins with all of it folded
  // back, and a checkpoint folds back only what was there when it began:
  // while commits keep coming, the thread never catches up and the log would
  // grow without end (hundreds of MB for ten thousand captures in a row).
  // So once the log is `limit_frames` long, the commit itself folds back the
  // rest (a passive checkpoint on the store's own connection: little is
  // left after the thread's last run, but it waits for two disk flushes),
  // and the next write starts the log over. When that cannot finish (the
  // thread's checkpoint is under way, or a reader still needs older pages)
  // a later commit tries again (at once when busy, else once the log grew
  // by another `after_frames`).
  // REQUIRES: `store` leaves checkpoints to the background, is not moved,
  // and stays open until stop() or destruction; stop() is called where the
  // store may be used (it touches the store's connection).
  void follow(Store& store);
  // Ends the thread (and the following); later calls do nothing.
  void stop();
  // Checkpoints run so far, failed ones included.
  uint64_t runs() const { return runs_.load(); }
  // True once the thread found the file not in its place and `leave`
  // returned LetGo::done.
  bool left() const { return left_.load(); }

 private:
  void loop();
  // What let_go() ended with.
  enum class Ended { left, came_back, stopping };
  // Once the file is found not in its place: the line on standard error,
  // then `leave` until it takes, or until the file is back in its place
  // with the store still on it.
  Ended let_go(std::unique_lock<std::mutex>& lock);
  // The followed connection's commit hook: frames is the log's length.
  static int committed(void* self, sqlite3* db, const char* name, int frames);

  FileId file_;
  std::function<LetGo()> leave_;
  std::chrono::milliseconds period_;
  int after_frames_;
  int limit_frames_;
  int64_t log_limit_bytes_;
  Store* followed_store_ = nullptr;
  sqlite3* followed_ = nullptr;
  // Touched only by the followed store's commits.
  int frames_at_last_wake_ = 0;
  int frames_at_last_fold_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // GUARDED_BY(mutex_)
  bool due_ = false;       // GUARDED_BY(mutex_)
  std::atomic<uint64_t> runs_{0};
  std::atomic<bool> left_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Transactions

// One user action in progress, holding the store's connection inside an
// immediate SQLite transaction. Ending without commit() (dropped, or after
// a failed commit) rolls everything back: entity rows, change rows and any
// plain statement run on conn(). The in-memory clock keeps its ticks.
class Txn {
 public:
  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  // Change rows written so far.
  size_t changes() const { return changes_; }
  // The store's connection, inside this transaction.
  sql::Connection& conn() { return store_->conn(); }
  Store& store() { return *store_; }

  // Creates a record with a new id (see create_with_id) and returns the id.
  Result<std::string> create(Entity kind, const Fields& fields);
  // Inserts a bare row unless one exists (INSERT OR IGNORE), sets
  // created_at to now_iso() unless a field named created_at is given, sets
  // every field in order, then deleted to 0. The first error is returned;
  // the transaction stays open for the caller to abandon.
  Status create_with_id(Entity kind, std::string_view id, const Fields& fields);
  // Sets one field. A value equal in normal form to the stored one writes
  // nothing. Otherwise updates the row and logs one change row with a fresh
  // clock text. Fails with "{kind} has no field {field}", or
  // "{kind} {id} does not exist" when no row has the id (setting null on a
  // missing record succeeds without effect).
  Status set(Entity kind, std::string_view id, std::string_view field, const Json& value);
  // Commits. When changes were logged it first writes the txns row (seq =
  // 1 + the highest seq) and the clock to meta. Returns the transaction id,
  // also when nothing was logged. On failure everything is rolled back.
  Result<std::string> commit();

 private:
  friend class Store;
  Txn(Store* store, std::string label, std::string kind, std::optional<std::string> reverts);

  Store* store_;
  std::string id_;
  std::string label_;
  std::string kind_;
  std::optional<std::string> reverts_;
  size_t changes_ = 0;
  bool open_ = true;
};

}  // namespace kiv_core::store
