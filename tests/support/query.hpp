// One-value queries for the suites that look into a database directly.
#pragma once

#include <cstdint>
#include <string>

#include "core/store/sqlite.hpp"

namespace kiv_test {

// The first column of the first row of `sql` as an integer; a failed
// prepare or an empty answer fails the test and gives 0.
int64_t query_int(kiv_core::sql::Connection& conn, const std::string& sql);

// The same as text; "" when it fails.
std::string query_text(kiv_core::sql::Connection& conn, const std::string& sql);

}  // namespace kiv_test
