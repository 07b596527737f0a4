#include "mcp/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

#include "core/base/json.hpp"

namespace kiv_mcp {

namespace {

// The code point that starts at byte `i` of `s`, and where the next starts.
UChar32 next_at(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Unicode White_Space; the ASCII ones (tab to carriage return, and space)
// are told apart without asking ICU, as nearly every character is ASCII.
bool is_space(UChar32 c) {
  if (c >= 0 && c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim(std::string_view text) {
  int32_t begin = 0;
  int32_t n = static_cast<int32_t>(text.size());
  while (begin < n) {
    int32_t next = begin;
    if (!is_space(next_at(text, next))) break;
    begin = next;
  }
  // Walk forward again to find the end of the last non-space character.
  int32_t end = begin;
  for (int32_t i = begin; i < n;) {
    UChar32 c = next_at(text, i);
    if (!is_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
  std::string input = kiv_core::is_utf8(text) ? std::string(text) : kiv_core::utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return input;
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                       input.data(), static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<size_t>(len));
    return out;
  }
  return input;
}

}  // namespace kiv_mcp
