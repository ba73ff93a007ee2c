#pragma once
#include <algorithm>
#include <array>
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

namespace detail {
// The names of a comma-separated list, in order.
template <std::size_t N>
constexpr std::array<std::string_view, N> split_names(std::string_view list) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t comma = std::min(list.find(','), list.size());
    names[i] = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return names;
}
}  // namespace detail

// The synchronised tables, in the order the sync protocol numbers its entity types; the
// interface's data layer names the same tables in the same order.
inline constexpr std::string_view kEntityTableList = VELMORA_ENTITY_TABLES;
inline constexpr auto kEntityTables =
    detail::split_names<std::ranges::count(kEntityTableList, ',') + 1>(kEntityTableList);
static_assert(kVaultHashSalt.size() == 24);
static_assert(kKeyDerivationSalt.size() == 26);
static_assert(kBiometricVaultSuffix.size() == 34);
static_assert(std::ranges::none_of(kEntityTables, [](std::string_view name) { return name.empty(); }),
              "ENTITY_TABLES in build.settings lists an empty name");
}  // namespace velmora::settings
