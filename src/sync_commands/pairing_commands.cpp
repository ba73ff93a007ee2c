// Making a sync group on the primary device, joining it with a pairing code, renewing the code.
#include "sync/nats_client.h"
#include "sync/pairing.h"
#include "sync_commands/engine.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

using sync::protocol::PairingData;

namespace {

// Builds the data a pairing code carries from the installed settings, so setup and a later renewal
// give the same server, key and auth, each time with an expiry counted from now.
PairingData pairing_for(const SyncConfig& config) {
  PairingData data;
  data.server_url = config.server_url;
  data.sync_key = config.sync_key;
  data.nats_auth = config.nats_auth;
  // The expiry is in Unix seconds, so the joining device compares it with its own clock in
  // pairing_code_expired.
  data.expires_at = static_cast<std::uint64_t>(sync::pairing::unix_seconds_now()) + kPairingLifetimeSeconds;
  return data;
}

}  // namespace

// Checks the server URLs before anything is stored, so a bad URL leaves the current settings as
// they were.
Result<Json> sync_setup_primary(const std::string& server_url, const sync::protocol::NatsAuth& auth,
                                const std::optional<std::string>& device_name) {
  if (auto checked = sync::nats_client::check_server_urls(server_url); !checked) return fail(checked.error());
  SyncConfig config;
  config.server_url = server_url;
  config.sync_key = sync::pairing::generate_sync_key();
  config.nats_auth = auth;
  config.device_id = get_device_id();
  config.is_primary = true;
  config.device_name = device_name;
  // The pairing data is read before the config is moved into install_config on the next line.
  PairingData data = pairing_for(config);
  install_config(std::move(config));

  auto code = sync::pairing::encode_pairing_data(data);
  if (!code) return fail(code.error());
  // The short code is generated apart from the pairing data and is not derived from it.
  std::string short_code = sync::pairing::generate_short_code();
  set_status(SyncStatus::Disconnected);
  Json out = Json::object();
  out["pairing_code"] = std::move(*code);
  out["short_code"] = std::move(short_code);
  return out;
}

Result<Json> sync_join_with_code(const std::string& pairing_code, const std::optional<std::string>& device_name) {
  auto data = sync::pairing::decode_pairing_data(pairing_code);
  if (!data) return fail(data.error());
  // The expiry and the sync key are checked before install_config, so a refused code leaves the
  // device's settings unchanged.
  if (sync::pairing::pairing_code_expired(data->expires_at, sync::pairing::unix_seconds_now()))
    return fail("Pairing code has expired");
  // A code that could never connect is refused now, not at the first connect.
  if (data->sync_key.empty()) return fail("Invalid pairing code content: the sync key is empty");
  if (auto checked = sync::nats_client::check_server_urls(data->server_url); !checked) return fail(checked.error());
  SyncConfig config;
  config.server_url = std::move(data->server_url);
  config.sync_key = std::move(data->sync_key);
  config.nats_auth = std::move(data->nats_auth);
  config.device_id = get_device_id();
  // A joining device is never primary, and it answers null rather than a pairing code.
  config.is_primary = false;
  config.device_name = device_name;
  install_config(std::move(config));
  set_status(SyncStatus::Disconnected);
  return Json(nullptr);
}

Result<Json> sync_generate_qr() {
  // Renewing keeps the installed sync key; only the expiry is new, so devices already in the group
  // keep syncing.
  auto config = copy_config();
  if (!config) return fail("Sync not configured");
  auto code = sync::pairing::encode_pairing_data(pairing_for(*config));
  if (!code) return fail(code.error());
  return Json(std::move(*code));
}

}  // namespace velmora::sync_commands
