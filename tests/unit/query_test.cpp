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

stss_t make_stss(std::vector<uint32_t> numbers) {
  stss_t stss;
  stss.entry_count = static_cast<uint32_t>(numbers.size());
  stss.sample_numbers = std::move(numbers);
  return stss;
}

// Samples start at 0, 10, 20, 30 and 50; the track ends at 70.
stts_t two_runs() { return make_stts({{3, 10}, {2, 20}}); }

TEST(SttsQuery, SampleAtOrAfterTime) {
  stts_t const stts = two_runs();
  struct Case {
    uint64_t time;
    uint32_t sample;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{10, 1}, Case{11, 2}, Case{29, 3}, Case{30, 3}, Case{31, 4},
                 Case{50, 4}, Case{51, 5}, Case{70, 5}, Case{1000, 5}})
    EXPECT_EQ(stts_get_sample(&stts, c.time), c.sample) << "time " << c.time;
}

TEST(SttsQuery, TimeOfSample) {
  stts_t const stts = two_runs();
  struct Case {
    uint32_t sample;
    uint64_t time;
  };
  // Past the last sample the track's end is the answer.
  for (Case c : {Case{0, 0}, Case{1, 10}, Case{2, 20}, Case{3, 30}, Case{4, 50}, Case{5, 70}, Case{6, 70},
                 Case{UINT32_MAX, 70}})
    EXPECT_EQ(stts_get_time(&stts, c.sample), c.time) << "sample " << c.sample;
}

TEST(SttsQuery, SumsOverEntries) {
  stts_t const stts = two_runs();
  EXPECT_EQ(stts_get_duration(&stts), 70u);
  EXPECT_EQ(stts_get_samples(&stts), 5u);

  stts_t const empty;
  EXPECT_EQ(stts_get_duration(&empty), 0u);
  EXPECT_EQ(stts_get_samples(&empty), 0u);
  EXPECT_EQ(stts_get_sample(&empty, 100), 0u);
  EXPECT_EQ(stts_get_time(&empty, 3), 0u);

  ctts_t ctts;
  ctts.entry_count = 2;
  ctts.entries = {{4, 1}, {3, 2}};
  EXPECT_EQ(ctts_get_samples(&ctts), 7u);

  // The duration is summed in 64 bits.
  stts_t const long_track = make_stts({{0x80000000u, 0x10000u}, {1, 1}});
  EXPECT_EQ(stts_get_duration(&long_track), 0x800000000000ull + 1);
}

TEST(SttsQuery, ZeroDeltaAndLongTracks) {
  // A first entry of duration 0 still puts time 0 at sample 0.
  stts_t const zero = make_stts({{4, 0}, {2, 10}});
  EXPECT_EQ(stts_get_sample(&zero, 0), 0u);
  EXPECT_EQ(stts_get_sample(&zero, 5), 5u);
  EXPECT_EQ(stts_get_time(&zero, 5), 10u);

  // Times beyond 32 bits are walked in 64 bits.
  stts_t const big = make_stts({{100000, 90000}});
  uint64_t const t = 99999ull * 90000;
  EXPECT_EQ(stts_get_time(&big, 99999), t);
  EXPECT_EQ(stts_get_sample(&big, t), 99999u);
  EXPECT_EQ(stts_get_sample(&big, t + 1), 100000u);
}

TEST(SttsQuery, CountFieldBoundsTheWalk) {
  // A count field larger than the table is read only as far as the table.
  stts_t stts = two_runs();
  stts.entry_count = 9;
  EXPECT_EQ(stts_get_samples(&stts), 5u);
  EXPECT_EQ(stts_get_sample(&stts, 1000), 5u);
  // A count field smaller than the table hides the rest.
  stts.entry_count = 1;
  EXPECT_EQ(stts_get_duration(&stts), 30u);
}

TEST(KeyframeQuery, LastSyncSampleAtOrBefore) {
  stss_t const stss = make_stss({1, 10, 20});
  struct Case {
    uint32_t sample;
    uint32_t keyframe;
  };
  for (Case c : {Case{1, 1}, Case{5, 1}, Case{9, 1}, Case{10, 10}, Case{15, 10}, Case{19, 10}, Case{20, 20},
                 Case{25, 20}})
    EXPECT_EQ(stss_get_nearest_keyframe(&stss, c.sample), c.keyframe) << "sample " << c.sample;
}

TEST(KeyframeQuery, NoEarlierSyncSample) {
  // The first sample is not a sync sample: the track's first sync sample,
  // so that a cut still begins on a keyframe.
  stss_t const late = make_stss({5, 10});
  EXPECT_EQ(stss_get_nearest_keyframe(&late, 1), 5u);
  EXPECT_EQ(stss_get_nearest_keyframe(&late, 4), 5u);
  EXPECT_EQ(stss_get_nearest_keyframe(&late, 7), 5u);  // control

  // No sync sample at all: the sample asked for.
  stss_t const empty = make_stss({});
  EXPECT_EQ(stss_get_nearest_keyframe(&empty, 7), 7u);

  // 0 names no sample and is never returned.
  stss_t const zero = make_stss({0, 4, 8});
  EXPECT_EQ(stss_get_nearest_keyframe(&zero, 2), 4u);
  EXPECT_EQ(stss_get_nearest_keyframe(&zero, 6), 4u);
  stss_t const only_zero = make_stss({0});
  EXPECT_EQ(stss_get_nearest_keyframe(&only_zero, 3), 3u);
}

TEST(KeyframeQuery, SampleTableWithoutStss) {
  stbl_t stbl;
  EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, 1), 1u);
  EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, 37), 37u);
  stbl.stss = std::make_unique<stss_t>(make_stss({1, 10, 20}));
  EXPECT_EQ(stbl_get_nearest_keyframe(&stbl, 37), 20u);
}

TEST(TimeConversion, TruncatesAndGuardsZeroScales) {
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
           // 2^62 * 8 wraps to 0 in 64 bits before the division.
           Case{1ull << 62, 1, 8, 0, 1ull << 62 >> 3},
           // A scale of 0 gives 0 instead of dividing by it.
           Case{5000, 0, 1000, 0, 0},
           Case{5000, 1000, 0, 0, 0},
       }) {
    EXPECT_EQ(moov_time_to_trak_time(c.time, c.moov_scale, c.trak_scale), c.to_trak)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
    EXPECT_EQ(trak_time_to_moov_time(c.time, c.moov_scale, c.trak_scale), c.to_moov)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
  }
  // There and back may lose ticks, never gain them.
  EXPECT_EQ(trak_time_to_moov_time(moov_time_to_trak_time(999, 1000, 441), 1000, 441), 997u);
}

}  // namespace
