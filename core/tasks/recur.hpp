// Repeat rules of tasks and the calendar arithmetic they need.
//
// A repeating task keeps its rule as JSON text in tasks.recurrence, using the
// names and values of a Microsoft Graph recurrence pattern (its "type" keyed
// "kind"). Everything here is a pure computation on proleptic Gregorian
// calendar dates: no time of day, no time zone, nothing stored. Dates are
// kept within the years 1 to 9999, the range of a "YYYY-MM-DD" text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kiv_core::recur {

// ---------------------------------------------------------------------------
// Calendar dates

// A calendar date. Values made by the functions below are always valid dates
// with 1 <= year <= 9999.
struct Date {
  int32_t year = 1970;
  uint32_t month = 1;  // 1-12
  uint32_t day = 1;    // 1-31

  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;

  // "YYYY-MM-DD", the year zero-padded to four digits.
  std::string text() const;
};

// Reads "YYYY-MM-DD" (four-digit year, two-digit month and day) and checks
// that the date exists. Fails with "invalid date {text}".
Result<Date> parse_date(std::string_view text);

// Days since 1970-01-01 (negative before it).
int64_t days_from_civil(const Date& d);
// The date `days` days after 1970-01-01; fails with "date out of range"
// outside the years 1 to 9999.
Result<Date> civil_from_days(int64_t days);
// d + n days (n may be negative); "date out of range" as above.
Result<Date> add_days(const Date& d, int64_t n);
// Whole days from `from` to `to` (negative when `to` is earlier).
int64_t days_between(const Date& from, const Date& to);
// True for leap years of the proleptic Gregorian calendar.
bool is_leap(int64_t year);
// The number of days of a month (1-12) in a year.
uint32_t days_in_month(int64_t year, uint32_t month);

// The seven days of the week, Monday first.
enum class Weekday { monday, tuesday, wednesday, thursday, friday, saturday, sunday };

// The day of the week of a date.
Weekday weekday_of(const Date& d);
// Sunday 0, Monday 1, ... Saturday 6.
int days_from_sunday(Weekday w);

// The weekday named by a full English name in any ASCII letter case
// ("Friday", "friday"). Anything else, abbreviations and surrounding spaces
// included, fails with "bad weekday {name}" (the name as given).
Result<Weekday> weekday(std::string_view name);

// The given day of a month, or the month's last day when the month is
// shorter; day 0 gives the 1st. Fails with "bad month {month}" for a month
// outside 1-12 and "date out of range" for a year outside 1-9999.
Result<Date> clamp_date(int64_t year, uint32_t month, uint32_t day);

// The first, second, third, fourth or last (`index`, compared exactly, lower
// case only) weekday `w` of a month. Fails with "bad index {index}", and as
// clamp_date for a bad month or year.
Result<Date> nth_weekday(int64_t year, uint32_t month, Weekday w, std::string_view index);

// ---------------------------------------------------------------------------
// Repeat rules

// The six kinds of repetition, in their JSON names' order.
enum class Kind { daily, weekly, absoluteMonthly, relativeMonthly, absoluteYearly, relativeYearly };

// The JSON name of a kind ("absoluteMonthly").
std::string_view kind_name(Kind k);

// A repeat rule. Fields the kind does not use are ignored by it.
struct Recurrence {
  Kind kind = Kind::daily;
  // Every `interval` days, weeks, months or years; 0 steps like 1.
  uint32_t interval = 1;
  // Weekday names: the days of a weekly rule; the first is the weekday of
  // the relative kinds. Unset: empty.
  std::vector<std::string> days_of_week;
  // Day of the month of the absolute monthly and yearly kinds; unset: 0.
  uint32_t day_of_month = 0;
  // Month 1-12 of the yearly kinds; unset: 0.
  uint32_t month = 0;
  // "first", "second", "third", "fourth" or "last" for the relative kinds.
  std::optional<std::string> index;

  bool operator==(const Recurrence&) const = default;

  // Reads a rule from its stored JSON text. Only "kind" and "interval" are
  // required; other keys are skipped; a key given twice, a wrong type, an
  // unknown kind or a number outside 32 bits fails with the JSON reader's
  // message followed by " at line {} column {}" (for example
  // "missing field `interval` at line 1 column 16"). An array is read as the
  // six values in field order.
  static Result<Recurrence> parse(std::string_view text);
  // The same rules for a JSON value already read (messages without a
  // position).
  static Result<Recurrence> from_json(const Json& value);

  // Builds a rule from a Microsoft Graph recurrence pattern object. Fails
  // only on the type: "unknown recurrence type {}" with the type in double
  // quotes and backslash escapes ("" when it is missing or not a text).
  static Result<Recurrence> from_mstodo(const Json& pattern);

  // The JSON object: "kind" and "interval" always, then "daysOfWeek",
  // "dayOfMonth", "month" and "index" only when set.
  Json json() const;
  // compact(json()): the text stored in tasks.recurrence.
  std::string text() const;

  // The next occurrence after `from`. Fails with "bad weekday {}" or
  // "bad index {}" for names it cannot use (the weekday checked first),
  // "bad month {}" for a stored month outside 1-12 where a yearly kind
  // uses it, and "date out of range" when the step leaves the years
  // 1-9999.
  Result<Date> next_after(const Date& from) const;

  // The rule in words: "every day", "every 3 weeks on mon, thu",
  // "every month". Never fails.
  std::string describe() const;
};

// Writes r.json(), so that records holding a rule can nest it.
void to_json(Json& j, const Recurrence& r);

}  // namespace kiv_core::recur
