/*
 * Reads repeat rules, writes them back as JSON and works out the date that follows a given one.
 * Rule text goes through a Scanner that tracks its position, while decoded JSON goes straight in;
 * both feed read_field, so they share type checks and differ mainly in how messages give a
 * position. Reading checks shape only: a month of 13 or a misspelt weekday is accepted there and
 * fails later in next_after. Date steps go through day numbers or a month count, and results stay
 * within years 1 to 9999 or fail with "date out of range".
 */
#include "core/tasks/recur.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "core/base/civil_date.hpp"

namespace kiv_core::recur {

namespace {

// These bounds keep the year to four digits, which the fixed ten-character date text relies on.
constexpr int64_t kMinYear = 1;
constexpr int64_t kMaxYear = 9999;
constexpr std::string_view kOutOfRange = "date out of range";

// The first and last allowed days as day numbers, both inclusive, counted with 1970-01-01 as day
// 0.
const int64_t kMinDays = civil_date::days_from_civil(kMinYear, 1, 1);
const int64_t kMaxDays = civil_date::days_from_civil(kMaxYear, 12, 31);

bool year_ok(int64_t y) { return y >= kMinYear && y <= kMaxYear; }

Status check_month(int64_t month) {
  if (month < 1 || month > 12) return fail("bad month " + std::to_string(month));
  return {};
}

// The year and month `n` months after (year, month), or "date out of range".
Result<std::pair<int64_t, uint32_t>> add_months(int64_t year, uint32_t month, int64_t n) {
  // Counts months on one line from year 0, with January as 0, so carrying into the year is plain
  // division. For November 2024 plus 3: 2024 * 12 + 10 + 3 = 24301, which is year 2025 with
  // remainder 1, so February 2025.
  const int64_t c = year * 12 + (static_cast<int64_t>(month) - 1) + n;
  int64_t y = c / 12;
  int64_t m = c % 12;
  // Division in C++ truncates towards zero, so a negative total leaves a negative remainder; one
  // year is borrowed to bring the month back into 0 to 11.
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  if (!year_ok(y)) return fail(std::string(kOutOfRange));
  return std::pair<int64_t, uint32_t>{y, static_cast<uint32_t>(m + 1)};
}

// Indexed by days from Sunday, the numbering used for all weekday arithmetic here. It is not the
// numbering of the Weekday enum.
constexpr std::array<std::string_view, 7> kDayNamesFromSunday = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// Must follow the order of the Kind enum: readers cast a position in this table to Kind, and
// kind_name indexes it the other way.
constexpr std::array<std::string_view, 6> kKindNames = {
    "daily", "weekly", "absoluteMonthly", "relativeMonthly", "absoluteYearly", "relativeYearly"};

// The enum puts Monday at 0, so numbers 1 to 6 shift down by one and Sunday is handled apart.
// days_from_sunday is the inverse.
Weekday weekday_from_sunday_number(int n) {
  return n == 0 ? Weekday::sunday : static_cast<Weekday>(n - 1);
}

// The first count Unicode scalar values of a UTF-8 text (bytes that are not
// UTF-8 count one each).
std::string first_chars(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the expected length: 0xC3 >> 5 is 6, so two bytes. The loop
    // below takes only continuation bytes that are really there, so a sequence cut short neither
    // runs past the end nor swallows the next character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    size_t j = i + 1;
    while (j < s.size() && j < i + len && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    i = j;
  }
  return std::string(s.substr(0, i));
}

// ---------------------------------------------------------------------------
// Reading a rule

enum Field { kKind, kInterval, kDaysOfWeek, kDayOfMonth, kMonth, kIndex, kFieldCount };
// The order has two uses: it matches the Field enum, and it is the order of elements when a rule
// is written as an array.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "kind", "interval", "daysOfWeek", "dayOfMonth", "month", "index"};

// Returns -1 for a name that is not a rule field; callers treat that as a member to ignore, not as
// an error.
int field_of(std::string_view key) {
  for (int f = 0; f < kFieldCount; ++f)
    if (kFieldNames[f] == key) return f;
  return -1;
}

std::string unknown_kind(std::string_view name) {
  std::string expected = "one of ";
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(kKindNames[i]) + "`";
  }
  return "unknown variant `" + std::string(name) + "`, expected " + expected;
}

Result<uint32_t> read_u32(const Json& v, const std::string& where) {
  // The JSON library counts unsigned numbers as integers too, so this test comes first and the
  // signed branch sees only values held as signed. A number with a fraction part, even 2.0,
  // matches neither and is refused as a wrong type.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return fail(invalid_value(v, "u32", Quoting::debug) + where);
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX))
      return fail(invalid_value(v, "u32", Quoting::debug) + where);
    return static_cast<uint32_t>(n);
  }
  return fail(invalid_type(v, "u32", Quoting::debug) + where);
}

// Reads one known field's value into r. `where` is the position suffix of
// the reader's message ("" for a value read without text).
Status read_field(Recurrence& r, int field, const Json& v, const std::string& where) {
  switch (field) {
    case kKind: {
      if (!v.is_string()) return fail(invalid_type(v, "string or map", Quoting::debug) + where);
      const std::string& name = v.get_ref<const std::string&>();
      auto it = std::find(kKindNames.begin(), kKindNames.end(), name);
      if (it == kKindNames.end()) return fail(unknown_kind(name) + where);
      // The position in the name table becomes the enum value.
      r.kind = static_cast<Kind>(it - kKindNames.begin());
      return {};
    }
    case kInterval:
      r.interval = KIV_TRY(read_u32(v, where));
      return {};
    // Only the 32-bit range is checked. Whether a day or month makes sense is settled when a date
    // is worked out, where 0 means not given.
    case kDayOfMonth:
      r.day_of_month = KIV_TRY(read_u32(v, where));
      return {};
    case kMonth:
      r.month = KIV_TRY(read_u32(v, where));
      return {};
    case kDaysOfWeek: {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence", Quoting::debug) + where);
      // Collected apart and moved in at the end, so a bad element leaves the rule's earlier list
      // untouched. The names themselves are not checked here; next_after does that through
      // weekday.
      std::vector<std::string> days;
      for (const Json& e : v) {
        if (!e.is_string()) return fail(invalid_type(e, "a string", Quoting::debug) + where);
        days.push_back(e.get<std::string>());
      }
      r.days_of_week = std::move(days);
      return {};
    }
    case kIndex:
      // Null means no index and clears the field. The other fields refuse null as a wrong type.
      if (v.is_null()) {
        r.index.reset();
        return {};
      }
      if (!v.is_string()) return fail(invalid_type(v, "a string", Quoting::debug) + where);
      r.index = v.get<std::string>();
      return {};
  }
  return {};
}

// A cursor over JSON text that knows its line and column, for the reader's
// messages. Values are delimited here and decoded by the JSON library.
class Scanner {
 public:
  // Keeps a view and not a copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool eof() const { return i_ >= s_.size(); }
  // Not bounds-checked: callers must test eof first.
  char peek() const { return s_[i_]; }
  void bump() { ++i_; }

  void ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // " at line L column C" for the text consumed so far.
  std::string at() const { return position(i_); }
  // The same, counting the character about to be read.
  std::string at_peek() const { return position(std::min(i_ + 1, s_.size())); }

  // Reads one JSON value.
  Result<Json> value() {
    size_t start = i_;
    // The first pass only finds where the value ends, and parse_json then decodes that slice. The
    // depth limit therefore also holds for what the library is given. The cursor is left just past
    // the value.
    KIV_TRY(skip_value(0));
    auto parsed = parse_json(s_.substr(start, i_ - start));
    // The cursor has already moved on, so this message points to the end of the bad value, not its
    // start. Input such as "tru" gets through the skipping and fails here.
    if (!parsed) return fail("expected value" + at());
    return std::move(*parsed);
  }

 private:
  std::string position(size_t upto) const { return text_position(s_, upto); }

  Status skip_string() {
    ++i_;  // opening quote
    while (!eof()) {
      char c = s_[i_++];
      if (c == '"') return {};
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string. Whether the escape is valid is left to parse_json.
      if (c == '\\') {
        if (eof()) break;
        ++i_;
      }
    }
    return fail("EOF while parsing a string" + at());
  }

  // Nesting deeper than this is refused rather than followed, so that a
  // stored text cannot exhaust the stack.
  static constexpr int kMaxDepth = 128;

  // Moves past one value without decoding it, checking only brackets, separators and quoted keys.
  // It calls itself for nested values.
  Status skip_value(int depth) {
    ws();
    if (eof()) return fail("EOF while parsing a value" + at());
    char c = peek();
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      // The outermost container has depth 0, so 128 nested levels pass and the next is refused.
      // The count starts anew for each value() call, so the rule's own brackets are not included.
      if (depth >= kMaxDepth) return fail("recursion limit exceeded" + at_peek());
      const char close = c == '{' ? '}' : ']';
      const bool object = c == '{';
      const char* eof_text = object ? "EOF while parsing an object" : "EOF while parsing a list";
      ++i_;
      ws();
      if (!eof() && peek() == close) {
        ++i_;
        return {};
      }
      while (true) {
        ws();
        if (eof()) return fail(eof_text + at());
        if (object) {
          if (peek() != '"') return fail("key must be a string" + at_peek());
          KIV_TRY(skip_string());
          ws();
          if (eof()) return fail(eof_text + at());
          if (peek() != ':') return fail("expected `:`" + at_peek());
          ++i_;
        }
        KIV_TRY(skip_value(depth + 1));
        ws();
        if (eof()) return fail(eof_text + at());
        if (peek() == ',') {
          ++i_;
          // A closing bracket right after a comma is caught on the next turn: an object reports
          // that a key must be a string, an array that a value was expected.
          continue;
        }
        if (peek() == close) {
          ++i_;
          return {};
        }
        return fail(std::string(object ? "expected `,` or `}`" : "expected `,` or `]`") + at_peek());
      }
    }
    // Numbers and words are taken as a run up to the next delimiter. Text such as 12x passes here
    // and is refused by parse_json.
    size_t start = i_;
    while (!eof()) {
      char d = peek();
      if (d == ',' || d == ']' || d == '}' || d == ':' || d == ' ' || d == '\t' || d == '\n' ||
          d == '\r' || d == '"' || d == '[' || d == '{')
        break;
      ++i_;
    }
    // An empty run means a delimiter stands where a value was due, as in [1,,2].
    if (i_ == start) return fail("expected value" + at_peek());
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Only kind and interval are required; the other fields keep the defaults of a new Recurrence.
Status finish(const bool (&seen)[kFieldCount], const std::string& where) {
  if (!seen[kKind]) return fail("missing field `kind`" + where);
  if (!seen[kInterval]) return fail("missing field `interval`" + where);
  return {};
}

// Reads the value of a field from text, checking the kind's JSON type the
// way the text reader does (only a string names a kind).
Status read_text_field(Scanner& sc, Recurrence& r, int field) {
  sc.ws();
  if (sc.eof()) return fail("EOF while parsing a value" + sc.at());
  // Tested before the value is read, so a kind of 5 in text fails with "expected value", whereas
  // from_json reports its type.
  if (field == kKind && sc.peek() != '"') return fail("expected value" + sc.at_peek());
  Json v = KIV_TRY(sc.value());
  // The value of an unknown member (field -1) has been scanned and decoded all the same, so it
  // must be valid JSON, and is then dropped.
  if (field >= 0) KIV_TRY(read_field(r, field, v, sc.at()));
  return {};
}

// Expects the cursor on the opening brace and leaves it just after the closing one. An empty
// object gets as far as finish, which reports the missing kind.
Result<Recurrence> parse_object_text(Scanner& sc) {
  Recurrence r;
  bool seen[kFieldCount] = {};
  sc.bump();  // {
  sc.ws();
  if (!sc.eof() && sc.peek() == '}') {
    sc.bump();
  } else {
    while (true) {
      sc.ws();
      if (sc.eof()) return fail("EOF while parsing an object" + sc.at());
      if (sc.peek() != '"') return fail("key must be a string" + sc.at_peek());
      // Keys are decoded like other values, so one written with escapes still matches its field.
      // The quote test above guarantees the string that get_ref needs.
      Json key = KIV_TRY(sc.value());
      int field = field_of(key.get_ref<const std::string&>());
      // Checked before the value is read, so a repeated field never overwrites the first. Unknown
      // names are not tracked and may repeat.
      if (field >= 0 && seen[field])
        return fail("duplicate field `" + std::string(kFieldNames[field]) + "`" + sc.at());
      sc.ws();
      if (sc.eof()) return fail("EOF while parsing an object" + sc.at());
      if (sc.peek() != ':') return fail("expected `:`" + sc.at_peek());
      sc.bump();
      KIV_TRY(read_text_field(sc, r, field));
      if (field >= 0) seen[field] = true;
      sc.ws();
      if (sc.eof()) return fail("EOF while parsing an object" + sc.at());
      if (sc.peek() == ',') {
        sc.bump();
        sc.ws();
        // Looks one character ahead so that a comma before the closing brace gets its own message,
        // not the one about keys.
        if (!sc.eof() && sc.peek() == '}') return fail("trailing comma" + sc.at_peek());
        continue;
      }
      if (sc.peek() == '}') {
        sc.bump();
        break;
      }
      return fail("expected `,` or `}`" + sc.at_peek());
    }
  }
  KIV_TRY(finish(seen, sc.at()));
  return r;
}

// Element n fills the field at position n, so count serves as both the counter and the field
// number.
Result<Recurrence> parse_array_text(Scanner& sc) {
  Recurrence r;
  int count = 0;
  sc.bump();  // [
  sc.ws();
  while (true) {
    sc.ws();
    if (sc.eof()) return fail("EOF while parsing a list" + sc.at());
    if (sc.peek() == ']') {
      // A bracket met at the top of the loop means either an empty array, which the length check
      // below refuses, or a comma with nothing after it.
      if (count > 0) return fail("trailing comma" + sc.at_peek());
      sc.bump();
      break;
    }
    if (count == kFieldCount) return fail("trailing characters" + sc.at_peek());
    KIV_TRY(read_text_field(sc, r, count));
    ++count;
    sc.ws();
    if (sc.eof()) return fail("EOF while parsing a list" + sc.at());
    if (sc.peek() == ',') {
      sc.bump();
      continue;
    }
    if (sc.peek() == ']') {
      sc.bump();
      break;
    }
    return fail("expected `,` or `]`" + sc.at_peek());
  }
  // Kind and interval hold the first two places, so this is the array's counterpart of finish:
  // ["daily", 1] is a whole rule, while ["daily"] fails with length 1.
  if (count < 2)
    return fail("invalid length " + std::to_string(count) +
                ", expected struct Recurrence with 6 elements" + sc.at());
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

std::string Date::text() const {
  char buf[32];
  // The zero padding gives, for years 1 to 9999, the ten characters parse_date requires, so the
  // two are inverses and such texts sort in date order.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  return buf;
}

// Accepts exactly YYYY-MM-DD in ASCII digits, with no spaces or time part around it, and only real
// calendar days: 2023-02-29 fails because that month has 28 days.
Result<Date> parse_date(std::string_view text) {
  auto bad = [&] { return fail("invalid date " + std::string(text)); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  auto digits = [&](size_t from, size_t n, uint32_t& out) {
    out = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      out = out * 10 + static_cast<uint32_t>(text[k] - '0');
    }
    return true;
  };
  uint32_t y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return bad();
  // The order matters: the month is known to be 1 to 12 before days_in_month is asked. Four digits
  // cannot exceed 9999, so only year 0 needs refusing.
  if (y < kMinYear || m < 1 || m > 12 || d < 1 || d > civil_date::days_in_month(y, m)) return bad();
  return Date{static_cast<int32_t>(y), m, d};
}

int64_t days_from_civil(const Date& d) {
  return civil_date::days_from_civil(d.year, d.month, d.day);
}

Result<Date> civil_from_days(int64_t z) {
  // Checked before converting, which also ensures that the year fits the 32-bit field of Date.
  if (z < kMinDays || z > kMaxDays) return fail(std::string(kOutOfRange));
  civil_date::Ymd d = civil_date::civil_from_days(z);
  return Date{static_cast<int32_t>(d.year), d.month, d.day};
}

Result<Date> add_days(const Date& d, int64_t n) {
  int64_t z;
  // The builtin returns true when the sum does not fit 64 bits, so a huge step becomes an ordinary
  // error and not undefined behaviour. A sum that fits is still held to the year range by
  // civil_from_days.
  if (__builtin_add_overflow(days_from_civil(d), n, &z)) return fail(std::string(kOutOfRange));
  return civil_from_days(z);
}

// Signed: negative when to is earlier than from, and 0 for the same day.
int64_t days_between(const Date& from, const Date& to) {
  return days_from_civil(to) - days_from_civil(from);
}

int days_from_sunday(Weekday w) { return w == Weekday::sunday ? 0 : static_cast<int>(w) + 1; }

// Adding 7 before the last remainder keeps days before 1970 from going negative. For 1969-12-31
// the day number is -1, and (-1 + 7 + 4) % 7 = 3, a Wednesday.
Weekday weekday_of(const Date& d) {
  // 1970-01-01 was a Thursday (4 days from Sunday).
  int64_t n = (days_from_civil(d) % 7 + 7 + 4) % 7;
  return weekday_from_sunday_number(static_cast<int>(n));
}

// Takes full English names in either case; a short form such as "mon" fails. The message quotes
// the name as it was given, not the lowered copy.
Result<Weekday> weekday(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (int n = 0; n < 7; ++n)
    if (kDayNamesFromSunday[n] == lower) return weekday_from_sunday_number(n);
  return fail("bad weekday " + std::string(name));
}

// Only the day is adjusted: one past the month's end becomes its last day and 0 becomes 1, so day
// 31 in February 2024 gives the 29th. A bad month or year is an error.
Result<Date> clamp_date(int64_t year, uint32_t month, uint32_t day) {
  KIV_TRY(check_month(month));
  if (!year_ok(year)) return fail(std::string(kOutOfRange));
  const uint32_t last = civil_date::days_in_month(year, month);
  uint32_t d = std::min(day, last);
  if (d == 0) d = 1;
  return Date{static_cast<int32_t>(year), month, d};
}

Result<Date> nth_weekday(int64_t year, uint32_t month, Weekday w, std::string_view index) {
  static constexpr std::array<std::string_view, 4> kOrdinals = {"first", "second", "third",
                                                                "fourth"};
  auto ordinal = std::find(kOrdinals.begin(), kOrdinals.end(), index);
  // Checked before the date is built, so a bad index is reported ahead of a bad month or year. The
  // match is case-sensitive.
  if (ordinal == kOrdinals.end() && index != "last") return fail("bad index " + std::string(index));
  const int want = days_from_sunday(w);
  if (index == "last") {
    // Asking for day 31 makes clamp_date return the month's last day, and the search then steps
    // back 0 to 6 days. For the last Friday of February 2024, the 29th is a Thursday, back is (4 -
    // 5 + 7) % 7 = 6, and the result is the 23rd.
    Date last = KIV_TRY(clamp_date(year, month, 31));
    int back = (days_from_sunday(weekday_of(last)) - want + 7) % 7;
    last.day -= static_cast<uint32_t>(back);
    return last;
  }
  Date first = KIV_TRY(clamp_date(year, month, 1));
  // Finds the first matching weekday, then adds whole weeks. For the third Tuesday of March 2024,
  // the 1st is a Friday, ahead is (2 - 5 + 7) % 7 = 4, and the day is 1 + 4 + 14 = 19. The highest
  // possible day is 1 + 6 + 21 = 28, so "fourth" exists in every month and needs no clamping.
  int ahead = (want - days_from_sunday(weekday_of(first)) + 7) % 7;
  first.day += static_cast<uint32_t>(ahead + 7 * (ordinal - kOrdinals.begin()));
  return first;
}

// ---------------------------------------------------------------------------
// Rules

std::string_view kind_name(Kind k) { return kKindNames[static_cast<size_t>(k)]; }

Result<Recurrence> Recurrence::parse(std::string_view text) {
  Scanner sc(text);
  sc.ws();
  if (sc.eof()) return fail("EOF while parsing a value" + sc.at());
  Recurrence r;
  if (sc.peek() == '{') {
    r = KIV_TRY(parse_object_text(sc));
  } else if (sc.peek() == '[') {
    r = KIV_TRY(parse_array_text(sc));
  } else {
    // The value is read in full first, so malformed text gets its syntax error and only valid JSON
    // of another type gets the type message.
    Json v = KIV_TRY(sc.value());
    return fail(invalid_type(v, "struct Recurrence", Quoting::debug) + sc.at());
  }
  sc.ws();
  // White space may follow the rule, but nothing else.
  if (!sc.eof()) return fail("trailing characters" + sc.at_peek());
  return r;
}

Result<Recurrence> Recurrence::from_json(const Json& value) {
  Recurrence r;
  bool seen[kFieldCount] = {};
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      int field = field_of(key);
      // Unknown members are ignored, as in the text form. An object already decoded has no
      // repeated keys left to check for.
      if (field < 0) continue;
      KIV_TRY(read_field(r, field, v, ""));
      seen[field] = true;
    }
    KIV_TRY(finish(seen, ""));
    return r;
  }
  if (value.is_array()) {
    const size_t n = value.size();
    if (n > kFieldCount)
      return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    if (n < 2)
      return fail("invalid length " + std::to_string(n) +
                  ", expected struct Recurrence with 6 elements");
    // Trailing places may be missing, and their fields keep their defaults. A null is accepted
    // only in the place for index.
    for (size_t k = 0; k < n; ++k) KIV_TRY(read_field(r, static_cast<int>(k), value[k], ""));
    return r;
  }
  return fail(invalid_type(value, "struct Recurrence", Quoting::debug));
}

// Far more lenient than the other readers: only an unknown type fails, while other members that
// are missing or of the wrong type fall back to defaults.
Result<Recurrence> Recurrence::from_mstodo(const Json& pattern) {
  auto member = [&](const char* key) -> const Json* {
    if (!pattern.is_object()) return nullptr;
    auto it = pattern.find(key);
    return it == pattern.end() ? nullptr : &*it;
  };
  // A non-negative integer within 32 bits, else none.
  auto count = [](const Json* v) -> std::optional<uint32_t> {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      uint64_t n = v->get<uint64_t>();
      if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    } else if (v->is_number_integer()) {
      int64_t n = v->get<int64_t>();
      if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(n);
    }
    return std::nullopt;
  };

  Recurrence r;
  const Json* type = member("type");
  std::string type_text = type && type->is_string() ? type->get<std::string>() : "";
  auto it = std::find(kKindNames.begin(), kKindNames.end(), type_text);
  if (it == kKindNames.end()) return fail("unknown recurrence type " + debug_quoted(type_text));
  r.kind = static_cast<Kind>(it - kKindNames.begin());

  if (const Json* days = member("daysOfWeek")) {
    // The days may come as one string or as an array; array elements that are not strings are
    // skipped.
    if (days->is_string()) {
      r.days_of_week.push_back(days->get<std::string>());
    } else if (days->is_array()) {
      for (const Json& d : *days)
        if (d.is_string()) r.days_of_week.push_back(d.get<std::string>());
    }
  }
  r.interval = count(member("interval")).value_or(1);
  // A missing, negative, oversized or zero interval therefore ends up as 1.
  if (r.interval == 0) r.interval = 1;
  // Zero stands for "not given": next_after then takes the day or month from the starting date,
  // and json leaves the member out.
  r.day_of_month = count(member("dayOfMonth")).value_or(0);
  r.month = count(member("month")).value_or(0);
  // The index is kept only for the two kinds that use it, so a value sent along with another kind
  // is not stored.
  if (r.kind == Kind::relativeMonthly || r.kind == Kind::relativeYearly) {
    const Json* index = member("index");
    if (index && index->is_string()) r.index = index->get<std::string>();
  }
  return r;
}

// Members that are not set are left out, while kind and interval are always written because the
// readers require them. The result can be read back by from_json, and as text by parse.
Json Recurrence::json() const {
  Json j = Json::object();
  j["kind"] = std::string(kind_name(kind));
  j["interval"] = interval;
  if (!days_of_week.empty()) j["daysOfWeek"] = days_of_week;
  if (day_of_month != 0) j["dayOfMonth"] = day_of_month;
  if (month != 0) j["month"] = month;
  if (index) j["index"] = *index;
  return j;
}

std::string Recurrence::text() const { return compact(json()); }

void to_json(Json& j, const Recurrence& r) { j = r.json(); }

Result<Date> Recurrence::next_after(const Date& from) const {
  // A stored interval of 0 counts as 1. With n at least 1, each kind lands on a day after from, so
  // repeated calls always move forward.
  const int64_t n = interval == 0 ? 1 : interval;
  // The weekday of the relative kinds: the first listed day, else Monday.
  auto relative_weekday = [&]() -> Result<Weekday> {
    // Only the first listed day counts for the relative kinds; any further ones are ignored.
    return weekday(days_of_week.empty() ? std::string_view("monday")
                                        : std::string_view(days_of_week.front()));
  };
  switch (kind) {
    case Kind::daily:
      return add_days(from, n);

    case Kind::weekly: {
      std::vector<int> days;
      for (const std::string& name : days_of_week)
        days.push_back(days_from_sunday(KIV_TRY(weekday(name))));
      const int t = days_from_sunday(weekday_of(from));
      // With no days listed the rule keeps the weekday of from, and the wrap below comes to
      // exactly n weeks.
      if (days.empty()) days.push_back(t);
      // Sorting makes the first day greater than t the nearest one, and front() the earliest day
      // of the week.
      std::sort(days.begin(), days.end());
      for (int d : days)
        if (d > t) return add_days(from, d - t);
      // Weeks start on Sunday, and the interval applies only when moving on to a later week. With
      // Monday and Friday every 2 weeks, a Wednesday goes 2 days on to Friday; from Friday the
      // step is -5 + 14 + 1 = 10 days, to a Monday.
      return add_days(from, -t + n * 7 + days.front());
    }

    case Kind::absoluteMonthly: {
      // With day 31 stored, 31 January 2024 gives 29 February and then 31 March. With no stored
      // day, the day of from is used, so 29 February gives 29 March.
      const uint32_t day = day_of_month != 0 ? day_of_month : from.day;
      auto [y, m] = KIV_TRY(add_months(from.year, from.month, n));
      return clamp_date(y, m, day);
    }

    case Kind::relativeMonthly: {
      const Weekday w = KIV_TRY(relative_weekday());
      auto [y, m] = KIV_TRY(add_months(from.year, from.month, n));
      // Only the month is stepped; the day comes from the weekday's place in the new month, with
      // "first" when no index is stored.
      return nth_weekday(y, m, w, index.value_or("first"));
    }

    case Kind::absoluteYearly: {
      const uint32_t m = month != 0 ? month : from.month;
      const uint32_t day = day_of_month != 0 ? day_of_month : from.day;
      KIV_TRY(check_month(m));
      // The sum is 64-bit, so a large interval cannot wrap, and clamp_date refuses years past
      // 9999. A rule on 29 February falls on the 28th in a common year.
      return clamp_date(from.year + n, m, day);
    }

    case Kind::relativeYearly: {
      const Weekday w = KIV_TRY(relative_weekday());
      const uint32_t m = month != 0 ? month : from.month;
      KIV_TRY(check_month(m));
      return nth_weekday(from.year + n, m, w, index.value_or("first"));
    }
  }
  // Reached only if kind holds a value outside the enumerators.
  return fail("unknown recurrence kind");
}

std::string Recurrence::describe() const {
  std::string unit;
  switch (kind) {
    case Kind::daily: unit = "day"; break;
    case Kind::weekly: unit = "week"; break;
    case Kind::absoluteMonthly:
    case Kind::relativeMonthly: unit = "month"; break;
    case Kind::absoluteYearly:
    case Kind::relativeYearly: unit = "year"; break;
  }
  // The unit takes a plural s for every interval except 1.
  std::string text = interval == 1 ? "every " + unit
                                   : "every " + std::to_string(interval) + " " + unit + "s";
  if (kind == Kind::weekly && !days_of_week.empty()) {
    text += " on ";
    for (size_t i = 0; i < days_of_week.size(); ++i) {
      if (i) text += ", ";
      // Shows the stored names cut to three characters, in stored order and spelling and without
      // checking them. An interval of 2 with "monday" and "friday" reads "every 2 weeks on mon,
      // fri".
      text += first_chars(days_of_week[i], 3);
    }
  }
  return text;
}

}  // namespace kiv_core::recur
