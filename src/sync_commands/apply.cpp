#include "sync_commands/apply.h"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <variant>

#include "base/random.h"
#include "base/sql_names.h"
#include "base/time_text.h"
#include "sync_commands/apply_sql.h"
#include "sync_commands/device_clock.h"
#include "sync_commands/document_items.h"
#include "sync_commands/documents.h"
#include "sync_commands/locked_invoices.h"
#include "sync_commands/row_write.h"

namespace velmora::sync_commands {

using sync::protocol::SyncOperation;

namespace {

bool parse_int64(const std::string& text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Applying<ApplyOutcome> apply_document(ApplyContext& ctx, const DocumentKind& kind, const Json& payload,
                                      const std::string& entity_uuid) {
  const std::string table(kind.table);
  auto prepared = row_write(ctx, table, payload, entity_uuid);
  if (!prepared) return Failure(prepared.error());
  if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
  RowWrite& row = std::get<RowWrite>(*prepared);

  // The items come with the version they belong to; they are checked before anything is written.
  auto carried = carried_items(payload);
  if (!carried) return Failure(carried.error());
  const Json* items = *carried;

  if (kind.table == "invoices") {
    // An edit of a sent invoice sets what the screens allow on it and loses the rest.
    auto differs = invoice_differs(ctx, fixed_by_lock(row), entity_uuid, true);
    if (!differs) return Failure(differs.error());
    if (*differs) {
      if (**differs) ++ctx.conflicts;
      if (auto id = write_row(ctx, table, row, entity_uuid); !id) return Failure(id.error());
      return ApplyOutcome{};
    }
  }

  if (Json* number = row.value_of(kind.number_column); number && number->is_string()) {
    Holder self{entity_uuid, payload.contains("created_at") && payload["created_at"].is_string()
                                 ? payload["created_at"].get<std::string>()
                                 : std::string()};
    std::string claimed = number->get<std::string>();
    if (kind.table == "invoices") {
      // Stored locked here, it keeps the number it has, whatever an older copy claims.
      auto stored = select_cached(ctx, "SELECT invoice_number, locked_at FROM invoices WHERE uuid = ? LIMIT 1",
                                  Json::array({entity_uuid}), "Failed to upsert entity: ");
      if (!stored) return Failure(stored.error());
      if (!stored->empty() && locked_value((*stored)[0]["locked_at"]) && (*stored)[0]["invoice_number"].is_string()) {
        self.locked = true;
        claimed = (*stored)[0]["invoice_number"].get<std::string>();
      } else if (auto it = payload.find("locked_at"); it != payload.end()) {
        self.locked = locked_value(*it);
      }
    }
    auto settled = settle_claim(ctx, kind, self, claimed);
    if (!settled) return Failure(settled.error());
    *number = *settled;
  }
  ctx.renumber.insert(table);

  auto id = write_row(ctx, table, row, entity_uuid);
  if (!id) return Failure(id.error());
  if (!items) return ApplyOutcome{};  // a sender that does not carry items leaves them to their own changes
  return write_items(ctx, kind, *id, *items);
}

Applying<ApplyOutcome> apply_upsert(ApplyContext& ctx, const std::string& table, const Json& payload,
                                    const std::string& entity_uuid, const HLC& stamp) {
  if (const DocumentKind* kind = document_kind(table)) return apply_document(ctx, *kind, payload, entity_uuid);
  auto prepared = row_write(ctx, table, payload, entity_uuid);
  if (!prepared) return Failure(prepared.error());
  if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
  if (table == "company_info") {
    const Json* user = std::get<RowWrite>(*prepared).value_of("user_id");
    std::int64_t user_id = 0;
    if (user && user->is_string() && parse_int64(user->get<std::string>(), user_id)) {
      auto wins = company_record_wins(ctx, user_id, entity_uuid, stamp);
      if (!wins) return Failure(wins.error());
      if (!*wins) return ApplyOutcome{ApplyOutcome::Skipped};
    }
  }
  if (auto id = write_row(ctx, table, std::get<RowWrite>(*prepared), entity_uuid); !id) return Failure(id.error());
  return ApplyOutcome{};
}

// A row that rows here refer to stays; it goes out again just above the delete, so that the
// devices that applied the delete get it back (and with it what waits for it there). Stamped
// just above the delete and no higher, it never overtakes an edit this device has not seen.
Applying<void> refuse_delete(ApplyContext& ctx, const std::string& table, const SyncMessage& message) {
  const std::string prefix = "Failed to delete entity: ";
  auto rows = select_cached(ctx, "SELECT * FROM " + q(table) + " WHERE uuid = ?", Json::array({message.entity_uuid}),
                            prefix);
  if (!rows) return Failure(rows.error());
  if (rows->empty()) return {};
  const HLC stamp = message.hlc.next(ctx.own_device_id());
  if (stamp.wall_time > static_cast<std::uint64_t>(INT64_MAX)) return refused(prefix + "the stamp is out of range");
  auto queued = exec_cached(ctx,
                            "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, "
                            "hlc_wall_time, hlc_logical, created_at) VALUES (?, ?, ?, 'upsert', ?, ?, ?, ?)",
                            Json::array({std::string(kResendPrefix) + random_uuid(), message.entity_uuid, table, (*rows)[0].dump(),
                                         static_cast<std::int64_t>(stamp.wall_time), stamp.logical,
                                         time_text::iso_millis_now()}),
                            prefix);
  if (!queued) return Failure(queued.error());
  ctx.outbox_empty = false;
  ++ctx.conflicts;
  return {};
}

// Whether the delete went through; false when rows here still refer to the row, or when it is a
// locked invoice, which is final.
Applying<bool> apply_delete(ApplyContext& ctx, const std::string& table, const SyncMessage& message) {
  const std::string prefix = "Failed to delete entity: ";
  if (table == "invoices") {
    auto locked = select_cached(ctx, "SELECT 1 FROM invoices WHERE uuid = ? AND locked_at IS NOT NULL LIMIT 1",
                                Json::array({message.entity_uuid}), prefix);
    if (!locked) return Failure(locked.error());
    if (!locked->empty()) {
      if (auto kept = refuse_delete(ctx, table, message); !kept) return Failure(kept.error());
      return false;
    }
  }
  auto stmt = ctx.statements().get("DELETE FROM " + q(table) + " WHERE uuid = ?");
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  ctx.forget_rows(table);
  if (const DocumentKind* kind = document_kind(table)) ctx.forget_rows(std::string(kind->item_table));  // cascade
  if (auto r = run(**stmt, Json::array({message.entity_uuid})); !r) {
    if (sqlite3_extended_errcode(ctx.db().get()) != SQLITE_CONSTRAINT_FOREIGNKEY) return db_failure(ctx, prefix + r.error());
    if (auto kept = refuse_delete(ctx, table, message); !kept) return Failure(kept.error());
    return false;
  }
  if (document_kind(table)) ctx.renumber.insert(table);
  return true;
}

}  // namespace

std::expected<ApplyOutcome, ApplyFailure> apply_sync_message(ApplyContext& ctx, const SyncMessage& message) {
  auto validated = sql_names::validate_table_name(message.entity_type.table_name());
  if (!validated) return refused(validated.error());
  const std::string& table = *validated;

  if (message.hlc.wall_time > ctx.now_ms() + kMaxClockLeadMs) {
    return ApplyOutcome{ApplyOutcome::Waits, "clock",
                        "the change of " + kind_of(table) + " " + message.entity_uuid + " by device " +
                            message.hlc.node_id + " is stamped " + about(message.hlc.wall_time - ctx.now_ms()) +
                            " ahead of this device's clock"};
  }

  // An item change that its document carries is the document's business.
  std::optional<Json> payload;
  if (is_item_table(table) && message.operation != SyncOperation::Lock) {
    auto parsed = message_payload(message);
    if (parsed && carried_by_document(*parsed)) return ApplyOutcome{ApplyOutcome::Skipped};
    if (parsed) payload = std::move(*parsed);
  }

  // A lock stands beside the edits: it changes no field but the lock's own, carries no stamp of
  // the entity and is never overtaken by an edit.
  if (message.operation == SyncOperation::Lock) {
    if (table != "invoices") return ApplyOutcome{ApplyOutcome::Skipped};  // only invoices are locked
    auto locked = lock_invoice(ctx, message);
    if (!locked) return Failure(locked.error());
    if (auto* waits = std::get_if<ApplyOutcome>(&*locked)) return *waits;
    return ApplyOutcome{std::get<bool>(*locked) ? ApplyOutcome::Applied : ApplyOutcome::Skipped};
  }

  // A version of a sent invoice brings its lock whatever its stamp: the lock's own message may be
  // gone (a trimmed stream), and an edit here must not keep it out.
  // Not here, it comes whatever stamp this device holds: deleted here before the lock was known,
  // the delete loses to the lock as it does on the locking device.
  bool locked_now = false, lock_brings_row = false;
  std::optional<ApplyOutcome> lock_waits;
  if (table == "invoices" && message.operation == SyncOperation::Upsert) {
    auto parsed = message_payload(message);
    if (!parsed) return refused(parsed.error());
    if (carries_lock(*parsed)) {
      auto locked = lock_invoice(ctx, message);
      if (!locked) return Failure(locked.error());
      if (auto* waits = std::get_if<ApplyOutcome>(&*locked)) {
        // Waiting for another row (its customer), the version waits too.
        if (waits->waits_for == "invoices " + message.entity_uuid) lock_brings_row = true;
        else lock_waits = *waits;
      } else {
        locked_now = std::get<bool>(*locked);
      }
    }
    payload = std::move(*parsed);
  }

  auto recorded = recorded_stamp(ctx, message.entity_uuid, table);
  if (!recorded) return db_failure(ctx, recorded.error());
  bool newer = !*recorded || message.hlc > (*recorded)->stamp;
  if (newer) {
    // A local change not yet sent that is newer will win everywhere once it is published.
    auto pending = pending_local_stamp(ctx, message.entity_uuid, table);
    if (!pending) return Failure(pending.error());
    if (*pending && !(message.hlc > **pending)) newer = false;
  }
  if (lock_brings_row) newer = true;
  if (!newer) {
    if (lock_waits) return *lock_waits;
    return ApplyOutcome{locked_now ? ApplyOutcome::Applied : ApplyOutcome::Skipped};
  }
  if (table == "invoice_items") {
    // The items of a sent invoice are those it was sent with: an edit of them loses.
    auto locked = item_of_locked_invoice(ctx, message.entity_uuid, payload);
    if (!locked) return Failure(locked.error());
    if (*locked) {
      ++ctx.conflicts;
      return ApplyOutcome{ApplyOutcome::Skipped};
    }
  }

  auto savepoint = Savepoint::begin(ctx);
  if (!savepoint) return db_failure(ctx, savepoint.error());
  bool deleted = true;
  if (message.operation == SyncOperation::Upsert) {
    if (!payload) {
      auto parsed = message_payload(message);
      if (!parsed) return refused(parsed.error());
      payload = std::move(*parsed);
    }
    auto done = apply_upsert(ctx, table, *payload, message.entity_uuid, message.hlc);
    if (!done) return Failure(done.error());
    if (done->kind == ApplyOutcome::Waits) return *done;
    if (done->kind == ApplyOutcome::Skipped) deleted = false;  // lost to the user's newer company record
  } else {
    auto done = apply_delete(ctx, table, message);
    if (!done) return Failure(done.error());
    deleted = *done;
  }
  if (auto r = record_stamp(ctx, message.entity_uuid, table, message.hlc, message.checksum); !r)
    return db_failure(ctx, r.error());
  if (auto r = savepoint->release(); !r) return db_failure(ctx, "Failed to update sync_metadata: " + r.error());
  return ApplyOutcome{deleted ? ApplyOutcome::Applied : ApplyOutcome::Skipped};
}

}  // namespace velmora::sync_commands
