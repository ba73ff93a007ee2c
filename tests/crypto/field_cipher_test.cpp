// The data key and the field cipher, through the command table as the page reaches them.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/field_cipher.h"
#include "support/dispatcher.h"

namespace velmora {
namespace {

using testing::call_now;

// The exact text every authentication failure returns, whether the key is wrong or any byte of
// nonce, ciphertext or tag was changed; the tests below compare against it character for
// character.
constexpr const char* kDecryptFailed = "Decryption failed - invalid key or corrupted data";
// Argon2id v19, 19456 KiB, 2 passes, 1 lane over "correct horse" with the key-derivation salt,
// computed with the argon2 command-line tool.
constexpr const char* kCorrectHorseKeyHex = "62a081e0fa938bdd58b91816d0837a355f9cc3d6edc3149d2f4c0e160011b087";

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped, and a pair that
// is not hex makes std::stoi throw. Used only to compare the derived key with kCorrectHorseKeyHex.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

class FieldCipher : public ::testing::Test {
 protected:
  // The key is held by the crypto layer, not by the fixture or its Dispatcher, so locking in both
  // SetUp and TearDown makes every test start and end locked, whatever the test before it
  // installed.
  void SetUp() override { crypto::lock_vault(); }
  void TearDown() override { crypto::lock_vault(); }

  // Base64 of n bytes that all equal fill; the default of 32 bytes is the only length
  // set_encryption_key accepts, as SetKeyRejectsWrongLengthsAndKeepsThePreviousKey shows.
  std::string key_b64(std::uint8_t fill, std::size_t n = 32) { return base64_encode(std::vector<std::uint8_t>(n, fill)); }
  // Installs the key made of 32 copies of fill; a failed ASSERT here returns only from this
  // helper, and the calling test goes on.
  void install(std::uint8_t fill) { ASSERT_TRUE(call_now(d, "set_encryption_key", {{"keyBase64", key_b64(fill)}})); }
  // Returns the Base64 ciphertext, or an empty string after a recorded failure; an empty string is
  // its own ciphertext, so decrypting it later gives "" rather than an error.
  std::string encrypt(const std::string& text) {
    auto r = call_now(d, "encrypt_data", {{"plaintext", text}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  Result<Json> decrypt(const std::string& text) { return call_now(d, "decrypt_data", {{"ciphertext", text}}); }

  Dispatcher d{AppHandle(), testing::pool()};
};

// The empty text needs no key: it maps to itself in both directions, before and after a key is
// installed.
TEST_F(FieldCipher, EmptyTextIsItsOwnCiphertextEvenWhileLocked) {
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", ""}}), Json(""));
  EXPECT_EQ(decrypt(""), Json(""));
  install(1);
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", ""}}), Json(""));
  EXPECT_EQ(decrypt(""), Json(""));
}

// While locked, decrypt answers "Vault is locked" even for input that is not Base64 or is too
// short, so the lock is checked before the input is parsed.
TEST_F(FieldCipher, LockedVaultRefusesEveryNonEmptyInputBeforeLookingAtIt) {
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", "x"}}).error(), "Vault is locked");
  for (const char* text : {"not base64 at all!", "AAAA", "=", "QUJD"})
    EXPECT_EQ(decrypt(text).error(), "Vault is locked") << text;
}

// Each call draws a fresh nonce, so the same text gives two different ciphertexts, and both
// decrypt.
TEST_F(FieldCipher, RoundTripsWithFreshNonceAndExpectedLength) {
  install(7);
  for (std::string text : {std::string("a"), std::string("Max Mustermann"), std::string("Straße 1, 8000 Zürich – €"),
                           std::string(1000, 'x')}) {
    std::string a = encrypt(text), b = encrypt(text);
    EXPECT_NE(a, b);
    // The ciphertext is padded Base64 of the text's bytes plus 28 added bytes; for "a", 1 + 28 =
    // 29 bytes give 4 * ((29 + 2) / 3) = 40 characters. text.size() counts UTF-8 bytes, not
    // characters.
    EXPECT_EQ(a.size(), 4 * ((text.size() + 28 + 2) / 3)) << text;
    EXPECT_EQ(decrypt(a), Json(text));
    EXPECT_EQ(decrypt(b), Json(text));
  }
}

// Fewer than 12 raw bytes are refused as too short; from 12 bytes up, including 28 bytes of 0x41,
// the length check passes and authentication fails.
TEST_F(FieldCipher, ShortAndMalformedCiphertexts) {
  install(7);
  struct Case {
    std::size_t raw_bytes;
    const char* error;
  } cases[] = {{1, "Invalid ciphertext"}, {11, "Invalid ciphertext"}, {12, kDecryptFailed}, {20, kDecryptFailed},
               {27, kDecryptFailed},    {28, kDecryptFailed}};
  for (const auto& c : cases)
    EXPECT_EQ(decrypt(base64_encode(std::vector<std::uint8_t>(c.raw_bytes, 0x41))).error(), c.error) << c.raw_bytes;

  std::string good = encrypt("hello!");  // 34 bytes: two padding characters
  // Dropping the two "=" leaves a text whose length is not a multiple of four; the ASSERT makes
  // sure there was padding to drop.
  std::string unpadded = good.substr(0, good.find('='));
  ASSERT_NE(unpadded, good);
  // Each must be refused by the Base64 decoder: missing padding, an extra "=", a leading blank, a
  // last quantum of one character and three "=", and a padded quantum whose leftover bits are set.
  for (std::string bad : {unpadded, good + "=", " " + good, good.substr(0, good.size() - 4) + "A===", std::string("QR==")})
    EXPECT_EQ(decrypt(bad).error(), "Invalid Base64 encoding") << bad;
}

TEST_F(FieldCipher, AnyFlippedBitFailsAuthentication) {
  install(9);
  // "hello" gives 5 + 28 = 33 raw bytes, so 264 single-bit changes are tried across nonce,
  // ciphertext and tag alike; the ASSERT stops at the first change that does not fail.
  auto raw = base64_decode(encrypt("hello")).value();
  for (std::size_t bit = 0; bit < raw.size() * 8; ++bit) {
    auto bent = raw;
    bent[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(decrypt(base64_encode(bent)).error(), kDecryptFailed) << "bit " << bit;
  }
}

// A ciphertext read under another key fails with the same text as a corrupted one; there is no
// separate error for a wrong key.
TEST_F(FieldCipher, AnotherKeyCannotRead) {
  install(1);
  std::string c = encrypt("secret");
  install(2);
  EXPECT_EQ(decrypt(c).error(), kDecryptFailed);
}

// seal takes the raw key bytes and accepts bytes that are not UTF-8; decrypt must authenticate the
// result and still refuse it, with an error that names utf-8.
TEST_F(FieldCipher, DecryptedBytesMustBeUtf8) {
  install(3);
  auto guarded = crypto::get_encryption_key().value();
  auto view = guarded.read();
  auto key = view.bytes();
  auto c = crypto::seal(key, "ok \xff\xfe").value();
  auto r = decrypt(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("utf-8"), std::string::npos) << r.error();
  // The authenticated empty plaintext (nonce and tag only) reads as an empty text.
  EXPECT_EQ(decrypt(crypto::seal(key, "").value()), Json(""));
}

// Keys of 0, 16, 31, 33 and 64 bytes, and text that is not Base64, are all refused, and the key
// installed before still decrypts c.
TEST_F(FieldCipher, SetKeyRejectsWrongLengthsAndKeepsThePreviousKey) {
  install(5);
  std::string c = encrypt("kept");
  for (std::size_t n : {0, 16, 31, 33, 64})
    EXPECT_EQ(call_now(d, "set_encryption_key", {{"keyBase64", key_b64(6, n)}}).error(), "Invalid encryption key length") << n;
  EXPECT_EQ(call_now(d, "set_encryption_key", {{"keyBase64", "not base64"}}).error(), "Invalid Base64 encoding");
  EXPECT_EQ(decrypt(c), Json("kept"));
}

// Derivation answers null and unlocks; the held key must equal the precomputed Argon2id output,
// compared through the Base64 forms of both byte strings.
TEST_F(FieldCipher, DerivationIsArgon2idOverTheFixedSaltAndRepeatable) {
  ASSERT_EQ(call_now(d, "derive_and_set_encryption_key", {{"password", "correct horse"}}), Json(nullptr));
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(true));
  std::string c = encrypt("shared across devices");
  auto held = crypto::get_encryption_key().value();
  EXPECT_EQ(base64_encode(held.read().bytes()),
            base64_encode(from_hex(kCorrectHorseKeyHex)));

  // Another device unlocking with the same password reads the field.
  ASSERT_TRUE(call_now(d, "lock_vault"));
  ASSERT_TRUE(call_now(d, "derive_and_set_encryption_key", {{"password", "correct horse"}}));
  EXPECT_EQ(decrypt(c), Json("shared across devices"));
  // Any password yields a key: a wrong one just cannot read.
  ASSERT_TRUE(call_now(d, "derive_and_set_encryption_key", {{"password", ""}}));
  EXPECT_EQ(decrypt(c).error(), kDecryptFailed);
}

// The limit counts characters, not bytes: 1024 "é" are 2048 bytes and pass, while 1025 characters
// fail, as does a 50 MiB string, and each refusal leaves the key from install(5) in place.
TEST_F(FieldCipher, PasswordsLongerThanTheLimitAreRefusedBeforeAnyHashing) {
  install(5);
  std::string c = encrypt("kept");
  std::string accented;
  for (int i = 0; i < 1024; ++i) accented += "\u00e9";  // 1024 characters, 2048 bytes
  for (const std::string& at_limit : {std::string(1024, 'a'), accented}) {
    ASSERT_TRUE(call_now(d, "derive_and_set_encryption_key", {{"password", at_limit}}));
    // Each accepted derivation replaces the key, so key 5 is installed again to keep c readable.
    install(5);
  }
  for (const std::string& too_long : {std::string(1025, 'a'), accented + "x", std::string(50 * 1024 * 1024, 'p')}) {
    EXPECT_EQ(call_now(d, "derive_and_set_encryption_key", {{"password", too_long}}).error(),
              "Password is longer than 1024 characters");
    EXPECT_EQ(decrypt(c), Json("kept"));  // the key held before stays
  }
}

// Items are answered in order, each with an ok or err object, and the call as a whole succeeds.
// Errors carry the index as ciphertexts[i]. "QUJD" is 3 raw bytes, below 12, so it gets the
// short-input error, and a non-string gets a type error that names what was found.
TEST_F(FieldCipher, BatchAnswersEveryItemAndNamesTheIndexOfEachBadOne) {
  install(4);
  std::string anna = encrypt("Anna"), wien = encrypt("Wien");
  install(5);
  std::string other_key = encrypt("elsewhere");
  install(4);
  Json list = {anna, "", other_key, 7, "QUJD", wien, nullptr};
  auto r = testing::call(d, "decrypt_data_batch", {{"ciphertexts", list}});
  ASSERT_TRUE(r) << r.error();
  Json expected = Json::array({
      {{"ok", "Anna"}},
      {{"ok", ""}},
      {{"err", std::string("ciphertexts[2]: ") + kDecryptFailed}},
      {{"err", "ciphertexts[3]: invalid type: number, expected a string"}},
      {{"err", "ciphertexts[4]: Invalid ciphertext"}},
      {{"ok", "Wien"}},
      {{"err", "ciphertexts[6]: invalid type: null, expected a string"}},
  });
  EXPECT_EQ(*r, expected);
  // Each answer is the one decrypt_data gives for that item.
  EXPECT_EQ(decrypt(other_key).error(), kDecryptFailed);
  // An empty list gives an empty array, not an error.
  EXPECT_EQ(testing::call(d, "decrypt_data_batch", {{"ciphertexts", Json::array()}}), Json::array());
}

TEST_F(FieldCipher, EncryptBatchAnswersEveryItemUnderTheHeldKeyAndNamesTheIndexOfEachBadOne) {
  install(4);
  // Item 5 repeats item 0 to show that equal texts still get distinct nonces; true and null get
  // type errors at their own index.
  Json list = {"Anna", "", true, "Straße 1 – €", nullptr, "Anna"};
  auto r = testing::call(d, "encrypt_data_batch", {{"plaintexts", list}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), list.size());
  EXPECT_EQ((*r)[1], Json({{"ok", ""}}));
  EXPECT_EQ((*r)[2], Json({{"err", "plaintexts[2]: invalid type: boolean, expected a string"}}));
  EXPECT_EQ((*r)[4], Json({{"err", "plaintexts[4]: invalid type: null, expected a string"}}));
  // Each ciphertext opens with decrypt_data under the same key, and each has its own nonce.
  for (std::size_t i : {0u, 3u, 5u}) EXPECT_EQ(decrypt((*r)[i]["ok"].get<std::string>()), list[i]) << i;
  EXPECT_NE((*r)[0], (*r)[5]);
  // After switching to key 5 the batch's output no longer opens, so the batch used the key held
  // when it ran.
  install(5);
  EXPECT_EQ(decrypt((*r)[0]["ok"].get<std::string>()).error(), kDecryptFailed);
  EXPECT_EQ(testing::call(d, "encrypt_data_batch", {{"plaintexts", Json::array()}}), Json::array());
}

// While locked, a batch fails as a whole with "Vault is locked" as soon as any item is non-empty;
// a list of empty items needs no key and succeeds.
TEST_F(FieldCipher, BatchWhileLockedFailsAsAWholeUnlessNothingNeedsTheKey) {
  install(4);
  std::string c = encrypt("x");
  ASSERT_TRUE(call_now(d, "lock_vault"));
  EXPECT_EQ(testing::call(d, "decrypt_data_batch", {{"ciphertexts", {"", c}}}).error(), "Vault is locked");
  EXPECT_EQ(testing::call(d, "decrypt_data_batch", {{"ciphertexts", {"", ""}}}),
            Json::parse(R"([{"ok":""},{"ok":""}])"));
  EXPECT_EQ(testing::call(d, "encrypt_data_batch", {{"plaintexts", {"", "x"}}}).error(), "Vault is locked");
  EXPECT_EQ(testing::call(d, "encrypt_data_batch", {{"plaintexts", {"", ""}}}), Json::parse(R"([{"ok":""},{"ok":""}])"));
}

// Each batch accepts exactly its limit and refuses one more item. The error must name the list's
// key and "at most 5000", so both limits must be 5000 for this test to pass.
TEST_F(FieldCipher, BatchTakesAtMostItsLimit) {
  install(4);
  std::string c = encrypt("x");
  struct Case {
    const char* command;
    const char* key;
    std::string item;
    std::size_t limit;
    Json last;
  } cases[] = {
      {"decrypt_data_batch", "ciphertexts", c, crypto::kMaxDecryptBatch, {{"ok", "x"}}},
      {"encrypt_data_batch", "plaintexts", "", crypto::kMaxEncryptBatch, {{"ok", ""}}},
  };
  // The encrypt case uses empty items, which come back as empty texts. The decrypt case repeats
  // one real ciphertext, so its last answer is "x".
  for (const auto& k : cases) {
    auto full = testing::call(d, k.command, {{k.key, Json(std::vector<std::string>(k.limit, k.item))}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), k.limit);
    EXPECT_EQ(full->back(), k.last);
    auto over = testing::call(d, k.command, {{k.key, Json(std::vector<std::string>(k.limit + 1, k.item))}});
    ASSERT_FALSE(over) << k.command;
    EXPECT_NE(over.error().find(k.key), std::string::npos) << over.error();
    EXPECT_NE(over.error().find("at most 5000"), std::string::npos) << over.error();
  }
  // A full list of fields of a thousand characters each goes through at once.
  auto texts = testing::call(d, "encrypt_data_batch", {{"plaintexts", Json(std::vector<std::string>(crypto::kMaxEncryptBatch, std::string(1000, 'n')))}});
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(decrypt(texts->back()["ok"].get<std::string>()), Json(std::string(1000, 'n')));
}

// generate_encryption_key returns a new Base64 key without installing it: 32 bytes give 4 *
// ceil(32 / 3) = 44 characters with one "=", and is_vault_unlocked stays false.
TEST_F(FieldCipher, LockAndGenerate) {
  EXPECT_EQ(call_now(d, "lock_vault"), Json(nullptr));
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(false));
  auto g = call_now(d, "generate_encryption_key");
  ASSERT_TRUE(g);
  std::string key = g->get<std::string>();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(base64_decode(key)->size(), 32u);
  EXPECT_NE(call_now(d, "generate_encryption_key"), g);
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(false));

  ASSERT_TRUE(call_now(d, "set_encryption_key", {{"keyBase64", key}}));
  // Generating while unlocked leaves the vault unlocked. lock_vault answers null even when the
  // vault is already locked.
  EXPECT_TRUE(call_now(d, "generate_encryption_key"));
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(true));
  EXPECT_EQ(call_now(d, "lock_vault"), Json(nullptr));
  EXPECT_EQ(call_now(d, "lock_vault"), Json(nullptr));
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(false));
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", "x"}}).error(), "Vault is locked");
}

}  // namespace
}  // namespace velmora
