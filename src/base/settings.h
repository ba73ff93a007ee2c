#pragma once
#include <cstddef>
#include <string_view>

// Built-in values fixed at build time (build.settings, and the version from package.json). Stored
// files depend on them, and the interface reads the same file.
namespace velmora::settings {
inline constexpr std::string_view kProductName = "Velmora Invoice";
inline constexpr std::string_view kVersion = VELMORA_VERSION;
inline constexpr unsigned kVersionMajor = VELMORA_VERSION_MAJOR;
inline constexpr unsigned kVersionMinor = VELMORA_VERSION_MINOR;
inline constexpr unsigned kVersionPatch = VELMORA_VERSION_PATCH;
inline constexpr std::string_view kIdentifier = VELMORA_APP_IDENTIFIER;
inline constexpr std::string_view kVaultHashSalt = VELMORA_VAULT_HASH_SALT;
inline constexpr std::string_view kKeyDerivationSalt = VELMORA_KEY_DERIVATION_SALT;
inline constexpr std::string_view kBiometricVaultSuffix = VELMORA_BIOMETRIC_VAULT_SUFFIX;
// The database file in the application data folder, and the URL the SQL bridge opens it by.
inline constexpr std::string_view kDatabaseName = VELMORA_DATABASE_NAME;
inline constexpr std::string_view kDatabaseUrl = "sqlite:" VELMORA_DATABASE_NAME;
// The longest password, in characters, that a data key is derived from.
inline constexpr std::size_t kMaxPasswordLength = VELMORA_MAX_PASSWORD_LENGTH;
// The most texts one batch call of the field cipher takes.
inline constexpr std::size_t kMaxDecryptBatch = VELMORA_MAX_DECRYPT_BATCH;
static_assert(kVaultHashSalt.size() == 24);
static_assert(kKeyDerivationSalt.size() == 26);
static_assert(kBiometricVaultSuffix.size() == 34);
}  // namespace velmora::settings
