#pragma once
// The steps of one synchronisation pass (sync_run.cpp): push the outbox (pass_push.cpp), pull the
// group's batch and apply it (pass_pull.cpp), and say how the pass went (pass_status.cpp). Only
// those files include it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"
#include "sync/nats_client.h"
#include "sync/protocol.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

// What a pass works on: the kept connection, the connected client and the group's name.
struct Pass {
  const SyncConfig& config;
  ApplyContext& ctx;
  NatsClient& client;
  std::string group;
};

struct Published {
  std::int64_t outbox_id;
  std::string table, uuid;
  HLC stamp;
  bool newest;  // recorded as the entity's stamp; a lock never is: it carries no edit
  sync::nats_client::Stored stored = {};  // where the server stored it; none when it was not sent
  bool lock = false;                      // a lock, whose stamp a snapshot of this device carries
};

// What sending the outbox did.
struct Sent {
  bool had_rows = false;            // the outbox held rows to send
  std::vector<Published> published;  // sent, or overtaken and not to be sent
  std::set<std::string> numbered;    // the numbered tables of the documents sent
  int failures = 0;
  std::optional<std::string> connection_lost;
  // The application began to close: no further row is sent and nothing is pulled; what was sent
  // is settled (its rows leave the outbox) before the pass ends, the rest goes with a later pass.
  bool closing = false;
};

// What the pull brought.
struct Pulled {
  std::vector<sync::nats_client::Delivery> deliveries;
  std::optional<std::string> failed;  // the stream or the pull failed
  // The stream's last sequence before the pull, when the pull took all that was pending.
  std::optional<std::uint64_t> drained_to;
};

// What a pass's apply step tells beyond the counts of the result.
struct PulledOutcome {
  std::uint32_t skipped = 0;               // pulled messages settled without being applied
  std::optional<std::string> unavailable;  // the database itself failed (locked, I/O) through the pass
};

// One batch of the outbox, made and sent. "Failed to query outbox: ..." when it cannot be read.
Result<Sent> publish_outbox(Pass& pass, const AppHandle& handle, sync::protocol::SyncResult& result);

// The group's next batch; nothing when the pass stops before it (closing, the connection lost).
Pulled pull_batch(Pass& pass, const Sent& sent, sync::protocol::SyncResult& result);

// The pass's published rows settled, then the pulled batch, the waiting changes and the numbers
// they touch applied, in one transaction.
PulledOutcome apply_pulled(ApplyContext& ctx, NatsClient& client, const std::string& own_device_id,
                           const std::vector<Published>& published, std::vector<sync::nats_client::Delivery> deliveries,
                           std::optional<std::uint64_t> drained_to, sync::protocol::SyncResult& result);

// Sets the status the pass ends with and answers its result.
Json finish_pass(Pass& pass, const Sent& sent, const Pulled& pulled, const PulledOutcome& applied,
                 sync::protocol::SyncResult& result);

}  // namespace velmora::sync_commands
