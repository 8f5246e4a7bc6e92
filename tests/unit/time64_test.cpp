// Times after January 2038 (past a 32-bit time_t) through the conversions
// that stamp log lines (UTC fields) and MP4 header boxes (seconds since 1904).
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "basicFunctionality.h"
#include "mp4_io_box.h"

namespace {

struct TimeCase {
  int64_t unix_seconds;
  int year, month, day, hour, minute, second;
  uint64_t mp4_seconds;
};

TEST(Time64, DatesOnBothSidesOf2038) {
  const TimeCase cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 2082844800u},
      {2147483647, 2038, 1, 19, 3, 14, 7, 4230328447u},  // the last second of a 32-bit time_t
      {2147483648, 2038, 1, 19, 3, 14, 8, 4230328448u},
      {2177452800, 2039, 1, 1, 0, 0, 0, 4260297600u},
      {2192099696, 2039, 6, 19, 12, 34, 56, 4274944496u},
      {4102444800, 2100, 1, 1, 0, 0, 0, 6185289600u},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    EXPECT_EQ(mp4_time_from_unix(static_cast<uint64_t>(c.unix_seconds)), c.mp4_seconds);
    struct tm utc = {};
    ASSERT_TRUE(splitUtcTime(c.unix_seconds, &utc)) << "sizeof(time_t) = " << sizeof(time_t);
    EXPECT_EQ(utc.tm_year + 1900, c.year);
    EXPECT_EQ(utc.tm_mon + 1, c.month);
    EXPECT_EQ(utc.tm_mday, c.day);
    EXPECT_EQ(utc.tm_hour, c.hour);
    EXPECT_EQ(utc.tm_min, c.minute);
    EXPECT_EQ(utc.tm_sec, c.second);
  }
}

}  // namespace
