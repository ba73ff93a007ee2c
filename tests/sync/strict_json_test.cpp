/*
 * Checks `strict_json::parse` directly. A table of accepted texts fixes the `Kind` each value
 * gets, and a table of refused texts covers the grammar's edges. Decoded values are checked,
 * including repeated keys, which are kept in order. Errors report a line and column, and nesting
 * is limited to `kMaxDepth`. The nesting cases reach the limit with arrays, with objects and with
 * siblings, then go one level beyond it.
 */
#include "sync/strict_json.h"

#include <gtest/gtest.h>

using velmora::sync::strict_json::kMaxDepth;
using velmora::sync::strict_json::parse;
using velmora::sync::strict_json::Value;
using Kind = Value::Kind;

TEST(StrictJsonTest, Grammar) {
  struct Case {
    const char* input;
    Kind kind;
  };
  // Integers that fit stay integers: unsigned when non-negative, signed when negative, "-0"
  // included. One past either end becomes `Float`. An underflow such as 1e-400 is read, while the
  // overflow 1e400 is in the refused list.
  const Case accepted[] = {
      {"0", Kind::Unsigned},
      {" \t\r\n[ ] \n", Kind::Array},
      {"{}", Kind::Object},
      {"-0", Kind::Signed},
      {"18446744073709551615", Kind::Unsigned},
      {"18446744073709551616", Kind::Float},  // too wide for an integer
      {"-9223372036854775808", Kind::Signed},
      {"-9223372036854775809", Kind::Float},
      {"1E+2", Kind::Float},
      {"0.5e-3", Kind::Float},
      {"1e-400", Kind::Float},
      {"true", Kind::Boolean},
      {"null", Kind::Null},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", Kind::String},
      {R"({"a":[1,{"b":[]}],"a":2})", Kind::Object},
  };
  for (const auto& c : accepted) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error();
    EXPECT_EQ(v->kind, c.kind) << c.input;
  }
  // Refused texts include leading zeros, bare or dangling signs and points, trailing commas,
  // unquoted keys, comments, lone surrogate escapes, a raw tab inside a string, three malformed
  // UTF-8 sequences, and a second value after the first.
  const char* refused[] = {
      "",          "   ",        "01",          "1.",          ".5",          "+1",          "-",
      "1e",        "1e+",        "[1,]",        "[1 2]",       "{\"a\":1,}",  "{\"a\" 1}",   "{a:1}",
      "{\"a\":}",  "{1:2}",      "tru",         "nul",         "'a'",         "NaN",         "Infinity",
      "1e400",     "\"\\x\"",    "\"\\ud800\"", "\"\\udc00\"", "\"\\u12g4\"", "\"a\tb\"",    "\"open",
      "[",         "{\"a\":1",   "// c\n1",     "1 2",         "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
  };
  for (const char* input : refused) EXPECT_FALSE(parse(input)) << input;
}

TEST(StrictJsonTest, ValuesAndPositions) {
  auto v = parse(R"({"s":"\u00e9\ud83d\ude00","n":-42,"u":7,"f":1.50,"big":18446744073709551616,"k":1,"k":2})");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 7u);  // repeated keys are all kept, in order
  EXPECT_EQ(v->members[0].second.text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->members[1].second.signed_value, -42);
  EXPECT_EQ(v->members[2].second.unsigned_value, 7u);
  EXPECT_EQ(v->members[3].second.text, "1.50");
  EXPECT_DOUBLE_EQ(v->members[3].second.float_value, 1.5);
  EXPECT_EQ(v->members[4].second.kind, Kind::Float);
  EXPECT_EQ(v->members[5].first, "k");
  EXPECT_EQ(v->members[6].second.unsigned_value, 2u);

  auto bad = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "syntax error at line 2, column 8: invalid literal");
}

TEST(StrictJsonTest, NestingIsLimited) {
  // `arrays(n)` opens n brackets around a 0, so its depth is exactly n.
  auto arrays = [](int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); };
  auto objects = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"a":)";
    return s + "1" + std::string(levels, '}');
  };
  // Siblings do not add up: depth is nesting, not count.
  const std::string siblings = "[" + arrays(kMaxDepth - 1) + "," + objects(kMaxDepth - 1) + "]";
  for (const std::string& at_limit : {arrays(kMaxDepth), objects(kMaxDepth), siblings}) {
    auto v = parse(at_limit);
    EXPECT_TRUE(v) << at_limit << ": " << v.error();
  }
  struct Case {
    std::string input;
    std::string error;
  };
  // The flood is refused at its ninth bracket, column 9, the same as `arrays(kMaxDepth + 1)`, so
  // the rest of the megabyte is never read.
  const std::string flood(1 << 20, '[');  // a megabyte of brackets, never closed
  const Case refused[] = {
      {arrays(kMaxDepth + 1), "syntax error at line 1, column 9: nested deeper than 8 levels"},
      {objects(kMaxDepth + 1), "syntax error at line 1, column 41: nested deeper than 8 levels"},
      {flood, "syntax error at line 1, column 9: nested deeper than 8 levels"},
      {"{\"k\":[1,\n" + arrays(kMaxDepth) + "]}", "syntax error at line 2, column 7: nested deeper than 8 levels"},
  };
  for (const auto& c : refused) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << c.input.substr(0, 80);
    EXPECT_EQ(v.error(), c.error) << c.input.substr(0, 80);
  }
}
