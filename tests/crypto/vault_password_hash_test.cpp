// The key of a vault file, against answers computed outside our code with the argon2 tool:
//   printf %s PW | argon2 velmoravaulthash2024salt -id -t 2 -k 19456 -p 1 -l 32 -r
// then unpadded Base64 of the raw hash, first 32 characters.
#include <gtest/gtest.h>

#include <string>

#include "crypto/vault_password_hash.h"

namespace velmora {
namespace {

std::string as_text(const std::array<std::uint8_t, 32>& key) { return std::string(key.begin(), key.end()); }

TEST(VaultPasswordHash, KnownAnswers) {
  struct Case {
    const char* password;
    const char* key;
  } cases[] = {
      {"correct horse", "QNF8tr57uOeUnWjudeeeZr8vMfXRz8rT"},      // 40d17cb6be7bb8e7...
      {"p\xc3\xa4sswort\xe2\x82\xac", "MAfJYnKCdYQ8xS85eIjgZ7TIc211/VCv"},  // UTF-8 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(crypto::vault_password_hash(c.password)), c.key) << c.password;
}

TEST(VaultPasswordHash, DeterministicBase64AlphabetAndEmptyPasswordWorks) {
  auto empty = crypto::vault_password_hash("");
  EXPECT_EQ(empty, crypto::vault_password_hash(""));
  EXPECT_NE(crypto::vault_password_hash("a"), crypto::vault_password_hash("b"));
  EXPECT_NE(empty, crypto::vault_password_hash("correct horse"));
  for (auto key : {empty, crypto::vault_password_hash("a")}) {
    for (std::uint8_t c : key)
      EXPECT_TRUE(std::isalnum(c) || c == '+' || c == '/') << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace velmora
