// Queries over hand-built sample tables.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "mp4_io_box.h"
#include "mp4_io_query.h"

namespace {

stts_t make_stts(std::vector<stts_entry_t> entries) {
  stts_t stts;
  stts.entry_count = static_cast<uint32_t>(entries.size());
  stts.entries = std::move(entries);
  return stts;
}

// Runs of 3 samples of 10 ticks and 2 of 20: 70 ticks in all.
stts_t two_runs() { return make_stts({{3, 10}, {2, 20}}); }

TEST(SttsQuery, SumsOverEntries) {
  stts_t const stts = two_runs();
  EXPECT_EQ(stts_get_duration(&stts), 70u);
  EXPECT_EQ(stts_get_samples(&stts), 5u);

  stts_t const empty;
  EXPECT_EQ(stts_get_duration(&empty), 0u);
  EXPECT_EQ(stts_get_samples(&empty), 0u);

  ctts_t ctts;
  ctts.entry_count = 2;
  ctts.entries = {{4, 1}, {3, 2}};
  EXPECT_EQ(ctts_get_samples(&ctts), 7u);

  // The duration is summed in 64 bits.
  stts_t const long_track = make_stts({{0x80000000u, 0x10000u}, {1, 1}});
  EXPECT_EQ(stts_get_duration(&long_track), 0x800000000000ull + 1);
}

TEST(SttsQuery, CountFieldBoundsTheWalk) {
  // A count field larger than the table is read only as far as the table.
  stts_t stts = two_runs();
  stts.entry_count = 9;
  EXPECT_EQ(stts_get_samples(&stts), 5u);
  // A count field smaller than the table hides the rest.
  stts.entry_count = 1;
  EXPECT_EQ(stts_get_duration(&stts), 30u);
}

TEST(TimeConversion, TruncatesSaturatesAndGuardsZeroScales) {
  struct Case {
    uint64_t time;
    uint32_t moov_scale;
    uint32_t trak_scale;
    uint64_t to_trak;
    uint64_t to_moov;
  };
  for (Case c : {
           Case{1000, 1000, 90000, 90000, 11},
           Case{90001, 1000, 90000, 8100090, 1000},
           Case{999, 1000, 44100, 44055, 22},
           Case{1, 3, 2, 0, 1},
           // 2^62 * 8 does not fit 64 bits: saturated, never wrapped.
           Case{1ull << 62, 1, 8, UINT64_MAX, 1ull << 62 >> 3},
           // 80 minutes at 1 MHz to 90 kHz: the product needs more than 64 bits.
           Case{4800000000000ull, 1000000, 90000, 432000000000ull, 53333333333333ull},
           // 30 hours at 90 kHz in the widest scale.
           Case{9720000000ull, 90000, UINT32_MAX, 463856467860000ull, 203680ull},
           // A scale of 0 gives 0 instead of dividing by it.
           Case{5000, 0, 1000, 0, 0},
           Case{5000, 1000, 0, 0, 0},
       }) {
    EXPECT_EQ(rescale_time(c.time, c.trak_scale, c.moov_scale), c.to_trak)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
    EXPECT_EQ(rescale_time(c.time, c.moov_scale, c.trak_scale), c.to_moov)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
  }
  // There and back may lose ticks, never gain them.
  EXPECT_EQ(rescale_time(rescale_time(999, 441, 1000), 1000, 441), 997u);
  // Rounded up only where a remainder is left, to the nearest with halves
  // up, and never past the maximum.
  struct rounded_case {
    uint64_t time;
    uint32_t to;
    uint32_t from;
    rounding_t rounding;
    uint64_t expected;
  };
  for (rounded_case c : {
           rounded_case{3, 1, 2, rounding_t::up, 2},
           rounded_case{4, 1, 2, rounding_t::up, 2},
           rounded_case{UINT64_MAX, 1, 1, rounding_t::up, UINT64_MAX},
           rounded_case{UINT64_MAX, UINT32_MAX, UINT32_MAX - 1, rounding_t::up, UINT64_MAX},
           rounded_case{1, 1, 2, rounding_t::nearest, 1},
           rounded_case{1, 1, 3, rounding_t::nearest, 0},
           rounded_case{2, 1, 3, rounding_t::nearest, 1},
           // 0.453 s of 1000 ticks at 12800: 5798.4 ticks.
           rounded_case{453, 12800, 1000, rounding_t::nearest, 5798},
           rounded_case{453, 12800, 1000, rounding_t::up, 5799},
           // The remainder's product needs all 64 bits.
           rounded_case{UINT32_MAX - 1ull, UINT32_MAX, UINT32_MAX, rounding_t::nearest, UINT32_MAX - 1ull},
           rounded_case{(1ull << 63) + 1, 1, 2, rounding_t::nearest, (1ull << 62) + 1},
       })
    EXPECT_EQ(rescale_time(c.time, c.to, c.from, c.rounding), c.expected)
        << c.time << " " << c.to << " " << c.from;
  // A signed time keeps its sign and rounds its size alike; a size past
  // INT64_MAX stops there.
  EXPECT_EQ(rescale_signed(-3, 1, 2, rounding_t::nearest), -2);
  EXPECT_EQ(rescale_signed(-3, 1, 2), -1);
  EXPECT_EQ(rescale_signed(3, 1, 2), 1);
  EXPECT_EQ(rescale_signed(INT64_MIN, 1, 1), -INT64_MAX);
  EXPECT_EQ(rescale_signed(INT64_MAX, 2, 1), INT64_MAX);
}

}  // namespace
