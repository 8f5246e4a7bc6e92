// Sample index building: hand-built tables (exact, and damaged beside a
// sound control) and real movies checked against ffprobe's packet list.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "mp4_io_box.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "sample_table_builder.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

using stb::track_tables;

// The result owns the movie, and trak() hands out a reference into it, so a test keeps the Indexed
// in a named local for as long as it looks at the track.
struct Indexed {
  std::unique_ptr<moov_t> moov;
  std::string out;  // what the builder printed
  trak_t const& trak(size_t i = 0) const { return *moov->traks[i]; }
};

// Runs the index builder once over a movie made from the given tables and keeps both the movie and
// the builder's stderr text. `built` is the return value expected from moov_build_index, 0 for a
// movie it refuses. The default verbosity of 2 lets warnings through, so an empty `out` there
// means that nothing was complained about.
Indexed build(std::vector<track_tables> const& tracks, int verbosity = 2, FILE* file = nullptr, int built = 1) {
  mp4_context_t ctx;
  ctx.verbosity = verbosity;
  ctx.infile = file;
  Indexed result;
  result.moov = stb::make_moov(1000, tracks);
  testing::internal::CaptureStderr();
  EXPECT_EQ(moov_build_index(&ctx, result.moov.get()), built);
  result.out = testing::internal::GetCapturedStderr();
  // Detached before ctx goes out of scope: the test that opened the handle uses it again for later
  // builds and closes it itself.
  ctx.infile = nullptr;  // the caller's file
  // Holds for a refused movie too: the mark says that the build was attempted, while the return
  // value says whether it worked.
  EXPECT_EQ(result.moov->is_indexed, 1);
  return result;
}

// Variable-size samples, one chunk per entry of `per_chunk`.
track_tables chunked(std::vector<uint32_t> per_chunk, std::vector<uint32_t> sizes, uint32_t delta = 10) {
  track_tables tables;
  std::vector<stsc_entry_t> runs;
  std::vector<uint64_t> offsets;
  uint32_t total = 0;
  for (size_t j = 0; j != per_chunk.size(); ++j) {
    // The first field is a chunk index counted from 0 and the last a sample description index.
    // Writing one run per chunk, even where neighbours are equal, lets each chunk have its own
    // count.
    runs.push_back({static_cast<uint32_t>(j), per_chunk[j], 1});
    // Chunks lie 1000 bytes apart from 1000 on, so an expected position shows its chunk at a
    // glance: 2004 is four bytes into the second chunk.
    offsets.push_back(1000 * (j + 1));
    total += per_chunk[j];
  }
  tables.stsc = runs;
  tables.chunk_offsets = offsets;
  tables.sizes = std::move(sizes);
  // The times cover the samples the chunks describe, whatever the length of `sizes`. A test whose
  // track should have another number of samples has to replace stts, or this count limits the
  // track.
  tables.stts = {{total, delta}};
  return tables;
}

// Reads one member from all of trak.samples, which includes the entry after the last real sample.
// The result is therefore one longer than sample_count, and comparing it with a literal checks the
// sample count and that closing entry as well.
template <typename F>
std::vector<uint64_t> field(trak_t const& trak, F f) {
  std::vector<uint64_t> values;
  for (trak_sample_t const& s : trak.samples) values.push_back(f(s));
  return values;
}
std::vector<uint64_t> pts_of(trak_t const& t) { return field(t, [](trak_sample_t const& s) { return s.pts; }); }
std::vector<uint64_t> pos_of(trak_t const& t) { return field(t, [](trak_sample_t const& s) { return s.pos; }); }
std::vector<uint64_t> cto_of(trak_t const& t) { return field(t, [](trak_sample_t const& s) { return s.cto; }); }
std::vector<uint64_t> flags_of(trak_t const& t) { return field(t, [](trak_sample_t const& s) { return s.flags; }); }

// Shows how many samples the index finally assigned to each chunk, which can be fewer than the
// stsc run asked for.
std::vector<uint32_t> chunk_counts(trak_t const& t) {
  std::vector<uint32_t> v;
  for (trak_chunk_t const& c : t.chunks) v.push_back(c.sample_count);
  return v;
}
std::vector<uint32_t> chunk_firsts(trak_t const& t) {
  std::vector<uint32_t> v;
  for (trak_chunk_t const& c : t.chunks) v.push_back(c.first_sample);
  return v;
}

size_t count_of(std::string const& text, std::string const& what) {
  size_t n = 0;
  // The search resumes one character after the start of the last hit, so the loop moves on after
  // each match and ends when find reports npos.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using V64 = std::vector<uint64_t>;
using V32 = std::vector<uint32_t>;

TEST(IndexChunks, StscRunsGiveChunkSampleCounts) {
  track_tables tables;
  // Two chunks of two samples with description 1, then from chunk 2 to the end of the chunk table
  // one sample each with description 2: 2 + 2 + 1 + 1 = 6 samples, as many as stts times.
  tables.stsc = std::vector<stsc_entry_t>{{0, 2, 1}, {2, 1, 2}};
  tables.chunk_offsets = std::vector<uint64_t>{1000, 2000, 3000, 4000};
  tables.sample_size = 100;
  tables.stsz_sample_count = 99;  // ignored with a constant size
  tables.stts = {{6, 10}};
  Indexed const ix = build({tables});
  trak_t const& t = ix.trak();
  ASSERT_EQ(t.chunk_count, 4u);
  EXPECT_EQ(chunk_counts(t), (V32{2, 2, 1, 1}));
  EXPECT_EQ(chunk_firsts(t), (V32{0, 2, 4, 5}));
  EXPECT_EQ(t.chunks[1].sample_description_index, 1u);
  EXPECT_EQ(t.chunks[2].sample_description_index, 2u);
  EXPECT_EQ(t.chunks[3].offset, 4000u);
  ASSERT_EQ(t.sample_count, 6u);
  ASSERT_EQ(t.samples.size(), 7u);
  // Positions grow by the constant size of 100 within a chunk and start afresh at the next chunk's
  // offset. The seventh value belongs to the closing entry, which has position 0 and size 0.
  EXPECT_EQ(pos_of(t), (V64{1000, 1100, 2000, 2100, 3000, 4000, 0}));
  EXPECT_EQ(t.samples[5].size, 100u);
  EXPECT_EQ(t.samples[6].size, 0u);
  EXPECT_EQ(ix.out, "");
}

TEST(IndexChunks, RunsThatDoNotCoverEveryChunk) {
  struct Case {
    char const* name;
    std::vector<stsc_entry_t> runs;
    V32 counts;
    V32 firsts;
  };
  for (Case const& c : {
           Case{"sorted runs (control)", {{0, 1, 1}, {2, 2, 1}}, {1, 1, 2, 2}, {0, 1, 2, 4}},
           // Chunks before the first run hold no samples.
           Case{"first run starts late", {{2, 3, 1}}, {0, 0, 3, 3}, {0, 0, 0, 3}},
           // A run that starts past the last chunk covers nothing.
           Case{"run past the last chunk", {{0, 1, 1}, {9, 5, 1}}, {1, 1, 1, 1}, {0, 1, 2, 3}},
           // Out of order: no run reaches past the chunk table, and a later
           // run does not reopen chunks an earlier one already passed.
           Case{"runs out of order", {{0, 1, 1}, {5, 3, 1}, {2, 2, 1}}, {1, 1, 2, 2}, {0, 1, 2, 4}},
       }) {
    track_tables tables;
    tables.stsc = c.runs;
    tables.chunk_offsets = std::vector<uint64_t>{100, 200, 300, 400};
    tables.sample_size = 1;
    // Twenty times are more than the six samples the fullest case describes, so the time table
    // does not limit the track and the counts depend on the runs alone.
    tables.stts = {{20, 1}};
    Indexed const ix = build({tables});
    EXPECT_EQ(chunk_counts(ix.trak()), c.counts) << c.name;
    EXPECT_EQ(chunk_firsts(ix.trak()), c.firsts) << c.name;
  }
}

TEST(IndexChunks, FirstRunStartingLatePlacesSamplesFromItsChunk) {
  track_tables tables = chunked({1, 1, 1, 1}, {5, 6, 7, 8, 9, 10});
  tables.stsc = std::vector<stsc_entry_t>{{2, 3, 1}};
  // chunked() counted four samples from its argument, but the replaced run gives chunks 2 and 3
  // three each. With four times the track would be cut to four samples.
  tables.stts = {{6, 1}};
  Indexed const ix = build({tables});
  // The first two chunks take no sizes: 5, 6 and 7 are laid out from 3000, then 8, 9 and 10 from
  // 4000.
  EXPECT_EQ(pos_of(ix.trak()), (V64{3000, 3005, 3011, 4000, 4008, 4017, 0}));
}

TEST(IndexTimes, DecodingTimesAndSentinel) {
  track_tables tables = chunked({5}, {10, 20, 30, 40, 50});
  // The entry with count 0 adds neither a sample nor its delta of 77. Three steps of 1000 and two
  // of 500 put the closing entry at 4000, the end of the last sample.
  tables.stts = {{3, 1000}, {0, 77}, {2, 500}};
  Indexed const ix = build({tables});
  EXPECT_EQ(pts_of(ix.trak()), (V64{0, 1000, 2000, 3000, 3500, 4000}));
  EXPECT_EQ(pos_of(ix.trak()), (V64{1000, 1010, 1030, 1060, 1100, 0}));
  EXPECT_EQ(ix.trak().samples[5].flags, SAMPLE_FLAG_SYNC);
}

TEST(IndexTimes, SttsDisagreeingWithTheSampleCount) {
  struct Case {
    char const* name;
    std::vector<stts_entry_t> stts;
    V64 pts;
  };
  for (Case const& c : {
           Case{"six samples (control)", {{6, 10}}, {0, 10, 20, 30, 40, 50, 60}},
           // More samples than the index holds: the walk stops at its end.
           Case{"ten samples", {{4, 10}, {6, 10}}, {0, 10, 20, 30, 40, 50, 60}},
           Case{"four billion samples", {{0xFFFFFFFFu, 10}}, {0, 10, 20, 30, 40, 50, 60}},
           // Fewer: the track has only the samples that have times.
           Case{"four samples", {{4, 10}}, {0, 10, 20, 30, 40}},
       }) {
    track_tables tables = chunked({6}, {1, 1, 1, 1, 1, 1});
    tables.stts = c.stts;
    Indexed const ix = build({tables});
    // The length of the list matters as much as its values: with four times for six sizes there
    // are five entries, and the last, 40, is the end of the fourth sample.
    EXPECT_EQ(pts_of(ix.trak()), c.pts) << c.name;
  }
}

TEST(IndexCompositionOffsets, FromCtts) {
  // Just the start of the message, so the warnings are counted whatever numbers they report.
  std::string const warning = "the composition offsets count ";
  struct Case {
    char const* name;
    std::optional<std::vector<ctts_entry_t>> ctts;
    V64 cto;
    size_t warnings;
  };
  for (Case const& c : {
           Case{"no ctts", std::nullopt, {0, 0, 0, 0, 0, 0, 0}, 0},
           Case{"exact", std::vector<ctts_entry_t>{{2, 5}, {4, 7}}, {5, 5, 7, 7, 7, 7, 7}, 0},
           Case{"one too many in the last entry", std::vector<ctts_entry_t>{{3, 1}, {4, 2}}, {1, 1, 1, 2, 2, 2, 2}, 1},
           Case{"two further entries", std::vector<ctts_entry_t>{{6, 1}, {1, 2}, {1, 3}}, {1, 1, 1, 1, 1, 1, 3}, 2},
           Case{"short", std::vector<ctts_entry_t>{{2, 4}}, {4, 4, 4, 0, 0, 0, 0}, 0},
       }) {
    track_tables tables = chunked({6}, {1, 1, 1, 1, 1, 1});
    tables.ctts = c.ctts;
    Indexed const ix = build({tables});
    // The closing entry takes an offset too. It repeats the last value when the entries reach the
    // end of the track, takes the surplus value when they run over (3 in the case with two further
    // entries), and stays 0 when they stop short.
    EXPECT_EQ(cto_of(ix.trak()), c.cto) << c.name;
    // Warnings go by entry, not by table: the two entries lying wholly beyond the sixth sample
    // give two, while one entry that overruns gives one.
    EXPECT_EQ(count_of(ix.out, warning), c.warnings) << c.name << ": " << ix.out;
  }
}

TEST(IndexCompositionOffsets, WarningLineAndVerbosityGate) {
  track_tables tables = chunked({6}, {1, 1, 1, 1, 1, 1});
  // The counts add up to 3 + 4 = 7 against six samples, the two numbers the warning has to quote.
  tables.ctts = std::vector<ctts_entry_t>{{3, 1}, {4, 2}};
  Indexed const loud = build({tables}, 2);
  EXPECT_EQ(stb::without_line_number(loud.out),
            "mp4_reader.N: (warning) the composition offsets count 7 samples, the track 6\n");
  // The same tables one verbosity level lower: the surplus is still there, but nothing may be
  // printed about it.
  EXPECT_EQ(build({tables}, 1).out, "");
}

TEST(IndexPositions, ChunksDescribingMoreSamplesThanTheSizes) {
  // Four chunks of two samples, five sizes: the last two chunks find the
  // index full (one warning each) and keep only what they got.
  track_tables tables = chunked({2, 2, 2, 2}, {10, 20, 30, 40, 50});
  Indexed const ix = build({tables});
  trak_t const& t = ix.trak();
  ASSERT_EQ(t.sample_count, 5u);
  EXPECT_EQ(pos_of(t), (V64{1000, 1010, 2000, 2030, 3000, 0}));
  // The third chunk gets the fifth sample and the fourth gets none. The empty chunk's first sample
  // is then 5, equal to sample_count, so first plus count stays within the track for all four
  // chunks.
  EXPECT_EQ(chunk_counts(t), (V32{2, 2, 1, 0}));
  EXPECT_EQ(chunk_firsts(t), (V32{0, 2, 4, 5}));
  // Both warnings quote the 8 samples the chunks originally described, not the total left after
  // the cut.
  EXPECT_EQ(count_of(ix.out, "(warning) the chunks hold 8 samples, the track 5\n"), 2u) << ix.out;

  // Control: as many sizes as the chunks describe.
  Indexed const sound = build({chunked({2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1})});
  EXPECT_EQ(chunk_counts(sound.trak()), (V32{2, 2, 2, 2}));
  EXPECT_EQ(sound.out, "");
}

TEST(IndexPositions, SizesDescribingMoreSamplesThanTheChunks) {
  // Eight sizes and times, six samples in the chunks: the track has the six
  // every table describes.
  track_tables tables = chunked({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8});
  tables.stts = {{8, 10}};
  Indexed const ix = build({tables});
  trak_t const& t = ix.trak();
  ASSERT_EQ(t.sample_count, 6u);
  EXPECT_EQ(pos_of(t), (V64{1000, 1001, 1003, 2000, 2004, 2009, 0}));
  // Surplus sizes and times are dropped without a warning, unlike surplus samples in the chunks.
  EXPECT_EQ(ix.out, "");
}

TEST(IndexSizes, CountsBoundedByWhatTheTablesHold) {
  // A constant size: the samples must fit the file; a chunk claiming
  // more than it has room for puts samples outside it, and the track is
  // refused rather than cut to what fits.
  lt::TempDir dir;
  lt::write_file(dir.file("media"), std::string(10000, '\0'));
  FILE* file = fopen(dir.file("media").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  {
    Indexed const ix = build({stb::one_chunk_track(stb::SOUN, 1000, 5, 1, 1000, 0)}, 2, file);
    EXPECT_EQ(ix.trak().sample_count, 5u);
    EXPECT_EQ(ix.trak().samples.size(), 6u);
  }
  // Ten samples of 1000 bytes would fill the 10000-byte file exactly, so 11 is the smallest count
  // that does not fit. The second count times 1000 does not fit 32 bits, so the check must not
  // wrap round to a small number.
  for (uint32_t per_chunk : {11u, 0xFFFFFFFFu}) {
    Indexed const ix = build({stb::one_chunk_track(stb::SOUN, 1000, per_chunk, 1, 1000, 0)}, 2, file, 0);
    EXPECT_NE(ix.out.find("the samples of track"), std::string::npos) << per_chunk;
    EXPECT_TRUE(ix.trak().samples.empty()) << per_chunk;
  }
  fclose(file);

  // Sizes listed one by one: at most as many as the table really has.
  track_tables tables = chunked({3}, {7, 8, 9});
  // The claimed count is far above the three sizes present, so it can serve neither as the length
  // of the index nor as a bound for reading the sizes.
  tables.stsz_sample_count = 1u << 30;
  Indexed const ix = build({tables});
  EXPECT_EQ(ix.trak().sample_count, 3u);
}

TEST(IndexSyncFlags, FromStss) {
  uint32_t const both = SAMPLE_FLAG_SYNC;
  struct Case {
    char const* name;
    std::optional<std::vector<uint32_t>> stss;
    V64 flags;
  };
  for (Case const& c : {
           Case{"no stss: every sample a sync sample", std::nullopt, {1, 1, 1, 1, 1, 1, both}},
           Case{"stss 1 and 4", std::vector<uint32_t>{1, 4}, {both, 0, 0, both, 0, 0, both}},
           Case{"last sample", std::vector<uint32_t>{6}, {0, 0, 0, 0, 0, both, both}},
           // Numbers that name no sample are passed over.
           Case{"0 and beyond the track", std::vector<uint32_t>{0, 2, 7, 1000}, {0, both, 0, 0, 0, 0, both}},
           Case{"empty stss", std::vector<uint32_t>{}, {0, 0, 0, 0, 0, 0, both}},
       }) {
    track_tables tables = chunked({6}, {1, 1, 1, 1, 1, 1});
    // An absent table and an empty one mean opposite things: nullopt makes all samples sync
    // samples, an empty list none. Listed numbers count from 1, so 4 marks samples[3]. The closing
    // entry is a sync sample in each case.
    tables.stss = c.stss;
    Indexed const ix = build({tables});
    EXPECT_EQ(flags_of(ix.trak()), c.flags) << c.name;
  }
}

TEST(IndexTracksWithoutIndex, MissingTablesGiveNoSamples) {
  struct Case {
    char const* name;
    bool stco, empty_stco, stsc, stsz;
    uint32_t samples;
  };
  for (Case c : {Case{"complete (control)", true, false, true, true, 4},
                 Case{"no chunk offsets", false, false, true, true, 0},
                 Case{"empty chunk offsets", true, true, true, true, 0},
                 Case{"no stsc", true, false, false, true, 0},
                 Case{"no stsz", true, false, true, false, 0}}) {
    // Starts from a track that indexes to four samples and takes away one table at a time, so a
    // zero count can be put down to that table.
    track_tables tables = stb::one_chunk_track(stb::VIDE, 1000, 4, 10, 100, 500);
    if (!c.stco) tables.chunk_offsets.reset();
    if (c.empty_stco) tables.chunk_offsets = std::vector<uint64_t>{};
    if (!c.stsc) tables.stsc.reset();
    tables.with_stsz = c.stsz;
    Indexed const ix = build({tables});
    EXPECT_EQ(ix.trak().sample_count, c.samples) << c.name;
    // A track without an index has no closing entry either: the list is empty, not of length one.
    // Code that reads samples[sample_count] must check for that first.
    EXPECT_EQ(ix.trak().samples.size(), c.samples ? c.samples + 1 : 0) << c.name;
    EXPECT_EQ(ix.trak().chunk_count, c.samples ? 1u : 0u) << c.name;
    EXPECT_EQ(ix.trak().chunks.size(), c.samples ? 1u : 0u) << c.name;
  }
}

TEST(IndexTracksWithoutIndex, IndexFilledFromFragmentsSurvives) {
  track_tables tables = stb::one_chunk_track(stb::VIDE, 1000, 4, 10, 100, 500);
  // With no chunk offsets the builder has nothing to index, and it must leave the sample list as
  // it is instead of clearing it.
  tables.chunk_offsets = std::vector<uint64_t>{};
  std::unique_ptr<moov_t> moov = stb::make_moov(1000, {tables});
  trak_t& t = *moov->traks[0];
  // Two samples plus the closing entry, filled in by hand between making the movie and indexing
  // it, which is why build() cannot be used here.
  t.sample_count = 2;
  t.samples.resize(3);
  t.samples[1].pts = 77;
  t.samples[1].pos = 4242;
  mp4_context_t ctx;
  moov_build_index(&ctx, moov.get());
  EXPECT_EQ(t.sample_count, 2u);
  ASSERT_EQ(t.samples.size(), 3u);
  EXPECT_EQ(t.samples[1].pts, 77u);
  EXPECT_EQ(t.samples[1].pos, 4242u);
}

TEST(IndexOnce, SecondCallChangesNothing) {
  std::unique_ptr<moov_t> moov = stb::make_moov(1000, {chunked({2, 2}, {1, 2, 3, 4})});
  mp4_context_t ctx;
  ASSERT_EQ(moov_build_index(&ctx, moov.get()), 1);
  trak_t& t = *moov->traks[0];
  V64 const pos = pos_of(t);
  V64 const pts = pts_of(t);
  // Tables changed after the build are not looked at again.
  stbl_t& stbl = *t.mdia->minf->stbl;
  // A rebuild would show in positions and times, not in the count, because the chunks and stts
  // still describe four samples: the second sample would move from 1001 to 1009 and its time from
  // 10 to 500.
  stbl.stsz->entry_sizes = {9, 9, 9, 9, 9, 9};
  stbl.stsz->sample_count = 6;
  stbl.stts->entries[0].sample_delta = 500;
  EXPECT_EQ(moov_build_index(&ctx, moov.get()), 1);
  EXPECT_EQ(t.sample_count, 4u);
  EXPECT_EQ(pos_of(t), pos);
  EXPECT_EQ(pts_of(t), pts);

  // A movie without tracks is marked too.
  moov_t empty;
  EXPECT_EQ(moov_build_index(&ctx, &empty), 1);
  EXPECT_EQ(empty.is_indexed, 1);
}

// ---------------------------------------------------------------------------
// Real movies.

using Packet = lt::probe_packet;

// Twelve seconds at 25 pictures a second give 300 video samples. Equal -g and -keyint_min with
// scene cuts turned off put a keyframe at every 50th picture, so the video has both sync and other
// samples to compare.
std::string av_movie() {
  return lt::ffmpeg_fixture("index_av_12s.mp4",
                            {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100", "-t", "12", "-c:v", "libx264", "-g", "50",
                             "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac"});
}

// Closes the movie in its destructor because a failed ASSERT returns from the test at once and
// would skip a call at the end.
struct OpenMovie {
  mp4_context_t* ctx = nullptr;
  ~OpenMovie() {
    if (ctx) mp4_close(ctx);
  }
};

// Returns the first track with this handler type, or nullptr if there is none. The moov still owns
// the track.
trak_t const* find_trak(moov_t const* moov, uint32_t handler) {
  for (uint32_t i = 0; i != moov->traks.size(); ++i)
    if (moov->traks[i]->mdia->hdlr->handler_type == handler) return moov->traks[i].get();
  return nullptr;
}

// A failed ASSERT here leaves this function but not the test that called it. The sizes are
// compared first so that the loop cannot run past either list.
void expect_matches_packets(trak_t const* trak, std::vector<Packet> const& packets,
                            char const* name) {
  ASSERT_EQ(trak->sample_count, packets.size()) << name;
  ASSERT_EQ(trak->samples.size(), packets.size() + 1) << name;
  for (size_t k = 0; k != packets.size(); ++k) {
    trak_sample_t const& s = trak->samples[k];
    Packet const& p = packets[k];
    ASSERT_EQ(s.pos, p.pos) << name << " sample " << k;
    ASSERT_EQ(s.size, p.size) << name << " sample " << k;
    // The index counts decoding time from 0, while ffprobe may start below it to make room for
    // reordered pictures. Taking off the first dts aligns them: -1024 and -512 become 0 and 512.
    ASSERT_EQ(static_cast<int64_t>(s.pts), p.dts - packets[0].dts) << name << " sample " << k;
    // No such shift is needed here, since pts and dts move together and their difference stays the
    // same.
    ASSERT_EQ(static_cast<int64_t>(s.cto), p.pts - p.dts) << name << " sample " << k;
    ASSERT_EQ((s.flags & SAMPLE_FLAG_SYNC) != 0, p.key) << name << " sample " << k;
  }
}

TEST(IndexRealMovie, MatchesThePackets) {
  std::string const path = av_movie();
  ASSERT_FALSE(path.empty());
  OpenMovie m;
  m.ctx = mp4_open(path.c_str(), lt::read_file(path).size(), OPEN_ALL, 0);
  ASSERT_NE(m.ctx, nullptr);
  ASSERT_TRUE(m.ctx->moov);
  moov_t* moov = m.ctx->moov.get();
  ASSERT_EQ(moov_build_index(m.ctx, moov), 1);

  trak_t const* video = find_trak(moov, stb::VIDE);
  trak_t const* audio = find_trak(moov, stb::SOUN);
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  std::vector<Packet> const vp = lt::probe_packets(path, "video");
  std::vector<Packet> const ap = lt::probe_packets(path, "audio");
  // Makes sure the fixture and the probe delivered the full 12 x 25 pictures before the index is
  // judged against them.
  ASSERT_EQ(vp.size(), 300u);
  expect_matches_packets(video, vp, "video");
  // The audio's sync flags come from it having no stss: every sample.
  ASSERT_EQ(audio->sample_count, ap.size());
  for (size_t k = 0; k != ap.size(); ++k) {
    ASSERT_EQ(audio->samples[k].pos, ap[k].pos) << k;
    ASSERT_EQ(audio->samples[k].size, ap[k].size) << k;
    // The first dts is taken off as for the video: AAC encoder delay can put the first packet
    // before time 0.
    ASSERT_EQ(static_cast<int64_t>(audio->samples[k].pts), ap[k].dts - ap[0].dts) << k;
  }

}

}  // namespace
