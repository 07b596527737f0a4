#include "core/store/sqlite.hpp"

#include "core/store/log_writes.hpp"
#include "core/store/page_cache.hpp"

#include <unordered_map>
#include <utility>

namespace kiv_core::sql {

namespace {
constexpr size_t kCacheSize = 64;

// SQLite counts its memory use under a process-wide mutex taken on every
// allocation it makes; nothing here reads the counts. The setting must come
// before SQLite initialises (later it is refused, harmlessly), so it is made
// before main(), when no other thread can be using SQLite yet.
[[maybe_unused]] const int kNoMemoryCounts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
// The same holds for the page cache's layer (core/store/page_cache.cpp).
[[maybe_unused]] const int kPageCache = install_page_cache();
}  // namespace

// One SQL text of the cache: a prepared statement ready for use, if any,
// and how many statements of the text are in use.
struct Statement::Slot {
  sqlite3_stmt* idle = nullptr;
  int in_use = 0;
  uint64_t given_back = 0;  // when a statement last came back, for eviction
};

// The connection and its statement cache. Statements hold a shared pointer to
// it so that a cached statement can find its way home, and so that the
// connection is closed only after its last statement is finalized. A use of
// a cached statement looks its text up once and allocates nothing.
struct Statement::Home {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db = nullptr;
  // Slots by SQL text. A slot is erased only when it holds no idle
  // statement and none is in use, so a statement's slot outlives it.
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots;
  size_t idle = 0;  // slots holding an idle statement
  uint64_t clock = 0;

  ~Home() {
    for (auto& [sql, slot] : slots)
      if (slot.idle) sqlite3_finalize(slot.idle);
    slots.clear();
    if (db) sqlite3_close_v2(db);
  }

  // The slot of `sql` (made on first use), counting one more statement in use.
  Slot& take(std::string_view sql) {
    auto it = slots.find(sql);
    if (it == slots.end()) it = slots.emplace(std::string(sql), Slot{}).first;
    ++it->second.in_use;
    return it->second;
  }

  // The idle statement of `slot`, or null.
  sqlite3_stmt* checkout(Slot& slot) {
    if (!slot.idle) return nullptr;
    --idle;
    return std::exchange(slot.idle, nullptr);
  }

  // Takes back a statement of `slot`, or none when it could not be prepared.
  void give_back(Slot& slot, sqlite3_stmt* st) {
    --slot.in_use;
    if (st && slot.idle) {  // a twin went back first: keep one
      sqlite3_finalize(st);
      st = nullptr;
    }
    if (st) {
      slot.idle = st;
      ++idle;
    }
    // The most recent slot, so never the one evicted below.
    slot.given_back = ++clock;
    if (!slot.idle && slot.in_use == 0) {  // its statement could not be prepared
      for (auto it = slots.begin(); it != slots.end(); ++it)
        if (&it->second == &slot) {
          slots.erase(it);
          break;
        }
    }
    while (idle > kCacheSize) evict_least_recent();
  }

  void evict_least_recent() {
    auto oldest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it)
      if (it->second.idle &&
          (oldest == slots.end() || it->second.given_back < oldest->second.given_back))
        oldest = it;
    sqlite3_finalize(std::exchange(oldest->second.idle, nullptr));
    --idle;
    if (oldest->second.in_use == 0) slots.erase(oldest);
  }
};

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<Home> home, Slot* slot)
    : stmt_(stmt), home_(std::move(home)), slot_(slot) {}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      home_(std::move(o.home_)),
      slot_(std::exchange(o.slot_, nullptr)),
      bind_error_(o.bind_error_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::move(o.home_);
    slot_ = std::exchange(o.slot_, nullptr);
    bind_error_ = o.bind_error_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (slot_ && home_) {
    home_->give_back(*slot_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  home_.reset();
}

namespace {
int note(int& first, int rc) {
  if (rc != SQLITE_OK && first == SQLITE_OK) first = rc;
  return rc;
}
}  // namespace

Statement& Statement::bind(int idx, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind(idx, nullptr);
        } else if constexpr (std::is_same_v<T, Blob>) {
          note(bind_error_, sqlite3_bind_blob64(stmt_, idx, x.bytes.data(), x.bytes.size(),
                                                SQLITE_TRANSIENT));
        } else if constexpr (std::is_same_v<T, std::string>) {
          bind(idx, std::string_view(x));
        } else {
          bind(idx, x);
        }
      },
      v);
  return *this;
}

Statement& Statement::bind(int idx, std::string_view text) {
  note(bind_error_, sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_unowned(int idx, std::string_view text) {
  note(bind_error_, sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_STATIC,
                                        SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int idx, int64_t n) {
  note(bind_error_, sqlite3_bind_int64(stmt_, idx, n));
  return *this;
}

Statement& Statement::bind(int idx, double d) {
  note(bind_error_, sqlite3_bind_double(stmt_, idx, d));
  return *this;
}

Statement& Statement::bind(int idx, std::nullptr_t) {
  note(bind_error_, sqlite3_bind_null(stmt_, idx));
  return *this;
}

Statement& Statement::bind(int idx, const std::optional<std::string>& text) {
  return text ? bind(idx, std::string_view(*text)) : bind(idx, nullptr);
}

Result<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return fail(sqlite3_errstr(bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return fail(std::move(msg));
}

Status Statement::run() {
  while (true) {
    bool row = KIV_TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

Value Statement::value(int col) const {
  switch (column_type(col)) {
    case SQLITE_INTEGER:
      return int64(col);
    case SQLITE_FLOAT:
      return real(col);
    case SQLITE_TEXT:
      return text(col);
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt_, col);
      int n = sqlite3_column_bytes(stmt_, col);
      return Blob{p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                    : std::string()};
    }
    default:
      return std::monostate{};
  }
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Every connection writes its log through log_writes_vfs(): the files on
  // disk are the same as SQLite's own would write.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, log_writes_vfs());
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 0);
  Connection c;
  c.home_ = std::make_shared<Statement::Home>();
  c.home_->db = db;
  return c;
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

sqlite3* Connection::handle() const { return home_ ? home_->db : nullptr; }

void Connection::close() { home_.reset(); }

Status Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle(), s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(handle());
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(handle()));
  return Statement(st, home_, nullptr);
}

Result<Statement> Connection::cached(std::string_view sql) {
  Statement::Slot& slot = home_->take(sql);
  if (sqlite3_stmt* st = home_->checkout(slot)) return Statement(st, home_, &slot);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(handle(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(handle());
    home_->give_back(slot, nullptr);
    return fail(std::move(msg));
  }
  return Statement(st, home_, &slot);
}

Status Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(handle(), ms) != SQLITE_OK) return fail(errmsg());
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

std::string Connection::errmsg() const { return sqlite3_errmsg(handle()); }

}  // namespace kiv_core::sql
