// Record timestamps: ISO 8601 UTC with exactly three fraction digits, truncated, never rounded up
// into the next second.
#include <gtest/gtest.h>

#include "base/time_text.h"

namespace velmora {
namespace {

using namespace std::chrono;

// A whole second still gets ".000". 999999 µs truncates to .999 rather than rounding into the next
// second, the last millisecond of a year stays in that year, and the zero time point is the epoch.
TEST(TimeText, IsoMillisHasThreeDigitsAndTruncates) {
  auto second = sys_days(2024y / March / 5) + 7h + 8min + 9s;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {second, "2024-03-05T07:08:09.000Z"},
      {second + 123ms, "2024-03-05T07:08:09.123Z"},
      {second + 999999us, "2024-03-05T07:08:09.999Z"},
      {sys_days(2023y / December / 31) + 23h + 59min + 59s + 999ms, "2023-12-31T23:59:59.999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text::iso_millis(c.time), c.text);
}

// Both Z and numeric offsets are accepted. Extra fraction digits are truncated (.589123456 gives
// 589 ms) and a short fraction is scaled (.5 gives 500 ms). 10:26:53+01:00 is the same instant as
// 09:26:53Z, 1741944413000 ms.
TEST(UtcMillis, ReadsTheTimestampFormsTheSystemWrites) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"2025-03-14T09:26:53.589Z", 1741944413589},
      {"2025-03-14T09:26:53.589123456+00:00", 1741944413589},
      {"2025-03-14T09:26:53.5+00:00", 1741944413500},
      {"2025-03-14T10:26:53+01:00", 1741944413000},
      {"2025-03-14 09:26:53Z", std::nullopt},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-03-14T09:26:53", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text::parse_utc_millis(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace velmora
