/*
 * Applies invoice lock messages and answers the lock questions that other apply paths ask.
 * lock_invoice waits until the invoice row is stored, then prepares the sent row's fixed columns
 * and any carried items. Inside a savepoint it sets the lock only if it wins against the stored
 * one. If this lock holds, it restores the sent columns, takes back the sent number, writes the
 * items and records the lock stamp, in that order. fixed_by_lock, invoice_differs,
 * item_of_locked_invoice and carries_lock let other changes test whether a lock forbids them.
 */
#include "sync_commands/locked_invoices.h"

#include <cstdint>
#include <vector>

#include "base/time_text.h"
#include "sync_commands/document_items.h"
#include "sync_commands/documents.h"
#include "sync_commands/numbering.h"
#include "sync_commands/payload.h"

namespace velmora::sync_commands {

namespace {

// Writes the sent document's fixed columns back. Its number is settled apart, by the number
// rule (take_locked_number).
Applying<void> restore_sent(ApplyContext& ctx, RowWrite sent, const std::string& uuid) {
  // kDocuments[0] serves as the invoice kind here; dropping its number column keeps this UPDATE
  // from ever setting the number.
  const DocumentKind& kind = kDocuments[0];
  for (std::size_t at = 0; at < sent.columns.size(); ++at) {
    if (sent.columns[at] != kind.number_column) continue;
    sent.columns.erase(sent.columns.begin() + static_cast<std::ptrdiff_t>(at));
    // Erasing the value at the same index keeps columns and values aligned, so they still bind
    // one-to-one.
    sent.values.erase(at);
    break;
  }
  // When the number was the only fixed column there is nothing to write, and an UPDATE with an
  // empty SET list would not be valid SQL.
  if (sent.columns.empty()) return {};
  std::string sets;
  // One placeholder per column, in the order of the values, so the values bind by position and the
  // uuid appended below binds to the WHERE.
  for (std::size_t i = 0; i < sent.columns.size(); ++i) sets += (i ? ", " : "") + q(sent.columns[i]) + " = ?";
  Json values = sent.values;
  values.push_back(uuid);
  auto r = exec_cached(ctx, "UPDATE invoices SET " + sets + " WHERE uuid = ?", values, "Failed to lock invoice: ");
  if (!r) return Failure(r.error());
  return {};
}

// A locked invoice carries the number its PDF was made with, which another device may have
// stored under a suffix meanwhile: it takes that number back, and an unlocked holder yields.
Applying<void> take_locked_number(ApplyContext& ctx, const std::string& uuid, const std::string& number) {
  const DocumentKind& kind = kDocuments[0];
  auto current = select_cached(ctx, "SELECT invoice_number, created_at, locked_at FROM invoices WHERE uuid = ? LIMIT 1",
                               Json::array({uuid}), "Failed to lock invoice: ");
  if (!current) return Failure(current.error());
  // A missing row, or one already bearing the number, needs no settling, and no conflict is
  // counted.
  if (current->empty() || (*current)[0]["invoice_number"] == Json(number)) return {};
  Holder self = holder_of((*current)[0]);
  self.uuid = uuid;
  // Marked locked, settle_claim takes the claimed number as it stands, without stripping a suffix.
  // It gives unlocked holders their own suffix and only notes a locked one that shares the number.
  self.locked = true;
  auto settled = settle_claim(ctx, kind, self, number);
  if (!settled) return Failure(settled.error());
  // renumber also increments ctx.conflicts.
  if (auto r = renumber(ctx, kind, uuid, *settled); !r) return r;
  ctx.renumber.insert("invoices");
  return {};
}

}  // namespace

bool carries_lock(const Json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("locked_at");
  // An empty locked_at text counts as no lock, as in locked_value.
  return it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// For a uuid "ab12…" the key is "lock_stamp:ab12…".
std::string lock_stamp_key(const std::string& uuid) { return "lock_stamp:" + uuid; }

Applying<void> record_lock_stamp(ApplyContext& ctx, const std::string& uuid, const HLC& stamp, bool replace) {
  // With replace the new stamp overwrites one stored for an earlier lock. Without it, any stamp
  // already stored stays, so a repeated lock leaves its first record.
  auto r = exec_cached(ctx,
                       std::string(replace ? "INSERT OR REPLACE" : "INSERT OR IGNORE") +
                           " INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                       Json::array({lock_stamp_key(uuid), sync::hlc::to_json(stamp).dump(), time_text::iso_millis_now()}),
                       "Failed to lock invoice: ");
  if (!r) return Failure(r.error());
  return {};
}

bool editable_when_locked(std::string_view column) {
  return column == "status" || column == "paid_at" || column == "updated_at" || column == "uuid";
}

RowWrite fixed_by_lock(const RowWrite& row) {
  RowWrite out;
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    const std::string& c = row.columns[i];
    // locked_at and pdf_data are left out as well, since the lock's own UPDATE sets them.
    if (editable_when_locked(c) || c == "locked_at" || c == "pdf_data") continue;
    out.columns.push_back(c);
    out.values.push_back(row.values[i]);
  }
  return out;
}

Applying<std::optional<bool>> invoice_differs(ApplyContext& ctx, const RowWrite& fixed, const std::string& uuid,
                                              bool only_locked) {
  std::string same;
  // IS treats two NULLs as equal, so a column that is NULL both stored and sent counts as the
  // same.
  for (std::size_t i = 0; i < fixed.columns.size(); ++i)
    same += (i ? " AND " : "") + q(fixed.columns[i]) + " IS ?";
  // With no columns the test is the constant 1, so the invoice never differs.
  if (same.empty()) same = "1";
  Json values = fixed.values;
  values.push_back(uuid);
  auto rows = select_cached(ctx,
                            "SELECT (" + same + ") AS same FROM invoices WHERE uuid = ?" +
                                (only_locked ? " AND locked_at IS NOT NULL" : "") + " LIMIT 1",
                            values, "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  if (rows->empty()) return std::optional<bool>{};
  // SQLite yields 1 when every column matches and 0 otherwise; IS never yields NULL.
  return std::optional<bool>((*rows)[0]["same"] != 1);
}

Applying<bool> item_of_locked_invoice(ApplyContext& ctx, const std::string& item_uuid, const std::optional<Json>& payload) {
  // A NULL parent makes "uuid = ?2" match nothing, leaving only the stored item's invoice to test.
  Json parent = nullptr;
  if (payload && payload->is_object()) {
    auto it = payload->find("_invoice_uuid");
    if (it != payload->end() && it->is_string()) parent = *it;
  }
  auto rows = select_cached(ctx,
                            "SELECT 1 FROM invoices WHERE locked_at IS NOT NULL AND (id = (SELECT invoice_id FROM "
                            "invoice_items WHERE uuid = ?1 LIMIT 1) OR uuid = ?2) LIMIT 1",
                            Json::array({item_uuid, parent}), "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  return !rows->empty();
}

Applying<std::variant<bool, ApplyOutcome>> lock_invoice(ApplyContext& ctx, const SyncMessage& message) {
  auto payload = message_payload(message);
  if (!payload) return refused(payload.error());
  const std::string prefix = "Failed to lock invoice: ";
  auto stored = select_cached(ctx, "SELECT id FROM invoices WHERE uuid = ? LIMIT 1", Json::array({message.entity_uuid}),
                              prefix);
  if (!stored) return Failure(stored.error());
  // Not here yet, or deleted here before the lock was known: the locking device refuses that
  // delete and sends the invoice out again.
  if (stored->empty()) return waits_for_row("invoices", message.entity_uuid, "invoice");
  // The row check comes first, so a lock for an invoice not yet stored waits rather than being
  // ignored.
  if (!payload->is_object()) return false;
  auto locked_at = payload->find("locked_at");
  if (locked_at == payload->end() || !locked_at->is_string()) return false;
  const std::int64_t id = (*stored)[0]["id"].get<std::int64_t>();

  // The document as it was sent: a row payload names its number (a bare lock carries no more).
  std::optional<RowWrite> sent;
  const Json* items = nullptr;
  if (payload->contains("invoice_number")) {
    auto prepared = row_write(ctx, "invoices", *payload, message.entity_uuid);
    if (!prepared) return Failure(prepared.error());
    // A wait outcome from row_write is passed on unchanged, before any write.
    if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
    sent = fixed_by_lock(std::get<RowWrite>(*prepared));
    auto carried = carried_items(*payload);
    if (!carried) return Failure(carried.error());
    items = *carried;
  }

  auto savepoint = Savepoint::begin(ctx);
  if (!savepoint) return db_failure(ctx, savepoint.error());
  // The lock carries the invoice's final PDF; a locked invoice without it could not be shown.
  auto pdf = payload->find("pdf_data");
  const bool with_pdf = pdf != payload->end() && pdf->is_string();
  const Json pdf_value = with_pdf ? *pdf : Json(nullptr);
  // Compared before the lock's UPDATE, because restore_sent would make the row equal afterwards.
  // Without a sent row nothing is compared and no conflict can be counted.
  auto differs = sent ? invoice_differs(ctx, *sent, message.entity_uuid, false) : Applying<std::optional<bool>>();
  if (!differs) return Failure(differs.error());
  // The lock takes hold when there is none yet, when it is earlier (text order of locked_at), or
  // at an equal time when its PDF text sorts lower, so every device picks the same lock. COALESCE
  // keeps the stored PDF when the lock carries none.
  auto changed = exec_cached(
      ctx,
      "UPDATE invoices SET locked_at = ?1, pdf_data = COALESCE(?2, pdf_data), updated_at = ?3 WHERE uuid = ?4 AND "
      "(locked_at IS NULL OR locked_at > ?1 OR (locked_at = ?1 AND COALESCE(pdf_data, '') > COALESCE(?2, '')))",
      Json::array({*locked_at, pdf_value, time_text::rfc3339_now(), message.entity_uuid}), prefix);
  if (!changed) return Failure(changed.error());
  const bool took_hold = changed->rows_affected > 0;
  // This very lock may be here already without what it carries: the locking device answers a
  // delete made here with the sent row, which brings the lock back but not the items. The lock
  // still restores the document and its items.
  bool holds = took_hold;
  // A lock that did not take hold still holds if the stored lock is this very one, with the same
  // time and PDF. The document is then restored, but its stamp is recorded without replacing.
  if (!holds) {
    auto same = select_cached(ctx,
                              "SELECT 1 FROM invoices WHERE uuid = ?1 AND locked_at = ?2 AND "
                              "COALESCE(pdf_data, '') = COALESCE(?3, '') LIMIT 1",
                              Json::array({message.entity_uuid, *locked_at, pdf_value}), prefix);
    if (!same) return Failure(same.error());
    holds = !same->empty();
  }
  if (holds && sent && !sent->columns.empty()) {
    if (*differs && **differs) ++ctx.conflicts;  // an edit made beside the lock lost
    if (auto restored = restore_sent(ctx, *sent, message.entity_uuid); !restored) return Failure(restored.error());
  }
  if (holds) {
    if (auto number = payload->find("invoice_number"); number != payload->end() && number->is_string()) {
      if (auto r = take_locked_number(ctx, message.entity_uuid, number->get<std::string>()); !r)
        return Failure(r.error());
    }
  }
  if (holds && items) {
    auto written = write_items(ctx, kDocuments[0], id, *items);
    if (!written) return Failure(written.error());
    // Items that wait return before the savepoint is released, so nothing of this lock is
    // committed.
    if (written->kind == ApplyOutcome::Waits) return *written;
  }
  if (holds) {
    if (auto r = record_lock_stamp(ctx, message.entity_uuid, message.hlc, took_hold); !r) return Failure(r.error());
  }
  if (auto r = savepoint->release(); !r) return db_failure(ctx, prefix + r.error());
  // Only true when this message set the lock; a repeat that merely restored the document returns
  // false.
  return took_hold;
}

}  // namespace velmora::sync_commands
