// How a pass went: the status it leaves and the answer of the command.
#include "sync_commands/inbox.h"
#include "sync_commands/pass.h"

namespace velmora::sync_commands {

using sync::protocol::SyncResult;

// The pass's status and its answer. A pass that lost its server, could not pull, or could send
// none of its changes is no success, whatever it did before; nor is one on a device that has
// missed changes it can no longer get.
Json finish_pass(Pass& pass, const Sent& sent, const Pulled& pulled, const PulledOutcome& applied,
                 SyncResult& result) {
  result.conflicts = pass.ctx.conflicts;
  const auto missed = engine_state(pass.ctx.db(), "history_missed");
  if (sent.connection_lost) {
    set_status(SyncStatus::error("Connection to the NATS server lost: " + *sent.connection_lost));
  } else if (pulled.failed) {
    set_status(SyncStatus::error(*pulled.failed));
  } else if (result.sent == 0 && sent.published.empty() && sent.had_rows && sent.failures > 0) {
    set_status(SyncStatus::error("Failed to publish any change: " + result.errors.front()));
  } else if (missed) {
    set_status(SyncStatus::error(*missed));
  } else if (applied.unavailable) {
    set_status(SyncStatus::error("The database could not be written through the pass: " + *applied.unavailable));
  } else {
    set_status(SyncStatus::Connected);
  }
  Json answer = sync::protocol::to_json(result);
  // Pulled messages settled without being applied (own, not newer, waiting): a pass with any
  // may be followed by more.
  answer["skipped"] = applied.skipped;
  return answer;
}

}  // namespace velmora::sync_commands
