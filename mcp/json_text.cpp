/*
 * Turns JSON text into a Json value and back, with strict checks on the way in. Reading takes two
 * passes: Scanner walks the text by recursive descent and describes the first fault with its
 * position, and the library's parser builds a value only from text that passed. Inside the
 * scanner, each method moves one shared cursor forward and returns false on a fault, which unwinds
 * the whole descent with the message already stored. Writing goes the other way through a string
 * that is appended to, and the compact and pretty forms share one routine for scalars.
 */
#include "mcp/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/base/json_pretty.hpp"

namespace kiv_mcp {

namespace {

// Deeper nesting than this is refused, so that nothing downstream recurses
// without bound on a hostile message.
constexpr int kMaxDepth = kiv_core::kMaxJsonDepth;

// A strict scanner that only checks the text and, on the first fault, says
// what and where. Valid text is then handed to nlohmann's reader.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner. One scanner serves one check(), since
  // the cursor and depth are not reset.
  explicit Scanner(std::string_view text) : s_(text) {}

  // Empty on success, else the described fault.
  std::string check() {
    if (!value()) return message_;
    skip_ws();
    // A complete value must be the whole text: "1 2" stops here with the cursor on the 2.
    if (i_ < s_.size()) return at_peek("trailing characters");
    return {};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  // Lowered by each open array or object and given back when it closes, so it measures nesting,
  // not the number of containers: [[],[]] uses two levels at most.
  int depth_left_ = kMaxDepth;
  std::string message_;

  std::string where(size_t index) const { return kiv_core::text_position(s_, index); }
  // A fault found at the byte just consumed.
  std::string at_here(std::string_view what) const { return std::string(what) + where(i_); }
  // A fault found at the byte about to be consumed.
  std::string at_peek(std::string_view what) const { return std::string(what) + where(i_ + 1); }

  bool fail_here(std::string_view what) {
    message_ = at_here(what);
    return false;
  }
  bool fail_peek(std::string_view what) {
    message_ = at_peek(what);
    return false;
  }

  bool eof() const { return i_ >= s_.size(); }
  // Needs !eof(). The cast keeps bytes from 0x80 up from turning negative in range comparisons.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }

  bool value() {
    skip_ws();
    if (eof()) return fail_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      // The minus sign is already consumed, so the number's text starts one byte back.
      case '-': ++i_; return number(i_ - 1);
      case '"': ++i_; return string();
      // Unlike the cases above, the bracket is left in place, because items() consumes it after
      // the depth check.
      case '[': return array();
      case '{': return object();
      default:
        if (peek() >= '0' && peek() <= '9') return number(i_);
        return fail_peek("expected value");
    }
  }

  // Matches what is left of a literal after its first letter. What follows is not looked at:
  // "nullx" passes here and is refused by the caller as a stray character.
  bool ident(std::string_view rest) {
    for (char c : rest) {
      if (eof()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != c) return fail_here("expected ident");
    }
    return true;
  }

  bool digit_next() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  // `start` is where the number's text begins (its minus sign included).
  bool number(size_t start) {
    // Reached only after a lone minus sign, since otherwise the cursor is on a digit.
    if (eof()) return fail_here("EOF while parsing a value");
    unsigned char c = s_[i_++];
    if (c == '0') {
      // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" does not.
      if (digit_next()) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (digit_next()) ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (!digit_next()) {
        if (eof()) return fail_peek("EOF while parsing a value");
        return fail_peek("invalid number");
      }
      while (digit_next()) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return fail_here("EOF while parsing a value");
      unsigned char d = s_[i_++];
      if (d < '0' || d > '9') return fail_here("invalid number");
      while (digit_next()) ++i_;
    }
    if (is_float) {
      // strtod needs a terminated string, which a view into the message does not give.
      std::string text(s_.substr(start, i_ - start));
      double v = std::strtod(text.c_str(), nullptr);
      // 1e400 overflows to infinity and is refused; a value too small for a double merely rounds
      // towards zero and passes.
      if (std::isinf(v)) return fail_here("number out of range");
    }
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits of a \u escape into `out`.
  bool hex4(int& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_here("EOF while parsing a string");
      int h = hex(s_[i_++]);
      if (h < 0) return fail_here("invalid escape");
      // Each digit shifts the earlier ones by four bits: "00e9" gives 0, 0, 14, then 14 * 16 + 9 =
      // 233.
      out = out * 16 + h;
    }
    return true;
  }

  // After the opening quote; consumes the closing one.
  bool string() {
    size_t start = i_;
    for (;;) {
      if (eof()) return fail_here("EOF while parsing a string");
      unsigned char c = s_[i_];
      if (c == '"') {
        // Checked once over the raw slice, escapes included, as those are plain ASCII. Finding the
        // quote byte by byte is sound because no byte of a multi-byte UTF-8 sequence equals a
        // quote or backslash.
        if (!kiv_core::is_utf8(s_.substr(start, i_ - start)))
          return fail_here("invalid unicode code point");
        ++i_;
        return true;
      }
      if (c < 0x20) {
        // Consumed first so that the reported position counts the control character itself.
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
      if (c != '\\') continue;
      if (eof()) return fail_here("EOF while parsing a string");
      unsigned char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          int n = 0;
          if (!hex4(n)) return false;
          if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (eof()) return fail_here("EOF while parsing a string");
            if (s_[i_] != '\\') return fail_here("unexpected end of hex escape");
            ++i_;
            if (eof()) return fail_here("EOF while parsing a string");
            if (s_[i_] != 'u') return fail_here("unexpected end of hex escape");
            ++i_;
            int n2 = 0;
            if (!hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          }
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
  }

  bool array() {
    return items(']', "EOF while parsing a list", "expected `,` or `]`", [&] { return value(); });
  }

  bool object() {
    return items('}', "EOF while parsing an object", "expected `,` or `}`", [&] {
      // Reading the byte is fine here because items() has ruled out the end of input before it
      // calls this.
      if (peek() != '"') return fail_peek("key must be a string");
      ++i_;
      if (!string()) return false;
      skip_ws();
      if (eof()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++i_;
      return value();
    });
  }

  // The members of an array or object from its opening bracket to `close`:
  // `item` reads one member, starting at its first non-blank byte.
  template <class Item>
  bool items(char close, std::string_view eof_what, std::string_view comma_what, Item item) {
    // The bracket that brings the count to zero is refused, so at most kMaxDepth - 1 levels pass.
    // With a limit of 3, [[1]] passes and the third bracket of [[[1]]] fails.
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return fail_peek(eof_what);
      if (peek() == close) {
        ++i_;
        ++depth_left_;
        return true;
      }
      // Only later members need a comma. In [,1] the comma therefore reaches value() and fails as
      // "expected value", while in [1,] the bracket after the comma is caught below.
      if (!first) {
        if (peek() != ',') return fail_peek(comma_what);
        ++i_;
        skip_ws();
        if (eof()) return fail_peek("EOF while parsing a value");
        if (peek() == close) return fail_peek("trailing comma");
      }
      first = false;
      if (!item()) return false;
    }
  }
};

void put_string(std::string& out, std::string_view raw) { kiv_core::append_json_string(out, raw); }

void put_scalar(std::string& out, const Json& v) {
  if (v.is_string()) {
    put_string(out, v.get_ref<const std::string&>());
  } else if (v.is_number_float()) {
    std::string text = v.dump();
    // Exponents are written without a plus sign: 1e21, 1e-7.
    if (auto p = text.find("e+"); p != std::string::npos) text.erase(p + 1, 1);
    out += text;
  } else {
    out += v.dump();
  }
}

// Recurses once per nesting level, so the depth of the value bounds the stack used.
void compact_into(std::string& out, const Json& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : kiv_core::sorted_members(v)) {
      if (!first) out += ',';
      first = false;
      put_string(out, *key);
      out += ':';
      compact_into(out, *value);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      compact_into(out, e);
    }
    out += ']';
  } else {
    put_scalar(out, v);
  }
}

}  // namespace

kiv_core::Result<Json> read_json(std::string_view text) {
  std::string fault = Scanner(text).check();
  if (!fault.empty()) return kiv_core::fail(fault);
  // With exceptions turned off, a failed parse yields a discarded value instead of throwing.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  // Still needed after the scan: the scanner range-checks only numbers with a fraction or
  // exponent, so an integer of 400 digits passes it and is rejected by the parser.
  if (out.is_discarded()) return kiv_core::fail("invalid JSON");
  return out;
}

std::string write_compact(const Json& value) {
  std::string out;
  compact_into(out, value);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  // Passing put_scalar makes numbers and strings read the same here as in the compact form.
  kiv_core::append_pretty(out, value, put_scalar);
  return out;
}

}  // namespace kiv_mcp
