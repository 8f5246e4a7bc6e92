// Movies whose tables point outside the file or change while a request
// reads them: each is refused with its reason (or ends the request with
// 500), never answered as if whole, never written past a buffer; and a
// cut's media range ends with its last kept byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "output_bucket.h"
#include "prepared_movie.h"
#include "stream_process.h"
#include "test_util.h"

namespace {

std::string const reference_dir = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/";

uint32_t get_32(std::string const& b, size_t at) { return read_32(reinterpret_cast<unsigned char const*>(&b[at])); }
void put_32(std::string* b, size_t at, uint32_t v) { b->replace(at, 4, lt::be32(v)); }

// The first box of `type` in [from, to) of a box sequence: its offset, or
// npos; containers on the way to it are entered.
size_t find_box(std::string const& b, char const* type, size_t from, size_t to) {
  static char const* const containers[] = {"moov", "trak", "mdia", "minf", "stbl"};
  for (size_t at = from; at + 8 <= to;) {
    uint32_t const size = get_32(b, at);
    if (size < 8 || at + size > to) return std::string::npos;
    std::string const t = b.substr(at + 4, 4);
    if (t == type) return at;
    for (char const* c : containers)
      if (t == c) {
        size_t const inner = find_box(b, type, at + 8, at + size);
        if (inner != std::string::npos) return inner;
      }
    at += size;
  }
  return std::string::npos;
}

// The movie with the first track's stco replaced by a co64 of the same
// offsets, or of `every` for each of them when it is not 0 (the moov must
// be the file's last box, so that no other offset moves); every box
// around it grows by the wider entries.
std::string with_co64(std::string movie, uint64_t every) {
  size_t const stco = find_box(movie, "stco", 0, movie.size());
  if (stco == std::string::npos) return "";
  uint32_t const count = get_32(movie, stco + 12);
  std::string co64 = lt::be32(16 + 8 * count) + "co64" + lt::be32(0) + lt::be32(count);
  for (uint32_t j = 0; j != count; ++j) co64 += lt::be64(every != 0 ? every : get_32(movie, stco + 16 + 4 * j));
  uint32_t const grown = 4 * count;
  // The boxes that hold the stco: each starts before it and ends after it.
  std::vector<size_t> parents;
  for (char const* parent : {"moov", "trak", "mdia", "minf", "stbl"}) {
    parents.push_back(find_box(movie, parent, 0, movie.size()));
    if (parents.back() == std::string::npos || parents.back() > stco) return "";
  }
  for (size_t at : parents) put_32(&movie, at, get_32(movie, at) + grown);
  movie.replace(stco, 16 + 4 * count, co64);
  return movie;
}

struct answer_t {
  int status = 0;
  std::string reason;
  std::string body;
};

struct opened_t {
  std::string path;
  int fd = -1;
  media_file_t file{};
  explicit opened_t(std::string const& name) : path(name) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file.path = path.c_str();
    file.fd = fd;
    if (fd < 0 || !file_identity_of(fd, &file.identity)) ADD_FAILURE() << "cannot open " << path;
  }
  ~opened_t() {
    if (fd >= 0) close(fd);
  }
};

// A cut (or, with a streaming name, that resource) of the opened movie
// through the engine, with a cache of its own.
answer_t answer_of(opened_t const& movie, std::string const& query, char const* stream_name = nullptr) {
  answer_t a;
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  mp4_split_options_t options;
  mp4_split_options_set(&options, query.c_str(), static_cast<unsigned int>(query.size()));
  bucket_t* buckets = nullptr;
  if (stream_name) {
    stream_request_t request;
    request.name = parse_stream_name(stream_name);
    a.status =
        lt::take_reply(stream_process_file(movie.file, &cache, 0, request, &options), &buckets, &a.reason);
  } else {
    a.status = lt::take_reply(mp4_process_file(movie.file, &cache, 0, &options), &buckets, &a.reason);
  }
  a.body = lt::body_bytes(buckets, lt::read_file(movie.file.path));
  if (buckets) buckets_exit(buckets);
  return a;
}

TEST(DamagedTables, SamplesOutsideTheFileAreRefusedNamingTheTrack) {
  // Beside a sound track that stays whole, the video track (ID 1) is
  // damaged three ways; before, two of them answered 200: without the
  // video track, and with the offset wrapped into the answer's own head.
  std::string const movie = lt::read_file(reference_dir + "moov_end.mp4");
  size_t const stsz = find_box(movie, "stsz", 0, movie.size());
  size_t const stco = find_box(movie, "stco", 0, movie.size());
  ASSERT_NE(stsz, std::string::npos);
  ASSERT_NE(stco, std::string::npos);
  struct damage_t {
    char const* name;
    std::string bytes;
  };
  std::string constant = movie;
  put_32(&constant, stsz + 12, 16u << 20);  // every sample 16 MiB
  std::string past_end = movie;
  for (uint32_t j = 0; j != get_32(movie, stco + 12); ++j) put_32(&past_end, stco + 16 + 4 * j, 0xFFFFFFF0u);
  damage_t const damages[] = {
      {"a constant size past the file", constant},
      {"a 32-bit offset past the file", past_end},
      {"a 64-bit offset that wraps", with_co64(movie, 0xFFFFFFFFFFFFFFF0ull)},
  };
  lt::TempDir dir;
  for (damage_t const& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_FALSE(d.bytes.empty());
    std::string const path = dir.file("damaged.mp4");
    lt::write_file(path, d.bytes);
    opened_t const opened(path);
    for (std::string query : {"start=1&end=3", "start=2", ""}) {
      answer_t const a = answer_of(opened, query);
      EXPECT_EQ(a.status, 415) << query;
      EXPECT_EQ(a.reason, "the samples of track 1 lie outside the file") << query;
      EXPECT_TRUE(a.body.empty()) << query;
    }
    EXPECT_EQ(answer_of(opened, "", "seg-1-1.m4s").status, 415);
  }
  // The control: the co64 form of the same offsets answers as the movie.
  std::string const path = dir.file("co64.mp4");
  lt::write_file(path, with_co64(movie, 0));
  lt::write_file(dir.file("movie.mp4"), movie);
  answer_t const co64 = answer_of(opened_t(path), "start=2");
  EXPECT_EQ(co64.status, 200);
  EXPECT_EQ(co64.body.size(), answer_of(opened_t(dir.file("movie.mp4")), "start=2").body.size());
}

TEST(MediaRange, ACutWithoutAnEndEndsWithItsLastKeptByte) {
  // The mdat (the file's last box) made to run on 1 MiB past its samples:
  // a cut to the movie's end sends what the movie's own cut sends, not the
  // hole; so does one with an end.
  std::string const movie = lt::read_file(reference_dir + "faststart.mp4");
  size_t const mdat = movie.find("mdat") - 4;
  ASSERT_EQ(mdat + get_32(movie, mdat), movie.size());
  std::string grown = movie + std::string(1u << 20, '\0');
  put_32(&grown, mdat, get_32(movie, mdat) + (1u << 20));
  lt::TempDir dir;
  lt::write_file(dir.file("movie.mp4"), movie);
  lt::write_file(dir.file("grown.mp4"), grown);
  opened_t const original(dir.file("movie.mp4"));
  opened_t const holed(dir.file("grown.mp4"));
  for (std::string query : {"start=2", "start=0.5", "start=1&end=3"}) {
    answer_t const want = answer_of(original, query);
    answer_t const got = answer_of(holed, query);
    ASSERT_EQ(want.status, 200) << query;
    EXPECT_EQ(got.status, 200) << query;
    EXPECT_EQ(got.body.size(), want.body.size()) << query;
    EXPECT_TRUE(got.body == want.body) << query;
  }
}

TEST(InPlaceRewrite, AMovieChangedAfterItsRequestOpenedItIsRefused) {
  // The same bytes written again over the file (the same inode, a newer
  // modification time): what the request reads is no longer the movie it
  // opened, so nothing read is trusted: 500, cut and segment alike.
  std::string const movie = lt::read_file(reference_dir + "moov_end.mp4");
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, movie);
  struct case_t {
    char const* query;
    char const* stream_name;
  };
  for (case_t const c : {case_t{"start=1&end=3", nullptr}, case_t{"", nullptr}, case_t{"", "seg-1-1.m4s"},
                         case_t{"", "master.m3u8"}}) {
    SCOPED_TRACE(std::string(c.query) + " " + (c.stream_name ? c.stream_name : "cut"));
    opened_t const opened(path);
    ASSERT_EQ(answer_of(opened, c.query, c.stream_name).status, 200);
    struct timespec const later[2] = {{0, UTIME_OMIT}, {opened.file.identity.mtime_ns / 1000000000 + 5, 0}};
    int const fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, movie.data(), movie.size()), static_cast<ssize_t>(movie.size()));
    ASSERT_EQ(futimens(fd, later), 0);
    close(fd);
    answer_t const a = answer_of(opened, c.query, c.stream_name);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.empty());
  }
}

// A reader whose chunk answers change after `calls` of them, as a table
// of a file rewritten in place reads: every chunk then has a sample
// description of its own, so each makes an entry of the sample-to-chunk
// table that the reads before it did not count.
class rewritten_reader_t final : public track_reader_t {
 public:
  rewritten_reader_t(track_reader_t& real, int calls) : real_(real), calls_(calls) {}
  uint32_t count() const override { return real_.count(); }
  uint32_t chunk_count() const override { return real_.chunk_count(); }
  bool has_sync_table() const override { return real_.has_sync_table(); }
  uint32_t constant_size() const override { return real_.constant_size(); }
  bool has_offsets() const override { return real_.has_offsets(); }
  bool signed_offsets() const override { return real_.signed_offsets(); }
  uint64_t time_of(uint32_t j) override { return real_.time_of(j); }
  uint32_t sample_at(uint64_t t) override { return real_.sample_at(t); }
  int32_t offset_of(uint32_t j) override { return real_.offset_of(j); }
  int32_t least_offset() const override { return real_.least_offset(); }
  bool is_sync(uint32_t j) override { return real_.is_sync(j); }
  uint32_t sync_at_or_before(uint32_t j) override { return real_.sync_at_or_before(j); }
  uint32_t sync_after(uint32_t j) override { return real_.sync_after(j); }
  uint32_t chunk_of(uint32_t j) override { return real_.chunk_of(j); }
  chunk_info_t chunk(uint32_t k) override {
    chunk_info_t c = real_.chunk(k);
    if (calls_ == 0) c.description = k + 1;
    if (calls_ > 0) --calls_;
    return c;
  }
  bool read(uint32_t first, uint32_t end, each_t const& each) override { return real_.read(first, end, each); }

 private:
  track_reader_t& real_;
  int calls_;
};

TEST(InPlaceRewrite, TablesThatChangeWhileTheMoovIsWrittenStayInsideItsTables) {
  // The chunks change after each number of reads a walk over the kept
  // chunks could make: the written sample-to-chunk table holds what one
  // walk saw, inside its own entries (the sanitizers watch the writes).
  std::string const path = reference_dir + "tracks.mp4";
  opened_t const opened(path);
  for (int calls : {0, 1, 2, 5, 20, 200}) {
    SCOPED_TRACE(calls);
    std::shared_ptr<prepared_movie_t const> const movie =
        prepare_movie(opened.fd, path.c_str(), opened.file.identity.size, opened.file.identity, OPEN_ALL, 0);
    ASSERT_FALSE(movie->refusal);
    slice_reader_t slices(opened.fd);
    track_readers_t const real = movie->open_tracks(slices);
    size_t const tracks = movie->context->moov->traks.size();
    std::vector<std::unique_ptr<rewritten_reader_t>> owned;
    std::vector<track_reader_t*> readers;
    for (size_t i = 0; i != tracks; ++i) {
      track_reader_t* r = real.get()[i];
      owned.emplace_back(r ? new rewritten_reader_t(*r, calls) : nullptr);
      readers.push_back(owned.back().get());
    }
    mp4_split_options_t options;
    mp4_split_options_set(&options, "start=1&end=9", 13);
    std::vector<unsigned int> start(tracks), end(tracks);
    cut_window_t window;
    ASSERT_EQ(mp4_split_ranges(movie->context->moov.get(), readers.data(), 0, start.data(), end.data(),
                               &window, &options),
              1);
    std::shared_ptr<written_moov_t const> written;
    mp4_failure_t failure;
    ASSERT_EQ(write_trimmed_moov(movie->source(0, readers.data()), start.data(), end.data(), window,
                                 UINT64_MAX, &written, &failure),
              1)
        << failure.reason;
    // Each written stsc is as long as its entries and names chunks its
    // stco has.
    std::string const moov(reinterpret_cast<char const*>(written->moov.data()), written->moov.size());
    size_t stsc_seen = 0;
    for (size_t at = moov.find("stsc"); at != std::string::npos; at = moov.find("stsc", at + 4)) {
      size_t const box = at - 4;
      uint32_t const entries = get_32(moov, box + 12);
      EXPECT_EQ(get_32(moov, box), 16 + 12 * entries);
      size_t const stco = moov.find("stco", at);
      ASSERT_NE(stco, std::string::npos);
      uint32_t const chunks = get_32(moov, stco + 8);
      for (uint32_t j = 0; j != entries; ++j) EXPECT_LE(get_32(moov, box + 16 + 12 * j), chunks);
      ++stsc_seen;
    }
    EXPECT_EQ(stsc_seen, tracks);
  }
}

}  // namespace
