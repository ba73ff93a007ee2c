// One call as both transports read it, before the dispatcher sees it.
#include <gtest/gtest.h>

#include <string>

#include "app/call.h"

using namespace velmora;

namespace {

// A call whose arguments nest `levels` deep: {} is one level, {"a": []} two, and so on.
std::string call_with_depth(int levels, bool objects = false) {
  std::string value;
  for (int i = 1; i < levels; ++i) value += objects ? R"({"k":)" : "[";
  if (objects || levels == 1) value += "null";
  for (int i = 1; i < levels; ++i) value += objects ? '}' : ']';
  return R"({"cmd":"lock_vault","args":{"a":)" + value + "}}";
}

TEST(Call, ReadsTheCommandAndItsArguments) {
  auto c = parse_call(R"({"args":{"plaintext":"x"},"cmd":"encrypt_data"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cmd, "encrypt_data");
  EXPECT_EQ(c->args, Json({{"plaintext", "x"}}));
  for (const char* text : {R"({"cmd":"lock_vault"})", R"({"cmd":"lock_vault","args":null})"}) {
    auto d = parse_call(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->args, Json::object()) << text;
  }
}

TEST(Call, RefusesWhatIsNoCall) {
  for (const char* text : {"", "nope", "[]", R"("lock_vault")", R"({"args":{}})", R"({"cmd":5})",
                           R"({"cmd":"lock_vault",})", R"({"cmd":"lock_vault"} trailing)"}) {
    auto c = parse_call(text);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().starts_with("malformed call: ")) << c.error();
  }
}

TEST(Call, AKeyRepeatedAnywhereIsRefused) {
  // The last one would win silently: a second "cmd" would name another command than the first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"lock_vault","cmd":"derive_and_set_encryption_key"})", "cmd"},
      {R"({"cmd":"encrypt_data","args":{},"args":{"plaintext":"x"}})", "args"},
      {R"({"cmd":"encrypt_data","args":{"plaintext":"a","plaintext":"b"}})", "plaintext"},
      {R"({"cmd":"bridge:sql.batch","args":{"db":"d","statements":[{"query":"SELECT 1","query":"DELETE FROM users"}]}})",
       "query"},
      {"{\"cmd\":\"x\",\"args\":{\"k\":1,\"\\u006b\":2}}", "k"},  // the same key, escaped
  };
  for (const auto& [text, key] : cases) {
    auto c = parse_call(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error(), std::string("malformed call: duplicate key \"") + key + "\"");
  }
  // The same key in two objects is no repeat.
  auto siblings = parse_call(R"({"cmd":"x","args":{"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]}})");
  ASSERT_TRUE(siblings) << siblings.error();
  EXPECT_EQ(siblings->args["c"][1]["k"], 4);
}

TEST(Call, TakingACallWipesTheTextItWasReadFrom) {
  std::string text = R"({"cmd":"derive_and_set_encryption_key","args":{"password":"hunter2-hunter2"}})";
  auto c = take_call(text);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->args["password"], "hunter2-hunter2");
  EXPECT_EQ(text, std::string(text.size(), '\0'));
  std::string bad = R"({"cmd":"x","args":{"password":"hunter2")";
  EXPECT_FALSE(take_call(bad));
  EXPECT_EQ(bad, std::string(bad.size(), '\0'));
}

TEST(Call, ArgumentsNestAtMostTheStatedDepth) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    auto at_limit = parse_call(call_with_depth(kMaxArgsDepth, objects));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->cmd, "lock_vault");
    // A hundred thousand levels (about 100 KB) used to overflow the stack of whoever copied them.
    for (int levels : {kMaxArgsDepth + 1, 100'000}) {
      auto c = parse_call(call_with_depth(levels, objects));
      ASSERT_FALSE(c) << levels;
      EXPECT_EQ(c.error(), "malformed call: the arguments are nested deeper than 16 levels");
    }
  }
  // Unclosed, deep and malformed at once: refused for its depth before the end is reached.
  EXPECT_FALSE(parse_call(R"({"cmd":"x","args":)" + std::string(100'000, '[')));
}

TEST(Call, LimitedParseCountsEveryLevel) {
  EXPECT_EQ(parse_json_limited("5", 0), Json(5));
  EXPECT_FALSE(parse_json_limited("[]", 0));
  EXPECT_EQ(parse_json_limited(R"([{"a":[]}])", 3), Json::parse(R"([{"a":[]}])"));
  EXPECT_EQ(parse_json_limited(R"([{"a":[]}])", 2).error(), "nested deeper than 2 levels");
  // Siblings do not add up: depth is nesting, not count.
  EXPECT_TRUE(parse_json_limited("[[],[],[[]],[]]", 3));
}

}  // namespace
