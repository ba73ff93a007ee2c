#pragma once
// The random values of the sync protocol, the pairing code and the sync group identifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/protocol.h"

namespace velmora::sync::pairing {

inline constexpr std::uint64_t kPairingCodeLifetimeSeconds = 300;

// 32 random bytes as padded standard Base64 (44 characters).
std::string generate_sync_key();
// 8 random bytes as 16 lower-case hexadecimal characters.
std::string generate_device_id();
// Six decimal digits.
std::string generate_short_code();
// The short code of one drawn number: its remainder by 1,000,000 with leading zeros.
std::string short_code_from(std::uint32_t random);

// Base64 of the compact PairingData JSON.
Result<std::string> encode_pairing_data(const protocol::PairingData& data);
// Refuses bad Base64, non-UTF-8 content, bad JSON, and a code whose expiry has passed.
Result<protocol::PairingData> decode_pairing_data(std::string_view code);
// The same against a given clock reading in whole Unix seconds.
Result<protocol::PairingData> decode_pairing_data(std::string_view code, std::int64_t now_unix_seconds);

// Whole seconds since the Unix epoch, the fraction dropped.
std::int64_t unix_seconds_now();
// A code is valid while now <= expires_at, both as unsigned seconds; a clock before the epoch
// expires nothing.
bool pairing_code_expired(std::uint64_t expires_at, std::int64_t now_unix_seconds);

// The sync group: the first 8 bytes of SHA-256 over the key's text (its Base64 characters), in hex.
std::string group_id(std::string_view sync_key);

}  // namespace velmora::sync::pairing
