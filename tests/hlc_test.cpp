/*
 * Checks a clock made of a wall time and a counter, and the texts written from it. tick moves the
 * clock on and gives its text with the device at the end, clock_text and meta_text print the
 * parts, and parse reads them back. The fixed widths matter because the texts are compared as
 * plain strings; fixed_width tells whether a text keeps them.
 */
#include "core/store/hlc.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using kiv_core::hlc::Hlc;

TEST(Hlc, TickFollowsWallAndCountsWithinAMillisecond) {
  Hlc c;
  // A later wall time resets the counter to 0. The same or an earlier one keeps the stored 5000
  // and adds one to the counter, so each text sorts after the one before.
  EXPECT_EQ(c.tick(5000, "ab12cd34"), "0000000005000-00000-ab12cd34");
  EXPECT_EQ(c.tick(5000, "ab12cd34"), "0000000005000-00001-ab12cd34");
  EXPECT_EQ(c.tick(4000, "ab12cd34"), "0000000005000-00002-ab12cd34");  // clock went back
  EXPECT_EQ(c.tick(5001, "ab12cd34"), "0000000005001-00000-ab12cd34");
  EXPECT_EQ(c.meta_text(), "0000000005001-00000");
}

TEST(Hlc, TextsKeepTheirWidthsForEveryValue) {
  struct Case {
    int64_t wall;
    uint32_t counter;
    const char* text;
  };
  // A minus sign takes up one of the thirteen places, so -5 is padded with zeros to twelve digits.
  const Case cases[] = {
      {0, 0, "0000000000000-00000-d"},
      {1'700'000'000'123, 42, "1700000000123-00042-d"},
      {99'999'999'999'999, 123'456, "99999999999999-123456-d"},
      {-5, 4294967295u, "-000000000005-4294967295-d"},
      {INT64_MIN, 1, "-9223372036854775808-00001-d"},
      {INT64_MAX, 0, "9223372036854775807-00000-d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv_core::hlc::clock_text(c.wall, c.counter, "d"), c.text);
    std::string meta = c.text;
    // meta_text is the same text without the device, so the two characters of "-d" are cut off.
    EXPECT_EQ((Hlc{c.wall, c.counter}.meta_text()), meta.substr(0, meta.size() - 2));
  }
}

TEST(Hlc, ACounterPastFiveDigitsMovesTheWallOnInstead) {
  struct Case {
    int64_t wall;
    uint32_t counter;
    int64_t now;
    // From 99,998 the counter can still go to 99,999. One more would need a sixth digit, so the
    // wall goes from 5000 to 5001 and the counter restarts at 0, unless the given time is later
    // still.
    const char* text;
  } cases[] = {
      {5000, 99'998, 5000, "0000000005000-99999-d"},
      {5000, 99'999, 5000, "0000000005001-00000-d"},
      {5000, 99'999, 4000, "0000000005001-00000-d"},  // the wall clock went back
      {5000, 99'999, 5001, "0000000005001-00000-d"},
      {5000, 99'999, 5002, "0000000005002-00000-d"},
      {5000, 4'294'967'295u, 5000, "0000000005001-00000-d"},  // a counter stored past its width
  };
  for (const auto& c : cases) {
    Hlc h{c.wall, c.counter};
    const std::string before = kiv_core::hlc::clock_text(c.wall, c.counter, "d");
    const std::string after = h.tick(c.now, "d");
    EXPECT_EQ(after, c.text) << before;
    EXPECT_TRUE(kiv_core::hlc::fixed_width(after)) << before;
    if (c.counter <= 99'999) {
      EXPECT_GT(after, before);
    }
  }
}

TEST(Hlc, ParseReadsEachPieceOnItsOwn) {
  struct Case {
    const char* text;
    int64_t wall;
    // A piece that is empty, not a number or too large reads as 0 without spoiling the other:
    // "abc-7" gives 0 and 7, "5-99999999999" gives 5 and 0.
    uint32_t counter;
  } cases[] = {
      {"0000000005000-00042-ab12cd34", 5000, 42},
      {"0000000005000-00042", 5000, 42},
      {"12", 12, 0},
      {"", 0, 0},
      {"abc-7", 0, 7},
      {"+5-+6", 5, 6},
      {"99999999999999999999-3", 0, 3},
      {"+-1", 0, 1},
      {"-5", 0, 5},
      {"5-99999999999", 5, 0},
  };
  for (const auto& c : cases) {
    auto [w, n] = Hlc::parse(c.text);
    EXPECT_EQ(w, c.wall) << c.text;
    EXPECT_EQ(n, c.counter) << c.text;
  }
}

TEST(Hlc, TextsOrderByWallCounterThenDevice) {
  // Without padding, "2" would sort after "10".
  EXPECT_LT(std::string("0000000005000-00002-ffffffff"), "0000000005000-00010-00000000");
  EXPECT_LT(std::string("0000000005000-00010-00000000"), "0000000005000-00010-00000001");
}

TEST(Hlc, FixedWidthsAreThirteenAndFiveDigits) {
  using kiv_core::hlc::fixed_width;
  EXPECT_TRUE(fixed_width("0000000005000-00002-ffffffff"));
  // The device may be empty, but the dash before it must be there.
  EXPECT_TRUE(fixed_width("1700000000000-00000-"));
  EXPECT_FALSE(fixed_width("0000000005000-100000-ffffffff"));  // counter too wide
  EXPECT_FALSE(fixed_width("10000000005000-00000-ffffffff"));  // wall too wide
  EXPECT_FALSE(fixed_width("000000005000-00000-ffffffff"));    // wall too narrow
  // Thirteen characters wide, but a sign is not a digit.
  EXPECT_FALSE(fixed_width("+000000005000-00000-ffffffff"));
  EXPECT_FALSE(fixed_width("0000000005000-00000"));
  EXPECT_FALSE(fixed_width(""));
}

TEST(Hlc, ClockTextPadsEachNumberToItsWidthAndNeverCuts) {
  struct Case {
    int64_t wall;
    uint32_t counter;
    const char* text;
  } cases[] = {
      {0, 0, "0000000000000-00000-d"},
      {1'750'000'000'123, 7, "1750000000123-00007-d"},
      {99'999'999'999'999, 123'456, "99999999999999-123456-d"},
      {INT64_MAX, UINT32_MAX, "9223372036854775807-4294967295-d"},
      {-5, 3, "-000000000005-00003-d"},
  };
  // A number too wide for its place is printed whole, so its value survives though the text no
  // longer has fixed widths.
  for (const auto& c : cases) EXPECT_EQ(kiv_core::hlc::clock_text(c.wall, c.counter, "d"), c.text);
}
