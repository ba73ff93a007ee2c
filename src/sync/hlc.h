#pragma once
// The clock stamp that orders changes of one entity made on different devices.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sync/strict_json.h"

namespace velmora::sync::hlc {

struct HLC {
  std::uint64_t wall_time = 0;  // milliseconds since the Unix epoch, UTC
  std::uint32_t logical = 0;
  std::string node_id;

  // A fresh stamp of the system clock with `logical` 0. A clock set before the epoch gives 0.
  static HLC now(std::string node_id);
  // The stamp of a given instant, for callers that carry their own time (outbox rows, tests).
  static HLC at(std::chrono::system_clock::time_point time, std::string node_id);
  // The smallest stamp above this one that device `node_id` can give: the next logical count,
  // or the next millisecond once the count is used up.
  HLC next(std::string node_id) const;

  // wall_time, then logical, then node_id byte by byte (unsigned), a proper prefix first.
  friend std::strong_ordering operator<=>(const HLC& a, const HLC& b);
  friend bool operator==(const HLC& a, const HLC& b) = default;
};

// Whole milliseconds since the epoch, truncated; 0 before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

Json to_json(const HLC& stamp);
// Reads the stamp object found under `where` (for messages: "hlc").
Result<HLC> from_value(const strict_json::Value& value, const std::string& where);

}  // namespace velmora::sync::hlc
