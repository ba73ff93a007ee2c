// The push of a pass: the oldest outbox rows stamped, made into messages and sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sql_names.h"
#include "sync_commands/apply.h"
#include "sync_commands/db.h"
#include "sync_commands/device_clock.h"
#include "sync_commands/engine.h"
#include "sync_commands/outgoing.h"
#include "sync_commands/pass.h"

namespace velmora::sync_commands {

using sync::protocol::EntityType;
using sync::protocol::SyncResult;

namespace {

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

std::uint64_t now_millis() { return sync::hlc::unix_millis(clock::now()); }

using EntityKey = std::pair<std::string, std::string>;  // table, uuid

// The stamp of a change is the time it was made (its outbox row), not the time it is sent: an
// offline device's old edits must not overwrite newer edits of others. It is raised above every
// stamp this device had seen when the change was made (device_clock.h) and above the changes it
// made before; and a change made after this device had recorded a stamp for the entity (its own
// earlier change, or a remote change applied before the edit) is stamped above that one, so a
// device's successive changes always increase, also within one millisecond or behind a clock
// that runs late.
struct Stamped {
  HLC stamp;
  bool newest;  // above the stamp recorded for the entity, so it is recorded once sent
};

// The stamps given to the changes of this pass, by entity, and the last one given.
struct PassStamps {
  std::map<EntityKey, HLC> given;
  std::optional<HLC> last;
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

  const std::uint64_t made_at = stamp.wall_time;
  stamp = raised_above(std::move(stamp), seen_before(ctx, made_at), own);
  std::optional<HLC> prior;
  if (auto it = pass.given.find(key); it != pass.given.end()) {
    prior = it->second;
  } else if (recorded && (recorded->stamp.node_id == own ||
                          (recorded->recorded_at_ms && *recorded->recorded_at_ms < made_at))) {
    prior = recorded->stamp;
  }
  if (prior && !(stamp > *prior)) stamp = prior->next(own);
  stamp = raised_above(std::move(stamp), pass.last, own);
  pass.last = stamp;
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

// A change of a sent invoice made here before a lock of another device came in (or before this
// device took one in from a snapshot) yields to the lock: the invoice's upsert goes as the
// invoice now is (the sent document, with what the screens still change on it), and a delete of
// it or a change of its items is not sent at all. This device's own changes before its own lock,
// still queued ahead of it, go as they are: the lock follows them.
enum class Yield { No, AsStored, Dropped };
Yield yields_to_lock(ApplyContext& ctx, const OutboxRow& row) {
  if (row.operation == "lock" || (row.entity_type != "invoices" && row.entity_type != "invoice_items")) return Yield::No;
  const bool item = row.entity_type == "invoice_items";
  Json parent = nullptr;
  if (item) {
    auto payload = parse_json_limited(row.payload, kMaxRowDepth);
    if (payload && payload->is_object() && payload->contains("_invoice_uuid") && (*payload)["_invoice_uuid"].is_string())
      parent = (*payload)["_invoice_uuid"];
  }
  auto stmt = ctx.statements().get(
      "SELECT 1 FROM invoices i WHERE i.locked_at IS NOT NULL AND "
      "(CASE WHEN ?1 THEN i.id = (SELECT invoice_id FROM invoice_items WHERE uuid = ?2 LIMIT 1) OR i.uuid = ?3 "
      "ELSE i.uuid = ?2 END) AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.entity_type = 'invoices' AND "
      "o.entity_uuid = i.uuid AND o.operation = 'lock' AND o.id > ?4) LIMIT 1");
  if (!stmt) return Yield::No;
  auto locked = query(**stmt, Json::array({item ? 1 : 0, row.entity_uuid, parent, row.id}));
  if (!locked || locked->empty()) return Yield::No;
  return !item && row.operation == "upsert" ? Yield::AsStored : Yield::Dropped;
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
    if (Yield yields = yields_to_lock(ctx, row); yields == Yield::Dropped) {
      making.overtaken.push_back({row.id, row.entity_type, row.entity_uuid, stamped.stamp, false});
      continue;
    } else if (yields == Yield::AsStored) {
      if (auto current = current_row(ctx, row)) row.payload = std::move(*current);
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
    // The receivers judge this device's clock by it against the server's time of storing.
    if (!message.additions.is_object()) message.additions = Json::object();
    message.additions["sent_at"] = now_millis();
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
      sent.published.push_back({r.row->id, r.row->entity_type, r.row->entity_uuid, r.stamp, r.newest,
                                std::move(*published), r.row->operation == "lock"});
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

}  // namespace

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

}  // namespace velmora::sync_commands
