// One synchronisation pass: push the outbox, pull the group's changes, apply those of others.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/sql_names.h"
#include "sync/pairing.h"
#include "sync_commands/apply.h"
#include "sync_commands/db.h"
#include "sync_commands/engine.h"
#include "sync_commands/inbox.h"
#include "sync_commands/outgoing.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

using sync::protocol::EntityType;
using sync::nats_client::StreamView;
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
    kept.ctx = std::make_unique<ApplyContext>(*kept.db, device_id);
    kept.file = file;
    kept.inode = present ? now.st_ino : 0;
    kept.device_id = device_id;
  }
  kept.ctx->conflicts = 0;
  kept.ctx->renumber.clear();
  return kept.ctx.get();
}

// One read transaction around many reads: each statement on its own would take and drop the
// database's read lock (system calls every time). Without one, the reads still run, each alone.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(ApplyContext& ctx) : ctx_(ctx), open_(step("BEGIN")) {}
  ~ReadSnapshot() {
    if (open_) (void)step("COMMIT");
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  bool step(const std::string& sql) {
    auto stmt = ctx_.statements().get(sql);
    return stmt && run(**stmt, Json::array());
  }
  ApplyContext& ctx_;
  bool open_;
};

struct OutboxRow {
  std::int64_t id = 0;
  std::string message_id, entity_uuid, entity_type, operation, payload;
  std::int64_t wall_time = 0;
  std::int64_t logical = 0;
};

OutboxRow read_row(const Json& row) {
  auto text = [&](const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto integer = [&](const char* key) -> std::int64_t {
    auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  OutboxRow r;
  r.id = integer("id");
  r.message_id = text("message_id");
  r.entity_uuid = text("entity_uuid");
  r.entity_type = text("entity_type");
  r.operation = text("operation");
  r.payload = text("payload");
  r.wall_time = integer("hlc_wall_time");
  r.logical = integer("hlc_logical");
  return r;
}

// The oldest rows, at most one batch; rows queued in the same millisecond keep the order they were
// written in.
Result<std::vector<OutboxRow>> read_outbox(ApplyContext& ctx) {
  auto stmt = ctx.statements().get(
      "SELECT id, message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical "
      "FROM sync_outbox ORDER BY created_at ASC, id ASC LIMIT " + std::to_string(kOutboxBatch));
  if (!stmt) return fail(stmt.error());
  auto rows = query(**stmt, Json::array());
  if (!rows) return fail(rows.error());
  std::vector<OutboxRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(read_row(r));
  return out;
}

std::uint64_t now_millis() { return sync::hlc::unix_millis(std::chrono::system_clock::now()); }

using EntityKey = std::pair<std::string, std::string>;  // table, uuid

// The stamp of a change is the time it was made (its outbox row), not the time it is sent: an
// offline device's old edits must not overwrite newer edits of others. A change made after this
// device had recorded a stamp for the entity (its own earlier change, or a remote change applied
// before the edit) is stamped above that one, so a device's successive changes of one entity
// always increase, also within one millisecond or behind a clock that runs late.
struct Stamped {
  HLC stamp;
  bool newest;  // above the stamp recorded for the entity, so it is recorded once sent
};

// The stamps given to the changes of this pass, by entity.
struct PassStamps {
  std::map<EntityKey, HLC> given;
};

bool is_resend(const OutboxRow& row) { return row.message_id.starts_with(kResendPrefix); }

Stamped stamp_for(ApplyContext& ctx, const OutboxRow& row, PassStamps& pass) {
  const std::string& own = ctx.own_device_id();
  HLC stamp{row.wall_time > 0 ? static_cast<std::uint64_t>(row.wall_time) : now_millis(),
            row.logical > 0 && row.logical <= std::numeric_limits<std::uint32_t>::max()
                ? static_cast<std::uint32_t>(row.logical)
                : 0u,
            own};
  const EntityKey key{row.entity_type, row.entity_uuid};
  auto looked_up = recorded_stamp(ctx, row.entity_uuid, row.entity_type);
  const std::optional<RecordedStamp> recorded = looked_up ? std::move(*looked_up) : std::nullopt;
  // A row sent again after a refused delete keeps the stamp just above that delete: raised, it
  // would overtake edits of others made after the delete that this device has not seen.
  if (is_resend(row)) return {stamp, !recorded || stamp > recorded->stamp};

  std::optional<HLC> prior;
  if (auto it = pass.given.find(key); it != pass.given.end()) {
    prior = it->second;
  } else if (recorded && (recorded->stamp.node_id == own ||
                          (recorded->recorded_at_ms && *recorded->recorded_at_ms < stamp.wall_time))) {
    prior = recorded->stamp;
  }
  if (prior && !(stamp > *prior)) stamp = prior->next(own);
  return {stamp, !recorded || stamp > recorded->stamp};
}

// The stored row of an outbox row's entity as a payload, or none when it is not stored here.
std::optional<std::string> current_row(ApplyContext& ctx, const OutboxRow& row) {
  auto table = sql_names::validate_table_name(row.entity_type);
  if (!table) return std::nullopt;
  auto stmt = ctx.statements().get("SELECT * FROM " + sql_names::quote_identifier(*table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return std::nullopt;
  auto rows = query(**stmt, Json::array({row.entity_uuid}));
  if (!rows || rows->empty()) return std::nullopt;
  return (*rows)[0].dump();
}

struct Published {
  std::int64_t outbox_id;
  std::string table, uuid;
  HLC stamp;
  bool newest;  // recorded as the entity's stamp; a lock never is: it carries no edit
};

// A document's upsert goes out with the document's items as they are here when it is sent. That
// is the version's own set only when no later version of the document is here: one made later on
// this device (still in the outbox) or one of another device that has already overtaken it. The
// latter can never be the document's last version anywhere, so it is not sent at all.
bool overtaken_elsewhere(const OutboxRow& row, const Stamped& stamped) {
  return row.operation == "upsert" && (row.entity_type == "invoices" || row.entity_type == "quotes") &&
         !stamped.newest;
}
// The former still goes, before the items that follow it in the outbox (a receiver that applies
// change by change needs the document first), but without items: the later version brings them.
bool later_version_queued(ApplyContext& ctx, const OutboxRow& row) {
  if (row.operation != "upsert" || (row.entity_type != "invoices" && row.entity_type != "quotes")) return false;
  auto later = ctx.statements().get(
      "SELECT 1 FROM sync_outbox WHERE entity_uuid = ? AND entity_type = ? AND operation <> 'lock' AND id > ? LIMIT 1");
  if (!later) return false;
  auto found = query(**later, Json::array({row.entity_uuid, row.entity_type, row.id}));
  return found && !found->empty();
}

// Removes the acknowledged (and the overtaken) rows and records the stamps of the acknowledged
// ones, inside the transaction that settles the pulled batch: one commit for both.
// A failure here, or the loss of that transaction in a power cut (it is synced to disk only when
// the batch wrote changes of others), leaves rows that the next pass sends again under the same
// message id, which the server drops as a repeat.
void settle_published(ApplyContext& ctx, const std::vector<Published>& published) {
  if (published.empty()) return;
  Json ids = Json::array();
  for (const auto& p : published) ids.push_back(p.outbox_id);
  if (auto stmt = ctx.statements().get("DELETE FROM sync_outbox WHERE id IN (SELECT value FROM json_each(?))"))
    (void)run(**stmt, Json::array({ids.dump()}));
  for (const auto& p : published) {
    // A change that loses against a stamp recorded here must not lower it.
    if (p.newest) (void)record_stamp(ctx, p.uuid, p.table, p.stamp, "");
  }
}

// How soon a message whose apply failed on a busy or failing database comes again.
constexpr std::int64_t kRetryDelayMs = 2000;

// What a pass's apply step tells beyond the counts of the result.
struct PulledOutcome {
  std::uint32_t skipped = 0;               // pulled messages settled without being applied
  std::optional<std::string> unavailable;  // the database itself failed (locked, I/O) through the pass
};

// The pass's published rows settled, then the pulled batch, the waiting changes and the numbers
// they touch applied, in one transaction. A message is acknowledged only once its outcome is
// committed: applied, skipped, kept to wait, or refused for good (reported). One that failed on
// the database itself comes again.
// `drained_to`: the stream's last sequence before the pull, when the pull took all that was
// pending: every message of the group up to it was delivered.
PulledOutcome apply_pulled(ApplyContext& ctx, NatsClient& client, const std::string& own_device_id,
                           const std::vector<Published>& published, std::vector<sync::nats_client::Delivery> deliveries,
                           std::optional<std::uint64_t> drained_to, SyncResult& result) {
  PulledOutcome outcome_of_pass;
  const std::size_t pulled = deliveries.size();
  std::vector<std::string> done, later;
  // The last stream sequence up to which every fetched message is settled.
  std::uint64_t settled_to = 0, first_unsettled = UINT64_MAX;
  for (const auto& d : deliveries) settled_to = std::max(settled_to, d.stream_sequence);
  auto tx = sqlite::Transaction::begin(ctx.db());
  if (!tx) {
    result.errors.push_back("Failed to apply message: " + tx.error());
    for (auto& d : deliveries) later.push_back(std::move(d.reply));
    client.acknowledge_later(later, kRetryDelayMs);
    outcome_of_pass.unavailable = tx.error();
    return outcome_of_pass;
  }
  settle_published(ctx, published);
  auto remembered = ctx.remember_lookups();
  expire_waiting(ctx);
  std::uint32_t received = 0;
  const sqlite3_int64 changes_before = sqlite3_total_changes64(ctx.db().get());
  // Reported; one that failed on the database itself comes again, any other is settled.
  auto failed = [&](sync::nats_client::Delivery& d, const ApplyFailure& why) {
    result.errors.push_back("Failed to apply message: " + why.text);
    if (why.passing) {
      first_unsettled = std::min(first_unsettled, d.stream_sequence);
      if (!outcome_of_pass.unavailable) outcome_of_pass.unavailable = why.text;
    }
    (why.passing ? later : done).push_back(std::move(d.reply));
  };
  for (auto& d : deliveries) {
    if (d.own) {
      done.push_back(std::move(d.reply));
      continue;
    }
    if (!d.message) {
      result.errors.push_back("Failed to apply message: not a sync message: " + d.problem);
      done.push_back(std::move(d.reply));
      continue;
    }
    if (d.message->device_id == own_device_id) {
      done.push_back(std::move(d.reply));
      continue;
    }
    if (d.message->parts > 0) {
      // A part of a large change: kept until the whole change is here.
      auto assembly = take_part(ctx, *d.message);
      if (!assembly) {
        failed(d, assembly.error());
        continue;
      }
      if (!assembly->whole) {
        done.push_back(std::move(d.reply));
        continue;
      }
      d.message = std::move(assembly->whole);
    }
    auto outcome = apply_sync_message(ctx, *d.message);
    if (!outcome) {
      failed(d, outcome.error());
      continue;
    }
    if (outcome->kind == ApplyOutcome::Waits) {
      if (auto kept = keep_waiting(ctx, *d.message, *outcome); !kept) {
        failed(d, kept.error());
        continue;
      }
      if (outcome->waits_for == "clock") result.errors.push_back("Change held back: " + outcome->reason);
    } else if (outcome->kind == ApplyOutcome::Applied) {
      ++received;
    }
    done.push_back(std::move(d.reply));
  }
  const std::uint32_t received_pulled = received;
  Retried retried = retry_waiting(ctx);
  received += retried.applied;
  result.errors.insert(result.errors.end(), retried.errors.begin(), retried.errors.end());
  for (const auto& table : ctx.renumber) {
    if (auto settled = settle_numbers(ctx, table); !settled)
      result.errors.push_back("Failed to apply message: " + settled.error().text);
  }
  // A batch that changed nothing here (this device's own changes, older ones) has nothing to lose
  // in a power cut but the cursor, which then only stays lower: no sync to disk for it.
  const bool wrote = sqlite3_total_changes64(ctx.db().get()) != changes_before;
  if (first_unsettled != UINT64_MAX) settled_to = first_unsettled > 0 ? first_unsettled - 1 : 0;
  // A device that took everything pending has settled the stream up to where it stood: later
  // trimming of messages of other groups is no gap here.
  else if (drained_to) settled_to = std::max(settled_to, *drained_to);
  if (settled_to > 0) {
    auto cursor = engine_state(ctx.db(), "cursor");
    if (!cursor || std::strtoull(cursor->c_str(), nullptr, 10) < settled_to)
      (void)set_engine_state(ctx.db(), "cursor", std::to_string(settled_to));
  }
  if (!wrote) (void)ctx.db().exec("PRAGMA synchronous = NORMAL");
  auto committed = tx->commit();
  if (!wrote) (void)ctx.db().exec("PRAGMA synchronous = FULL");
  if (!committed) {
    result.errors.push_back("Failed to apply message: " + committed.error());
    for (auto& r : done) later.push_back(std::move(r));
    done.clear();
    received = 0;
    outcome_of_pass.unavailable = committed.error();
  } else {
    outcome_of_pass.skipped = static_cast<std::uint32_t>(pulled - later.size()) - received_pulled;
  }
  result.received = received;
  client.acknowledge(done);
  client.acknowledge_later(later, kRetryDelayMs);
  return outcome_of_pass;
}

// The missed-history text, in the one form the status and the pass report.
std::string history_missed_text(const std::string& why) {
  return "History was missed: " + why + "; changes of other devices may be lost here. Import a snapshot from another device.";
}

// Why changes this device never settled are gone from the stream, or nothing when none are. A
// stream made anew after this device had settled some of its messages, or one whose oldest
// message lies past the last one settled here (trimmed by its limits, purged, or gone before
// this device joined) has lost them.
std::optional<std::string> lost_history(const StreamView& view, bool same_stream, std::uint64_t cursor) {
  if (cursor > 0 && !same_stream) return "the server's stream of changes was made anew";
  const std::uint64_t settled = same_stream ? cursor : 0;
  if (view.first_sequence <= settled + 1) return std::nullopt;
  if (settled == 0) return "the server no longer holds the oldest changes of the group, which this device never received";
  return "the server no longer holds the changes after the last one this device received";
}

// On every pass: the stream as it is now against what this device settled of it, and the
// device's consumer, opened when it is not. Missed history stays reported until a snapshot is
// imported; the first pass after an import takes the stream as it then is as its start. A
// stream that cannot be looked up just now (a cluster electing its leader) is checked on the next
// pass when the consumer is ready to pull all the same.
Result<std::optional<StreamView>> check_stream(const sqlite::Database& db, NatsClient& client, const std::string& group,
                                               const std::string& device_id) {
  auto view = client.stream_view();
  if (!view) {
    if (client.consumer_ready(group, device_id)) return std::optional<StreamView>{};
    return fail(view.error());
  }
  const std::string stream = std::to_string(view->created_ns);
  const auto known = engine_state(db, "stream");
  const auto cursor_text = engine_state(db, "cursor");
  const std::uint64_t cursor = cursor_text ? std::strtoull(cursor_text->c_str(), nullptr, 10) : 0;
  const bool same = known && *known == stream;
  if (engine_state(db, "history_covered")) {
    // The imported data set stands for everything the stream no longer holds.
    const std::uint64_t start = view->first_sequence > 0 ? view->first_sequence - 1 : 0;
    (void)set_engine_state(db, "stream", stream);
    (void)set_engine_state(db, "cursor", std::to_string(std::max(same ? cursor : 0, start)));
    (void)clear_engine_state(db, "history_covered");
  } else {
    if (auto missed = lost_history(*view, same, cursor))
      (void)set_engine_state(db, "history_missed", history_missed_text(*missed));
    if (!same) {
      (void)set_engine_state(db, "stream", stream);
      (void)set_engine_state(db, "cursor", "0");
    }
  }
  if (client.consumer_ready(group, device_id)) return std::optional<StreamView>(*view);
  if (auto opened = client.open_consumer(group, device_id, same ? cursor : 0); !opened) return fail(opened.error());
  return std::optional<StreamView>(*view);
}

// What a pass works on: the kept connection, the connected client and the group's name.
struct Pass {
  const SyncConfig& config;
  ApplyContext& ctx;
  NatsClient& client;
  std::string group;
};

// The pass's database and client.
Result<Pass> open_pass(const AppHandle& handle, const SyncConfig& config, NatsClientSlot& slot) {
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  auto opened = pass_context(*dir / kDatabaseFile, config.device_id);
  if (!opened) return fail(opened.error());
  if (!slot.client) return fail("Not connected to NATS");
  return Pass{config, **opened, *slot.client, sync::pairing::group_id(config.sync_key)};
}

void publish_failed(std::vector<std::string>& errors, int& failures, const sync::nats_client::PublishError& error) {
  ++failures;
  // The client's texts name their own step already ("Failed to publish message: ...").
  const std::string& why = error.text;
  errors.push_back(why.starts_with("Failed to ") ? why : "Failed to publish message: " + why);
}

// The batch's messages are made on a second thread while this one sends them, in outbox order:
// each is ready long before the acknowledgement of the one before it is in, so making them
// costs the pass no time, and this thread does nothing between one acknowledgement and the
// next publish (which would let the server and this client's reader fall idle, and cost a
// wake-up on both sides for every acknowledgement). Only that thread touches the database
// until it is joined.
struct Ready {
  const OutboxRow* row;
  HLC stamp;
  bool newest;
  sync::nats_client::Outgoing outgoing;
};
struct Making {
  std::mutex lock;
  std::condition_variable more;
  std::deque<Ready> ready;
  bool done = false;
  std::atomic<bool> stop{false};
  std::vector<std::string> errors;  // reported before those of sending, as the rows come first
  int failures = 0;
  std::vector<Published> overtaken;
  std::exception_ptr thrown;
};

// The message of each outbox row, handed over as soon as it is made, until the sender stops.
void make_messages(Pass& pass, std::vector<OutboxRow>& outbox, Making& making) {
  ApplyContext& ctx = pass.ctx;
  PassStamps stamps;
  for (auto& row : outbox) {
    if (making.stop.load(std::memory_order_relaxed)) break;
    auto type = EntityType::from_str(row.entity_type);
    if (!type) {
      making.errors.push_back("Unknown entity type: " + row.entity_type);
      continue;
    }
    auto operation = sync::protocol::sync_operation_from_str(row.operation);
    if (!operation) {
      making.errors.push_back("Unknown operation: " + row.operation);
      continue;
    }
    SyncMessage message;
    message.message_id = row.message_id;
    message.device_id = pass.config.device_id;
    message.entity_type = *type;
    message.entity_uuid = row.entity_uuid;
    message.operation = *operation;
    Stamped stamped = stamp_for(ctx, row, stamps);
    if (is_resend(row)) {
      // The row as it is here now, with whatever this device took in since it was queued;
      // gone since, it has nothing to give back.
      auto current = current_row(ctx, row);
      if (!current) {
        making.overtaken.push_back({row.id, row.entity_type, row.entity_uuid, stamped.stamp, false});
        continue;
      }
      row.payload = std::move(*current);
    }
    if (overtaken_elsewhere(row, stamped)) {
      making.overtaken.push_back({row.id, row.entity_type, row.entity_uuid, stamped.stamp, false});
      continue;
    }
    message.hlc = stamped.stamp;
    // The payload goes as the outbox holds it; what this build adds goes beside it.
    message.encrypted_payload = row.payload;
    auto additions = outgoing_additions(ctx, row.entity_type, *operation, row.entity_uuid, row.payload,
                                        !later_version_queued(ctx, row));
    if (additions && !additions->empty()) message.additions = std::move(*additions);
    message.checksum = "";
    // The message id travels as the server's duplicate key, so a row sent twice is stored once.
    auto encoded = pass.client.encode(message, pass.group, {.message_id_header = true});
    if (!encoded) {
      publish_failed(making.errors, making.failures, encoded.error());
      continue;
    }
    // A later change of the same entity in this batch is stamped above this one; a lock
    // carries no edit and raises nothing.
    if (*operation != sync::protocol::SyncOperation::Lock) stamps.given[{row.entity_type, row.entity_uuid}] = message.hlc;
    {
      std::lock_guard hold(making.lock);
      making.ready.push_back({&row, message.hlc, stamped.newest && *operation != sync::protocol::SyncOperation::Lock,
                              std::move(*encoded)});
    }
    making.more.notify_one();
  }
}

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

// Sends the messages in the order they are made until the last is sent, the connection is lost
// or the application begins to close.
void send_made(Pass& pass, const AppHandle& handle, Making& making, Sent& sent, std::vector<std::string>& errors,
               SyncResult& result) {
  while (true) {
    std::unique_lock hold(making.lock);
    making.more.wait(hold, [&] { return !making.ready.empty() || making.done; });
    if (making.ready.empty()) break;
    if (handle.closing()) {
      sent.closing = true;
      making.stop = true;
      break;
    }
    Ready r = std::move(making.ready.front());
    making.ready.pop_front();
    hold.unlock();
    auto published = pass.client.publish(r.outgoing);
    if (published) {
      sent.published.push_back({r.row->id, r.row->entity_type, r.row->entity_uuid, r.stamp, r.newest});
      if (r.row->entity_type == "invoices" || r.row->entity_type == "quotes") sent.numbered.insert(r.row->entity_type);
      ++result.sent;
      continue;
    }
    publish_failed(errors, sent.failures, published.error());
    if (published.error().connection_lost) {
      // Every further row would wait out its own timeout on a connection that is gone.
      sent.connection_lost = published.error().text;
      making.stop = true;
      break;
    }
  }
}

// One batch of the outbox, made and sent. "Failed to query outbox: ..." when it cannot be read.
Result<Sent> publish_outbox(Pass& pass, const AppHandle& handle, SyncResult& result) {
  ApplyContext& ctx = pass.ctx;
  // The batch is read and made ready from one view of the database.
  std::optional<ReadSnapshot> snapshot(std::in_place, ctx);
  std::optional<ApplyContext::RememberedLookups> remembered(std::in_place, ctx);
  auto outbox = read_outbox(ctx);
  if (!outbox) return fail("Failed to query outbox: " + outbox.error());

  Sent sent;
  sent.had_rows = !outbox->empty();
  std::vector<std::string> publish_errors;
  Making making;
  auto make_batch = [&] {
    try {
      make_messages(pass, *outbox, making);
    } catch (...) {
      making.thrown = std::current_exception();
    }
    remembered.reset();
    snapshot.reset();
    {
      std::lock_guard hold(making.lock);
      making.done = true;
    }
    making.more.notify_one();
  };
  {
    std::optional<std::jthread> maker;
    if (outbox->empty()) make_batch();
    else maker.emplace(make_batch);
    send_made(pass, handle, making, sent, publish_errors, result);
  }
  if (making.thrown) std::rethrow_exception(making.thrown);
  sent.failures += making.failures;
  result.errors = std::move(making.errors);
  result.errors.insert(result.errors.end(), publish_errors.begin(), publish_errors.end());
  sent.published.insert(sent.published.end(), making.overtaken.begin(), making.overtaken.end());
  // A local document that took or freed a number may change which document keeps it.
  ctx.renumber.insert(sent.numbered.begin(), sent.numbered.end());

  if (!sent.connection_lost && !pass.client.is_connected()) sent.connection_lost = std::string("Not connected to NATS");
  if (!sent.closing && handle.closing()) sent.closing = true;
  return sent;
}

// What the pull brought.
struct Pulled {
  std::vector<sync::nats_client::Delivery> deliveries;
  std::optional<std::string> failed;  // the stream or the pull failed
  // The stream's last sequence before the pull, when the pull took all that was pending.
  std::optional<std::uint64_t> drained_to;
};

// The group's next batch; nothing when the pass stops before it (closing, the connection lost).
Pulled pull_batch(Pass& pass, const Sent& sent, SyncResult& result) {
  Pulled out;
  const std::string& device_id = pass.config.device_id;
  if (sent.closing) {
    result.errors.push_back("Sync stopped: the application is closing");
  } else if (sent.connection_lost) {
    result.errors.push_back("Failed to pull messages: the connection to the server is lost");
  } else if (auto view = check_stream(pass.ctx.db(), pass.client, pass.group, device_id); !view) {
    out.failed = "Failed to pull messages: " + view.error();
  } else {
    auto pulled = pass.client.fetch(pass.group, device_id, kPullBatch, true);
    if (!pulled) {
      // The server may have lost the stream or the consumer: looked up (and made) again, once.
      if (auto again = check_stream(pass.ctx.db(), pass.client, pass.group, device_id); again) {
        view = std::move(again);
        pulled = pass.client.fetch(pass.group, device_id, kPullBatch, true);
      }
    }
    if (pulled) {
      if (pulled->size() < kPullBatch && *view) out.drained_to = (*view)->last_sequence;
      out.deliveries = std::move(*pulled);
    } else {
      out.failed = "Failed to pull messages: " + pulled.error();
    }
  }
  if (out.failed) result.errors.push_back(*out.failed);
  return out;
}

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
  return finish_pass(*pass, *sent, pulled, applied, result);
}

}  // namespace velmora::sync_commands
