// The two directories of a track answer every question alike: the one
// read from its tables (what a prepared movie keeps: run tables walked
// from marks) and the one read from its sample index (what the plain road
// builds sample by sample), over tables in order and damaged ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "box_movie.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "sample_table_builder.h"
#include "prepared_movie.h"
#include "test_util.h"
#include "index_samples.h"
#include "track_directory.h"
#include "directory_alike.h"

namespace {

using stb::track_tables;

// Tables for samples of sizes 1, 2, 3, ... in chunks at 1000, 2000, ...
track_tables base(std::vector<stsc_entry_t> runs, uint32_t chunks, uint32_t samples) {
  track_tables t;
  t.stts = {{samples, 10}};
  t.stsc = runs;
  t.chunk_offsets = std::vector<uint64_t>{};
  for (uint32_t k = 0; k != chunks; ++k) t.chunk_offsets->push_back(1000u * (k + 1));
  for (uint32_t j = 0; j != samples; ++j) t.sizes.push_back(j + 1);
  return t;
}

// Many short runs of every table, so that the marks (one every
// TABLE_MARK_ENTRIES entries) are walked from.
track_tables long_tables() {
  uint32_t const samples = 3000;
  track_tables t;
  t.chunk_offsets = std::vector<uint64_t>{};
  t.stsc = std::vector<stsc_entry_t>{};
  uint32_t chunk = 0;
  for (uint32_t j = 0; j < samples; ++chunk) {
    uint32_t const n = 1 + chunk % 3;
    t.stsc->push_back({chunk, n, 1 + chunk % 2});
    t.chunk_offsets->push_back(100000u * (chunk + 1));
    j += n;
  }
  for (uint32_t j = 0; j != samples; ++j) {
    t.stts.push_back({1, 10 + j % 4});
    t.sizes.push_back(1 + j % 50);
  }
  t.stss = stb::every_nth(samples, 7);
  t.ctts = std::vector<ctts_entry_t>{};
  for (uint32_t j = 0; j != samples; j += 2) t.ctts->push_back({2, j % 3 == 0 ? 0u : 20u});
  return t;
}

struct directories_t {
  std::unique_ptr<moov_t> tables_moov;
  std::unique_ptr<moov_t> index_moov;
  std::unique_ptr<track_samples_t const> tables;
  std::unique_ptr<track_samples_t const> index;
  slice_reader_t none{-1};  // everything is in memory
};

void build(track_tables const& t, directories_t* d) {
  d->tables_moov = stb::make_moov(1000, {t});
  d->index_moov = stb::make_moov(1000, {t});
  mp4_context_t ctx;
  ASSERT_EQ(moov_build_index(&ctx, d->index_moov.get()), 1);
  d->tables = samples_from_tables(d->tables_moov->traks[0].get(), d->none, 0);
  d->index = samples_from_index(d->index_moov->traks[0].get(), false);
}


TEST(TrackSamples, TablesAnswerAsTheirIndex) {
  struct table_case {
    char const* name;
    track_tables tables;
  };
  std::vector<table_case> cases;
  {
    track_tables t = base({{0, 2, 1}, {2, 1, 2}}, 5, 7);
    t.stts = {{3, 10}, {0, 5}, {4, 20}};
    t.stss = std::vector<uint32_t>{1, 4};
    t.ctts = std::vector<ctts_entry_t>{{2, 5}, {5, 0}};
    cases.push_back({"in order", t});
  }
  cases.push_back({"the first run starts at the third chunk", base({{2, 3, 1}}, 4, 6)});
  cases.push_back({"runs out of order", base({{3, 1, 1}, {1, 2, 1}, {2, 4, 2}}, 5, 12)});
  cases.push_back({"a run naming no chunk", base({{0, 2, 1}, {9, 5, 1}}, 3, 6)});
  cases.push_back({"a run of no samples", base({{0, 2, 1}, {1, 0, 1}, {2, 3, 1}}, 4, 8)});
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.sizes.resize(5);  // fewer sizes than the chunks hold
    cases.push_back({"sizes for fewer samples", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.stts = {{4, 10}, {1, 7}};
    cases.push_back({"decoding times for fewer samples", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.ctts = std::vector<ctts_entry_t>{{4, 7}, {1, 3}};
    cases.push_back({"offsets for fewer samples", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.stss = std::vector<uint32_t>{5, 0, 2, 9999, 2, 8};
    cases.push_back({"sync numbers out of order, repeated, 0 and past the track", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.stss = std::vector<uint32_t>{9, 7, 4, 1};
    cases.push_back({"sync numbers descending", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.stss = std::vector<uint32_t>{};
    cases.push_back({"an empty sync table", t});
  }
  {
    track_tables t = base({{0, 3, 1}}, 3, 9);
    t.stts = {{2, 0}, {3, 10}, {4, 0}};
    cases.push_back({"decoding times that stand still", t});
  }
  {
    track_tables t = base({{0, 4, 1}}, 2, 8);
    t.sizes.clear();
    t.sample_size = 10;
    t.stsz_sample_count = 8;
    cases.push_back({"a constant size", t});
  }
  cases.push_back({"long tables", long_tables()});
  // The runs between two marks are summed at once when they are in order
  // and all name chunks; any other stretch one run at a time.
  {
    track_tables t = long_tables();
    (*t.stsc)[700].first_chunk = (*t.stsc)[600].first_chunk;
    cases.push_back({"long tables, a run out of order between two marks", t});
  }
  {
    track_tables t = long_tables();
    uint32_t const chunks = static_cast<uint32_t>(t.chunk_offsets->size());
    for (uint32_t c = 0; c != 40; ++c) t.stsc->push_back({chunks + c, 2, 1});
    // Sizes and times for more samples than the chunks hold: the count is
    // the chunks'.
    t.sizes.resize(t.sizes.size() + 500, 4);
    t.stts.push_back({500, 10});
    cases.push_back({"long tables, then runs naming no chunk", t});
  }
  {
    track_tables t = long_tables();
    (*t.stsc)[300].samples_per_chunk = 2 * TABLE_MARK_ENTRIES;
    t.sizes.resize(t.sizes.size() + 2 * TABLE_MARK_ENTRIES, 3);
    t.stts.push_back({2 * TABLE_MARK_ENTRIES, 10});
    cases.push_back({"long tables, a long chunk between two marks", t});
  }

  for (table_case const& c : cases) {
    SCOPED_TRACE(c.name);
    directories_t d;
    build(c.tables, &d);
    ASSERT_TRUE(d.tables && d.index);
    lt::expect_directories_alike(*d.tables, *d.index);
  }
}

// The form a track's tables are written in is the tables' own: a cut of
// a movie keeps its tables' form, whatever its kept samples hold.
TEST(TrackSamples, TheTablesFormIsTheirOwn) {
  struct form_case {
    char const* name;
    track_tables tables;
    uint32_t constant_size;
    bool offsets;
    bool signed_offsets;
  };
  std::vector<form_case> cases;
  cases.push_back({"sizes of their own, equal ones", [] {
                     track_tables t = base({{0, 3, 1}}, 2, 6);
                     t.sizes.assign(6, 8);
                     return t;
                   }(),
                   0, false, false});
  cases.push_back({"a constant size", [] {
                     track_tables t = base({{0, 3, 1}}, 2, 6);
                     t.sizes.clear();
                     t.sample_size = 8;
                     t.stsz_sample_count = 6;
                     return t;
                   }(),
                   8, false, false});
  cases.push_back({"offsets that are all 0", [] {
                     track_tables t = base({{0, 3, 1}}, 2, 6);
                     t.ctts = std::vector<ctts_entry_t>{{6, 0}};
                     return t;
                   }(),
                   0, true, false});
  cases.push_back({"signed offsets", [] {
                     track_tables t = base({{0, 3, 1}}, 2, 6);
                     t.ctts = std::vector<ctts_entry_t>{{6, 10}};
                     t.ctts_version = 1;
                     return t;
                   }(),
                   0, true, true});
  for (form_case const& c : cases) {
    SCOPED_TRACE(c.name);
    directories_t d;
    build(c.tables, &d);
    ASSERT_TRUE(d.tables && d.index);
    auto const reader = d.tables->open(d.none);
    EXPECT_EQ(reader->constant_size(), c.constant_size);
    EXPECT_EQ(reader->has_offsets(), c.offsets);
    EXPECT_EQ(reader->signed_offsets(), c.signed_offsets);
    lt::expect_directories_alike(*d.tables, *d.index);
  }
}

// A fragmented track's tables take the form that its samples call for:
// one size only when every sample has the same one (not 0), offsets only
// when one is not 0 (signed when one is negative), a sync table only when
// a sample is not a sync sample.
TEST(TrackSamples, AFragmentedTracksFormFollowsItsSamples) {
  struct sample_t {
    uint32_t size;
    int32_t cto;
    bool sync;
  };
  struct form_case {
    char const* name;
    std::vector<sample_t> samples;
    uint32_t constant_size;
    bool offsets;
    bool signed_offsets;
    bool sync_table;
  } const cases[] = {
      {"alike", {{5, 0, true}, {5, 0, true}, {5, 0, true}}, 5, false, false, false},
      {"sizes of their own", {{5, 0, true}, {6, 0, true}, {5, 0, true}}, 0, false, false, false},
      {"empty samples", {{0, 0, true}, {0, 0, true}}, 0, false, false, false},
      {"a positive offset", {{5, 0, true}, {5, 3, true}, {5, 0, true}}, 5, true, false, false},
      {"a negative offset", {{5, 0, true}, {5, -3, true}, {5, 2, true}}, 5, true, true, false},
      {"a sample that is no sync sample", {{5, 0, true}, {5, 0, false}}, 5, false, false, true},
  };
  for (form_case const& c : cases) {
    SCOPED_TRACE(c.name);
    trak_t trak;
    uint64_t pos = 100;
    for (size_t j = 0; j != c.samples.size(); ++j) {
      sample_t const& s = c.samples[j];
      trak.samples.push_back({10 * j, s.size, pos, static_cast<uint32_t>(s.cto), s.sync ? SAMPLE_FLAG_SYNC : 0u});
      pos += s.size;
    }
    trak.samples.push_back({10 * c.samples.size(), 0, pos, 0, SAMPLE_FLAG_SYNC});
    trak.sample_count = static_cast<uint32_t>(c.samples.size());
    trak.chunks = {{0, trak.sample_count, 1, 100}};
    trak.chunk_count = 1;
    auto const directory = samples_from_index(&trak, true);
    ASSERT_TRUE(directory);
    slice_reader_t none(-1);
    auto const reader = directory->open(none);
    EXPECT_EQ(reader->constant_size(), c.constant_size);
    EXPECT_EQ(reader->has_offsets(), c.offsets);
    EXPECT_EQ(reader->signed_offsets(), c.signed_offsets);
    EXPECT_EQ(reader->has_sync_table(), c.sync_table);
  }
}

// The answers the split builds on, over a track of runs of 3 samples of 10
// ticks and 2 of 20 (samples at 0, 10, 20, 30 and 50; the end at 70).
TEST(TrackSamples, TimesAndSyncSamples) {
  track_tables t = base({{0, 5, 1}}, 1, 5);
  t.stts = {{3, 10}, {2, 20}};
  t.stss = std::vector<uint32_t>{2, 4};
  directories_t d;
  build(t, &d);
  ASSERT_TRUE(d.tables);
  auto r = d.tables->open(d.none);
  struct at_case {
    uint64_t time;
    uint32_t sample;
  };
  for (at_case c : {at_case{0, 0}, at_case{1, 1}, at_case{10, 1}, at_case{11, 2}, at_case{29, 3},
                    at_case{30, 3}, at_case{31, 4}, at_case{50, 4}, at_case{51, 5}, at_case{70, 5},
                    at_case{1000, 5}})
    EXPECT_EQ(r->sample_at(c.time), c.sample) << "time " << c.time;
  // Past the last sample the track's end is the answer.
  for (uint32_t j : {5u, 6u, UINT32_MAX}) EXPECT_EQ(r->time_of(j), 70u) << "sample " << j;
  EXPECT_EQ(r->time_of(4), 50u);
  // Before the first sync sample: the first one, so that a cut still
  // begins on a keyframe.
  struct sync_case {
    uint32_t sample;
    uint32_t at_or_before;
    uint32_t after;
  };
  for (sync_case c : {sync_case{0, 1, 1}, sync_case{1, 1, 3}, sync_case{2, 1, 3}, sync_case{3, 3, 5},
                      sync_case{4, 3, 5}, sync_case{9, 3, 5}})
    EXPECT_EQ(std::make_pair(r->sync_at_or_before(c.sample), r->sync_after(c.sample)),
              std::make_pair(c.at_or_before, c.after))
        << "sample " << c.sample;

  // Without a sync table every sample is one; with an empty one none is,
  // and the sample asked for stands for itself.
  for (bool empty : {false, true}) {
    track_tables u = t;
    u.stss.reset();
    if (empty) u.stss = std::vector<uint32_t>{};
    directories_t e;
    build(u, &e);
    auto q = e.tables->open(e.none);
    EXPECT_EQ(q->has_sync_table(), empty);
    EXPECT_EQ(q->is_sync(2), !empty);
    EXPECT_EQ(q->sync_at_or_before(2), 2u);
    EXPECT_EQ(q->sync_after(2), empty ? 5u : 3u);
  }
}

TEST(TrackSamples, StandingAndLongTimes) {
  // A first run of no duration still puts time 0 at sample 0.
  track_tables t = base({{0, 6, 1}}, 1, 6);
  t.stts = {{4, 0}, {2, 10}};
  directories_t d;
  build(t, &d);
  auto r = d.tables->open(d.none);
  EXPECT_EQ(r->sample_at(0), 0u);
  EXPECT_EQ(r->sample_at(5), 5u);
  EXPECT_EQ(r->time_of(5), 10u);

  // Times beyond 32 bits.
  track_tables big = base({{0, 1, 1}}, 100000, 100000);
  big.stts = {{100000, 90000}};
  directories_t b;
  build(big, &b);
  auto q = b.tables->open(b.none);
  uint64_t const end = 99999ull * 90000;
  EXPECT_EQ(q->time_of(99999), end);
  EXPECT_EQ(q->sample_at(end), 99999u);
  EXPECT_EQ(q->sample_at(end + 1), 100000u);
}

TEST(TrackSamples, ASyncTableOutOfOrderIsSortedOnce) {
  track_tables t = base({{0, 3, 1}}, 3, 9);
  t.stss = std::vector<uint32_t>{9, 7, 4, 1};
  directories_t d;
  build(t, &d);
  ASSERT_TRUE(d.tables);
  auto r = d.tables->open(d.none);
  EXPECT_EQ(r->sync_at_or_before(5), 3u);  // sample number 4
  EXPECT_EQ(r->sync_after(3), 6u);
  EXPECT_EQ(r->sync_after(8), 9u);  // none follows: the track's end
  // Kept as a sorted copy, the only per-entry memory the directory holds.
  EXPECT_GE(d.tables->bytes(), 4 * sizeof(uint32_t));
}

TEST(TrackSamples, TracksWithoutSamplesHaveNoDirectory) {
  slice_reader_t none(-1);
  struct missing_case {
    char const* name;
    track_tables tables;
  } cases[] = {{"no chunks", base({{0, 3, 1}}, 0, 3)},
               {"runs past every chunk", base({{5, 3, 1}}, 3, 9)},
               {"no decoding times", [] {
                  track_tables t = base({{0, 3, 1}}, 3, 9);
                  t.stts.clear();
                  return t;
                }()}};
  for (missing_case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto moov = stb::make_moov(1000, {c.tables});
    EXPECT_EQ(samples_from_tables(moov->traks[0].get(), none, 0), nullptr);
  }
}

}  // namespace

namespace {

// A sound track of the sizes given, all in one chunk, each sample a
// size of its own, prepared from its file.
struct one_chunk_movie_t {
  lt::TempDir dir;
  uint64_t chunk_offset = 0;
  int fd = -1;
  std::shared_ptr<prepared_movie_t const> prepared;

  explicit one_chunk_movie_t(std::vector<uint32_t> const& sizes) {
    lt::box_movie_options options;
    options.tracks[0].handler = "soun";
    options.tracks[0].sample_sizes = sizes;
    options.tracks[0].sample_delta = 40;
    uint64_t bytes = 0;
    for (uint32_t size : sizes) bytes += size;
    chunk_offset = lt::box_movie_ftyp().size() + lt::box_movie_moov(options).size() + 8;
    options.tracks[0].chunk_offset = chunk_offset;
    std::string const path = dir.file("one_chunk.mp4");
    lt::write_file(path, lt::box_movie_ftyp() + lt::box_movie_moov(options) +
                             lt::box("mdat", std::string(static_cast<size_t>(bytes), '\x5a')));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file_identity_t identity;
    if (fd < 0 || !file_identity_of(fd, &identity)) return;
    prepared = prepare_movie(fd, path.c_str(), identity.size, identity, OPEN_ALL, 0);
  }
  ~one_chunk_movie_t() {
    if (fd >= 0) close(fd);
  }
};

// A million one-byte samples: a crafted movie whose every cut would add
// up the sizes before its first sample.
TEST(TrackTables, ASampleDeepInALongChunkCostsAtMostOneMarksWorth) {
  constexpr uint32_t count = 1000000;
  one_chunk_movie_t const m(std::vector<uint32_t>(count, 1));
  ASSERT_TRUE(m.prepared);
  ASSERT_FALSE(m.prepared->refusal) << m.prepared->refusal->reason;
  // Each sample asked for by itself, from a reader of its own: where it
  // lies, and what finding it read of the file.
  for (uint32_t j : {0u, 255u, 256u, 257u, 123456u, 999999u}) {
    SCOPED_TRACE(j);
    slice_reader_t slices(m.fd);
    track_readers_t const readers = m.prepared->open_tracks(slices);
    uint64_t pos = 0;
    readers.get()[0]->read(j, j + 1, [&pos](sample_info_t const& s) {
      pos = s.pos;
      return true;
    });
    EXPECT_FALSE(slices.failed());
    EXPECT_EQ(pos, m.chunk_offset + j);
    // At most one block of sizes and one of each run table, never the
    // sizes before the sample (4 MB for the last one before).
    EXPECT_LT(slices.bytes_read(), 8u * (TABLE_MARK_ENTRIES + 1) * 4);
  }
}

// A walk in order of a long table left in the file reads it in blocks
// that grow along the walk: a few reads, each byte about once, instead of
// a read every TABLE_MARK_ENTRIES entries (400 for the whole walk here).
TEST(TrackTables, AWalkInOrderReadsItsTablesInFewReads) {
  constexpr uint32_t count = 100000;
  std::vector<uint32_t> sizes(count);
  for (uint32_t j = 0; j != count; ++j) sizes[j] = 1 + j % 7;
  one_chunk_movie_t const m(sizes);
  ASSERT_TRUE(m.prepared);
  ASSERT_FALSE(m.prepared->refusal) << m.prepared->refusal->reason;
  struct walk_case {
    uint32_t first;
    uint32_t end;
  };
  for (walk_case const w : {walk_case{0, count}, walk_case{count / 2, count}, walk_case{12345, 52345},
                            walk_case{99000, count}}) {
    SCOPED_TRACE(std::to_string(w.first) + "-" + std::to_string(w.end));
    slice_reader_t slices(m.fd);
    track_readers_t const readers = m.prepared->open_tracks(slices);
    uint32_t next = w.first;
    bool sizes_alike = true;
    readers.get()[0]->read(w.first, w.end, [&](sample_info_t const& s) {
      sizes_alike = sizes_alike && s.number == next && s.size == sizes[next];
      ++next;
      return true;
    });
    EXPECT_FALSE(slices.failed());
    EXPECT_EQ(next, w.end);
    EXPECT_TRUE(sizes_alike);
    // Blocks doubling from a mark's worth up to 64 KiB (16,384 sizes a
    // read), each size read once; the last block may reach past the walk.
    uint64_t const walked = uint64_t{w.end - w.first} * 4;
    EXPECT_LE(slices.reads(), 8 + walked / (64 << 10) + 1);
    EXPECT_LE(slices.bytes_read(), walked + (64 << 10) + 4 * (TABLE_MARK_ENTRIES + 1) * 4);
  }
}

}  // namespace
