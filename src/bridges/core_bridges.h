#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/bridge.h"
#include "migrations/migrations.h"

namespace velmora {

using VaultPasswordHash = std::array<std::uint8_t, 32> (*)(std::string_view password);

// "sql": load, execute, select, batch, close over SQLite; migrations applied at set-up.
std::unique_ptr<Bridge> make_sql_bridge(std::vector<migrations::Migration> migrations, std::string preload_url);
// "store": the JSON settings files of the data folder.
std::unique_ptr<Bridge> make_store_bridge();
// One value of a settings file as the store would load it, without the bridge: null while the
// file or the key is missing. For what the process needs before the page runs.
Result<Json> read_store_value(const AppHandle& app, const std::string& file, std::string_view key);
// "fs": whole-file writes of byte arrays.
std::unique_ptr<Bridge> make_fs_bridge();
class BiometricConfirmations;
// "vault": encrypted snapshot files holding clients with records of bytes. An existing biometric
// vault opens only with a proof: a confirmation in `confirmations` (none: never) or the password
// vault just opened with its password.
std::unique_ptr<Bridge> make_vault_bridge(VaultPasswordHash hash,
                                          std::shared_ptr<BiometricConfirmations> confirmations = nullptr);
// "path": the application data folder.
std::unique_ptr<Bridge> make_path_bridge();
// "app": the application's version and name.
std::unique_ptr<Bridge> make_app_bridge();

}  // namespace velmora
