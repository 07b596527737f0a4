// The JSON type of the whole program and the few ways it is read and written.
//
// Records keep their declaration order, so the one JSON type is nlohmann's
// ordered_json. Two of its habits matter: its operator== treats 3 and 3.0 as
// equal (use store::same_value where the difference counts), and its plain
// dump() throws on text that is not UTF-8 (use compact(), which never throws).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace kiv_core {

using Json = nlohmann::ordered_json;

// An optional text as JSON: the text as a string, or null when absent.
inline Json or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Compact JSON text (no spaces or line breaks); invalid UTF-8 in strings is
// written as U+FFFD. Doubles are written in their shortest round-trip form.
std::string compact(const Json& value);

// Appends `text` as a JSON string literal: quotes, backslashes and control
// characters escaped, invalid UTF-8 written as U+FFFD, everything else as is
// (the same text compact() writes for a string).
void append_json_string(std::string& out, std::string_view text);

// How deeply arrays and objects may nest in JSON the program reads: a value
// nested 128 levels deep or more is refused before it is built, so that no
// received value can exhaust the stack when it is copied or written.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text. The error is the reader's own message, or "nested too
// deeply (128 levels or more)" for text nested kMaxJsonDepth levels or more.
// This is the one way the program reads JSON from files and peers.
Result<Json> parse_json(std::string_view text);

// Fails with "nested too deeply (128 levels or more)" unless the arrays and
// objects of JSON text nest fewer than kMaxJsonDepth levels (brackets inside
// strings do not count). Checks nothing else of the text; for readers that
// parse by their own rules.
Status check_nesting(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------
// The wording of reading errors. Every reader of JSON in the program words a
// wrong value as the usual JSON reader does ("invalid type: integer `3`,
// expected a string"), so a message reads alike whichever reader wrote it.

// How a string value is quoted in those messages: as JSON text (the change
// reader, command arguments), or with the escapes of the recurrence reader
// ("\u{1}" for a control character; the task model's records and the To Do
// rules read alike).
enum class Quoting { json, debug };

// A text in double quotes with backslash escapes for quotes, backslashes
// and control characters ("\"a\\\"b\"", "\u{1}").
std::string debug_quoted(std::string_view text);

// How a reading error names a wrong value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value, Quoting quoting);

// Where in `text` a reading error happened, as the message ends:
// " at line {n} column {m}" for byte `index` (at most the text's length),
// lines counted from 1, columns in bytes since the last line break.
std::string text_position(std::string_view text, size_t index);

// "invalid type: {unexpected_text(found)}, expected {expected}".
std::string invalid_type(const Json& found, std::string_view expected, Quoting quoting);

// "invalid value: {unexpected_text(found)}, expected {expected}".
std::string invalid_value(const Json& found, std::string_view expected, Quoting quoting);

}  // namespace kiv_core
