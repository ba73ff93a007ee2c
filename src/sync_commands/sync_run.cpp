// One synchronisation pass: push the outbox, pull the group's changes, apply those of others.
// The steps are in pass_push.cpp, pass_pull.cpp and pass_status.cpp.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sync/pairing.h"
#include "sync_commands/db.h"
#include "sync_commands/engine.h"
#include "sync_commands/file_bound.h"
#include "sync_commands/pass.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

using sync::protocol::SyncResult;

namespace {

// One pass at a time: two passes at once would read and publish the same outbox rows. Held
// across the whole pass, inside the read hold of NATS_CLIENT and never with another mutex but
// the brief SYNC_STATUS writes.
// Held across network calls too: a pass's pull, apply and publish must not interleave with another's.
std::mutex RUN_GATE;

// The pass's connection and its prepared statements, kept from one pass to the next (under
// RUN_GATE) instead of opening the file and preparing everything again. Made on first use and
// never destroyed, like the rest of the sync state.
struct KeptConnection {
  std::filesystem::path file;
  ino_t inode = 0;
  std::string device_id;
  std::optional<sqlite::Database> db;
  std::unique_ptr<ApplyContext> ctx;
};
KeptConnection& kept_connection() {
  static KeptConnection& kept = *new KeptConnection();
  return kept;
}

// The kept connection for this file and device, opened again when either changed or the file is
// no longer the one it was opened on.
Result<ApplyContext*> pass_context(const std::filesystem::path& file, const std::string& device_id) {
  KeptConnection& kept = kept_connection();
  // A file removed or replaced under the connection (restored from a backup) is another database.
  struct stat now{};
  const bool present = ::stat(file.c_str(), &now) == 0;
  bool usable = kept.db && kept.file == file && kept.device_id == device_id && present && now.st_ino == kept.inode;
  if (!usable) {
    kept.ctx.reset();
    kept.db.reset();
    auto db = open_database(file);
    if (!db) return fail(db.error());
    kept.db.emplace(std::move(*db));
    limit_log(*kept.db);
    kept.ctx = std::make_unique<ApplyContext>(*kept.db, device_id);
    kept.file = file;
    kept.inode = present ? now.st_ino : 0;
    kept.device_id = device_id;
  }
  kept.ctx->conflicts = 0;
  kept.ctx->renumber.clear();
  // Another command (an import) may have moved the clock since.
  kept.ctx->seen_in_pass.reset();
  kept.ctx->clock_rises.reset();
  return kept.ctx.get();
}

// The pass's database and client.
Result<Pass> open_pass(const AppHandle& handle, const SyncConfig& config, NatsClientSlot& slot) {
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  auto opened = pass_context(*dir / kDatabaseFile, config.device_id);
  if (!opened) return fail(opened.error());
  if (!slot.client) return fail("Not connected to NATS");
  return Pass{config, **opened, *slot.client, sync::pairing::group_id(config.sync_key)};
}

}  // namespace

Result<Json> sync_now(const AppHandle& handle) {
  auto config = copy_config();
  if (!config) return fail("Sync not configured");

  NatsClientSlot& slot = nats_client_slot();
  std::shared_lock nats_hold(slot.lock);  // the pass's only hold; a disconnect waits for it
  std::lock_guard gate(RUN_GATE);
  // A pass that waited for another while the application began to close has nothing to start.
  if (handle.closing()) return fail("The application is closing");
  set_status(SyncStatus::Syncing);
  auto stop = [](std::string text) -> Result<Json> {
    set_status(SyncStatus::error(text));
    return fail(std::move(text));
  };

  auto pass = open_pass(handle, *config, slot);
  if (!pass) return stop(pass.error());
  SyncResult result;
  auto sent = publish_outbox(*pass, handle, result);
  if (!sent) return stop(sent.error());
  Pulled pulled = pull_batch(*pass, *sent, result);
  const PulledOutcome applied = apply_pulled(pass->ctx, pass->client, config->device_id, sent->published,
                                             std::move(pulled.deliveries), pulled.drained_to, result);
  bound_file(pass->ctx.db(), kept_connection().file);
  return finish_pass(*pass, *sent, pulled, applied, result);
}

}  // namespace velmora::sync_commands
