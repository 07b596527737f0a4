// The JSON type of the whole program and the few ways it is read and written.
//
// Records keep their declaration order, so the one JSON type is nlohmann's
// ordered_json. Two of its habits matter: its operator== treats 3 and 3.0 as
// equal (use store::same_value where the difference counts), and its plain
// dump() throws on text that is not UTF-8 (use compact(), which never throws).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kiv_core {

using Json = nlohmann::ordered_json;

// Compact JSON text (no spaces or line breaks); invalid UTF-8 in strings is
// written as U+FFFD. Doubles are written in their shortest round-trip form.
std::string compact(const Json& value);

// Appends `text` as a JSON string literal: quotes, backslashes and control
// characters escaped, invalid UTF-8 written as U+FFFD, everything else as is
// (the same text compact() writes for a string).
void append_json_string(std::string& out, std::string_view text);

// Parses JSON text. The error is the reader's own message.
Result<Json> parse_json(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace kiv_core
