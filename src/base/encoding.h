#pragma once
// The text forms of bytes: Base64 and hexadecimal.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

// Standard Base64 (RFC 4648 section 4) with "=" padding; decoding is strict (no blanks,
// padding required and exact).
std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Unpadded standard Base64, the salt and hash form of the PHC string format.
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace velmora
