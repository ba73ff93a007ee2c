/*
 * Serves the lookups an ApplyContext answers while changes are applied. Table shapes are loaded
 * once per table and kept for the context's life. Uuid and id translations are served from memory
 * only while a RememberedLookups guard has set remember_; forget_rows drops them for a table whose
 * rows were deleted, and forget_lookups drops them when a change rolls back or the guard ends.
 * Every lookup binds through Raw on a statement from the context's cache.
 */
#include "sync_commands/apply_context.h"

#include <chrono>

#include "base/clock.h"
#include "sync_commands/apply_sql.h"

namespace velmora::sync_commands {

std::uint64_t ApplyContext::now_ms() const { return sync::hlc::unix_millis(clock::now()); }

Result<const TableShape*> ApplyContext::shape(const std::string& table) {
  // The pointer handed out stays valid for later calls, because std::map nodes do not move when
  // other tables are added.
  if (auto it = shapes_.find(table); it != shapes_.end()) return &it->second;
  auto shape = table_shape(db_, table);
  if (!shape) return fail(shape.error());
  return &shapes_.emplace(table, std::move(*shape)).first->second;
}

void ApplyContext::forget_lookups() {
  waiting_tally.reset();
  parts_tally.reset();
  outbox_known = false;
  outbox_empty = false;
  uuids_.clear();
  ids_.clear();
  stamps_.clear();
}

void ApplyContext::forget_rows(const std::string& table) {
  ids_.erase(table);
  // Only the (table, id) entries of this table go; uuids remembered for other tables stay.
  std::erase_if(uuids_, [&](const auto& entry) { return entry.first.first == table; });
}

Result<std::optional<std::string>> ApplyContext::uuid_of(const std::string& table, std::int64_t id) {
  // Memory is read only while remembering; outside a guard every call queries the table.
  if (auto it = uuids_.find({table, id}); remember_ && it != uuids_.end()) return std::optional<std::string>(it->second);
  auto stmt = statements_.get("SELECT uuid FROM " + q(table) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  Raw raw(**stmt);
  raw.integer(1, id);
  auto found = raw.step();
  if (!found) return fail(found.error());
  // A missing row and a row whose uuid is not text both give an empty optional, not a failure.
  if (!*found || !raw.is_text(0)) return std::optional<std::string>{};
  std::string uuid = raw.text(0);
  if (remember_) uuids_.emplace(std::pair(table, id), uuid);
  return std::optional<std::string>(std::move(uuid));
}

Result<std::optional<std::int64_t>> ApplyContext::id_of(const std::string& table, const std::string& uuid) {
  if (auto known = ids_.find(table); remember_ && known != ids_.end()) {
    if (auto it = known->second.find(uuid); it != known->second.end()) return std::optional<std::int64_t>(it->second);
  }
  auto stmt = statements_.get("SELECT id FROM " + q(table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return fail(stmt.error());
  Raw raw(**stmt);
  raw.text(1, uuid);
  auto found = raw.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::int64_t>{};
  // A found row with a non-integer id is a failure, not "not here".
  if (!raw.is_integer(0)) return fail("the stored id is not an integer");
  if (remember_) ids_[table].emplace(uuid, raw.integer(0));
  return std::optional<std::int64_t>(raw.integer(0));
}

}  // namespace velmora::sync_commands
