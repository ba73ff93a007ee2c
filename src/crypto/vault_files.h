#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "base/handle.h"
#include "base/result.h"

namespace velmora::crypto {

inline constexpr std::string_view kOldVaultFile = "vault.hold";
inline constexpr std::string_view kBiometricVaultFile = "vault-biometric.hold";
inline constexpr std::string_view kPasswordVaultFile = "vault-password.hold";
inline constexpr std::string_view kOldKeyFile = ".encryption_key";

// True for exactly the three vault file names, byte for byte.
bool is_vault_filename(std::string_view name);

Result<bool> vault_exists(const AppHandle& app);
Result<bool> vault_file_exists(const AppHandle& app, std::string_view filename);
Result<void> delete_vault_file(const AppHandle& app, std::string_view filename);
Result<bool> old_key_exists(const AppHandle& app);
Result<std::string> read_old_key(const AppHandle& app);
Result<void> delete_old_key(const AppHandle& app);
Result<std::string> get_biometric_vault_password(const AppHandle& app);

// The machine's identity record stands where another platform feeds its hardware record:
// the systemd machine id, then the D-Bus one. Read in-process; no tool is run.
const std::vector<std::filesystem::path>& machine_identity_files();
std::string machine_identity(std::span<const std::filesystem::path> files);
Result<std::string> get_biometric_vault_password(const AppHandle& app,
                                                 std::span<const std::filesystem::path> identity_files);

}  // namespace velmora::crypto
