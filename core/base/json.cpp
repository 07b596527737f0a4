/*
 * Writes and reads JSON text and words the errors its readers give. parse_json runs check_nesting
 * over the raw text first, so text that nests too deeply never reaches the parser. utf8_seq_len is
 * the one judge of UTF-8: is_utf8 and utf8_lossy step through text by the lengths it returns, and
 * append_json_string repairs its input through them before escaping. invalid_type and
 * invalid_value share unexpected_text, which quotes a string by debug_quoted or compact as the
 * caller chooses. No state is kept between calls.
 */
#include "core/base/json.hpp"

#include <algorithm>
#include <cstdio>

namespace kiv_core {

std::string compact(const Json& value) {
  // An indent of -1 keeps the text on one line; the replace handler takes the place of the strict
  // default, which throws on broken UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` may point into it until the function returns.
  std::string fixed;
  if (!is_utf8(text)) {
    fixed = utf8_lossy(text);
    text = fixed;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that stand for themselves are copied a run at a time.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass too, since the text is valid UTF-8 by now. For a"b the quote at
    // index 1 flushes "a" and the next run starts at 2.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

Status check_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 127 open levels pass; the bracket that would open the 128th fails.
      if (++depth >= kMaxJsonDepth)
        return fail("nested too deeply (" + std::to_string(kMaxJsonDepth) + " levels or more)");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

Result<Json> parse_json(std::string_view text) {
  KIV_TRY(check_nesting(text));
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    // Parse again with exceptions on, only to get the reader's message.
    try {
      Json ignored = Json::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid;
// when invalid, *bad (if given) is the length of the broken sequence's
// valid start (at least 1), which is replaced as one character.
size_t utf8_seq_len(std::string_view s, size_t i, size_t* bad = nullptr) {
  if (bad) *bad = 1;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds for the second byte only. They narrow after four lead bytes: E0 and F0 would otherwise
  // allow overlong forms, ED the surrogates from U+D800, and F4 values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), C0 and C1, which could only start overlong forms, and
    // F5 upwards.
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The size test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    if (i + k >= s.size() || b(i + k) < min || b(i + k) > max) {
      // The k bytes before this one were good. E2 82 41 fails at k = 2, so E2 82 becomes one
      // U+FFFD and 41 is read afresh as "A".
      if (bad) *bad = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_seq_len(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t run = 0;  // where the valid bytes not yet copied start
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 1;
    size_t n = utf8_seq_len(bytes, i, &bad);
    if (n == 0) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop moves on even over a lone broken byte.
      i += bad;
      run = i;
    } else {
      i += n;
    }
  }
  out.append(bytes.substr(run));
  return out;
}

// ---------------------------------------------------------------------------
// Wording of reading errors

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string unexpected_text(const Json& v, Quoting quoting) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + compact(v) + "`";
    case Json::value_t::number_float: return "floating point `" + compact(v) + "`";
    case Json::value_t::string:
      // Both forms bring their own quotes, so none are added here.
      return "string " + (quoting == Quoting::debug ? debug_quoted(v.get_ref<const std::string&>())
                                                    : compact(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary and discarded values, which have no wording of their own.
    default: return "value";
  }
}

std::string text_position(std::string_view text, size_t index) {
  index = std::min(index, text.size());
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < index; ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

std::string invalid_type(const Json& found, std::string_view expected, Quoting quoting) {
  return "invalid type: " + unexpected_text(found, quoting) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected, Quoting quoting) {
  return "invalid value: " + unexpected_text(found, quoting) + ", expected " + std::string(expected);
}

}  // namespace kiv_core
