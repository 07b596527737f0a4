// Unicode text helpers of the assistant server (UTF-8 in, UTF-8 out).
#pragma once

#include <string>
#include <string_view>

namespace kiv_mcp {

// `text` without leading and trailing Unicode white space (the White_Space
// property: blanks, tabs, line breaks, no-break and ideographic spaces...).
std::string_view trim(std::string_view text);

// `text` lower-cased with the full Unicode case mapping (one character may
// become several; a final capital sigma becomes a final small sigma).
// Invalid UTF-8 is lower-cased after lossy repair.
std::string lower(std::string_view text);

}  // namespace kiv_mcp
