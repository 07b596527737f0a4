/*
 * Checks the JSON text layer from both sides: read_json must turn text into a value or a fault
 * with an exact message and position, and write_compact and write_pretty must produce exact bytes.
 * Each test builds its own input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/json_text.hpp"

using kiv_core::Json;
using kiv_mcp::read_json;
using kiv_mcp::write_compact;
using kiv_mcp::write_pretty;

TEST(McpJsonText, FaultsAreDescribedWithLineAndColumn) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nxll", "expected ident at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  x]", "expected value at line 2 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    // An empty message marks text that must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      // Stops the test here, because error() may only be read when there is no value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().full(), c.message) << c.text;
    }
  }
}

TEST(McpJsonText, ReadsValuesAndKeepsTheLastDuplicateKey) {
  auto v = read_json(R"( {"b": [1, -2, 3.5, "\u00e9\ud83d\ude00"], "a": null, "a": true} )");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  EXPECT_EQ((*v)["a"], Json(true));
  // The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8.
  EXPECT_EQ((*v)["b"][3].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  // 2^64-1 does not fit a signed 64-bit integer and must not decay to a double.
  EXPECT_TRUE(read_json("18446744073709551615")->is_number_unsigned());
}

TEST(McpJsonText, WritesSortedCompactAndPrettyText) {
  Json v = Json::object();
  v["zeta"] = 1;
  // "Alpha" sorts before "alpha" because keys are ordered by byte value, whatever the insertion
  // order.
  v["Alpha"] = Json::array({Json::object(), Json::array(), "x\n\"\x01"});
  v["alpha"] = Json::object({{"b", false}, {"a", nullptr}});
  v["n"] = 1e21;
  v["f"] = 2.5;
  EXPECT_EQ(write_compact(v),
            R"({"Alpha":[{},[],"x\n\"\u0001"],"alpha":{"a":null,"b":false},"f":2.5,"n":1e21,"zeta":1})");
  // Empty containers stay on one line, and no newline follows the last brace.
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"Alpha\": [\n"
            "    {},\n"
            "    [],\n"
            "    \"x\\n\\\"\\u0001\"\n"
            "  ],\n"
            "  \"alpha\": {\n"
            "    \"a\": null,\n"
            "    \"b\": false\n"
            "  },\n"
            "  \"f\": 2.5,\n"
            "  \"n\": 1e21,\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(write_pretty(Json::object()), "{}");
  EXPECT_EQ(write_compact(Json("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
}
