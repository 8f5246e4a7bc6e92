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
    EXPECT_EQ(moov_time_to_trak_time(c.time, c.moov_scale, c.trak_scale), c.to_trak)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
    EXPECT_EQ(trak_time_to_moov_time(c.time, c.moov_scale, c.trak_scale), c.to_moov)
        << c.time << " " << c.moov_scale << " " << c.trak_scale;
  }
  // There and back may lose ticks, never gain them.
  EXPECT_EQ(trak_time_to_moov_time(moov_time_to_trak_time(999, 1000, 441), 1000, 441), 997u);
  // Rounded up only where a remainder is left, and never past the maximum.
  EXPECT_EQ(rescale_time(3, 1, 2, true), 2u);
  EXPECT_EQ(rescale_time(4, 1, 2, true), 2u);
  EXPECT_EQ(rescale_time(UINT64_MAX, 1, 1, true), UINT64_MAX);
  EXPECT_EQ(rescale_time(UINT64_MAX, UINT32_MAX, UINT32_MAX - 1, true), UINT64_MAX);
}

TEST(AdtsHeader, FieldsFromTheSampleEntry) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t payload;
    std::array<unsigned char, 7> header;
  };
  for (Case const& c : {
           Case{44100, 2, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
           Case{48000, 1, 200, {0xFF, 0xF1, 0x4C, 0x40, 0x19, 0xFF, 0xFC}},
           Case{12345, 2, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
           // 7350 Hz is index 12; six channels set the high channel bit.
           Case{7350, 6, 8177, {0xFF, 0xF1, 0x71, 0x83, 0xFF, 0x1F, 0xFC}},
           Case{96000, 1, 0, {0xFF, 0xF1, 0x40, 0x40, 0x00, 0xFF, 0xFC}},
       }) {
    sample_entry_t entry;
    entry.sample_rate = c.rate;
    entry.channel_count = c.channels;
    std::array<unsigned char, 8> out;
    out.fill(0xAA);
    sample_entry_get_adts(&entry, c.payload, out.data());
    for (size_t i = 0; i != 7; ++i)
      EXPECT_EQ(out[i], c.header[i]) << c.rate << " Hz, byte " << i;
    EXPECT_EQ(out[7], 0xAA) << "wrote past the header";
  }
}

TEST(TrakBitrate, BytesPerSecondOfTheIndex) {
  trak_t trak;
  trak.mdia = std::make_unique<mdia_t>();
  trak.mdia->mdhd = std::make_unique<mdhd_t>();
  trak.mdia->mdhd->timescale = 1000;
  trak.sample_count = 3;
  trak.samples.resize(4);
  trak.samples[0].size = 1000;
  trak.samples[1].size = 2000;
  trak.samples[2].size = 999;
  trak.samples[3].size = 12345;  // the sentinel's size is not counted
  trak.samples[3].pts = 3000;    // three seconds
  // 3999 bytes * 1000 / 3000 = 1333 (truncated), times 8.
  EXPECT_EQ(trak_bitrate(&trak), 1333u * 8);

  trak.samples[3].pts = 0;
  EXPECT_EQ(trak_bitrate(&trak), 0u);

  trak_t unindexed;
  EXPECT_EQ(trak_bitrate(&unindexed), 0u);
}

TEST(TfraAdd, AppendsCopies) {
  tfra_t tfra;
  tfra_entry_t first;
  first.time = 10;
  first.moof_offset = 1000;
  first.sample_number = 3;
  tfra_entry_t* slot = tfra_add(&tfra, &first);
  ASSERT_EQ(tfra.number_of_entry, 1u);
  ASSERT_EQ(tfra.entries.size(), 1u);
  EXPECT_EQ(slot, &tfra.entries[0]);
  EXPECT_EQ(slot->moof_offset, 1000u);

  tfra_entry_t second;
  second.time = 20;
  second.traf_number = 1;
  slot = tfra_add(&tfra, &second);
  ASSERT_EQ(tfra.number_of_entry, 2u);
  EXPECT_EQ(slot, &tfra.entries[1]);
  EXPECT_EQ(tfra.entries[0].time, 10u);
  EXPECT_EQ(tfra.entries[0].sample_number, 3u);
  EXPECT_EQ(tfra.entries[1].time, 20u);
  EXPECT_EQ(tfra.entries[1].traf_number, 1u);
}

}  // namespace
