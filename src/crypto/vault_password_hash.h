#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::crypto {

// The key of a vault file: the first 32 characters of the unpadded Base64 text of
// Argon2id(password, VAULT_HASH_SALT). Pure; callable from any thread.
std::array<std::uint8_t, 32> vault_password_hash(std::string_view password);

}  // namespace velmora::crypto
