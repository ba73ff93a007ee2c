#include "sync/hlc.h"

#include <gtest/gtest.h>

#include "sync/protocol.h"

using velmora::sync::hlc::HLC;

TEST(HlcTest, Order) {
  struct Case {
    HLC a;
    HLC b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {{2, 0, "a"}, {1, 9, "z"}, std::strong_ordering::greater},  // wall_time first
      {{1, 1, "a"}, {1, 0, "z"}, std::strong_ordering::greater},  // then logical
      {{1, 0, "b"}, {1, 0, "azzz"}, std::strong_ordering::greater},  // first differing byte decides
      {{1, 0, "ab"}, {1, 0, "abc"}, std::strong_ordering::less},  // a proper prefix is smaller
      {{1, 0, "\xff"}, {1, 0, "A"}, std::strong_ordering::greater},  // bytes compare unsigned
      {{1, 0, ""}, {1, 0, "a"}, std::strong_ordering::less},
      {{1, 7, "n"}, {1, 0, "n"}, std::strong_ordering::greater},
      {{5, 3, "same"}, {5, 3, "same"}, std::strong_ordering::equal},
      {{UINT64_MAX, 0, ""}, {UINT64_MAX - 1, UINT32_MAX, "z"}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.expected) << c.a.node_id << " vs " << c.b.node_id;
    auto reverse = c.expected == std::strong_ordering::equal
                       ? std::strong_ordering::equal
                       : (c.expected == std::strong_ordering::less ? std::strong_ordering::greater
                                                                   : std::strong_ordering::less);
    EXPECT_EQ(c.b <=> c.a, reverse);
  }
}

TEST(HlcTest, NewStampsAreWholeMillisecondsWithLogicalZero) {
  using namespace std::chrono;
  auto t = sys_days(2024y / May / 1) + 12h + 34min + 56s + 789ms + 999us;
  HLC at = HLC::at(t, "dev");
  EXPECT_EQ(at.wall_time, 1714566896789u);
  EXPECT_EQ(at.logical, 0u);
  EXPECT_EQ(at.node_id, "dev");
  // before the epoch the stamp cannot go below zero
  EXPECT_EQ(HLC::at(system_clock::time_point(-5s), "d").wall_time, 0u);

  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  HLC now = HLC::now("0123456789abcdef");
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now.wall_time, static_cast<std::uint64_t>(before));
  EXPECT_LE(now.wall_time, static_cast<std::uint64_t>(after));
  EXPECT_EQ(now.logical, 0u);
  // two stamps of one device in one millisecond are equal, so the second is not newer
  auto whole = t - 999us;
  EXPECT_EQ(HLC::at(whole, "d"), HLC::at(whole + 100us, "d"));
}

TEST(HlcTest, JsonFormAndStampReadBack) {
  HLC stamp{1700000000000, 7, "0123456789abcdef"};
  EXPECT_EQ(velmora::sync::hlc::to_json(stamp).dump(),
            R"({"wall_time":1700000000000,"logical":7,"node_id":"0123456789abcdef"})");
  auto value = velmora::sync::strict_json::parse(R"({"node_id":"0123456789abcdef","logical":7,"wall_time":1700000000000})");
  ASSERT_TRUE(value);
  auto read = velmora::sync::hlc::from_value(*value, "hlc");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, stamp);
  EXPECT_GT(*read, (HLC{1700000000000, 0, "0123456789abcdef"}));
}

TEST(HlcTest, NextIsTheSmallestStampAboveForTheGivenDevice) {
  struct Case {
    HLC from;
    HLC expected;
  };
  const Case cases[] = {
      {{5, 0, "zzzz"}, {5, 1, "a"}},               // next count, whatever device stamped it
      {{5, 41, "a"}, {5, 42, "a"}},
      {{5, UINT32_MAX, "b"}, {6, 0, "a"}},        // count used up: the next millisecond
  };
  for (const auto& c : cases) {
    HLC next = c.from.next("a");
    EXPECT_EQ(next, c.expected) << c.from.wall_time << "/" << c.from.logical;
    // above the given stamp even where the device id sorts below its own
    EXPECT_GT(next, c.from);
  }
}
