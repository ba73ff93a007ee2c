#pragma once
// The per-entity clock stamps in sync_metadata that decide whether a change is newer, and the
// stamp of this device's own change of an entity that still waits to be sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "sync/hlc.h"
#include "sync_commands/apply_outcome.h"

namespace velmora::sync_commands {

using sync::hlc::HLC;

// How far ahead of this device's clock a stamp may be and still count. A clock that shows the
// right local time under a wrong time zone is at most 26 hours off another; one that is off by
// more than two days has a wrong date, a broken clock, whose stamps would drag every device's
// clock along. A change stamped further ahead waits until the clock has caught up, and its stamp
// moves nothing here (device_clock.h).
inline constexpr std::uint64_t kMaxClockLeadMs = 48ull * 60 * 60 * 1000;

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

// The newest change of the entity still waiting in this device's outbox, stamped as it will be sent.
std::expected<std::optional<HLC>, ApplyFailure> pending_local_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                                    std::string_view table);

}  // namespace velmora::sync_commands
