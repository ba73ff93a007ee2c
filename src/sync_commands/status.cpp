#include "sync_commands/db.h"
#include "sync_commands/engine.h"
#include "sync_commands/inbox.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

namespace {

std::int64_t count_of(const sqlite::Database& db, const std::string& sql) {
  auto rows = db.select(sql);
  if (!rows || rows->empty() || !(*rows)[0]["n"].is_number_integer()) return 0;
  return (*rows)[0]["n"].get<std::int64_t>();
}

// What holds changes back although the connection works: changes stamped ahead of this
// device's clock, and changes that wait for rows they need. Empty when nothing does.
std::string held_back_warning(const sqlite::Database& db, std::uint32_t waiting) {
  if (waiting == 0) return {};
  const std::int64_t clock = count_of(db, "SELECT COUNT(*) AS n FROM sync_inbox WHERE waits_for = 'clock'");
  const std::int64_t rows = static_cast<std::int64_t>(waiting) - clock;
  std::string text;
  if (clock > 0)
    text = std::to_string(clock) +
           " changes of another device are held back: their device's clock runs ahead of this one's";
  if (rows > 0)
    text += (text.empty() ? "" : "; ") + std::to_string(rows) +
            " received changes wait for rows that have not arrived yet";
  return text;
}

}  // namespace

Result<Json> sync_status(const AppHandle& handle) {
  SyncStatus status = copy_status();
  bool configured = has_config();
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());

  std::uint32_t pending = 0;  // also when the database cannot be read
  std::uint32_t waiting = 0;  // received changes that cannot be applied yet
  std::optional<std::string> dropped;  // what could never be applied, said once
  std::optional<std::string> missed;
  std::string warning;
  if (auto db = open_database(*dir / kDatabaseFile)) {
    waiting = count_waiting(*db);
    dropped = take_dropped_report(*db);
    missed = engine_state(*db, "history_missed");
    warning = held_back_warning(*db, waiting);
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
  // Why it is in error (a missed history, a lost server): a user can act on it. A missed history
  // is told from the database too, so that it stands also before the first pass of a process.
  if (status.state() == SyncStatus::Error) out["error"] = status.message();
  else out["error"] = missed ? Json(*missed) : Json(nullptr);
  out["warning"] = warning.empty() ? Json(nullptr) : Json(warning);
  // Only when there is something to say: changes of others that were dropped unapplied.
  if (dropped) out["dropped"] = *dropped;
  return out;
}

}  // namespace velmora::sync_commands
