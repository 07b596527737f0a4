/*
 * Exercises the date arithmetic and the recurrence rules built on it. Rules come in by three
 * routes: parse reads stored JSON text and reports line and column, from_json reads a Json value
 * and has no positions to report, and from_mstodo converts a Microsoft Graph pattern, dropping or
 * replacing unusable fields other than the type. A rule then gives its following date through
 * next_after, its wording through describe and its stored form through text. Failures come back as
 * values whose messages the tables compare, so a reworded message fails a test.
 */
#include "core/tasks/recur.hpp"

#include <gtest/gtest.h>

using kiv_core::Json;
using kiv_core::recur::Date;
using kiv_core::recur::Kind;
using kiv_core::recur::Recurrence;
namespace recur = kiv_core::recur;

namespace {

// For literals known to be valid: value() on a refused text has no date to give, so bad input
// belongs in a direct parse_date call.
Date d(const char* text) { return recur::parse_date(text).value(); }

// The next date of a rule given as stored JSON text, or the error's text.
std::string next_of(const char* rule, const char* from) {
  // The "parse: " prefix keeps a rule that cannot be read apart from one that reads well but has
  // no next date, so a table row cannot pass with an error from the wrong step.
  auto r = Recurrence::parse(rule);
  if (!r) return "parse: " + r.error().full();
  auto next = r->next_after(d(from));
  return next ? next->text() : next.error().full();
}

}  // namespace

// Day numbers count from 1970-01-01 as 0 and go negative before it. Dates run from year 1 to year
// 9999, and stepping over either end is an error, not a wrapped date.
TEST(Dates, CivilDaysRoundTripAcrossTheWholeRange) {
  EXPECT_EQ(recur::days_from_civil(d("1970-01-01")), 0);
  // 10957 days up to 2000-01-01, then 31 for January and 29 for February, since 2000 is a leap
  // year although it ends a century.
  EXPECT_EQ(recur::days_from_civil(d("2000-03-01")), 11017);
  EXPECT_EQ(recur::days_from_civil(d("1969-12-31")), -1);
  // Stepping by 997 days keeps the loop to some 3,660 dates. As 997 is prime, the samples drift
  // through weekdays, months and leap years instead of hitting the same ones.
  for (int64_t z = recur::days_from_civil(d("0001-01-01"));
       z <= recur::days_from_civil(d("9999-12-31")); z += 997) {
    Date date = recur::civil_from_days(z).value();
    EXPECT_EQ(recur::days_from_civil(date), z);
    EXPECT_EQ(recur::parse_date(date.text()).value(), date);
  }
  EXPECT_EQ(recur::civil_from_days(recur::days_from_civil(d("9999-12-31")) + 1).error().full(),
            "date out of range");
  EXPECT_EQ(recur::add_days(d("0001-01-01"), -1).error().full(), "date out of range");
  // The end date is counted and the start date is not: February 29 and March 1 make 2.
  EXPECT_EQ(recur::days_between(d("2024-02-28"), d("2024-03-01")), 2);
}

// Only the full ten-character form with dashes is a date. Missing zero padding, a time after it, a
// leading space, the year 0 and days the month does not have are refused.
TEST(Dates, ParseRefusesWhatIsNoDate) {
  for (const char* bad : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-1-01", "2024/01/01",
                          "0000-01-01", "", "2024-01-01T00:00", " 2024-01-01"}) {
    // The message repeats the input untouched, so the empty text gives "invalid date " with its
    // space at the end.
    EXPECT_EQ(recur::parse_date(bad).error().full(), std::string("invalid date ") + bad) << bad;
  }
  EXPECT_EQ(d("2024-02-29").text(), "2024-02-29");
}

TEST(Dates, WeekdaysAndTheirNames) {
  EXPECT_EQ(recur::weekday_of(d("2024-01-01")), recur::Weekday::monday);
  EXPECT_EQ(recur::weekday_of(d("2023-12-31")), recur::Weekday::sunday);
  // This date lies 719162 days before 1970-01-01, so it catches a weekday taken from the remainder
  // of a negative day number.
  EXPECT_EQ(recur::weekday_of(d("0001-01-01")), recur::Weekday::monday);
  // Full names match in either case; abbreviations are refused and spaces are not trimmed, which
  // is why the last message below has two spaces.
  EXPECT_EQ(recur::weekday("Friday").value(), recur::Weekday::friday);
  EXPECT_EQ(recur::weekday("SUNDAY").value(), recur::Weekday::sunday);
  EXPECT_EQ(recur::weekday("fri").error().full(), "bad weekday fri");
  EXPECT_EQ(recur::weekday(" monday").error().full(), "bad weekday  monday");
}

TEST(Dates, ClampAndNthWeekday) {
  // Only the day is clamped, at both ends: 31 falls to 30 in April, and 0 rises to 1. A month of
  // 13 or a year of 10000 is an error.
  EXPECT_EQ(recur::clamp_date(2024, 4, 31)->text(), "2024-04-30");
  EXPECT_EQ(recur::clamp_date(2024, 2, 29)->text(), "2024-02-29");
  EXPECT_EQ(recur::clamp_date(2023, 2, 29)->text(), "2023-02-28");
  EXPECT_EQ(recur::clamp_date(2023, 2, 0)->text(), "2023-02-01");
  EXPECT_EQ(recur::clamp_date(2023, 13, 1).error().full(), "bad month 13");
  EXPECT_EQ(recur::clamp_date(10000, 1, 1).error().full(), "date out of range");
  using W = recur::Weekday;
  EXPECT_EQ(recur::nth_weekday(2024, 2, W::friday, "last")->text(), "2024-02-23");
  // March 2024 has five Fridays (1, 8, 15, 22, 29), so "last" is the fifth here, while in February
  // it was the fourth.
  EXPECT_EQ(recur::nth_weekday(2024, 3, W::friday, "last")->text(), "2024-03-29");
  EXPECT_EQ(recur::nth_weekday(2024, 5, W::sunday, "second")->text(), "2024-05-12");
  // Thursdays in February 2024 fall on 1, 8, 15, 22 and 29, so "fourth" and "last" differ, and
  // "first" is the first day of the month itself.
  EXPECT_EQ(recur::nth_weekday(2024, 2, W::thursday, "fourth")->text(), "2024-02-22");
  EXPECT_EQ(recur::nth_weekday(2024, 2, W::thursday, "first")->text(), "2024-02-01");
  // Index words must match in case, unlike weekday names.
  EXPECT_EQ(recur::nth_weekday(2024, 2, W::thursday, "First").error().full(), "bad index First");
}

// Weeks start on Sunday. Every 2 weeks on Monday and Thursday, from Thursday 2024-01-04: no chosen
// day is left in the week of December 31, so the rule jumps two weeks to January 14 and takes
// Monday the 15th. The listed order of days and repeated days make no difference. Without
// daysOfWeek, a weekly rule adds 7 days per interval.
TEST(Recurrence, NextDatesOfEveryKind) {
  // Monthly and yearly rules first move by whole months or years, then place the day. From
  // 2024-12-15, 25 months lead to January 2027. A yearly rule for July 1 started on 2024-03-10
  // gives 2025-07-01, not the July of the same year. Without a set day the start date's day is
  // used, so January 31 becomes February 29 and then March 29; with dayOfMonth 31 it returns to
  // March 31.
  struct Case {
    const char* rule;
    const char* from;
    // Either a date or an error text. 4294967295 is the largest interval a rule can hold, so these
    // rows show that adding it does not wrap round into a valid date; 7976 years from 2024 lead to
    // exactly 10000, the first year out of range.
    const char* next;
  } cases[] = {
      {R"({"kind":"daily","interval":1})", "2024-02-28", "2024-02-29"},
      {R"({"kind":"daily","interval":3})", "2024-12-30", "2025-01-02"},
      {R"({"kind":"daily","interval":0})", "2024-01-01", "2024-01-02"},
      // weekly: a later chosen day of the same Sunday-to-Saturday week wins
      {R"({"kind":"weekly","interval":2,"daysOfWeek":["monday","thursday"]})", "2024-01-01",
       "2024-01-04"},
      {R"({"kind":"weekly","interval":2,"daysOfWeek":["monday","thursday"]})", "2024-01-04",
       "2024-01-15"},
      {R"({"kind":"weekly","interval":2,"daysOfWeek":["thursday","monday"]})", "2024-01-04",
       "2024-01-15"},
      {R"({"kind":"weekly","interval":1})", "2024-01-03", "2024-01-10"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["sunday"]})", "2024-01-06", "2024-01-07"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["sunday"]})", "2024-01-07", "2024-01-14"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["Friday"]})", "2024-01-01", "2024-01-05"},
      {R"({"kind":"weekly","interval":3,"daysOfWeek":["tuesday","tuesday"]})", "2024-01-10",
       "2024-01-30"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["fri"]})", "2024-01-01", "bad weekday fri"},
      // absoluteMonthly: day 31 clamps, the set day comes back
      {R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":31})", "2024-01-31", "2024-02-29"},
      {R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":31})", "2024-02-29", "2024-03-31"},
      {R"({"kind":"absoluteMonthly","interval":1})", "2024-01-31", "2024-02-29"},
      {R"({"kind":"absoluteMonthly","interval":1})", "2024-02-29", "2024-03-29"},
      {R"({"kind":"absoluteMonthly","interval":12})", "2024-12-15", "2025-12-15"},
      {R"({"kind":"absoluteMonthly","interval":1})", "2024-12-15", "2025-01-15"},
      {R"({"kind":"absoluteMonthly","interval":25,"dayOfMonth":5})", "2024-12-15", "2027-01-05"},
      // relativeMonthly
      {R"({"kind":"relativeMonthly","interval":1,"daysOfWeek":["friday"],"index":"last"})",
       "2024-01-26", "2024-02-23"},
      {R"({"kind":"relativeMonthly","interval":1})", "2024-01-15", "2024-02-05"},
      {R"({"kind":"relativeMonthly","interval":2,"daysOfWeek":["wednesday"],"index":"third"})",
       "2024-11-20", "2025-01-15"},
      {R"({"kind":"relativeMonthly","interval":1,"index":"First"})", "2024-01-15",
       "bad index First"},
      {R"({"kind":"relativeMonthly","interval":1,"daysOfWeek":["xday"],"index":"First"})",
       "2024-01-15", "bad weekday xday"},
      // absoluteYearly: Feb 29 clamps in common years
      {R"({"kind":"absoluteYearly","interval":1})", "2024-02-29", "2025-02-28"},
      {R"({"kind":"absoluteYearly","interval":4})", "2024-02-29", "2028-02-29"},
      {R"({"kind":"absoluteYearly","interval":1,"dayOfMonth":29,"month":2})", "2025-02-28",
       "2026-02-28"},
      {R"({"kind":"absoluteYearly","interval":1,"dayOfMonth":1,"month":7})", "2024-03-10",
       "2025-07-01"},
      // relativeYearly
      {R"({"kind":"relativeYearly","interval":1,"daysOfWeek":["sunday"],"month":5,"index":"second"})",
       "2024-05-12", "2025-05-11"},
      {R"({"kind":"relativeYearly","interval":1,"daysOfWeek":["thursday"],"month":11,"index":"fourth"})",
       "2024-11-28", "2025-11-27"},
      {R"({"kind":"relativeYearly","interval":1})", "2024-03-20", "2025-03-03"},
      // a stored month outside 1-12 and steps beyond the year 9999 fail cleanly
      {R"({"kind":"absoluteYearly","interval":1,"month":13})", "2024-01-01", "bad month 13"},
      {R"({"kind":"relativeYearly","interval":1,"month":4294967295})", "2024-01-01",
       "bad month 4294967295"},
      {R"({"kind":"absoluteMonthly","interval":4294967295})", "2024-01-01", "date out of range"},
      {R"({"kind":"relativeMonthly","interval":4294967295})", "2024-01-01", "date out of range"},
      {R"({"kind":"absoluteYearly","interval":4294967295})", "2024-01-01", "date out of range"},
      {R"({"kind":"relativeYearly","interval":7976})", "2024-01-01", "date out of range"},
      {R"({"kind":"daily","interval":4294967295})", "2024-01-01", "date out of range"},
      {R"({"kind":"weekly","interval":4294967295})", "2024-01-01", "date out of range"},
      {R"({"kind":"absoluteMonthly","interval":1})", "9999-12-01", "date out of range"},
      {R"({"kind":"absoluteMonthly","interval":1})", "9999-11-30", "9999-12-30"},
  };
  // Relative rules without daysOfWeek or index fall back to the first Monday: 2024-01-15 leads to
  // 2024-02-05. If both the weekday and the index are bad, the weekday is reported.
  for (const Case& c : cases) EXPECT_EQ(next_of(c.rule, c.from), c.next) << c.rule << " " << c.from;
}

// Only weekly rules name their days; dayOfMonth, month and index stay out of the words. An
// interval of 1 is left unsaid, other values are written as stored.
TEST(Recurrence, DescribesItselfInWords) {
  struct Case {
    const char* rule;
    // Day names are cut to three characters, not bytes: "äöüx" becomes "äöü", which is six bytes
    // in UTF-8. They keep their case and are not checked to be weekdays.
    const char* words;
  } cases[] = {
      {R"({"kind":"daily","interval":1})", "every day"},
      {R"({"kind":"daily","interval":3})", "every 3 days"},
      {R"({"kind":"daily","interval":0})", "every 0 days"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["monday","wednesday"]})",
       "every week on mon, wed"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["Monday","th","äöüx"]})",
       "every week on Mon, th, äöü"},
      {R"({"kind":"weekly","interval":2,"daysOfWeek":["tuesday"]})", "every 2 weeks on tue"},
      {R"({"kind":"weekly","interval":1})", "every week"},
      {R"({"kind":"absoluteMonthly","interval":2,"dayOfMonth":15})", "every 2 months"},
      {R"({"kind":"relativeMonthly","interval":1,"daysOfWeek":["friday"],"index":"last"})",
       "every month"},
      {R"({"kind":"absoluteYearly","interval":5})", "every 5 years"},
      {R"({"kind":"relativeYearly","interval":1})", "every year"},
  };
  for (const Case& c : cases) EXPECT_EQ(Recurrence::parse(c.rule)->describe(), c.words) << c.rule;
}

// Zero, an empty list and nullopt stand for "not set" and are left out of the text, while kind and
// interval are written in each case here.
TEST(Recurrence, WritesOnlyTheFieldsThatAreSet) {
  // Values go by position: kind, interval, days, day of month, month, index. The two numbers are
  // easy to swap, as 0, 5 means May and 31, 0 means day 31.
  Recurrence weekly{Kind::weekly, 2, {"monday", "thursday"}, 0, 0, std::nullopt};
  EXPECT_EQ(weekly.text(), R"({"kind":"weekly","interval":2,"daysOfWeek":["monday","thursday"]})");
  Recurrence yearly{Kind::relativeYearly, 1, {"sunday"}, 0, 5, "second"};
  EXPECT_EQ(yearly.text(),
            R"({"kind":"relativeYearly","interval":1,"daysOfWeek":["sunday"],"month":5,"index":"second"})");
  Recurrence monthly{Kind::absoluteMonthly, 1, {}, 31, 0, std::nullopt};
  EXPECT_EQ(monthly.text(), R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":31})");
  // Holds only because reading puts back the same unset values, here 0 for the missing dayOfMonth.
  EXPECT_EQ(Recurrence::parse(yearly.text()).value(), yearly);
  // A rule also converts to Json implicitly, so it can be placed inside a larger object.
  Json nested = {{"rule", yearly}};
  EXPECT_EQ(nested["rule"]["month"], 5);
}

// Unknown fields are skipped with all they contain, even a brace inside a string; known fields are
// strict about type, may not occur twice, and kind must match in case. A null index counts as
// unset. An array is read by position and may stop after the third element, but not after the
// first.
TEST(Recurrence, ReadingFollowsTheJsonReadersRules) {
  struct Case {
    const char* text;
    // Columns count from 1 and start again after a line break. In {"kind":"daily"} the missing
    // interval is reported at the closing brace, column 16. If both required fields are absent,
    // kind is the one named.
    const char* outcome;  // the rule written back, or the error
  } cases[] = {
      {R"({"kind":"daily","interval":1,"note":"x"})", R"({"kind":"daily","interval":1})"},
      {R"({"interval":2,"kind":"weekly","extra":{"a":[1,{"b":"}"}]}})",
       R"({"kind":"weekly","interval":2})"},
      {R"( { "kind" : "daily" , "interval" : 1 , "index" : null } )",
       R"({"kind":"daily","interval":1})"},
      {R"(["weekly",1,["monday"]])", R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})"},
      {R"(["relativeYearly",1,["sunday"],0,5,"last"])",
       R"({"kind":"relativeYearly","interval":1,"daysOfWeek":["sunday"],"month":5,"index":"last"})"},
      {R"({"kind":"daily"})", "missing field `interval` at line 1 column 16"},
      {R"({"interval":1})", "missing field `kind` at line 1 column 14"},
      {"{\n\"interval\":1}", "missing field `kind` at line 2 column 13"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"daily","interval":1,"kind":"weekly"})", "duplicate field `kind` at line 1 column 35"},
      {R"({"kind":"hourly","interval":1})",
       "unknown variant `hourly`, expected one of `daily`, `weekly`, `absoluteMonthly`, "
       "`relativeMonthly`, `absoluteYearly`, `relativeYearly` at line 1 column 16"},
      {R"({"kind":"Daily","interval":1})",
       "unknown variant `Daily`, expected one of `daily`, `weekly`, `absoluteMonthly`, "
       "`relativeMonthly`, `absoluteYearly`, `relativeYearly` at line 1 column 15"},
      {R"({"kind":3,"interval":1})", "expected value at line 1 column 9"},
      {R"({"kind":"daily","interval":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"kind":"daily","interval":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"kind":"daily","interval":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
      {R"({"kind":"daily","interval":"2"})",
       "invalid type: string \"2\", expected u32 at line 1 column 30"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":"monday"})",
       "invalid type: string \"monday\", expected a sequence at line 1 column 51"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"kind":"weekly","interval":1,"index":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 42"},
      {R"("daily")", "invalid type: string \"daily\", expected struct Recurrence at line 1 column 7"},
      {R"(null)", "invalid type: null, expected struct Recurrence at line 1 column 4"},
      {R"(["daily"])",
       "invalid length 1, expected struct Recurrence with 6 elements at line 1 column 9"},
      {R"(not json)", "expected value at line 1 column 3"},
      {R"({"kind":"daily","interval":1)", "EOF while parsing an object at line 1 column 28"},
      {R"({"kind":"daily","interval":1} x)", "trailing characters at line 1 column 31"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = Recurrence::parse(c.text);
    // Comparing the rule written back, not the input, shows what was kept: spacing, field order
    // and unknown fields are gone.
    EXPECT_EQ(r ? r->text() : r.error().full(), c.outcome) << c.text;
  }
}

// Nesting counts even inside an unknown field whose value is thrown away, since skipping it by
// unlimited recursion could exhaust the stack.
TEST(Recurrence, DeepNestingIsRefusedNotFollowed) {
  std::string deep = R"({"kind":"daily","interval":1,"x":)" + std::string(100000, '[');
  // The text before the brackets is 33 characters long, so column 162 is the 129th bracket; the
  // error comes there, long before the end of the input.
  EXPECT_EQ(Recurrence::parse(deep).error().full(),
            "recursion limit exceeded at line 1 column 162");
  // A hundred closed levels stay under the limit, so the field is skipped as usual.
  std::string fine = R"({"kind":"daily","interval":1,"x":)" + std::string(100, '[') +
                     std::string(100, ']') + "}";
  EXPECT_EQ(Recurrence::parse(fine)->text(), R"({"kind":"daily","interval":1})");
}

// The value is already parsed, so messages carry no line or column, and some are worded
// differently: a number as kind is "expected value" in text but an invalid type here.
TEST(Recurrence, ReadingAJsonValue) {
  EXPECT_EQ(Recurrence::from_json(Json::parse(R"({"kind":"daily"})")).error().full(),
            "missing field `interval`");
  EXPECT_EQ(Recurrence::from_json(Json::parse(R"({"kind":"weekly","interval":2,"x":1})"))->text(),
            R"({"kind":"weekly","interval":2})");
  EXPECT_EQ(Recurrence::from_json(Json::parse(R"({"kind":5,"interval":2})")).error().full(),
            "invalid type: integer `5`, expected string or map");
  // The seventh element is one more than the rule has fields, and it is refused, unlike an unknown
  // key in an object.
  EXPECT_EQ(Recurrence::from_json(Json::parse(R"(["daily",1,[],0,0,null,7])")).error().full(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(Recurrence::from_json(Json("x")).error().full(),
            "invalid type: string \"x\", expected struct Recurrence");
}

// The type decides alone whether a pattern is accepted, and it must match in case. An interval
// that is missing, below 1 or not an integer becomes 1, a single string serves as a list of one
// day, and list entries that are not strings are dropped. Other unusable values leave the field
// unset.
TEST(Recurrence, FromMicrosoftGraphPatterns) {
  struct Case {
    const char* pattern;
    // An unknown type is quoted with JSON escapes, so its own quotes and backslashes show as
    // escaped. A missing type, a number or a null pattern gives empty quotes.
    const char* outcome;
  } cases[] = {
      {R"({"type":"weekly","interval":1,"daysOfWeek":["monday"],"index":"first","month":0,"dayOfMonth":0,"firstDayOfWeek":"sunday"})",
       R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})"},
      {R"({"type":"relativeMonthly","interval":2,"daysOfWeek":"friday","index":"last"})",
       R"({"kind":"relativeMonthly","interval":2,"daysOfWeek":["friday"],"index":"last"})"},
      {R"({"type":"absoluteYearly","interval":0,"dayOfMonth":29,"month":2})",
       R"({"kind":"absoluteYearly","interval":1,"dayOfMonth":29,"month":2})"},
      {R"({"type":"daily","interval":-3,"dayOfMonth":-1,"month":1.5})",
       R"({"kind":"daily","interval":1})"},
      {R"({"type":"daily","interval":"2","daysOfWeek":["monday",3,"friday"]})",
       R"({"kind":"daily","interval":1,"daysOfWeek":["monday","friday"]})"},
      {R"({"type":"relativeYearly","index":7})", R"({"kind":"relativeYearly","interval":1})"},
      {R"({"type":"hourly"})", R"(unknown recurrence type "hourly")"},
      {R"({"type":"Weekly"})", R"(unknown recurrence type "Weekly")"},
      {R"({"type":"a\"b\\c"})", R"(unknown recurrence type "a\"b\\c")"},
      {R"({"interval":1})", R"(unknown recurrence type "")"},
      {R"({"type":3})", R"(unknown recurrence type "")"},
      {R"(null)", R"(unknown recurrence type "")"},
  };
  for (const Case& c : cases) {
    auto r = Recurrence::from_mstodo(Json::parse(c.pattern));
    EXPECT_EQ(r ? r->text() : r.error().full(), c.outcome) << c.pattern;
  }
}
