// The field cipher's decrypt against mutated ciphertexts: damaged Base64 text, and valid Base64
// of damaged nonce, ciphertext and tag. Every input decrypts to its plaintext only when it was
// not changed, and fails with one of the cipher's texts otherwise.
#include <gtest/gtest.h>

#include <map>
#include <span>

#include "base/encoding.h"
#include "crypto/field_cipher.h"
#include "support/mutation.h"

namespace velmora::crypto {
namespace {

using testing::Mutator;

constexpr int kRounds = 20000;

bool a_cipher_message(const std::string& error) {
  return error == "Invalid Base64 encoding" || error == "Invalid ciphertext" ||
         error == "Decryption failed - invalid key or corrupted data";
}

class FieldCipherMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_encryption_key(generate_encryption_key()));
    // What the data layer protects: short and long, plain and accented, a whole configuration.
    for (std::string_view text : {"a", "Zoë Ñandú", "Hauptstraße 1", "DE89 3704 0044 0532 0130 00", "東京 🙂",
                                  R"({"server_url":"nats://127.0.0.1:4222","sync_key":"q83vEjRW","nats_auth":{}})"}) {
      auto sealed = encrypt_data_inner(text);
      ASSERT_TRUE(sealed);
      sealed_.push_back(*sealed);
      plain_[*sealed] = std::string(text);
    }
  }
  void TearDown() override { lock_vault(); }

  // The plaintext of a ciphertext the test made, or none.
  const std::string* plaintext_of(const std::string& ciphertext) const {
    auto it = plain_.find(ciphertext);
    return it == plain_.end() ? nullptr : &it->second;
  }

  std::vector<std::string> sealed_;
  std::map<std::string, std::string> plain_;
};

TEST_F(FieldCipherMutation, OnlyAnUnchangedCiphertextDecrypts) {
  std::vector<std::string> raw;
  for (const auto& s : sealed_) {
    auto bytes = base64_decode(s);
    raw.emplace_back(bytes->begin(), bytes->end());
  }
  auto check = [&](const Mutator& m) {
    return [&](const std::string& text, testing::MutationFailures& failures) {
      auto plain = decrypt_data_inner(text);
      const std::string* expected = plaintext_of(text);
      if (!plain)
        return failures.check(!expected && a_cipher_message(plain.error()), m, text, "failed with " + plain.error());
      // An empty text is its own ciphertext; any other that decrypts must be one the test made.
      return failures.check(text.empty() ? plain->empty() : expected && *plain == *expected, m, text,
                            "decrypted to " + testing::escaped(*plain));
    };
  };
  Mutator text(sealed_);
  testing::run_mutations(text, kRounds / 2, check(text));
  Mutator bytes(raw, Mutator::Form::Bytes);
  auto bytes_check = check(bytes);
  testing::run_mutations(bytes, kRounds / 2, [&](const std::string& b, testing::MutationFailures& failures) {
    return bytes_check(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())), failures);
  });
}

// Found by the mutations: the Base64 decoder took every byte from 0x80 up for "/", so a
// ciphertext with such a byte where a "/" stood still decrypted.
TEST_F(FieldCipherMutation, BytesOutsideTheAlphabetAreNotBase64) {
  EXPECT_EQ(base64_decode("QUI/").value(), (std::vector<std::uint8_t>{0x41, 0x42, 0x3f}));
  for (std::string_view text : {"QUI\xff", "QUI\x80", "\xc3\xa9QUI=", "QU\xe2\x80\xa8I="}) {
    EXPECT_EQ(base64_decode(text).error(), "Invalid Base64 encoding") << testing::escaped(text);
  }
  // A ciphertext with a "/" in it (the nonce is random: draw until one has), that byte replaced.
  std::string damaged;
  for (int i = 0; i < 200 && damaged.find('/') == std::string::npos; ++i) damaged = encrypt_data_inner("Zoë").value();
  ASSERT_NE(damaged.find('/'), std::string::npos);
  damaged[damaged.find('/')] = '\xff';
  EXPECT_EQ(decrypt_data_inner(damaged).error(), "Invalid Base64 encoding");
}

TEST_F(FieldCipherMutation, TheCorpusDecrypts) {
  for (const auto& s : sealed_) EXPECT_EQ(decrypt_data_inner(s), *plaintext_of(s));
}

}  // namespace
}  // namespace velmora::crypto
