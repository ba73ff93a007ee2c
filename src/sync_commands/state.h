#pragma once
// The sync engine's process-wide state. Nothing of it is saved by itself: a process starts with
// no configuration, the status Disabled, no device identifier and no client.
//
// Lock rules: each mutex is held only to copy a value in or out, never two at once; the only
// nesting is SYNC_CONFIG or SYNC_STATUS taken while NATS_CLIENT is held, never the other way
// round. A NATS connection is never destroyed while any of these locks is held: closing one
// flushes and joins the library's threads.
#include <optional>
#include <string>

#include "sync/nats_client.h"
#include "sync/protocol.h"
#include "sync_commands/rw_lock.h"

namespace velmora::sync_commands {

using sync::nats_client::NatsClient;
using sync::protocol::SyncConfig;
using sync::protocol::SyncStatus;

// SYNC_CONFIG: commands copy the whole configuration out and work on the copy.
std::optional<SyncConfig> copy_config();
bool has_config();
// Replaces the whole value; the replaced configuration is dropped after the lock is released.
void install_config(SyncConfig config);
void clear_config();

// SYNC_STATUS
SyncStatus copy_status();
void set_status(SyncStatus status);

// DEVICE_ID: made on the first call in a process, the same text for every later call.
std::string get_device_id();

// NATS_CLIENT: held for reading by a sync run for its whole length, for writing by the
// commands that store or take out the client.
struct NatsClientSlot {
  WriterPreferringLock lock;
  std::optional<NatsClient> client;
};
NatsClientSlot& nats_client_slot();

}  // namespace velmora::sync_commands
