// A small RAII layer over SQLite: a connection with a cache of prepared
// statements, and statements that reset themselves when their use ends.
//
// A statement left stepped-but-not-reset keeps a read transaction open, which
// stalls checkpoints and VACUUM INTO; here every Statement is reset (and its
// bindings cleared) in its destructor, and cached ones go back to the cache.
// Errors carry SQLite's own message text ("database is locked", ...).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"

namespace kiv_core::sql {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// An SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

class Connection;

// The text SQLite gives when a query that must return one row returns none.
inline constexpr std::string_view kNoRows = "Query returned no rows";

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?idx (1-based). A failed bind is reported by the next step.
  Statement& bind(int idx, const Value& v);
  Statement& bind(int idx, std::string_view text);
  Statement& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, int64_t n);
  Statement& bind(int idx, int n) { return bind(idx, static_cast<int64_t>(n)); }
  Statement& bind(int idx, double d);
  Statement& bind(int idx, std::nullptr_t);
  Statement& bind(int idx, const std::optional<std::string>& text);
  // Binds text without copying it.
  // REQUIRES: the text stays alive and unchanged until this statement ends.
  Statement& bind_unowned(int idx, std::string_view text);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Rewinds for another run with the same bindings.
  void reset();

  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, ..., SQLITE_NULL
  bool is_null(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  // TEXT as bytes (no UTF-8 check); NULL reads as "".
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  Value value(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  struct Home;
  struct Slot;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<Home> home, Slot* slot);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<Home> home_;  // the connection (and its cache)
  Slot* slot_ = nullptr;        // where a cached statement goes back; null when uncached
  int bind_error_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens with sqlite3_open_v2 flags. On failure the error is SQLite's message.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const;
  // Closes the connection now; statements still in use keep it open until
  // they end. REQUIRES: the connection is not used afterwards.
  void close();

  // Runs one or more statements separated by ";".
  Status exec(std::string_view sql);
  // A freshly prepared statement, finalized when it ends.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache (16 entries, least recently used
  // goes first); it returns to the cache when it ends.
  Result<Statement> cached(std::string_view sql);

  Status set_busy_timeout(int ms);
  int64_t changes() const;
  std::string errmsg() const;

 private:
  Connection() = default;
  std::shared_ptr<Statement::Home> home_;
};

// Runs a query that must give one row and returns column 0 of it through
// `read`; no row fails with kNoRows.
template <class F>
auto query_one(Statement& st, F read) -> Result<decltype(read(st))> {
  bool row = KIV_TRY(st.step());
  if (!row) return fail(std::string(kNoRows));
  return read(st);
}

}  // namespace kiv_core::sql
