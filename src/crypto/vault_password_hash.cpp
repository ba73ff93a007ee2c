#include "crypto/vault_password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "base/encoding.h"
#include "crypto/field_cipher.h"

namespace velmora::crypto {

std::array<std::uint8_t, 32> vault_password_hash(std::string_view password) {
  // The salt goes through its PHC form (unpadded Base64) and back, so it is the 24 bytes themselves.
  constexpr std::string_view salt = settings::kVaultHashSalt;
  auto hash = argon2id(password, salt);
  // Neither can happen with the fixed salt and parameters; both end the process as start-up failures do.
  if (!hash) fatal("failed to hash password: " + hash.error());
  if (hash->empty()) fatal("no hash output");
  std::string text = base64_encode_unpadded(hash->read().bytes());
  std::array<std::uint8_t, 32> key{};
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), key.size()), key.begin());
  sodium_memzero(text.data(), text.size());
  return key;
}

}  // namespace velmora::crypto
