/*
 * Reads and writes the per-entity clock stamps in sync_metadata, and finds the stamp of this
 * device's newest unsent change of an entity in sync_outbox. When ctx.remember_ is set,
 * ctx.stamps_ caches the stamp per (table, entity_uuid) pair, including the answer that there is
 * none. recorded_stamp fills that cache from the database, and record_stamp overwrites it with
 * what it wrote. pending_local_stamp checks only once per remembering context whether the outbox
 * holds anything at all.
 */
#include "sync_commands/stamps.h"

#include <climits>

#include "base/time_text.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_sql.h"

namespace velmora::sync_commands {

Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                    std::string_view table) {
  // Table first, then uuid; record_stamp builds its key the same way, so both functions use the
  // same cache entries.
  std::pair<std::string, std::string> key{std::string(table), std::string(entity_uuid)};
  // A cached empty answer is returned too, so an entity known to have no usable stamp is not
  // queried again.
  if (auto it = ctx.stamps_.find(key); ctx.remember_ && it != ctx.stamps_.end()) return it->second;
  const std::string prefix = "Failed to query sync_metadata: ";
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical, hlc_node_id, updated_at FROM sync_metadata "
      "WHERE entity_uuid = ? AND entity_type = ?");
  if (!stmt) return fail(prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return fail(prefix + row.error());
  std::optional<RecordedStamp> out;
  if (*row) {
    // The three stamp columns must have their types. updated_at (column 3) may be anything, and
    // leaves recorded_at_ms absent when it is not text.
    if (!raw.is_integer(0) || !raw.is_integer(1) || !raw.is_text(2))
      return fail(prefix + "the stored stamp of " + std::string(entity_uuid) + " is not readable");
    RecordedStamp stored;
    stored.stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
    // The cast keeps only the low 32 bits of whatever integer is stored.
    stored.stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
    stored.stamp.node_id = raw.text(2);
    if (raw.is_text(3)) stored.recorded_at_ms = time_text::parse_utc_millis(raw.text(3));
    // A stamp more than kMaxClockLeadMs ahead counts as none. With now_ms 1,000,000 the bound is
    // 173,800,000, so a wall_time of 173,800,001 leaves out empty, and that empty answer is cached
    // below.
    if (stored.stamp.wall_time <= ctx.now_ms() + kMaxClockLeadMs) out = std::move(stored);
  }
  // Only reached on a cache miss, so emplace always adds a new entry here.
  if (ctx.remember_) ctx.stamps_.emplace(std::move(key), out);
  return out;
}

Result<void> record_stamp(ApplyContext& ctx, std::string_view entity_uuid, std::string_view table, const HLC& stamp,
                          std::string_view checksum) {
  const std::string prefix = "Failed to update sync_metadata: ";
  auto stmt = ctx.statements().get(
      "INSERT OR REPLACE INTO sync_metadata (entity_uuid, entity_type, hlc_wall_time, hlc_logical, hlc_node_id, "
      "checksum, is_synced, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)");
  if (!stmt) return fail(prefix + stmt.error());
  // One time text serves created_at, updated_at and the cached recorded_at_ms, so the cache agrees
  // with the row. The replace rewrites created_at as well.
  const std::string now = time_text::rfc3339_now();
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  // Only stamps near this device's clock are recorded, so the signed column holds them.
  raw.integer(3, stamp.wall_time > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                        : static_cast<std::int64_t>(stamp.wall_time));
  raw.integer(4, stamp.logical).text(5, stamp.node_id).text(6, checksum).text(7, now).text(8, now);
  std::pair<std::string, std::string> key{std::string(table), std::string(entity_uuid)};
  if (auto r = raw.step(); !r) {
    // The entry is dropped even when not remembering, so a failed write never leaves an older
    // cached stamp answering for the entity.
    ctx.stamps_.erase(key);
    return fail(prefix + r.error());
  }
  std::optional<RecordedStamp> recorded;
  // Same rule as recorded_stamp: a far-ahead stamp is stored, but cached as none, so the cache
  // answers as a fresh read would.
  if (stamp.wall_time <= ctx.now_ms() + kMaxClockLeadMs)
    recorded = RecordedStamp{stamp, time_text::parse_utc_millis(now)};
  if (ctx.remember_) ctx.stamps_.insert_or_assign(std::move(key), std::move(recorded));
  return {};
}

Applying<std::optional<HLC>> pending_local_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                 std::string_view table) {
  const std::string prefix = "Failed to query sync_outbox: ";
  // A device that has sent everything (the usual case while it takes in others' changes) asks
  // once per batch instead of once per change.
  if (ctx.remembering() && !ctx.outbox_known) {
    auto any = ctx.statements().get("SELECT 1 FROM sync_outbox LIMIT 1");
    if (!any) return db_failure(ctx, prefix + any.error());
    Raw raw(**any);
    auto found = raw.step();
    if (!found) return db_failure(ctx, prefix + found.error());
    ctx.outbox_known = true;
    ctx.outbox_empty = !*found;
  }
  if (ctx.remembering() && ctx.outbox_empty) return std::optional<HLC>{};
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical FROM sync_outbox WHERE entity_uuid = ? AND entity_type = ? "
      "AND operation <> 'lock' ORDER BY hlc_wall_time DESC, hlc_logical DESC LIMIT 1");
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return db_failure(ctx, prefix + row.error());
  if (!*row) return std::optional<HLC>{};
  HLC stamp;
  // A column that is not an integer leaves that part of the stamp at HLC's default.
  if (raw.is_integer(0)) stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
  if (raw.is_integer(1)) stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
  // The node id is this device's own, not read from the row, because the change goes out under it.
  stamp.node_id = ctx.own_device_id();
  return std::optional<HLC>(std::move(stamp));
}

}  // namespace velmora::sync_commands
