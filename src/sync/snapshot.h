#pragma once
// The snapshot of a whole data set: its envelope, its JSON with a version check, and gzip.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/hlc.h"
#include "sync/protocol.h"

namespace velmora::sync::snapshot {

inline constexpr std::uint32_t kSupportedVersion = 1;
// The largest snapshot JSON that is written or read: a snapshot is held whole in memory.
inline constexpr std::size_t kMaxSnapshotBytes = 256u * 1024 * 1024;

// version 1, exported_at = the given instant (now by default), nine empty row lists.
protocol::SnapshotData create_empty_snapshot(std::string device_id, hlc::HLC stamp);
protocol::SnapshotData create_empty_snapshot(std::string device_id, hlc::HLC stamp,
                                             std::chrono::system_clock::time_point exported_at);

// RFC 3339 in UTC: "2024-05-01T12:30:00+00:00", with a fraction of 3, 6 or 9 digits only when
// the sub-second part is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

Result<std::vector<std::uint8_t>> serialize_snapshot(const protocol::SnapshotData& snapshot);
Result<protocol::SnapshotData> deserialize_snapshot(std::string_view json);

// One gzip member, DEFLATE level 6, header 1F 8B 08 00 00000000 00 FF.
Result<std::vector<std::uint8_t>> compress_snapshot(std::span<const std::uint8_t> bytes);
// The first gzip member's content, checked against its trailer, as UTF-8 text. Inflating stops as
// soon as the content grows beyond `max_bytes`, before it is held.
Result<std::string> decompress_snapshot(std::span<const std::uint8_t> gzip, std::size_t max_bytes = kMaxSnapshotBytes);

}  // namespace velmora::sync::snapshot
