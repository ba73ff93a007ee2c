#pragma once
// The one formatter of points in time as text, in UTC, and the reader of the forms it writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::time_text {

// "2024-03-05T07:08:09.123Z": ISO 8601 with milliseconds, the form of record timestamps.
std::string iso_millis(std::chrono::system_clock::time_point time);
std::string iso_millis_now();

// "2024-03-05T07:08:09+00:00", with a fraction of 3, 6 or 9 digits only when the time has one:
// RFC 3339 as snapshots carry it.
std::string rfc3339(std::chrono::system_clock::time_point time);
std::string rfc3339_now();

// "2024-05-01T12:30:00.120+00:00", "...Z" and the like, as milliseconds since the epoch.
std::optional<std::uint64_t> parse_utc_millis(std::string_view text);

}  // namespace velmora::time_text
