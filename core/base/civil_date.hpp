// Civil dates of the proleptic Gregorian calendar as day numbers: the one
// place for calendar arithmetic (recurrence, sync clock texts, the To Do
// import). Plain integers, 64 bits throughout; nothing here reads a clock
// or a time zone.
#pragma once

#include <cstdint>

namespace kiv_core::civil_date {

// Days from 1970-01-01 to year-month-day (negative before it). `month` is
// 1 to 12 and `day` 1 to 31; neither is checked.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

struct Ymd {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The date `days` days after 1970-01-01 (the inverse of days_from_civil).
Ymd civil_from_days(int64_t days);

bool leap_year(int64_t year);

// The number of days of `month` (1 to 12) in `year`; 0 for any other month.
unsigned days_in_month(int64_t year, unsigned month);

}  // namespace kiv_core::civil_date
