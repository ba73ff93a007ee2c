#pragma once
#include <string_view>

// Built-in values fixed at build time (build.settings, and the version from package.json). Stored
// files depend on them.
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
inline constexpr std::string_view kDatabaseUrl = "sqlite:invoice.db";
static_assert(kVaultHashSalt.size() == 24);
static_assert(kKeyDerivationSalt.size() == 26);
static_assert(kBiometricVaultSuffix.size() == 34);
}  // namespace velmora::settings
