#pragma once
// NATS nkeys: an Ed25519 key pair written as base32 (no padding) of a type prefix, the key
// bytes and a CRC-16/XMODEM. The seed ("SU...") is the secret; the public key ("U...") is what a
// server lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded_bytes.h"
#include "base/result.h"

namespace velmora::sync::nkeys {

class KeyPair {
 public:
  // Refuses text that is not a well-formed seed (alphabet, length, checksum, prefixes).
  static Result<KeyPair> from_seed(std::string_view seed);

  const std::string& public_key() const { return public_key_; }
  // The detached Ed25519 signature (64 bytes) of the given bytes.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;
  // The signature of a server's login nonce, or none when libnats could not send it: libnats 3.4
  // Base64-encodes the signature as if it were a C string, so one that begins with a zero byte
  // (1 in 256 nonces) goes out empty and the server refuses the login. A new connection brings a
  // new nonce.
  std::optional<std::vector<std::uint8_t>> sign_nonce(std::string_view nonce) const;

 private:
  std::string public_key_;
  GuardedBytes secret_key_;  // libsodium's 64-byte form: seed followed by the public key
};

// A new user seed ("SU..." , 58 characters) from the secure random generator.
std::string generate_user_seed();

// The building blocks, exposed for tests.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
std::string base32_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace velmora::sync::nkeys
