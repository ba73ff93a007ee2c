/*
 * Random bytes come from libsodium, initialised on first use, and random_uuid turns 16 of them
 * into a version 4 UUID.
 */
#include "base/random.h"

#include <sodium.h>

#include <array>

#include "base/encoding.h"

#include "base/sodium.h"

namespace velmora {

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high nibble of byte 6 becomes 4, the version.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  // The 32 hex digits are split into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace velmora
