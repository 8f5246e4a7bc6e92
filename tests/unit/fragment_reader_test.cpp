// Fragment readers on boxes built in the test: the runs' samples as they
// join the track's sample index (times, positions, sync flags, sentinel),
// the track fragment header's fields and defaults, the random access
// index, and every refusal.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fragment_boxes.h"
#include "mp4_io.h"
#include "mp4_io_box.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "mp4_reader_fragment.h"
#include "reader_boxes.h"
#include "test_util.h"

namespace {

using lt::be32;
using lt::be64;
using lt::box;
using lt::fb_sample;
using lt::full_box;

using lt::count_of;

// A context holding a movie read from hand-built boxes, on which movie
// fragments are then read as mp4_open reads them.
class FragmentReader : public ::testing::Test {
 protected:
  void open_movie(std::vector<lt::reader_track> const& tracks, std::string const& moov_extra) {
    context_->verbosity = 1;
    lt::exact_bytes const bytes(lt::rb_moov_payload(tracks) + moov_extra);
    testing::internal::CaptureStderr();
    context_->moov = moov_read(context_.get(), bytes.data(), bytes.size());
    std::string const out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(context_->moov) << out;
  }

  // One video track (id 1) with a trex of default flags 0x01010000.
  void open_default_movie(std::string const& mdhd = lt::fb_mdhd(0, 0), std::string const& trak_extra = "") {
    lt::reader_track track = lt::fb_fragmented_track("vide", 1);
    track.mdhd = mdhd;
    track.trak_extra = trak_extra;
    // The trex gives 0 for both default duration and default size, so a nonzero duration or size
    // found in a sample can only have come from the run itself.
    open_movie({track}, lt::fb_mvex({lt::fb_trex(1, 0, 0, 0x01010000)}));
  }

  // Reads a moof (the whole box) that starts at file offset `start`; true
  // when it was accepted. The printed lines land in out_.
  bool read_moof(std::string const& moof, uint64_t start = 0) {
    context_->moof_offset = start;
    lt::exact_bytes const payload(moof.substr(8));
    testing::internal::CaptureStderr();
    std::unique_ptr<moof_t> m(moof_read(context_.get(), payload.data(), payload.size()));
    out_ = testing::internal::GetCapturedStderr();
    return m != nullptr;
  }

  // Needs an open movie with more than `i` tracks. The reference points into the context, so it
  // ends with reset() and must be fetched again for the next case.
  trak_t& track(unsigned int i = 0) { return *context_->moov->traks[i]; }

  // A fresh context drops the movie together with the samples that earlier fragments added, so
  // each case of a table starts from an empty index. The verbosity goes too, and open_movie sets
  // it again.
  void reset() { context_ = std::make_unique<mp4_context_t>(); }

  std::unique_ptr<mp4_context_t> context_ = std::make_unique<mp4_context_t>();
  // Holds the lines of the latest read_moof only, since each call overwrites it.
  std::string out_;
};

// The flags decide which optional fields the box carries; with 0 the header names just its track
// and the rest comes from the trex.
lt::fb_tfhd_fields tfhd_of(uint32_t track_id, uint32_t flags = 0) {
  lt::fb_tfhd_fields f;
  f.track_id = track_id;
  f.flags = flags;
  return f;
}

// The sequence number is 1 every time. Tests that read two of these in a row rely on the reader
// accepting a repeated number.
std::string one_run_moof(std::string const& trun, lt::fb_tfhd_fields const& tfhd = tfhd_of(1)) {
  return lt::fb_moof(1, {lt::fb_traf(lt::fb_tfhd(tfhd), {trun})});
}

// Durations and sizes from the run, flags from the header's default
// (0x01010000, not sync) or from first_sample_flags for the first sample.
TEST_F(FragmentReader, RunSamplesTakeTheirFieldsFromTheBoxOrTheDefaults) {
  // Each entry is duration, size, flags, composition offset. Bit 0x00010000 in the flags marks a
  // sample that is not a sync sample, so 0x02000000 reads as sync and 0x01010000 as not sync.
  std::vector<fb_sample> const two = {{300, 11, 0x02000000, 7}, {400, 22, 0x01010000, 9}};
  // The run's flags say which fields it holds: 0x001 data offset, 0x004 first_sample_flags, 0x100
  // duration, 0x200 size, 0x400 flags, 0x800 composition offset. 0x000705 therefore carries both
  // kinds of flags, and they disagree about the first sample: its own 0x02000000 makes it sync
  // although first_sample_flags says 0x01010000.
  struct Case {
    char const* name;
    uint32_t flags;
    uint32_t first_sample_flags;
    uint32_t want_flags[2];
    uint32_t want_cto[2];
  } const cases[] = {
      {"0x000301: flags from the default", 0x000301, 0, {0, 0}, {0, 0}},
      {"0x000305: the first sample's own flags",
       0x000305,
       0x02000000,
       {SAMPLE_FLAG_SYNC, 0},
       {0, 0}},
      {"0x000705: per-sample flags win over first_sample_flags",
       0x000705,
       0x01010000,
       {SAMPLE_FLAG_SYNC, 0},
       {0, 0}},
      {"0x000b01: composition offsets", 0x000b01, 0, {0, 0}, {7, 9}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open_default_movie();
    ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(c.flags, two, 100, c.first_sample_flags)))) << out_;
    trak_t const& t = track();
    ASSERT_EQ(t.sample_count, 2u);
    // One entry more than there are samples: the last is the sentinel, whose pts is the end of the
    // track, here 0 + 300 + 400 = 700.
    ASSERT_EQ(t.samples.size(), 3u);
    EXPECT_EQ(t.samples[0].pts, 0u);
    EXPECT_EQ(t.samples[1].pts, 300u);
    EXPECT_EQ(t.samples[2].pts, 700u);
    EXPECT_EQ(t.samples[0].size, 11u);
    EXPECT_EQ(t.samples[1].size, 22u);
    for (int j = 0; j != 2; ++j) {
      EXPECT_EQ(t.samples[j].flags, c.want_flags[j]) << "sample " << j;
      EXPECT_EQ(t.samples[j].cto, c.want_cto[j]) << "sample " << j;
    }
    EXPECT_EQ(t.samples[2].cto, c.want_cto[1]) << "the sentinel carries the last offset";
    // The sentinel is marked sync although the last real sample is not, so its flags are not
    // copied from that sample.
    EXPECT_EQ(t.samples[2].flags, SAMPLE_FLAG_SYNC);
    // Reading a fragment moves the media header's duration along with the index; it was 0 when the
    // movie was opened.
    EXPECT_EQ(t.mdia->mdhd->duration, 700u);
  }
}

TEST_F(FragmentReader, PositionsStartAtTheBasePlusTheRunsOffset) {
  std::vector<fb_sample> const two = {{10, 100, 0, 0}, {10, 50, 0, 0}};
  // Flag 0x000001 puts the base offset into the box, and it then replaces the moof's own offset of
  // 5000.
  lt::fb_tfhd_fields with_base = tfhd_of(1, 0x000001);
  with_base.base_data_offset = 90000;
  // The first position is base plus signed data offset: 5000 + 120 = 5120, 90000 + 120 = 90120,
  // and 5000 - 1000 = 4000. An offset read as unsigned would fail the last case.
  struct Case {
    char const* name;
    lt::fb_tfhd_fields tfhd;
    int32_t data_offset;
    uint64_t want_first;
  } const cases[] = {
      {"no base in the box: the moof's offset", tfhd_of(1), 120, 5120},
      {"the box's own base", with_base, 120, 90120},
      {"a negative offset", tfhd_of(1), -1000, 4000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open_default_movie();
    ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(0x000301, two, c.data_offset), c.tfhd), 5000)) << out_;
    trak_t const& t = track();
    ASSERT_EQ(t.sample_count, 2u);
    EXPECT_EQ(t.samples[0].pos, c.want_first);
    // Samples of a run lie back to back, so the sizes 100 and 50 give the second position and then
    // the end.
    EXPECT_EQ(t.samples[1].pos, c.want_first + 100);
    EXPECT_EQ(t.samples[2].pos, c.want_first + 150) << "the sentinel holds the end position";
  }
}

TEST_F(FragmentReader, EveryRunStartsAgainFromTheBase) {
  open_default_movie();
  std::vector<fb_sample> const one = {{10, 100, 0, 0}};
  // The second run's flags, 0x000300, lack the data offset bit. Were it placed behind the first
  // run, it would start at 5300 + 100 = 5400 and not at 5000.
  std::string const moof = lt::fb_moof(
      1,
      {lt::fb_traf(lt::fb_tfhd(tfhd_of(1)), {lt::fb_trun(0x000301, one, 300), lt::fb_trun(0x000300, one)})});
  ASSERT_TRUE(read_moof(moof, 5000)) << out_;
  trak_t const& t = track();
  ASSERT_EQ(t.sample_count, 2u);
  EXPECT_EQ(t.samples[0].pos, 5300u);
  EXPECT_EQ(t.samples[1].pos, 5000u) << "a run without a data offset starts at the base itself";
  EXPECT_EQ(t.samples[1].pts, 10u) << "times run on across the runs";
}

// Where the first fragment's decoding times start.
TEST_F(FragmentReader, FirstDecodingTimeComesFromTheFirstEditNotFromAnUnknownDuration) {
  // `want` is the time of the first fragment sample. An edit's media time gives it directly, and
  // an empty edit (media time -1) gives its own length. A media header duration counts for nothing
  // here, be it all ones or a real 600000, because the movie's tables hold no samples that could
  // fill it.
  struct Case {
    char const* name;
    std::string mdhd;
    std::string edts;
    uint64_t want;
  } const cases[] = {
      {"duration 0, no edits", lt::fb_mdhd(0, 0), "", 0},
      {"edit at media time 1024", lt::fb_mdhd(0, 0), lt::fb_edts(0, 1024), 1024},
      {"empty edit of 500", lt::fb_mdhd(0, 0), lt::fb_edts(500, -1), 500},
      {"media time below -1", lt::fb_mdhd(0, 0), lt::fb_edts(500, -2), 0},
      {"32-bit duration of all ones", lt::fb_mdhd(0, 0xFFFFFFFFu), "", 0},
      {"64-bit duration of all ones", lt::fb_mdhd(1, ~uint64_t{0}), "", 0},
      {"all ones and an edit at 1024", lt::fb_mdhd(1, ~uint64_t{0}), lt::fb_edts(0, 1024), 1024},
      {"the whole length in a movie without samples", lt::fb_mdhd(0, 600000), "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open_default_movie(c.mdhd, c.edts);
    ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(0x000301, {{512, 10, 0, 0}}, 0)))) << out_;
    EXPECT_EQ(track().samples[0].pts, c.want);
    // The old duration is replaced, not added to: with 600000 in the header and one sample of 512
    // ticks, the result is 512.
    EXPECT_EQ(track().mdia->mdhd->duration, c.want + 512);
  }
}

// Control of the case above: when the movie's own tables hold samples, the
// fragments continue after them, at the media header's duration.
TEST_F(FragmentReader, FragmentsContinueAfterTheMoviesOwnSamples) {
  lt::reader_track t("vide");
  t.mdhd = lt::fb_mdhd(0, 80);  // two samples of 40 in the movie's tables
  // Here the track has sample tables of its own as well as a trex, so the fragment must join an
  // index that is already filled.
  open_movie({t}, lt::fb_mvex({lt::fb_trex(1, 0, 0, 0x01010000)}));
  ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(0x000301, {{40, 10, 0, 0}}, 0)), 9000)) << out_;
  trak_t const& trak = track();
  // Two samples from the tables and one from the fragment. Entry 2 was the place of the old
  // sentinel; the fragment's sample takes it over, and the new sentinel moves to entry 3 with time
  // 80 + 40 = 120.
  ASSERT_EQ(trak.sample_count, 3u);
  EXPECT_EQ(trak.samples[0].pos, 48u) << "the movie's samples come first";
  EXPECT_EQ(trak.samples[1].pts, 40u);
  EXPECT_EQ(trak.samples[2].pts, 80u);
  EXPECT_EQ(trak.samples[2].pos, 9000u);
  EXPECT_EQ(trak.samples[3].pts, 120u);
  EXPECT_EQ(trak.mdia->mdhd->duration, 120u);
}

TEST_F(FragmentReader, TwoFragmentsOfTenSamplesAppendInOrder) {
  open_default_movie();
  // Ten samples of 512 ticks and 100 bytes, so each fragment covers 5120 ticks and 1000 bytes.
  std::vector<fb_sample> const ten(10, fb_sample{512, 100, 0, 0});
  ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(0x000301, ten, 0)), 1000)) << out_;
  ASSERT_TRUE(read_moof(one_run_moof(lt::fb_trun(0x000301, ten, 0)), 3000)) << out_;
  trak_t const& t = track();
  ASSERT_EQ(t.sample_count, 20u);
  ASSERT_EQ(t.samples.size(), 21u);
  for (uint32_t j = 0; j != 20; ++j) EXPECT_EQ(t.samples[j].pts, 512u * j) << "sample " << j;
  EXPECT_EQ(t.samples[10].pos, 3000u);
  // Entry 10 was the sync-marked sentinel after the first fragment. It must lose that mark when
  // the second fragment's first sample, not sync by the trex default, is written there.
  EXPECT_EQ(t.samples[10].flags, 0u);
  EXPECT_EQ(t.samples[20].pts, 10240u);
  // The end of the second run, 3000 + 10 * 100; the gap between the two fragments in the file does
  // not matter.
  EXPECT_EQ(t.samples[20].pos, 4000u);
  EXPECT_EQ(t.samples[20].flags, SAMPLE_FLAG_SYNC);
  EXPECT_EQ(t.mdia->mdhd->duration, 10240u);
  // Each run is a chunk with the header's sample description.
  ASSERT_EQ(t.chunk_count, 2u);
  // Sample numbers in chunks count from 0 over the whole track, so the second run's chunk begins
  // at 10.
  EXPECT_EQ(t.chunks[1].first_sample, 10u);
  EXPECT_EQ(t.chunks[1].sample_count, 10u);
  EXPECT_EQ(t.chunks[1].offset, 3000u);
  EXPECT_EQ(t.chunks[1].sample_description_index, 1u);
}

// Fragments' decode times (tfdt) place their samples; the samples before
// a fragment end where it starts, never after it and never in 0 ticks.
TEST_F(FragmentReader, DecodeTimesOfFragmentsMendTheRunsBeforeThem) {
  struct fragment_t {
    int64_t tfdt;  // -1: the fragment carries none
    std::vector<uint32_t> durations;
  };
  struct tfdt_case {
    char const* name;
    std::vector<fragment_t> fragments;
    std::vector<uint64_t> times;  // every sample's, then the track's end
  };
  // Version 1 stores the time in 64 bits and any other version here in 32, so the same case can be
  // run through both layouts.
  auto tfdt = [](int64_t t, uint32_t version) {
    return version != 0 ? full_box("tfdt", 1, 0, be64(static_cast<uint64_t>(t)))
                        : full_box("tfdt", 0, 0, be32(static_cast<uint32_t>(t)));
  };
  // Times count from the first fragment's tfdt, so 5015 after a start at 5000 means 15. In the
  // overlapping case the sample at 10 then ends at 15, not 20. In the regressing case 5005 would
  // mean 5, which lies before the sample at 10, so the fragment starts at 11. In the ffmpeg case
  // 2148 becomes 2048 twice: the sample of 0 ticks takes 2048, the next moves to 2049, and 4196
  // puts the last at 4096, ending at 4096 + 408 = 4504.
  for (tfdt_case const& c : {
           tfdt_case{"in step", {{5000, {10, 10}}, {5020, {10}}}, {0, 10, 20, 30}},
           tfdt_case{"without decode times", {{-1, {10, 10}}, {-1, {10}}}, {0, 10, 20, 30}},
           tfdt_case{"overlapping: cut short", {{5000, {10, 10}}, {5015, {10}}}, {0, 10, 15, 25}},
           tfdt_case{"a gap: lengthened", {{5000, {10, 10}}, {5030, {10}}}, {0, 10, 30, 40}},
           tfdt_case{"regressing: one tick on", {{5000, {10, 10}}, {5005, {10}}}, {0, 10, 11, 21}},
           tfdt_case{"as ffmpeg's last fragments", {{100, {1024}}, {2148, {0}}, {2148, {1024}}, {4196, {408}}},
                     {0, 2048, 2049, 4096, 4504}},
           tfdt_case{"a sample of 0 ticks in a run", {{0, {0, 10}}}, {0, 1, 11}},
       }) {
    for (uint32_t version : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + ", tfdt version " + std::to_string(version));
      reset();
      open_default_movie();
      uint32_t sequence = 0;
      for (fragment_t const& f : c.fragments) {
        std::vector<fb_sample> samples;
        for (uint32_t d : f.durations) samples.push_back({d, 4, 0, 0});
        // The tfdt stands between header and run, so its time is known before the run's samples
        // are added.
        std::string const traf = box("traf", lt::fb_tfhd(tfhd_of(1)) + (f.tfdt >= 0 ? tfdt(f.tfdt, version) : "") +
                                                 lt::fb_trun(0x000301, samples, 0));
        ++sequence;
        ASSERT_TRUE(read_moof(box("moof", lt::fb_mfhd(sequence) + traf), 1000 * sequence)) << out_;
      }
      trak_t const& t = track();
      // `times` has one value more than there are samples, and the loop below reads it from the
      // sentinel.
      ASSERT_EQ(t.sample_count + 1, c.times.size());
      for (uint32_t j = 0; j != c.times.size(); ++j) EXPECT_EQ(t.samples[j].pts, c.times[j]) << "sample " << j;
    }
  }
}

// Each optional field of the track fragment header, from the box or from
// the movie's trex (description 3, duration 40, size 50, flags 0x10000).
TEST_F(FragmentReader, HeaderFieldsComeFromTheBoxOrTheTrex) {
  struct Case {
    uint32_t flags;
    tfhd_t want;
  } cases[] = {
      {0x000000, {}}, {0x000001, {}}, {0x000002, {}}, {0x000008, {}},
      {0x000010, {}}, {0x000020, {}}, {0x02003b, {}},  // everything, and default-base-is-moof
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.flags);
    c.want.track_id = 2;
    c.want.flags = c.flags;
    c.want.base_data_offset = (c.flags & 0x01) ? 0x123456789ull : 777;
    c.want.sample_description_index = (c.flags & 0x02) ? 5 : 3;
    c.want.default_sample_duration = (c.flags & 0x08) ? 1001 : 40;
    c.want.default_sample_size = (c.flags & 0x10) ? 2002 : 50;
    c.want.default_sample_flags = (c.flags & 0x20) ? 0x02000000 : 0x10000;
    reset();
    lt::reader_track video = lt::fb_fragmented_track("vide", 2);
    open_movie({video}, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2, 40, 50, 0x10000, 3)}));
    context_->moof_offset = 777;
    lt::fb_tfhd_fields f = tfhd_of(2, c.flags);
    f.base_data_offset = 0x123456789ull;
    f.sample_description_index = 5;
    f.default_sample_duration = 1001;
    f.default_sample_size = 2002;
    f.default_sample_flags = 0x02000000;
    std::string const box = lt::fb_tfhd(f);
    lt::exact_bytes const payload(box.substr(8));
    std::unique_ptr<tfhd_t> tfhd(tfhd_read(context_.get(), payload.data(), payload.size()));
    ASSERT_TRUE(tfhd);
    EXPECT_EQ(tfhd->track_id, c.want.track_id);
    EXPECT_EQ(tfhd->flags, c.want.flags);
    EXPECT_EQ(tfhd->base_data_offset, c.want.base_data_offset);
    EXPECT_EQ(tfhd->sample_description_index, c.want.sample_description_index);
    EXPECT_EQ(tfhd->default_sample_duration, c.want.default_sample_duration);
    EXPECT_EQ(tfhd->default_sample_size, c.want.default_sample_size);
    EXPECT_EQ(tfhd->default_sample_flags, c.want.default_sample_flags);

    // Damaged: a flagged field that the box does not hold.
    if (c.flags & 0x3b) {
      lt::exact_bytes const cut(box.substr(8, box.size() - 8 - 4));
      EXPECT_EQ(tfhd_read(context_.get(), cut.data(), cut.size()), nullptr);
    }
  }
}

// The box with its size field increased by `by` bytes (its bytes unchanged).
std::string grown(std::string bytes, uint32_t by) {
  // The size is the first four bytes of a box, big-endian; only they are rewritten, so the box
  // claims bytes that belong to whatever follows or to nothing.
  uint32_t const size = read_32(reinterpret_cast<unsigned char const*>(bytes.data()));
  return be32(size + by) + bytes.substr(4);
}

// Runs and index tables whose counts the box cannot hold are refused; the
// same boxes with a count that fits are read.
TEST_F(FragmentReader, TablesThatDoNotFitTheirBoxAreRefused) {
  std::vector<fb_sample> const three(3, fb_sample{10, 20, 0, 0});
  // With 0x000301 a sample takes 8 bytes, so the box holds 24 and a count of 4 would need 32. With
  // 0x000f01 it takes 16, and 0x40000001 * 16 comes to 16 when cut to 32 bits, which would seem to
  // fit: the size check must not wrap. The box without its data offset holds just the sample count
  // of 0.
  struct Case {
    char const* name;
    std::string trun;
    bool accepted;
  } const cases[] = {
      {"count fits", lt::fb_trun(0x000301, three, 0, 0, 3), true},
      {"one more than the box holds", lt::fb_trun(0x000301, three, 0, 0, 4), false},
      {"a huge count", lt::fb_trun(0x000f01, three, 0, 0, 0x40000001), false},
      {"missing data offset", full_box("trun", 0, 0x000001, be32(0)), false},
      {"a run whose size reaches past its track fragment", grown(lt::fb_trun(0x000301, three, 0, 0, 3), 4),
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open_default_movie();
    EXPECT_EQ(read_moof(one_run_moof(c.trun)), c.accepted) << out_;
    // The run has to be checked as a whole before any sample goes into the track; otherwise the
    // three good entries of a count of 4 would stay behind.
    EXPECT_EQ(track().sample_count, c.accepted ? 3u : 0u) << "a refused run adds nothing";
  }
}

TEST_F(FragmentReader, RefusalsAndTheirMessages) {
  std::string const run = lt::fb_trun(0x000301, {{10, 10, 0, 0}}, 0);
  struct Case {
    char const* name;
    std::string moof;
    char const* message;
    uint32_t samples_left;  // a track fragment read before the failure keeps its samples
  } const cases[] = {
      {"tfhd for a track without trex", one_run_moof(run, tfhd_of(7)), "tfhd: trex not found (track_id=7)\n",
       0},
      {"traf for a track the movie lacks", one_run_moof(run, tfhd_of(2)),
       "a fragment names no track of the movie\n", 0},
      {"traf without tfhd", lt::fb_moof(1, {box("traf", run)}), "traf: missing tfhd\n", 0},
      {"moof without mfhd", box("moof", lt::fb_traf(lt::fb_tfhd(tfhd_of(1)), {run})), "moof: missing mfhd\n",
       1},
      {"moof without traf", box("moof", lt::fb_mfhd(1)), "moof: missing traf\n", 0},
      {"short mfhd", box("moof", full_box("mfhd", 0, 0, "") + lt::fb_traf(lt::fb_tfhd(tfhd_of(1)), {run})),
       "", 0},
      {"run before the header", lt::fb_moof(1, {box("traf", run + lt::fb_tfhd(tfhd_of(1)))}), "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    lt::reader_track video = lt::fb_fragmented_track("vide", 1);
    open_movie({video}, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2)}));
    EXPECT_FALSE(read_moof(c.moof));
    if (c.message[0]) {
      EXPECT_EQ(count_of(out_, c.message), 1u) << out_;
    }
    EXPECT_EQ(track().sample_count, c.samples_left);
  }
  // The whole trex line, with the track id.
  reset();
  open_movie({lt::fb_fragmented_track("vide", 1)}, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2)}));
  EXPECT_FALSE(read_moof(one_run_moof(run, tfhd_of(7))));
  EXPECT_NE(out_.find(": (error) tfhd: trex not found (track_id=7)\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("mp4_reader."), 0u) << out_;

  // Both lines of a moof without either child.
  EXPECT_FALSE(read_moof(box("moof", "")));
  EXPECT_EQ(count_of(out_, "moof: missing mfhd\n") + count_of(out_, "moof: missing traf\n"), 2u) << out_;

  // Control: the same fragment for track 1 is read.
  EXPECT_TRUE(read_moof(one_run_moof(run, tfhd_of(1)))) << out_;
  EXPECT_EQ(out_, "");
}

TEST_F(FragmentReader, HeaderWithoutMovieExtendsIsRefused) {
  open_movie({lt::reader_track("vide")}, "");
  std::string const moof = one_run_moof(lt::fb_trun(0x000301, {{10, 10, 0, 0}}, 0));
  EXPECT_FALSE(read_moof(moof));
  EXPECT_EQ(count_of(out_, "tfhd: mvex not found\n"), 1u) << out_;

  // Without any movie the header must be refused in the same way, with the same message, and not
  // reach through a null moov.
  context_->moov.reset();
  EXPECT_FALSE(read_moof(moof));
  EXPECT_EQ(count_of(out_, "tfhd: mvex not found\n"), 1u) << out_;
}

TEST_F(FragmentReader, MovieExtendsNeedATrexAndHoldTheTrackLimitAtMost) {
  context_->verbosity = 1;
  struct Case {
    char const* name;
    unsigned trexs;
    bool accepted;
  } const cases[] = {{"none", 0, false},
                     {"one", 1, true},
                     {"nine", 9, true},
                     {"the limit", MAX_TRACKS, true},
                     {"one more", MAX_TRACKS + 1, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trexs;
    for (unsigned i = 0; i != c.trexs; ++i) trexs.push_back(lt::fb_trex(static_cast<uint32_t>(i + 1)));
    std::string const mvex = lt::fb_mvex(trexs) + box("free", "");  // so that a refused child is not the last
    lt::exact_bytes const payload(mvex.substr(8));
    testing::internal::CaptureStderr();
    std::unique_ptr<mvex_t> read(mvex_read(context_.get(), payload.data(), payload.size()));
    std::string const out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read != nullptr, c.accepted);
    EXPECT_EQ(count_of(out, "mvex: missing trex\n"), c.trexs == 0 ? 1u : 0u) << out;
    if (read) {
      EXPECT_EQ(read->trexs.size(), static_cast<uint32_t>(c.trexs));
    }
  }
  // A trex shorter than its 24 bytes.
  std::string const short_trex = full_box("trex", 0, 0, be32(1) + be32(1) + be32(0) + be32(0));
  lt::exact_bytes const payload(short_trex.substr(8));
  EXPECT_EQ(trex_read(context_.get(), payload.data(), payload.size()), nullptr);
}

// What a fragment changes in its track, field by field, comparable.
struct track_state {
  std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, uint32_t>> samples;  // sentinel too
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t>> chunks;
  uint32_t sample_count = 0;
  uint32_t chunk_count = 0;
  uint64_t duration = 0;
  std::optional<int64_t> time_origin;
  int indexed = 0;
  bool operator==(track_state const& o) const {
    return std::tie(samples, chunks, sample_count, chunk_count, duration, time_origin, indexed) ==
           std::tie(o.samples, o.chunks, o.sample_count, o.chunk_count, o.duration, o.time_origin, o.indexed);
  }
};

track_state state_of(moov_t const& moov) {
  trak_t const& t = *moov.traks[0];
  track_state s;
  for (trak_sample_t const& x : t.samples) s.samples.emplace_back(x.pts, x.size, x.pos, x.cto, x.flags);
  for (trak_chunk_t const& c : t.chunks)
    s.chunks.emplace_back(c.first_sample, c.sample_count, c.sample_description_index, c.offset);
  s.sample_count = t.sample_count;
  s.chunk_count = t.chunk_count;
  s.duration = t.mdia->mdhd->duration;
  s.time_origin = t.fragment_time_origin;
  s.indexed = moov.is_indexed;
  return s;
}

// A fragment read after a mark and taken back leaves the movie as it was
// at the mark, whatever its reading changed: appended samples and chunks,
// the overwritten sentinel, the running duration, the time origin that a
// first fragment's decode time sets, the index of the movie's own samples
// that a first run builds. Only the samples read since the mark are held
// against the file's end.
TEST_F(FragmentReader, AFragmentTakenBackLeavesTheMovieAsAtItsMark) {
  std::string const tfdt = full_box("tfdt", 0, 0, be32(7000));
  std::vector<fb_sample> const three = {{40, 10, 0, 0}, {40, 20, 0x01010000, 3}, {40, 30, 0x01010000, 5}};
  // Three samples, 60 bytes from the offset the moof is read at.
  auto fragment = [&](uint32_t sequence) {
    return box("moof", lt::fb_mfhd(sequence) +
                           box("traf", lt::fb_tfhd(tfhd_of(1)) + tfdt + lt::fb_trun(0x000b01, three, 0)));
  };
  struct Case {
    char const* name;
    bool own_samples;  // the movie's tables hold two samples (at 48 and 58)
    uint32_t before;   // fragments read before the mark, at 50000, 60000, ...
  } const cases[] = {
      {"after two fragments", false, 2},
      {"the first fragment: its time origin", false, 0},
      {"the first fragment after the movie's own samples: their index", true, 0},
      {"after the movie's own samples and a fragment", true, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.own_samples) {
      lt::reader_track t("vide");
      t.mdhd = lt::fb_mdhd(0, 80);
      open_movie({t}, lt::fb_mvex({lt::fb_trex(1, 0, 0, 0x01010000)}));
    } else {
      open_default_movie();
    }
    for (uint32_t i = 0; i != c.before; ++i)
      ASSERT_TRUE(read_moof(fragment(i + 1), 50000 + 10000 * i)) << out_;
    moov_t* moov = context_->moov.get();
    track_state const at_mark = state_of(*moov);
    fragment_mark_t mark;
    fragment_mark(moov, &mark);
    ASSERT_TRUE(read_moof(fragment(c.before + 1), 20000)) << out_;
    track_state const read_once = state_of(*moov);
    ASSERT_FALSE(read_once == at_mark) << "the fragment changed nothing to take back";

    EXPECT_TRUE(fragment_samples_inside(moov, mark, 20060));
    EXPECT_FALSE(fragment_samples_inside(moov, mark, 20059));
    fragment_take_back(moov, mark);
    EXPECT_TRUE(state_of(*moov) == at_mark);
    // Read again, it gives what it gave the first time.
    ASSERT_TRUE(read_moof(fragment(c.before + 1), 20000)) << out_;
    EXPECT_TRUE(state_of(*moov) == read_once);
  }
}

TEST_F(FragmentReader, RunsKeepFileOrderAndATrackFragmentPastTheLimitIsRefused) {
  traf_t traf;
  for (uint32_t i = 0; i != 3; ++i) {
    auto trun = std::make_unique<trun_t>();
    trun->sample_count = i;
    EXPECT_EQ(traf_add_trun(context_.get(), &traf, std::move(trun)), 1);
  }
  uint32_t expect = 0;
  for (trun_t const* t = traf.truns.get(); t; t = t->next.get()) EXPECT_EQ(t->sample_count, expect++);
  EXPECT_EQ(expect, 3u);

  moof_t moof;
  for (unsigned i = 0; i != MAX_TRACKS; ++i)
    EXPECT_EQ(moof_add_traf(context_.get(), &moof, std::make_unique<traf_t>()), 1);
  EXPECT_EQ(moof_add_traf(context_.get(), &moof, std::make_unique<traf_t>()),
            0);  // released by the add function
  EXPECT_EQ(moof.trafs.size(), MAX_TRACKS);
}

}  // namespace
