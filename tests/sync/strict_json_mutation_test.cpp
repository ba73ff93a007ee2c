// The strict JSON reader against mutated JSON: it accepts exactly what the JSON library accepts
// (but a byte order mark and nesting beyond its limit) and reads the same values, and nothing it meets harms it.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mutation.h"
#include "sync/strict_json.h"

namespace velmora::sync::strict_json {
namespace {

using testing::Mutator;

constexpr int kRounds = 20000;

std::vector<std::string> corpus() {
  std::vector<std::string> all;
  for (auto name : {"json", "sync_message", "pairing_data", "sync_config", "nats_auth", "settings", "call"}) {
    auto part = testing::load_corpus(name);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

bool has_repeated_key(const Value& v) {
  for (std::size_t i = 0; i < v.members.size(); ++i)
    for (std::size_t k = i + 1; k < v.members.size(); ++k)
      if (v.members[i].first == v.members[k].first) return true;
  return false;
}

// How deep the arrays and objects of a JSON text nest (brackets inside strings do not count).
int nesting(const std::string& input) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The library's tree with std::map objects: an ordered_json object copies its members when it
// grows, recursively, and deep input would overflow the test's own stack.
using LibraryJson = nlohmann::json;

// Whether the strict tree holds what the library read, walked without recursion. Objects with a
// repeated key are skipped: the library keeps only one of them.
std::string difference(const Value& strict, const LibraryJson& lib) {
  std::vector<std::pair<const Value*, const LibraryJson*>> pending{{&strict, &lib}};
  while (!pending.empty()) {
    auto [s, j] = pending.back();
    pending.pop_back();
    switch (s->kind) {
      case Value::Kind::Null:
        if (!j->is_null()) return "null against " + j->dump();
        break;
      case Value::Kind::Boolean:
        if (!j->is_boolean() || j->get<bool>() != s->boolean) return "boolean against " + j->dump();
        break;
      case Value::Kind::Unsigned:
        if (!j->is_number_unsigned() || j->get<std::uint64_t>() != s->unsigned_value) return "unsigned against " + j->dump();
        break;
      case Value::Kind::Signed:
        if (!j->is_number_integer() || j->get<std::int64_t>() != s->signed_value) return "signed against " + j->dump();
        break;
      case Value::Kind::Float:
        if (!j->is_number_float() || j->get<double>() != s->float_value) return "float " + s->text + " against " + j->dump();
        break;
      case Value::Kind::String:
        if (!j->is_string() || j->get_ref<const std::string&>() != s->text) return "string against " + j->dump();
        break;
      case Value::Kind::Array:
        if (!j->is_array() || j->size() != s->items.size()) return "array against " + std::string(j->type_name());
        for (std::size_t i = 0; i < s->items.size(); ++i) pending.emplace_back(&s->items[i], &(*j)[i]);
        break;
      case Value::Kind::Object:
        if (!j->is_object()) return "object against " + std::string(j->type_name());
        if (has_repeated_key(*s)) break;
        if (j->size() != s->members.size()) return "object of " + std::to_string(s->members.size()) + " members";
        for (const auto& [key, member] : s->members) {
          auto it = j->find(key);
          if (it == j->end()) return "member " + key + " missing";
          pending.emplace_back(&member, &*it);
        }
        break;
    }
  }
  return "";
}

TEST(StrictJsonMutation, ReadsWhatTheLibraryReadsAndRefusesTheRestWithAMessage) {
  Mutator m(corpus());
  std::size_t read = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& input, testing::MutationFailures& failures) {
    auto value = parse(input);
    // The library reads a byte order mark as white space and a NUL byte as the end of the input;
    // this reader refuses both, and nesting deeper than its limit.
    const bool library_reads = !input.starts_with("\xEF\xBB\xBF") && input.find('\0') == std::string::npos &&
                               nesting(input) <= kMaxDepth && LibraryJson::accept(input);
    if (!failures.check(value.has_value() == library_reads, m, input,
                        value ? "read what the library refuses" : "refused what the library reads: " + value.error()))
      return true;
    if (!value) return failures.check(!value.error().empty(), m, input, "an empty message");
    ++read;
    const std::string diff = difference(*value, LibraryJson::parse(input));
    return failures.check(diff.empty(), m, input, diff);
  });
  EXPECT_GT(read, kRounds / 20u) << "the mutations should leave some inputs readable";
}

TEST(StrictJsonMutation, TheCorpusReadsAsTheLibraryReadsIt) {
  for (const auto& seed : corpus()) {
    auto value = parse(seed);
    ASSERT_TRUE(value) << seed << ": " << value.error();
    EXPECT_EQ(difference(*value, LibraryJson::parse(seed)), "") << seed;
  }
}

}  // namespace
}  // namespace velmora::sync::strict_json
