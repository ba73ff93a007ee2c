/*
 * Makes clock stamps from the system clock in whole milliseconds with a logical count of 0, raises
 * them with next, orders them totally, and converts them to and from a three-field JSON object.
 */
#include "sync/hlc.h"

#include <cstdint>
#include <cstring>

#include "base/clock.h"

namespace velmora::sync::hlc {

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Before the epoch the count is negative; without the clamp the cast would wrap to a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HLC HLC::now(std::string node_id) { return at(clock::now(), std::move(node_id)); }

HLC HLC::at(std::chrono::system_clock::time_point time, std::string node_id) {
  return HLC{unix_millis(time), 0, std::move(node_id)};
}

HLC HLC::next(std::string node_id) const {
  // At the count's limit the millisecond moves on instead, so {1000, UINT32_MAX} gives {1001, 0},
  // still above the old stamp.
  if (logical == UINT32_MAX) return HLC{wall_time + 1, 0, std::move(node_id)};
  return HLC{wall_time, logical + 1, std::move(node_id)};
}

std::strong_ordering operator<=>(const HLC& a, const HLC& b) {
  if (auto c = a.wall_time <=> b.wall_time; c != 0) return c;
  if (auto c = a.logical <=> b.logical; c != 0) return c;
  // Only the common prefix is compared by memcmp, and an empty one skips the call; if it matches,
  // the shorter id sorts first, so "a" < "ab".
  std::size_t n = std::min(a.node_id.size(), b.node_id.size());
  if (int c = n ? std::memcmp(a.node_id.data(), b.node_id.data(), n) : 0; c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.node_id.size() <=> b.node_id.size();
}

Json to_json(const HLC& stamp) {
  Json j = Json::object();
  j["wall_time"] = stamp.wall_time;
  j["logical"] = stamp.logical;
  j["node_id"] = stamp.node_id;
  return j;
}

Result<HLC> from_value(const strict_json::Value& value, const std::string& where) {
  auto record = strict_json::Record::of(value, "an HLC", where);
  if (!record) return fail(record.error());
  // The first missing or badly typed field is returned as the failure.
  HLC stamp;
  auto wall = record->u64("wall_time");
  if (!wall) return fail(wall.error());
  auto logical = record->u32("logical");
  if (!logical) return fail(logical.error());
  auto node = record->text("node_id");
  if (!node) return fail(node.error());
  stamp.wall_time = *wall;
  stamp.logical = *logical;
  stamp.node_id = std::move(*node);
  return stamp;
}

}  // namespace velmora::sync::hlc
