// Opening and closing the connection to the NATS server, and switching sync off.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "sync_commands/engine.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

namespace fs = std::filesystem;

Result<Json> sync_connect() {
  auto config = copy_config();
  if (!config) return fail("Sync not configured");
  set_status(SyncStatus::Connecting);

  std::optional<NatsClient> fresh(std::in_place);
  if (auto connected = fresh->connect(std::move(*config)); !connected) {
    set_status(SyncStatus::error(connected.error()));
    return fail(connected.error());  // the new client closes here, no lock held
  }
  NatsClientSlot& slot = nats_client_slot();
  {
    std::unique_lock hold(slot.lock);  // waits for running sync passes
    slot.client.swap(fresh);
    set_status(SyncStatus::Connected);
  }
  // The replaced client (now in `fresh`) closes without a flush once the lock is released.
  return Json(nullptr);
}

Result<Json> sync_disconnect() {
  NatsClientSlot& slot = nats_client_slot();
  std::optional<NatsClient> taken;
  {
    // Waits for running passes; the ones that start afterwards find no client.
    std::unique_lock hold(slot.lock);
    taken.swap(slot.client);
  }
  if (taken) {
    if (auto closed = taken->disconnect(); !closed) return fail(closed.error());
  }
  {
    // A connect that stored a new client meanwhile has reported Connected; that stands.
    std::shared_lock hold(slot.lock);
    if (!slot.client) set_status(SyncStatus::Disconnected);
  }
  return Json(nullptr);
}

Result<Json> sync_disable(const AppHandle& handle) {
  NatsClientSlot& slot = nats_client_slot();
  std::optional<NatsClient> taken;
  {
    std::unique_lock hold(slot.lock);
    taken.swap(slot.client);
    clear_config();
    set_status(SyncStatus::Disabled);
  }
  if (taken) (void)taken->disconnect();  // its outcome does not matter: sync is off either way
  taken.reset();

  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::remove(*dir / kConfigFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return Json(nullptr);
}

}  // namespace velmora::sync_commands
