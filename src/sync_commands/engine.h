/*
 * Declares the sync commands by area, with the file name and sizes they share. sync_save_config
 * writes kConfigFile in the data directory encrypted, sync_load_config reads it back, and
 * sync_disable deletes it.
 */
#pragma once
// The sync commands behind the command table, with their arguments already read.
#include <optional>
#include <string>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"
#include "sync/protocol.h"

namespace velmora::sync_commands {

inline constexpr std::string_view kConfigFile = "sync-config.enc";
inline constexpr std::uint32_t kOutboxBatch = 100;
inline constexpr std::uint32_t kPullBatch = 100;
inline constexpr std::uint64_t kPairingLifetimeSeconds = 300;

// Configuration file (main thread).
Result<Json> sync_save_config(const AppHandle& handle);
// Returns false when no file exists, and true after installing the configuration and reporting
// Disconnected.
Result<Json> sync_load_config(const AppHandle& handle);
// True or false by whether the file exists; only a file-system error other than a missing file
// fails.
Result<Json> sync_config_exists(const AppHandle& handle);

// Set-up and pairing.
Result<Json> sync_setup_primary(const std::string& server_url, const sync::protocol::NatsAuth& auth,
                                const std::optional<std::string>& device_name);
Result<Json> sync_join_with_code(const std::string& pairing_code, const std::optional<std::string>& device_name);
Result<Json> sync_generate_qr();

// Connection.
Result<Json> sync_connect();
Result<Json> sync_disconnect();
// Drops the client and the configuration, then deletes the file; an already missing file is not an
// error.
Result<Json> sync_disable(const AppHandle& handle);

// Run, status and snapshots.
Result<Json> sync_now(const AppHandle& handle);
Result<Json> sync_status(const AppHandle& handle);
Result<Json> sync_export_snapshot(const AppHandle& handle);
Result<Json> sync_import_snapshot(const AppHandle& handle, const std::string& snapshot);

}  // namespace velmora::sync_commands
