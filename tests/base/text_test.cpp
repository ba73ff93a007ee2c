// UTF-8 as every part of the core reads it, and JSON string literals written without a tree.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"

namespace velmora {
namespace {

TEST(Utf8, FirstInvalidNamesWhereTheIllFormedBytesStart) {
  struct Case {
    std::string text;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", std::nullopt},  // up to U+10FFFF
      {"ab\x80", 2},                 // a lone continuation byte
      {"\xC0\x80", 0},               // overlong NUL
      {"\xE0\x9F\xBF", 0},           // overlong three-byte form
      {"x\xED\xA0\x80", 1},          // a surrogate
      {"\xF4\x90\x80\x80", 0},       // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},       // no such lead byte
      {"ok\xE2\x82", 2},             // cut short at the end
      {std::string("\0\x7F", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::first_invalid(c.text), c.at) << ::testing::PrintToString(c.text);
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // The example of the Unicode standard (chapter 3, U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::repaired(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(JsonString, WrittenAsTheJsonLibraryWritesIt) {
  const std::string texts[] = {"", "plain", "q\"b\\s/", "\b\f\n\r\t", std::string("\0\x01\x1F\x7F", 4), "ü€😀"};
  for (const auto& t : texts) {
    std::string out = "x";
    append_json_string(out, t);
    EXPECT_EQ(out, "x" + Json(t).dump()) << ::testing::PrintToString(t);
  }
  std::string out;
  append_json_string(out, "a\xFF" "b");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace velmora
