// Long movies at fine time scales: their times do not fit 32 bits, and cuts
// deep into them land where asked. Made cheaply: tiny pictures, one a
// second (or one every ten seconds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit_movies.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

struct long_case {
  char const* query;
  double first;     // the source moment of the answer's first picture
  double duration;  // what the answer declares
};

void expect_cuts(std::string const& movie, double picture_seconds, std::vector<long_case> const& cases) {
  ASSERT_FALSE(movie.empty());
  std::vector<lt::probe_packet> const source = lt::probe_packets(movie, "video");
  lt::TempDir dir;
  for (long_case const& c : cases) {
    SCOPED_TRACE(c.query);
    lt::answer_t const a = lt::answer(dir, movie, c.query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(lt::decode_errors(a.path), "");
    EXPECT_NEAR(lt::probe_number(a.path, "format=duration"), c.duration, 0.001);
    std::vector<lt::probe_packet> const got = lt::probe_packets(a.path, "video");
    ASSERT_FALSE(got.empty());
    size_t const index = static_cast<size_t>(c.first / picture_seconds + 0.5);
    ASSERT_LT(index, source.size());
    EXPECT_EQ(got.front().hash, source[index].hash) << "the answer starts with the picture at " << c.first << " s";
  }
}

// 80 minutes, movie time in microseconds: 4500 s are 4.5e9 ticks.
TEST(LongMovies, EightyMinutesAtOneMegahertz) {
  std::string const movie = lt::ffmpeg_fixture(
      "long_80min_1mhz.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=4800", "-c:v", "libx264",
                              "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-threads", "1",
                              "-movie_timescale", "1000000"});
  expect_cuts(movie, 1.0, {{"start=4500&end=4520", 4500, 20}, {"start=4500", 4500, 300}, {"start=4295", 4290, 510}});
}

// 30 hours at 90 kHz in the movie and the track: 9.7e9 ticks; keyframes
// every minute.
TEST(LongMovies, ThirtyHoursAtNinetyKilohertz) {
  std::string const movie = lt::ffmpeg_fixture(
      "long_30h_90khz.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=0.1:duration=108000", "-c:v", "libx264",
                             "-preset", "ultrafast", "-g", "6", "-pix_fmt", "yuv420p", "-threads", "1",
                             "-movie_timescale", "90000", "-video_track_timescale", "90000"});
  expect_cuts(movie, 10.0,
              {{"start=100000&end=100100", 99960, 140}, {"start=100000", 99960, 8040}, {"start=200000", 107940, 60}});
}

}  // namespace
