// Calendar arithmetic: day numbers of civil dates and back.
#include "core/base/civil_date.hpp"

#include <gtest/gtest.h>

namespace civil_date = kiv_core::civil_date;

// Days count from 1970-01-01 as 0, so earlier dates are negative. 1900 has no 29 February: 1 March
// is -25508, 59 days after 1 January at -25567. 2000 has one, at 11016, with 1 March following at
// 11017.
TEST(CivilDate, DayNumbersAndBack) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},       {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},  {1900, 3, 1, -25508},     {2026, 12, 16, 20803},
      {1, 1, 1, -719162},   {9999, 12, 31, 2932896},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(civil_date::days_from_civil(c.year, c.month, c.day), c.days) << c.year;
    civil_date::Ymd back = civil_date::civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

// Century years are leap only when 400 divides them, hence 2000 but not 2100. A month outside 1 to
// 12 gives 0.
TEST(CivilDate, MonthLengthsFollowTheLeapRules) {
  EXPECT_EQ(civil_date::days_in_month(2024, 2), 29u);
  EXPECT_EQ(civil_date::days_in_month(2100, 2), 28u);
  EXPECT_EQ(civil_date::days_in_month(2000, 2), 29u);
  EXPECT_EQ(civil_date::days_in_month(2026, 4), 30u);
  EXPECT_EQ(civil_date::days_in_month(2026, 12), 31u);
  EXPECT_EQ(civil_date::days_in_month(2026, 0), 0u);
  EXPECT_EQ(civil_date::days_in_month(2026, 13), 0u);
}
