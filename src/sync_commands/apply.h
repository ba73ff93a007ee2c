#pragma once
// Bringing the local database in line with one change of another device, and the per-entity
// clock stamps in sync_metadata that decide whether a change is newer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"
#include "sync/hlc.h"
#include "sync/protocol.h"
#include "sync_commands/db.h"

namespace velmora::sync_commands {

using sync::hlc::HLC;
using sync::protocol::SyncMessage;

// What one command keeps while it applies or stamps many changes on one connection.
class ApplyContext {
 public:
  ApplyContext(const sqlite::Database& db, std::string own_device_id)
      : db_(db), own_device_id_(std::move(own_device_id)), statements_(db) {}

  const sqlite::Database& db() const { return db_; }
  const std::string& own_device_id() const { return own_device_id_; }
  StatementCache& statements() { return statements_; }
  Result<const TableShape*> shape(const std::string& table);

 private:
  const sqlite::Database& db_;
  std::string own_device_id_;
  StatementCache statements_;
  std::map<std::string, TableShape> shapes_;
};

struct RecordedStamp {
  HLC stamp;
  // When this device recorded it, in milliseconds of its own clock; absent when unreadable.
  std::optional<std::uint64_t> recorded_at_ms;
};

// The stamp last recorded for an entity. "Failed to query sync_metadata: ...".
Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                    std::string_view table);
// Records (replaces) the stamp of an entity. "Failed to update sync_metadata: ...".
Result<void> record_stamp(ApplyContext& ctx, std::string_view entity_uuid, std::string_view table, const HLC& stamp,
                          std::string_view checksum);

// Applies the change when its stamp is newer than the recorded one and than any change of the
// same entity still waiting in this device's outbox. True when applied, false when skipped.
// The entity change and its stamp are written together or not at all.
Result<bool> apply_sync_message(ApplyContext& ctx, const SyncMessage& message);

// The payload key that carries the uuid of the row a reference column points to: invoice_id ->
// "_invoice_uuid", customer_id -> "_customer_uuid", created_by -> "_created_by_uuid".
std::string parent_uuid_key(std::string_view column);
// The reference column of the table whose parent uuid key this is, or empty.
std::string reference_column(std::string_view key, const TableShape& shape);
// A row payload with the uuid of each parent it references added beside the reference, so that
// the receiver finds its own row for that parent. The text unchanged when there is none to add.
Result<std::string> with_parent_uuids(ApplyContext& ctx, const std::string& table, const std::string& payload);

// The bound text form of one non-null payload value.
std::string value_to_sql_string(const Json& value);

// "2024-05-01T12:30:00.120+00:00", "...Z" and the like, as milliseconds since the epoch.
std::optional<std::uint64_t> parse_utc_millis(std::string_view text);

}  // namespace velmora::sync_commands
