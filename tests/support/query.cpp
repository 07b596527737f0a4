#include "tests/support/query.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kiv_test {

namespace {

// The statement standing on the first row of `sql`; none (and a test
// failure) when there is none.
std::optional<kiv_core::sql::Statement> first_row(kiv_core::sql::Connection& conn,
                                                  const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().full();
    return std::nullopt;
  }
  auto row = st->step();
  if (!row || !*row) {
    ADD_FAILURE() << sql << ": " << (row ? "no row" : row.error().full());
    return std::nullopt;
  }
  return std::move(*st);
}

}  // namespace

int64_t query_int(kiv_core::sql::Connection& conn, const std::string& sql) {
  auto st = first_row(conn, sql);
  return st ? st->int64(0) : 0;
}

std::string query_text(kiv_core::sql::Connection& conn, const std::string& sql) {
  auto st = first_row(conn, sql);
  return st ? st->text(0) : std::string();
}

}  // namespace kiv_test
