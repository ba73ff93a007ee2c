/*
 * Makes the random values of pairing (sync key, device id, six-digit code), turns pairing data
 * into a Base64 code of its JSON and back, and derives a group id from the sync key. Decoding
 * checks the Base64, then the UTF-8, then the JSON, then the expiry against the clock, and each
 * step fails with its own text.
 */
#include "sync/pairing.h"

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/utf8.h"
#include "crypto/field_cipher.h"

namespace velmora::sync::pairing {

// The command generate_encryption_key makes its keys the same way; one function serves both.
std::string generate_sync_key() { return crypto::generate_encryption_key(); }

std::string generate_device_id() {
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

std::string short_code_from(std::uint32_t random) {
  char buf[8];
  // Leading zeros are kept: 1234 gives "001234" and 4294967295 gives "967295"; buf holds the six
  // digits and the terminator.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(random % 1000000U));
  return buf;
}

std::string generate_short_code() {
  std::array<std::uint8_t, 4> bytes{};
  random_bytes(bytes);
  // The four random bytes are read low byte first.
  std::uint32_t n = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                    std::uint32_t(bytes[3]) << 24;
  return short_code_from(n);
}

Result<std::string> encode_pairing_data(const protocol::PairingData& data) {
  auto json = protocol::to_json_text(data);
  if (!json) return fail("Failed to serialize pairing data: " + json.error());
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
}

std::int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(clock::now()).time_since_epoch().count();
}

bool pairing_code_expired(std::uint64_t expires_at, std::int64_t now_unix_seconds) {
  // A clock at or before the epoch never expires a code, and a code stays valid through its
  // expires_at second: a code expiring at 100 is refused from 101 on.
  return now_unix_seconds > 0 && static_cast<std::uint64_t>(now_unix_seconds) > expires_at;
}

Result<protocol::PairingData> decode_pairing_data(std::string_view code) {
  return decode_pairing_data(code, unix_seconds_now());
}

Result<protocol::PairingData> decode_pairing_data(std::string_view code, std::int64_t now_unix_seconds) {
  auto bytes = base64_decode(code);
  if (!bytes) return fail("Invalid pairing code encoding: " + bytes.error());
  auto text = utf8::text(*bytes);
  if (!text) return fail("Invalid pairing code content: " + text.error());
  auto data = protocol::parse_pairing_data(*text);
  if (!data) return fail("Failed to parse pairing data: " + data.error());
  if (pairing_code_expired(data->expires_at, now_unix_seconds)) return fail("Pairing code has expired");
  return data;
}

std::string group_id(std::string_view sync_key) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(sync_key.data()), sync_key.size(), digest.data());
  // Only the first 8 of the 32 digest bytes are kept, in hex, so every device holding the same key
  // gets the same id.
  return hex_encode(std::span(digest.data(), 8));
}

}  // namespace velmora::sync::pairing
