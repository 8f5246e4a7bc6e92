// Times as requests write them: parsed into integer nanoseconds (never a
// float, which rounds an epoch time), and written back as RFC 3339.
#include <gtest/gtest.h>

#include "wall_time.h"

namespace {

constexpr wall_ns_t S = WALL_NS_PER_SECOND;
// 2027-01-02T14:05:00Z
constexpr wall_ns_t T0 = 1798898700 * S;

TEST(WallTime, ParsesWhatRequestsWrite) {
  struct Case {
    char const* text;
    wall_ns_t expected;
  } const cases[] = {
      {"2027-01-02T14:05:00Z", T0},
      {"2027-01-02t14:05:00z", T0},
      {"2027-01-02T14:05:00.5Z", T0 + S / 2},
      {"2027-01-02T14:05:00.123456789Z", T0 + 123456789},
      {"2027-01-02T14:05:00.1234567891234Z", T0 + 123456789},  // past nanoseconds dropped
      {"2027-01-02T15:05:00+01:00", T0},
      {"2027-01-02T09:35:00-04:30", T0},
      {"2027-01-02T14:04:60Z", T0},  // a leap second reads as the next
      {"2024-02-29T00:00:00Z", 1709164800 * S},
      {"1970-01-01T00:00:00Z", 0},
      {"1798898700", T0},
      {"1798898700.25", T0 + S / 4},
      // A float would give ...500.2500000477 or round to 128 ns steps.
      {"1798898700.000000001", T0 + 1},
  };
  for (Case const& c : cases) {
    wall_ns_t t = -1;
    std::string reason;
    EXPECT_TRUE(parse_wall_time(c.text, &t, &reason)) << c.text << ": " << reason;
    EXPECT_EQ(t, c.expected) << c.text;
  }
}

TEST(WallTime, RefusesMalformedTimesWithTheirText) {
  char const* const cases[] = {
      "",       "now", "2027-01-02", "2027-01-02T14:05:00",  // no zone
      "2027-13-02T14:05:00Z", "2027-02-29T00:00:00Z", "2027-01-02T24:00:00Z", "2027-01-02T14:05:00.Z",
      "2027-01-02T14:05:00Z ", "2027-01-02T14:05:00+1:00", "1969-12-31T23:59:59Z", "-5", "1e9", "12.", ".5",
      "99999999999999999999", "0x10",
      // Past what 64-bit nanoseconds hold: it would wrap into the past.
      "9999-01-01T00:00:00Z", "2262-04-11T23:47:16Z", "9223372036",
  };
  for (char const* text : cases) {
    wall_ns_t t = 0;
    std::string reason;
    EXPECT_FALSE(parse_wall_time(text, &t, &reason)) << text;
    EXPECT_NE(reason.find(std::string("\"") + text), std::string::npos) << reason;
  }
}

TEST(WallTime, WritesUtcWithMillisecondsAndReadsItBack) {
  EXPECT_EQ(format_wall_time(T0), "2027-01-02T14:05:00.000Z");
  EXPECT_EQ(format_wall_time(T0 + 999999999), "2027-01-02T14:05:00.999Z");
  EXPECT_EQ(format_wall_time(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_wall_time(951782400 * S), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_wall_time(4107542399 * S), "2100-02-28T23:59:59.000Z");
  for (wall_ns_t t : {T0, T0 + 86399 * S + 7 * 1000000, 4102444800 * S}) {
    wall_ns_t back = -1;
    ASSERT_TRUE(parse_wall_time(format_wall_time(t), &back, nullptr));
    EXPECT_EQ(back, t);
  }
}

}  // namespace
