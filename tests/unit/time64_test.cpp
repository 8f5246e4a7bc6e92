// Times after January 2038 (past a 32-bit time_t) through the conversion
// that stamps log lines (UTC fields).
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "basicFunctionality.h"

namespace {

struct TimeCase {
  int64_t unix_seconds;
  int year, month, day, hour, minute, second;
};

TEST(Time64, DatesOnBothSidesOf2038) {
  const TimeCase cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {2147483647, 2038, 1, 19, 3, 14, 7},  // the last second of a 32-bit time_t
      {2147483648, 2038, 1, 19, 3, 14, 8},
      {2177452800, 2039, 1, 1, 0, 0, 0},
      {2192099696, 2039, 6, 19, 12, 34, 56},
      {4102444800, 2100, 1, 1, 0, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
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
