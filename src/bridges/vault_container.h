#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/guarded_bytes.h"

namespace velmora::vault_container {

// The vault container: the sealed format every vault file is written in, named clients each
// holding named records of bytes. The files' names and commands are crypto/vault_files'.
using Records = std::map<std::string, GuardedBytes, std::less<>>;
struct Contents {
  std::map<std::string, Records, std::less<>> clients;
};

// File layout, version 1 (all integers little-endian):
//   header  "VLMVAULT" | version (1 byte) | salt (16) | nonce (12)
//   body    AES-256-GCM ciphertext of the serialised contents, then the 16-byte tag;
//           the header is the associated data.
//   key     HKDF-SHA256 over the 32-byte password hash with the salt.
//   contents  u32 client count, then per client: u32 name length, name, u32 record count,
//             then per record: u32 key length, key, u32 value length, value.
inline constexpr std::string_view kMagic = "VLMVAULT";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSaltSize = 16, kNonceSize = 12, kTagSize = 16;
inline constexpr std::size_t kHeaderSize = 8 + 1 + kSaltSize + kNonceSize;
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// The one text for a wrong password and for any damage: the two cannot be told apart.
inline constexpr std::string_view kCannotOpen = "Failed to open vault: wrong password or damaged vault file";

// `password_hash` is the 32-byte key the vault password hash gives.
Result<std::vector<std::uint8_t>> seal(const Contents& contents, const GuardedBytes& password_hash);
Result<Contents> open(std::span<const std::uint8_t> file, const GuardedBytes& password_hash);
// The serialised contents as they stand inside the cipher; kCannotOpen when they do not parse.
Result<Contents> parse_contents(std::span<const std::uint8_t> plain);

}  // namespace velmora::vault_container
