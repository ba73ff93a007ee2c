#include "sync_commands/db.h"
#include "sync_commands/engine.h"
#include "sync_commands/inbox.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

Result<Json> sync_status(const AppHandle& handle) {
  SyncStatus status = copy_status();
  bool configured = has_config();
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());

  std::uint32_t pending = 0;  // also when the database cannot be read
  std::uint32_t waiting = 0;  // received changes that cannot be applied yet
  std::optional<std::string> dropped;  // what could never be applied, said once
  if (auto db = open_database(*dir / kDatabaseFile)) {
    waiting = count_waiting(*db);
    dropped = take_dropped_report(*db);
    if (auto rows = db->select("SELECT COUNT(*) AS n FROM sync_outbox"); rows && !rows->empty()) {
      const Json& n = (*rows)[0]["n"];
      if (n.is_number_integer()) {
        auto count = n.get<std::int64_t>();
        pending = count < 0 ? 0 : count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
      }
    }
  }
  Json out = Json::object();
  out["status"] = std::string(status.text());
  out["pending"] = pending;
  out["configured"] = configured;
  out["waiting"] = waiting;
  // Why it is in error (a missed history, a lost server): a user can act on it.
  out["error"] = status.state() == SyncStatus::Error ? Json(status.message()) : Json(nullptr);
  // Only when there is something to say: changes of others that were dropped unapplied.
  if (dropped) out["dropped"] = *dropped;
  return out;
}

}  // namespace velmora::sync_commands
