// A fragmented movie's track read from its runs (what a prepared movie
// keeps: the runs, their entries read from the file) answers every
// question as its sample index does (what the plain road builds sample
// by sample, and what the tables of its answers were rebuilt from), over
// the layouts fragments come in; and it costs what the runs hold, not
// what their samples are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "directory_alike.h"
#include "fragment_boxes.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "index_samples.h"
#include "index_tables.h"
#include "prepared_movie.h"
#include "test_util.h"
#include "track_directory.h"

namespace {

using lt::be32;
using lt::be64;
using lt::fb_sample;
using lt::full_box;

std::string const reference_dir = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/";

constexpr uint32_t SYNC = 0x02000000;
constexpr uint32_t NON_SYNC = 0x01010000;

// One run of a track fragment: its trun flags and entries, and the bytes
// left between its data and the run before it (0: it continues them).
struct run_spec {
  uint32_t flags;
  std::vector<fb_sample> samples;
  uint32_t first_flags = 0;
  uint32_t version = 0;
  uint32_t gap = 0;
};

// A moof of one track fragment (its base the moof) and the mdat of its
// runs' samples; tfdt, when given, its decode time.
std::string fragment(uint32_t sequence, lt::fb_tfhd_fields tfhd, std::optional<uint64_t> tfdt,
                     std::vector<run_spec> const& runs) {
  tfhd.flags |= 0x020000;
  std::string const head = lt::fb_tfhd(tfhd) + (tfdt ? full_box("tfdt", 1, 0, be64(*tfdt)) : "");
  auto moof = [&](std::vector<int32_t> const& offsets) {
    std::vector<std::string> truns;
    for (size_t r = 0; r != runs.size(); ++r)
      truns.push_back(lt::fb_trun(runs[r].flags | 0x000001, runs[r].samples, offsets[r], runs[r].first_flags, -1,
                                  runs[r].version));
    return lt::fb_moof(sequence, {lt::fb_traf(head, truns)});
  };
  std::vector<int32_t> offsets(runs.size(), 0);
  uint64_t const moof_size = moof(offsets).size();
  std::string media;
  for (size_t r = 0; r != runs.size(); ++r) {
    media += std::string(runs[r].gap, 'g');
    offsets[r] = static_cast<int32_t>(moof_size + 8 + media.size());
    for (size_t k = 0; k != runs[r].samples.size(); ++k) {
      uint32_t const size = runs[r].flags & 0x200 ? runs[r].samples[k].size : tfhd.default_sample_size;
      media += std::string(size, static_cast<char>('a' + (sequence + r + k) % 26));
    }
  }
  return moof(offsets) + lt::box("mdat", media);
}

// `count` entries whose fields vary: durations 10 to 13, sizes 1 to 50,
// a sync sample every 7th, offsets of both signs (`signed_offsets`) or
// none and positive ones.
std::vector<fb_sample> varied(uint32_t count, bool signed_offsets) {
  std::vector<fb_sample> v;
  for (uint32_t j = 0; j != count; ++j) {
    uint32_t const offset = j % 3 == 0 ? 0 : signed_offsets ? static_cast<uint32_t>(-20) : 20;
    v.push_back({10 + j % 4, 1 + j % 50, j % 7 == 0 ? SYNC : NON_SYNC, offset});
  }
  return v;
}

std::string head(std::string const& handler = "vide") {
  return lt::fb_file_head({lt::fb_fragmented_track(handler, 1)}, lt::fb_mvex({lt::fb_trex(1)}));
}

struct layout_case {
  char const* name;
  std::string file;
};

std::vector<layout_case> layouts() {
  lt::fb_tfhd_fields plain;
  lt::fb_tfhd_fields defaults;
  defaults.flags = 0x000038;  // duration, size and flags from the tfhd
  defaults.default_sample_duration = 40;
  defaults.default_sample_size = 3;
  defaults.default_sample_flags = NON_SYNC;
  std::vector<fb_sample> const bare(600);  // every field a default
  return {
      {"every field in the entries, runs longer than a mark's span",
       head() + fragment(1, plain, 0, {{0xF00, varied(1000, true), 0, 1}}) +
           fragment(2, plain, 10000, {{0xF00, varied(300, false)}})},
      {"defaults only, a constant size; runs that continue each other's bytes and one that does not",
       head() + fragment(1, defaults, std::nullopt,
                         {{0x004, bare, SYNC}, {0x004, bare, SYNC}, {0x004, bare, SYNC, 0, 5}})},
      {"decode times that leave a gap, overlap and regress",
       head() + fragment(1, plain, 0, {{0x700, varied(20, false)}}) +
           fragment(2, plain, 5000, {{0x700, varied(20, false)}}) +
           fragment(3, plain, 5100, {{0x700, varied(20, false)}}) +
           fragment(4, plain, 10, {{0x700, varied(20, false)}})},
      {"an empty run between two, and sizes of 0",
       head() + fragment(1, plain, 0,
                         {{0x700, {{10, 0, SYNC, 0}, {10, 4, NON_SYNC, 0}}},
                          {0x700, {}},
                          {0x700, {{0, 0, NON_SYNC, 0}, {10, 0, SYNC, 0}}}})},
      {"no sync sample at all", head() + fragment(1, plain, 0, {{0x700, lt::fb_samples(300, 10, 2, {})}})},
      {"ffmpeg's fragmented movie", lt::read_file(reference_dir + "fragmented.mp4")},
      {"ffmpeg's movie with samples of its own before the fragments",
       lt::read_file(reference_dir + "fragmented_moov.mp4")},

  };
}

struct opened_t {
  explicit opened_t(std::string const& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    file_identity_of(fd, &identity);
  }
  ~opened_t() { close(fd); }
  int fd;
  file_identity_t identity;
};

TEST(TrackRuns, AnswerAsTheSampleIndexDoes) {
  lt::TempDir dir;
  for (layout_case const& c : layouts()) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file("movie.mp4");
    lt::write_file(path, c.file);
    opened_t const opened(path);
    std::shared_ptr<prepared_movie_t const> const movie =
        prepare_movie(opened.fd, path.c_str(), opened.identity.size, opened.identity, OPEN_ALL, 0);
    ASSERT_FALSE(movie->refusal) << movie->refusal->reason;

    std::unique_ptr<mp4_context_t> plain(mp4_open(path.c_str(), c.file.size(), OPEN_ALL, 0));
    ASSERT_TRUE(plain);
    moov_t* moov = plain->moov.get();
    ASSERT_EQ(moov_build_index(plain.get(), moov), 1);
    ASSERT_EQ(moov_tables_from_index(plain.get(), moov, c.file.size()), 1);
    ASSERT_EQ(movie->tracks.size(), moov->traks.size());
    for (uint32_t i = 0; i != moov->traks.size(); ++i) {
      SCOPED_TRACE("track " + std::to_string(i + 1));
      std::unique_ptr<track_samples_t const> const index = samples_from_index(moov->traks[i].get(), true);
      ASSERT_EQ(movie->samples(i) != nullptr, index != nullptr);
      if (!index) continue;
      slice_reader_t file(opened.fd);
      lt::expect_directories_alike(*movie->samples(i), *index, &file);
      EXPECT_FALSE(file.failed());
    }
    EXPECT_EQ(movie->context->moov->mvex, nullptr);
  }
}

// Runs placed outside the file refuse the movie, naming the track.
TEST(TrackRuns, RunOutsideTheFileRefusesTheMovie) {
  lt::TempDir dir;
  std::string const path = dir.file("outside.mp4");
  std::string const file =
      head() + lt::fb_moof(1, {lt::fb_traf(lt::fb_tfhd({}), {lt::fb_trun(0x000301, {{100, 10, 0, 0}}, 1 << 20)})}) +
      lt::box("mdat", "x");
  lt::write_file(path, file);
  opened_t const opened(path);
  std::shared_ptr<prepared_movie_t const> const movie =
      prepare_movie(opened.fd, path.c_str(), opened.identity.size, opened.identity, OPEN_ALL, 0);
  ASSERT_TRUE(movie->refusal);
  EXPECT_EQ(movie->refusal->kind, refusal_kind_t::unsupported_media);
  EXPECT_EQ(movie->refusal->reason, "the samples of track 1 lie outside the file");
}

}  // namespace

namespace {

// Resident bytes of this process.
uint64_t resident_bytes() {
  std::string const statm = lt::read_file("/proc/self/statm");
  uint64_t pages = 0;
  std::sscanf(statm.c_str(), "%*u %" SCNu64, &pages);
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// 4,194,304 samples of one byte (what a sample index could hold at most)
// in 1,024 fragments of one run each, their sizes in the entries, a sync
// sample at each fragment's start: 21 MB.
constexpr uint32_t FRAGMENTS = 1024;
constexpr uint32_t RUN = 4096;

std::string many_samples() {
  lt::fb_tfhd_fields tfhd;
  tfhd.flags = 0x000028;  // duration and flags from the tfhd
  tfhd.default_sample_duration = 1;
  tfhd.default_sample_flags = NON_SYNC;
  std::string file = head();
  std::vector<fb_sample> const samples(RUN, fb_sample{0, 1, 0, 0});
  for (uint32_t f = 0; f != FRAGMENTS; ++f)
    file += fragment(f + 1, tfhd, uint64_t{f} * RUN, {{0x204, samples, SYNC}});
  return file;
}

TEST(TrackRuns, MillionsOfSamplesPrepareWithinWhatTheirRunsHold) {
  lt::TempDir dir;
  std::string const path = dir.file("many.mp4");
  {
    std::string const file = many_samples();
    lt::write_file(path, file);
  }
  opened_t const opened(path);
  uint64_t const before = resident_bytes();
  std::shared_ptr<prepared_movie_t const> const movie =
      prepare_movie(opened.fd, path.c_str(), opened.identity.size, opened.identity, OPEN_ALL, 0);
  uint64_t const growth = resident_bytes() - before;
  ASSERT_FALSE(movie->refusal) << movie->refusal->reason;
  uint64_t constexpr bound = 16ull << 20;
  EXPECT_LT(movie->bytes, bound);
#if defined(__SANITIZE_ADDRESS__)
  (void)growth;  // the sanitizers keep what was freed: the moofs read on the way
#else
  EXPECT_LT(growth, bound);
#endif
  track_samples_t const* samples = movie->samples(0);
  ASSERT_NE(samples, nullptr);
  ASSERT_EQ(samples->count(), FRAGMENTS * RUN);

  // A segment deep in the movie: its keyframe found, its samples read.
  // The entries of the runs it needs are read, a block at a time, not the
  // 16 MB of them all.
  slice_reader_t file(opened.fd);
  std::unique_ptr<track_reader_t> reader = samples->open(file);
  uint32_t const first = reader->sync_at_or_before(reader->sample_at(3000000));
  uint32_t const end = reader->sync_after(first + RUN);
  EXPECT_EQ(first, 3000000 / RUN * RUN);
  EXPECT_EQ(end, first + 2 * RUN);
  uint64_t bytes = 0;
  uint32_t read = 0;
  EXPECT_TRUE(reader->read(first, end, [&](sample_info_t const& s) {
    bytes += s.size;
    ++read;
    return s.number == first + read - 1;
  }));
  EXPECT_EQ(read, end - first);
  EXPECT_EQ(bytes, end - first);
  EXPECT_FALSE(file.failed());
  // Each of its two runs' entries once (16 KB each), and a few blocks to
  // find them.
  EXPECT_LT(file.bytes_read(), 3u * RUN * 4);
}

// The runs are bounded as a movie's directory: more than the bound
// refuses the movie, naming it. They all lie in one track fragment, which
// is read in one pass: a walk over the runs before each one added would
// not end within the test's time.
TEST(TrackRuns, RunsPastTheirBoundRefuseTheMovie) {
  // Runs of one sample each, one more than fill the bound.
  uint64_t const runs = MP4_MAX_FRAGMENT_RUN_BYTES / sizeof(trak_run_t) + 1;
  std::string const trun = lt::fb_trun(0x000200, {{0, 0, 0, 0}});
  std::string truns;
  truns.reserve(trun.size() * runs);
  for (uint64_t r = 0; r != runs; ++r) truns += trun;
  std::string file = head() + lt::box("moof", lt::fb_mfhd(1) + lt::box("traf", lt::fb_tfhd({}) + truns));
  file += lt::box("mdat", "x");
  lt::TempDir dir;
  std::string const path = dir.file("runs.mp4");
  lt::write_file(path, file);
  opened_t const opened(path);
  std::shared_ptr<prepared_movie_t const> const movie =
      prepare_movie(opened.fd, path.c_str(), opened.identity.size, opened.identity, OPEN_ALL, 0);
  ASSERT_TRUE(movie->refusal);
  EXPECT_EQ(movie->refusal->kind, refusal_kind_t::unsupported_media);
  std::string const& reason = movie->refusal->reason;
  EXPECT_NE(reason.find("the most a movie's runs may take"), std::string::npos) << reason;
  EXPECT_NE(reason.find(std::to_string(MP4_MAX_FRAGMENT_RUN_BYTES)), std::string::npos) << reason;
}

}  // namespace
