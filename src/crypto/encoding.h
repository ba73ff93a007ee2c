#pragma once
// Base64, hexadecimal, UTF-8 and random bytes live in base; these names stay for the callers that
// still reach them through crypto.
#include "base/encoding.h"
#include "base/random.h"
#include "base/utf8.h"

namespace velmora::crypto {

using velmora::base64_decode;
using velmora::base64_encode;
using velmora::base64_encode_unpadded;
using velmora::hex_encode;
using velmora::random_bytes;
inline Result<std::string> utf8_text(std::span<const std::uint8_t> bytes) { return utf8::text(bytes); }

}  // namespace velmora::crypto
