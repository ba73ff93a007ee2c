#include "sync_commands/state.h"

#include <mutex>

#include "sync/pairing.h"

namespace velmora::sync_commands {

namespace {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

// Made on first use and never destroyed: worker tasks may still run while the process ends, and
// a NATS connection must not be torn down by a static destructor after the library's own state.
Guarded<std::optional<SyncConfig>>& SYNC_CONFIG = *new Guarded<std::optional<SyncConfig>>();
Guarded<SyncStatus>& SYNC_STATUS = *new Guarded<SyncStatus>{{}, SyncStatus::Disabled};
Guarded<std::optional<std::string>>& DEVICE_ID = *new Guarded<std::optional<std::string>>();

}  // namespace

std::optional<SyncConfig> copy_config() {
  std::lock_guard lock(SYNC_CONFIG.mutex);
  return SYNC_CONFIG.value;
}

bool has_config() {
  std::lock_guard lock(SYNC_CONFIG.mutex);
  return SYNC_CONFIG.value.has_value();
}

void install_config(SyncConfig config) {
  std::optional<SyncConfig> old(std::move(config));
  std::lock_guard lock(SYNC_CONFIG.mutex);
  SYNC_CONFIG.value.swap(old);
}

void clear_config() {
  std::optional<SyncConfig> old;
  std::lock_guard lock(SYNC_CONFIG.mutex);
  SYNC_CONFIG.value.swap(old);
}

SyncStatus copy_status() {
  std::lock_guard lock(SYNC_STATUS.mutex);
  return SYNC_STATUS.value;
}

void set_status(SyncStatus status) {
  std::lock_guard lock(SYNC_STATUS.mutex);
  SYNC_STATUS.value = std::move(status);
}

std::string get_device_id() {
  std::lock_guard lock(DEVICE_ID.mutex);
  if (!DEVICE_ID.value) DEVICE_ID.value = sync::pairing::generate_device_id();
  return *DEVICE_ID.value;
}

NatsClientSlot& nats_client_slot() {
  static NatsClientSlot& NATS_CLIENT = *new NatsClientSlot();
  return NATS_CLIENT;
}

}  // namespace velmora::sync_commands
