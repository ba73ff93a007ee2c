#pragma once
// Bringing the local database in line with one change of another device, and the per-entity
// clock stamps in sync_metadata that decide whether a change is newer.
//
// Every device that has seen the same changes must end with the same rows, whatever order the
// changes came in. Besides the newest-stamp rule that takes three rules, the same on every device:
// - a document's items are those of the document's winning version, which carries them;
// - of two documents with one number, the one created later gets its number with "-" and the
//   first four characters of its uuid appended (and loses the suffix once the number is free);
// - a delete of a row that rows here still refer to is refused, and the row is sent out again
//   just above the delete's stamp, so that every device gets it back.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "sync/hlc.h"
#include "sync/protocol.h"
#include "sync_commands/db.h"

namespace velmora::sync_commands {

using sync::hlc::HLC;
using sync::protocol::SyncMessage;

// A change stamped further ahead of this device's clock waits until the clock has caught up;
// no stamp from another device moves this device's own stamps further ahead than this.
inline constexpr std::uint64_t kMaxClockLeadMs = 10 * 60 * 1000;

// The payload key of a document's upsert that carries the document's items, and the mark of an
// item change whose document carries it (that change is then left to the document).
inline constexpr std::string_view kItemsKey = "_items";
inline constexpr std::string_view kInDocumentKey = "_in_document";
// The message id of an outbox row that sends a row again to undo a delete refused here: it goes
// out with the row as it is when sent and exactly the stamp it was queued with.
inline constexpr std::string_view kResendPrefix = "resend-";
// The sync_state keys of notices that two locked invoices share a number, one per pair:
// this prefix, the uuid of the one created first, ":" and the other's. The value is
// {"number", "first", "second"}; the screens tell the user once and mark it told.
inline constexpr std::string_view kSharedNumberKey = "shared_number:";

struct RecordedStamp {
  HLC stamp;
  // When this device recorded it, in milliseconds of its own clock; absent when unreadable.
  std::optional<std::uint64_t> recorded_at_ms;
};

class ApplyContext;
// The stamp last recorded for an entity. A recorded stamp too far ahead of the clock (written by
// an older build that applied anything) counts as none: it must not block every later change.
// "Failed to query sync_metadata: ...".
Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                    std::string_view table);
// Records (replaces) the stamp of an entity. "Failed to update sync_metadata: ...".
Result<void> record_stamp(ApplyContext& ctx, std::string_view entity_uuid, std::string_view table, const HLC& stamp,
                          std::string_view checksum);

// What one command keeps while it applies or stamps many changes on one connection.
class ApplyContext {
 public:
  ApplyContext(const sqlite::Database& db, std::string own_device_id)
      : db_(db), own_device_id_(std::move(own_device_id)), statements_(db) {}

  const sqlite::Database& db() const { return db_; }
  const std::string& own_device_id() const { return own_device_id_; }
  StatementCache& statements() { return statements_; }
  Result<const TableShape*> shape(const std::string& table);

  // Milliseconds since the epoch on this device's clock.
  std::uint64_t now_ms() const;

  // Conflicts resolved by the rules above since the context was made.
  std::uint32_t conflicts = 0;
  // Numbered tables (invoices, quotes) whose rows changed: their numbers are settled again.
  std::set<std::string> renumber;

  // Lookups that every change of a batch repeats (the user and customer its row names, the
  // stamp recorded for its entity) are remembered while the guard lives, which spans one
  // transaction: nothing else writes meanwhile, and what this context writes itself it notes.
  class RememberedLookups {
   public:
    explicit RememberedLookups(ApplyContext& ctx) : ctx_(ctx) { ctx_.remember_ = true; }
    ~RememberedLookups() {
      ctx_.remember_ = false;
      ctx_.forget_lookups();
    }
    RememberedLookups(const RememberedLookups&) = delete;
    RememberedLookups& operator=(const RememberedLookups&) = delete;

   private:
    ApplyContext& ctx_;
  };
  RememberedLookups remember_lookups() { return RememberedLookups(*this); }
  bool remembering() const { return remember_; }
  // While lookups are remembered: whether the outbox was looked at, and found empty with nothing
  // queued since.
  bool outbox_known = false;
  bool outbox_empty = false;
  // A change was rolled back: what it wrote is gone again.
  void forget_lookups();
  // What sync_inbox and sync_parts hold (entries, bytes of their messages), while lookups are
  // remembered: counted once per batch, then kept up to date by what this context adds.
  struct Tally {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
  };
  std::optional<Tally> waiting_tally, parts_tally;
  // The uuid of row `id` of `table`, as outgoing changes name their parents; none when the row
  // is not here or has no uuid.
  Result<std::optional<std::string>> uuid_of(const std::string& table, std::int64_t id);
  // The local id of the row of `table` with this uuid, none when it is not here.
  Result<std::optional<std::int64_t>> id_of(const std::string& table, const std::string& uuid);
  // Rows of `table` were deleted: their ids are not looked up from memory again.
  void forget_rows(const std::string& table);

  // The update and insert that write a row of one table with one list of columns, by
  // "table\0column\0column...".
  struct RowStatements {
    sqlite::Statement* update = nullptr;
    sqlite::Statement* insert = nullptr;
  };
  std::unordered_map<std::string, RowStatements> row_statements;

 private:
  friend Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext&, std::string_view, std::string_view);
  friend Result<void> record_stamp(ApplyContext&, std::string_view, std::string_view, const HLC&, std::string_view);

  const sqlite::Database& db_;
  std::string own_device_id_;
  StatementCache statements_;
  std::map<std::string, TableShape> shapes_;
  bool remember_ = false;
  std::map<std::pair<std::string, std::int64_t>, std::string> uuids_;                    // (table, id)
  std::map<std::string, std::map<std::string, std::int64_t>, std::less<>> ids_;          // table, uuid
  std::map<std::pair<std::string, std::string>, std::optional<RecordedStamp>> stamps_;  // (table, uuid)
};

struct ApplyOutcome {
  enum Kind {
    Applied,  // the change is in the database
    Skipped,  // not newer, or nothing to do: settled all the same
    Waits,    // cannot be applied yet: a row it needs is not here, or its stamp lies ahead
  } kind = Applied;
  std::string waits_for;  // Waits: "<table> <uuid>" of the row it needs, or "clock"
  std::string reason;     // Waits: why, in words
};

struct ApplyFailure {
  std::string text;
  // The database, not the change, failed (busy, locked, I/O, full): the change may apply later.
  bool passing = false;
};

// Applies the change when its stamp is newer than the recorded one and than any change of the
// same entity still waiting in this device's outbox. The entity change, whatever it brings along
// and its stamp are written together or not at all.
std::expected<ApplyOutcome, ApplyFailure> apply_sync_message(ApplyContext& ctx, const SyncMessage& message);

// Gives each numbered document its number by the rule above once rows of `table` have changed
// (a delete frees a number, a local document may take one). Counts the changes as conflicts.
std::expected<void, ApplyFailure> settle_numbers(ApplyContext& ctx, const std::string& table);
// The number a document arriving with `claimed` is stored under, by the rule every device
// applies: a locked invoice keeps the number it was locked with, an unlocked document yields to
// a locked one and to one created before it, taking its uuid's suffix. Holders that yield are
// renumbered here; run `settle_numbers` for the table once the batch is written.
std::expected<std::string, ApplyFailure> claim_document_number(ApplyContext& ctx, const std::string& table,
                                                               const std::string& uuid, const std::string& created_at,
                                                               bool locked, const std::string& claimed);
// One company record per user: of the user's records the one saved last (by stamp: the one
// recorded or still queued here, else its last save time) is kept on every device. Answers
// whether the record `uuid` with `stamp` is it; when it is, the user's other records are removed.
std::expected<bool, ApplyFailure> company_record_wins(ApplyContext& ctx, std::int64_t user_id, const std::string& uuid,
                                                      const HLC& stamp);
// The documents of a numbered table whose number carries their uuid's suffix (empty for others).
std::string suffixed_documents_query(const std::string& table);

// The payload key that carries the uuid of the row a reference column points to: invoice_id ->
// "_invoice_uuid", customer_id -> "_customer_uuid", created_by -> "_created_by_uuid".
std::string parent_uuid_key(std::string_view column);
// The reference column of the table whose parent uuid key this is, or empty.
std::string reference_column(std::string_view key, const TableShape& shape);
// The payload of a received change with the members its additions bring (those of older builds
// come inside the payload). "Failed to parse payload: ...".
Result<Json> message_payload(const SyncMessage& message);

// The bound text form of one non-null payload value.
std::string value_to_sql_string(const Json& value);

// "2024-05-01T12:30:00.120+00:00", "...Z" and the like, as milliseconds since the epoch.
std::optional<std::uint64_t> parse_utc_millis(std::string_view text);

}  // namespace velmora::sync_commands
