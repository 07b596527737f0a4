// JSON text as the assistant server reads and writes it.
//
// The server reads every message strictly (RFC 8259, nesting below 128
// levels) and describes a failure the way assistants expect to see it:
// "{what} at line {n} column {m}", for example "EOF while parsing a value at
// line 1 column 0". Lines count from 1, columns are bytes since the last
// line break.
//
// Every object the server writes has its members in ascending byte order of
// the key text, whatever order they were built in; arrays keep their order.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kiv_mcp {

using kiv_core::Json;

// Parses one JSON value from `text`. The error is a single message such as
// "expected value at line 1 column 1". Text that is not UTF-8 inside a
// string fails with "invalid unicode code point".
kiv_core::Result<Json> read_json(std::string_view text);

// Compact JSON (no spaces, no line breaks), members sorted by key.
std::string write_compact(const Json& value);

// Indented JSON: every member or element on its own line, two spaces per
// level, "key": value, "{}" and "[]" for empty containers, no final line
// break. Members sorted by key.
std::string write_pretty(const Json& value);

}  // namespace kiv_mcp
