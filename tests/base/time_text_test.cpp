// Record timestamps: ISO 8601 UTC with exactly three fraction digits, truncated, never rounded up
// into the next second.
#include <gtest/gtest.h>

#include "base/time_text.h"

namespace velmora {
namespace {

using namespace std::chrono;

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

}  // namespace
}  // namespace velmora
