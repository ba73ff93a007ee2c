/*
 * Checks the nkey helpers from seed to signature. A generated user seed gives a key pair whose
 * public key is stable, and whose signatures verify with libsodium against the key bytes decoded
 * from that public key. The Base32 and checksum helpers give known outputs, and malformed seeds
 * are refused. sign_nonce refuses a signature that starts with a zero byte.
 */
#include "sync/nkeys.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace velmora::sync;

TEST(NkeysTest, SeedGivesUserKeyPairThatSigns) {
  std::string seed = nkeys::generate_user_seed();
  EXPECT_EQ(seed.size(), 58u);
  EXPECT_TRUE(seed.starts_with("SU")) << seed;
  auto pair = nkeys::KeyPair::from_seed(seed);
  ASSERT_TRUE(pair) << pair.error();
  const std::string& pub = pair->public_key();
  EXPECT_EQ(pub.size(), 56u);
  EXPECT_TRUE(pub.starts_with("U")) << pub;
  EXPECT_EQ(nkeys::KeyPair::from_seed(seed)->public_key(), pub);  // derived, not random

  // the public key carries the Ed25519 key that verifies the signature
  auto raw = nkeys::base32_decode(pub);
  ASSERT_TRUE(raw);
  // 56 Base32 characters carry 56 × 5 = 280 bits, exactly 35 bytes; the verify call below reads
  // the Ed25519 key from the second byte on.
  ASSERT_EQ(raw->size(), 35u);
  const std::string nonce = "server-nonce-123";
  auto sig = pair->sign(std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(nonce.data()),
                                        nonce.size(), raw->data() + 1),
            0);
  EXPECT_NE(nkeys::generate_user_seed(), seed);
}

TEST(NkeysTest, ChecksumAndBase32) {
  const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(nkeys::crc16(text), 0x31C3);  // CRC-16/XMODEM check value
  const std::uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  // Six bytes are 48 bits, which need ten 5-bit characters (48 / 5 rounded up), and the expected
  // text has no '=' padding.
  EXPECT_EQ(nkeys::base32_encode(foobar), "MZXW6YTBOI");
  EXPECT_EQ(*nkeys::base32_decode("MZXW6YTBOI"), std::vector<std::uint8_t>(std::begin(foobar), std::end(foobar)));
}

TEST(NkeysTest, RefusedSeeds) {
  std::string seed = nkeys::generate_user_seed();
  std::string flipped = seed;
  // Swapping between two letters keeps the text inside the alphabet and at the same length, so
  // only a check of the content can refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string lower = seed;
  lower[5] = 'a';  // outside the alphabet, which has upper-case letters only
  std::string pub = nkeys::KeyPair::from_seed(seed)->public_key();
  // Besides the two edits, the list holds a seed one character short, a public key in place of a
  // seed, an empty string and a seed with padding appended.
  for (const std::string& bad : {flipped, lower, seed.substr(0, 57), pub, std::string(), seed + "="}) {
    auto r = nkeys::KeyPair::from_seed(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("invalid nkey")) << r.error();
    }
  }
}

// A seed and server nonce whose signature begins with a zero byte, which libnats 3.4 sends as an
// empty signature (the login then fails with "Authorization Violation"); other nonces sign.
TEST(NkeysTest, NonceSignatureLibnatsCannotSend) {
  auto pair = nkeys::KeyPair::from_seed("SUAJ3G745XFDWVKHTEFC7JMHNROV7KEIYXOHGGROAK2RWKI7USI3R3KFHE");
  ASSERT_TRUE(pair) << pair.error();
  const std::string nonce = "4ViwFV2gcUiCzVo";
  auto sig = pair->sign(std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  // sign shows this nonce's signature starts with zero, so sign_nonce must refuse it rather than
  // return it.
  ASSERT_EQ(sig.front(), 0);
  EXPECT_FALSE(pair->sign_nonce(nonce));

  // A different nonce signs, and its signature verifies against the public key's Ed25519 bytes; 15
  // is that nonce's length.
  auto other = pair->sign_nonce("VnVqaw6IxaZhGqA");
  ASSERT_TRUE(other);
  auto raw = nkeys::base32_decode(pair->public_key());
  ASSERT_TRUE(raw);
  EXPECT_EQ(crypto_sign_verify_detached(other->data(), reinterpret_cast<const unsigned char*>("VnVqaw6IxaZhGqA"), 15,
                                        raw->data() + 1),
            0);
}
