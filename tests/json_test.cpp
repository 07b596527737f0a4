/*
 * Checks that append_json_string writes the same literal as compact does for a Json string, that
 * utf8_lossy marks broken bytes and leaves valid text alone, and that is_utf8 refuses surrogates.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

using namespace kiv_core;

TEST(Json, StringLiteralsMatchTheWriter) {
  const std::string cases[] = {
      "",           "plain",         "quote \" and \\ back",  "tab\tline\nfeed\r",
      "\b\f\x01\x1f\x7f", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x93\xA5",
      "bad \xff byte", "cut \xE2\x9C",  "lone \x80 continuation",
  };
  for (const auto& text : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, compact(Json(text))) << text;
  }
}

TEST(Json, LossyUtf8ReplacesEachBrokenCharacterOnce) {
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xE2\x9Cz"), "a\xEF\xBF\xBDz");  // one mark for a cut character
  EXPECT_EQ(utf8_lossy(""), "");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9 ok"), "caf\xC3\xA9 ok");
  EXPECT_EQ(utf8_lossy("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The literal is split after \x80 because a and b are hex digits and would be read into the
  // escape.
  EXPECT_EQ(utf8_lossy("\x80" "ab\xE2\x9C"), "\xEF\xBF\xBD" "ab\xEF\xBF\xBD");
  EXPECT_TRUE(is_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a UTF-16 surrogate
  EXPECT_EQ(parse_json("[1,").error().top().empty(), false);
}
