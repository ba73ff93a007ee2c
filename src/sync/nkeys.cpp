/*
 * Encodes and parses nkeys as base32 text of prefix bytes, key bytes and a checksum appended low
 * byte first. A seed is decoded and checked, then libsodium turns it into a signing pair whose
 * public key is encoded again under the seed's key kind. New user seeds use the same packing of
 * the prefixes. Buffers that held seed bytes are wiped with sodium_memzero once they are encoded
 * or copied.
 */
#include "sync/nkeys.h"

#include <sodium.h>

#include <array>

#include "base/random.h"

namespace velmora::sync::nkeys {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr std::uint8_t kPrefixUser = 20 << 3;  // 'U'
// The public-key kinds a seed may name: operator, server, cluster, account, user.
constexpr std::array<std::uint8_t, 5> kPublicPrefixes{14 << 3, 13 << 3, 2 << 3, 0, kPrefixUser};

std::string encode_with_crc(std::vector<std::uint8_t> raw) {
  std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  std::string out = base32_encode(raw);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Only the low bits of buffer are ever read, so bits shifted out of its top do not matter. For
    // one byte 0xFF the first group is 31, then 3 bits remain and are padded to 28, giving "74".
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return fail("invalid nkey: character outside the base32 alphabet");
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Bits left over under 8 at the end are dropped, so 58 characters (290 bits) give 36 bytes.
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

Result<KeyPair> KeyPair::from_seed(std::string_view seed) {
  auto raw_or = base32_decode(seed);
  if (!raw_or) return fail(raw_or.error());
  auto seed_bytes = GuardedBytes::copy_of(*raw_or);
  // The decoded copy is wiped whether or not the guarded copy could be made.
  sodium_memzero(raw_or->data(), raw_or->size());
  if (!seed_bytes) return fail("invalid nkey seed: " + seed_bytes.error());
  auto view = seed_bytes->read();
  std::span<const std::uint8_t> raw = view.bytes();
  // two prefix bytes, 32 seed bytes, two checksum bytes
  if (raw.size() != 36) return fail("invalid nkey seed: wrong length");
  // Read low byte first, the order encode_with_crc appends it in.
  std::uint16_t stored = static_cast<std::uint16_t>(raw[34] | raw[35] << 8);
  if (crc16(raw.first(34)) != stored) return fail("invalid nkey seed: checksum mismatch");
  std::uint8_t b0 = raw[0], b1 = raw[1];
  if ((b0 & 0xF8) != kPrefixSeed) return fail("invalid nkey seed: not a seed");
  // The second prefix straddles the two bytes: the three low bits of the first and the five high
  // bits of the second, the packing generate_user_seed writes.
  std::uint8_t kind = static_cast<std::uint8_t>(((b0 & 0x07) << 5) | ((b1 & 0xF8) >> 3));
  bool known = false;
  for (auto p : kPublicPrefixes) known = known || p == kind;
  if (!known) return fail("invalid nkey seed: unknown key type");

  if (sodium_init() < 0) return fail("invalid nkey seed: libsodium unavailable");
  KeyPair pair;
  auto secret = GuardedBytes::make(crypto_sign_SECRETKEYBYTES);
  if (!secret) return fail("invalid nkey seed: " + secret.error());
  pair.secret_key_ = std::move(*secret);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  // The 32 seed bytes follow the two prefix bytes; libsodium writes the 64-byte secret into
  // guarded memory and the public key into pk.
  crypto_sign_seed_keypair(pk.data(), pair.secret_key_.write().bytes().data(), raw.data() + 2);
  // The kind byte, 32 key bytes and 2 checksum bytes make 35 bytes, which encode to 56 characters.
  std::vector<std::uint8_t> pub{kind};
  pub.insert(pub.end(), pk.begin(), pk.end());
  pair.public_key_ = encode_with_crc(std::move(pub));
  return pair;
}

std::vector<std::uint8_t> KeyPair::sign(std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.read().bytes().data());
  return sig;
}

std::optional<std::vector<std::uint8_t>> KeyPair::sign_nonce(std::string_view nonce) const {
  auto sig = sign(std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  if (sig.front() == 0) return std::nullopt;
  return sig;
}

std::string generate_user_seed() {
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  // The seed prefix fills the top five bits of the first byte and the user kind's top three bits
  // its low three; the kind's low five bits fill the top of the second byte, whose low three bits
  // stay zero.
  std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(kPrefixSeed | (kPrefixUser >> 5)),
                                static_cast<std::uint8_t>((kPrefixUser & 31) << 3)};
  raw.insert(raw.end(), seed.begin(), seed.end());
  sodium_memzero(seed.data(), seed.size());
  return encode_with_crc(std::move(raw));
}

}  // namespace velmora::sync::nkeys
