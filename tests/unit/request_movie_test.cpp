// The request's movie: a request may hold several, each with its own
// reads, readers and kept ranges.
#include "request_movie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "split.h"
#include "test_util.h"

namespace {

// Keeps a file open for one test. `file.path` points into this object's own `path` and the
// destructor closes the descriptor, so an instance must stay where it was made and not be copied.
struct opened_movie_t {
  std::string path;
  media_file_t file{nullptr, -1, {}};
  explicit opened_movie_t(std::string p) : path(std::move(p)) {
    file.path = path.c_str();
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The identity is taken only once the open has succeeded. A failure is recorded but does not
    // stop the constructor, which leaves `fd` negative for the destructor to skip.
    EXPECT_TRUE(file.fd >= 0 && file_identity_of(file.fd, &file.identity)) << path;
  }
  ~opened_movie_t() {
    if (file.fd >= 0) close(file.fd);
  }
};

struct query_t {
  mp4_split_options_t options;
  explicit query_t(std::string const& q) {
    EXPECT_EQ(mp4_split_options_set(&options, q.c_str(), static_cast<unsigned>(q.size())), 1) << q;
  }
};

// Sums the half-open ranges, `start` and `end` being parallel: starts {0, 10} with ends {5, 30}
// give 5 + 20 = 25.
size_t kept_samples(kept_ranges_t const& kept) {
  size_t n = 0;
  for (size_t i = 0; i != kept.start.size(); ++i) n += kept.end[i] - kept.start[i];
  return n;
}

TEST(RequestMovie, TwoMoviesOfOneRequestKeepTheirOwnReadsAndRanges) {
  lt::TempDir dir;
  std::string const reference = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/";
  // Works on copies, since one of the files is truncated below.
  lt::write_file(dir.file("video.mp4"), lt::read_file(reference + "video.mp4"));
  lt::write_file(dir.file("tracks.mp4"), lt::read_file(reference + "tracks.mp4"));
  opened_movie_t a(dir.file("video.mp4"));
  opened_movie_t b(dir.file("tracks.mp4"));
  request_movie_t first(a.file, nullptr, 0);
  request_movie_t second(b.file, nullptr, 0);
  ASSERT_EQ(first.refusal(), nullptr);
  ASSERT_EQ(second.refusal(), nullptr);

  query_t whole("");
  query_t cut("start=1&end=2");
  ASSERT_FALSE(first.split(&whole.options));
  ASSERT_FALSE(second.split(&cut.options));
  // Each split is its movie's own: the other's ranges are left as they were.
  EXPECT_EQ(first.kept().start.size(), first.moov()->traks.size());
  EXPECT_EQ(second.kept().start.size(), second.moov()->traks.size());
  size_t const all = kept_samples(first.kept());
  size_t const some = kept_samples(second.kept());
  EXPECT_GT(all, 0u);
  EXPECT_GT(some, 0u);
  EXPECT_FALSE(first.kept().window.timeline);
  EXPECT_TRUE(second.kept().window.timeline);

  // One movie changed under the request fails that movie's reads alone.
  ASSERT_EQ(truncate(b.path.c_str(), 4096), 0);
  EXPECT_TRUE(first.whole());
  EXPECT_FALSE(second.whole());
  // The same cut succeeded above, so only the truncation can account for this refusal.
  std::optional<refusal_t> const torn = second.split(&cut.options);
  ASSERT_TRUE(torn);
  EXPECT_EQ(torn->kind, refusal_kind_t::internal);
  EXPECT_NE(torn->reason.find("cannot be read in full"), std::string::npos) << torn->reason;
  EXPECT_FALSE(first.split(&whole.options));
  // A repeated split replaces the kept ranges; were they added to, this total would have grown.
  EXPECT_EQ(kept_samples(first.kept()), all);
}

TEST(RequestMovie, AMovieThatCannotBeServedIsARefusalWithItsReason) {
  lt::TempDir dir;
  // Read as an MP4 box header, the first four bytes 0x78787878 claim a size of 2021161080 bytes,
  // far past the 4000 present.
  lt::write_file(dir.file("junk.mp4"), std::string(4000, 'x'));
  opened_movie_t junk(dir.file("junk.mp4"));
  request_movie_t movie(junk.file, nullptr, 0);
  ASSERT_NE(movie.refusal(), nullptr);
  EXPECT_EQ(movie.refusal()->kind, refusal_kind_t::unsupported_media);
  EXPECT_EQ(movie.refusal()->reason, "Reached end of file prematurely");
}

TEST(RequestMovie, ACutThatKeepsNothingIsRefused) {
  opened_movie_t a(std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/video.mp4");
  request_movie_t movie(a.file, nullptr, 0);
  // The movie itself is accepted; the refusal comes only from splitting it with an end before its
  // start.
  ASSERT_EQ(movie.refusal(), nullptr);
  query_t backwards("start=2&end=1");
  std::optional<refusal_t> const refusal = movie.split(&backwards.options);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, refusal_kind_t::unsupported_media);
  EXPECT_EQ(refusal->reason, "the range holds no keyframe-aligned samples");
}

}  // namespace
