#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "sync_commands/db.h"
#include "sync_commands/device_clock.h"
#include "sync_commands/engine.h"
#include "sync_commands/inbox.h"
#include "sync_commands/stamps.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

namespace {

// What holds changes back although the connection works, and whose clock is off: changes stamped
// ahead of this device's clock (by the device, with the clock the server's time shows to be off),
// this device's own clock when it is off by more than other devices take, a device whose clock
// runs so far behind that it holds this one's changes back, and changes that wait for rows they
// need. Empty when nothing does.
std::string held_back_warning(const sqlite::Database& db, std::uint32_t waiting, const std::optional<std::string>& self) {
  std::vector<std::string> said;
  const ClockLeads leads = clock_leads(db);
  auto lead_of = [&](const std::string& device) -> std::int64_t {
    auto it = leads.find(device);
    return it == leads.end() ? 0 : it->second;
  };
  const auto bound = static_cast<std::int64_t>(kMaxClockLeadMs);
  const std::int64_t own = self ? lead_of(*self) : 0;
  std::int64_t held_total = 0;
  if (waiting > 0) {
    const auto now = static_cast<std::int64_t>(sync::hlc::unix_millis(clock::now()));
    auto held = db.select(
        "SELECT hlc_node_id AS device, COUNT(*) AS n, MAX(hlc_wall_time) AS newest FROM sync_inbox "
        "WHERE waits_for = 'clock' GROUP BY hlc_node_id ORDER BY hlc_node_id");
    for (const auto& row : held ? *held : Json::array()) {
      if (!row["device"].is_string() || !row["n"].is_number_integer() || !row["newest"].is_number_integer()) continue;
      const std::string device = row["device"];
      const std::int64_t n = row["n"];
      held_total += n;
      std::string why;
      if (lead_of(device) > bound / 2) {
        why = "its clock runs " + about(static_cast<std::uint64_t>(lead_of(device))) + " ahead of the server's";
      } else if (own < -bound / 2) {
        why = "this device's clock runs " + about(static_cast<std::uint64_t>(-own)) + " behind the server's";
      } else {
        const std::int64_t ahead = std::max<std::int64_t>(0, row["newest"].get<std::int64_t>() - now);
        why = "they are stamped " + about(static_cast<std::uint64_t>(ahead)) + " ahead of this device's clock";
      }
      said.push_back(std::to_string(n) + " changes of device " + device + " are held back: " + why);
    }
  }
  if (own > bound)
    said.push_back("this device's clock runs " + about(static_cast<std::uint64_t>(own)) +
                   " ahead of the server's: devices whose clocks are right hold its changes back until they reach "
                   "its stamps; set this device's clock right");
  else if (own < -bound)
    said.push_back("this device's clock runs " + about(static_cast<std::uint64_t>(-own)) +
                   " behind the server's: the changes of the other devices wait here until it reaches their "
                   "stamps; set this device's clock right");
  for (const auto& [device, lead] : leads) {
    if (self && device == *self) continue;
    if (lead < -bound)
      said.push_back("device " + device + "'s clock runs " + about(static_cast<std::uint64_t>(-lead)) +
                     " behind the server's: it holds this device's changes back until it is set right");
  }
  const std::int64_t rows = static_cast<std::int64_t>(waiting) - held_total;
  if (rows > 0) said.push_back(std::to_string(rows) + " received changes wait for rows that have not arrived yet");
  std::string text;
  for (const auto& s : said) text += (text.empty() ? "" : "; ") + s;
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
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
    auto config = copy_config();
    warning = held_back_warning(*db, waiting, config ? std::optional<std::string>(config->device_id) : std::nullopt);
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
