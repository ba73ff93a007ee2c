// The vault file reader against mutated input: damaged files, which must all fail with the one
// text for a wrong password, and damaged contents inside an intact cipher, which read as
// contents that seal and open again the same, or fail with that text.
#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "bridges/vault_container.h"
#include "support/mutation.h"

namespace velmora::vault_container {
namespace {

using testing::Mutator;

// This is how many mutated inputs each mutation test runs.
constexpr int kRounds = 20000;

// This is a byte view over the string's own storage; it must not outlive the string.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A 32-byte key made of one repeated character. Different fill characters give different keys.
GuardedBytes key(char fill) {
  std::string k(32, fill);
  return GuardedBytes::copy_of(bytes(k)).value();
}

// The serialised contents in the file's own layout (little-endian u32 counts and lengths).
struct Writer {
  std::string out;
  // Writes the value little-endian, low byte first. For example, 258 becomes the bytes 02 01 00
  // 00.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  }
  // A text is its u32 byte length followed by its bytes, with no terminator.
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out += s;
  }
};

// The layout is a client count, then for each client its name, its record count, and each record's
// key and value.
std::string contents_of(std::initializer_list<std::pair<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>>> clients) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(clients.size()));
  for (const auto& [name, records] : clients) {
    w.text(name);
    w.u32(static_cast<std::uint32_t>(records.size()));
    for (const auto& [k, v] : records) {
      w.text(k);
      w.text(v);
    }
  }
  return w.out;
}

// What the vault bridge keeps: a client "auth" with the password record, and a few others.
std::vector<std::string> contents_corpus() {
  // The corpus covers no clients, one client, non-ASCII and empty values across two clients, and
  // an empty client name, record key and value next to a client with no records.
  return {contents_of({}),
          contents_of({{"auth", {{"user_password", "secret1"}}}}),
          contents_of({{"auth", {{"user_password", "pässwörd ✓"}, {"other", ""}}}, {"sync", {{"token", "t"}}}}),
          contents_of({{"", {{"", ""}}}, {"c", {}}})};
}

// Flattens contents into one comparable string, such as "[auth]user_password=secret1;", in the
// order the clients and records iterate.
std::string text_of(const Contents& c) {
  std::string out;
  for (const auto& [name, records] : c.clients) {
    out += "[" + name + "]";
    for (const auto& [k, v] : records) {
      auto r = v.read();
      out += k + "=" + std::string(reinterpret_cast<const char*>(r.bytes().data()), r.bytes().size()) + ";";
    }
  }
  return out;
}

// Each corpus entry is sealed under one key. Mutations then work on those sealed bytes.
TEST(VaultFileMutation, DamagedFilesFailLikeAWrongPassword) {
  const GuardedBytes k = key('k');
  std::vector<std::string> files;
  for (const auto& plain : contents_corpus()) {
    auto c = parse_contents(bytes(plain));
    ASSERT_TRUE(c);
    auto sealed = seal(*c, k);
    ASSERT_TRUE(sealed);
    files.emplace_back(sealed->begin(), sealed->end());
  }
  Mutator m(files, Mutator::Form::Bytes);
  testing::run_mutations(m, kRounds, [&](const std::string& file, testing::MutationFailures& failures) {
    auto opened = open(bytes(file), k);
    // The mutator can hand back an input unchanged. Those inputs must still open.
    const bool unchanged = std::find(files.begin(), files.end(), file) != files.end();
    if (unchanged) return failures.check(opened.has_value(), m, file, "an intact file did not open");
    // Every changed file must fail, and with exactly kCannotOpen, so the error reveals nothing
    // about where the damage lies.
    return failures.check(!opened && opened.error() == kCannotOpen, m, file,
                          opened ? "a damaged file opened" : "failed with " + opened.error());
  });
}

// Mutations here work on the plaintext layout and skip the cipher.
TEST(VaultFileMutation, DamagedContentsReadAsContentsThatSealAgainOrFail) {
  const GuardedBytes k = key('c');
  Mutator m(contents_corpus(), Mutator::Form::Bytes);
  std::size_t read = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& plain, testing::MutationFailures& failures) {
    auto c = parse_contents(bytes(plain));
    // A parse failure must use the same kCannotOpen text.
    if (!c) return failures.check(c.error() == kCannotOpen, m, plain, "failed with " + c.error());
    ++read;
    auto sealed = seal(*c, k);
    if (!sealed) return failures.check(false, m, plain, "cannot be sealed: " + sealed.error());
    auto again = open(*sealed, k);
    // Anything that parses must seal and then open under the same key to the same flattened text.
    return failures.check(again && text_of(*again) == text_of(*c), m, plain, "opens otherwise");
  });
  // At least some mutated inputs must parse, so the round-trip branch actually ran.
  EXPECT_GT(read, 0u);
}

TEST(VaultFileMutation, TheCorpusSealsAndOpensUnderItsKeyOnly) {
  for (const auto& plain : contents_corpus()) {
    auto c = parse_contents(bytes(plain));
    ASSERT_TRUE(c);
    auto sealed = seal(*c, key('a'));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(text_of(open(*sealed, key('a')).value()), text_of(*c));
    // The same sealed bytes under a different key must fail with kCannotOpen.
    EXPECT_EQ(open(*sealed, key('b')).error(), kCannotOpen);
  }
}

}  // namespace
}  // namespace velmora::vault_container
