// Sound and picture of a cut start together: measured on the content, for
// every sound codec ffmpeg here puts into an MP4 (PCM into a QuickTime
// movie). The picture's place in the source comes from its hash, the
// sound's from correlating a noise track against the source's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "edit_movies.h"
#include "test_util.h"

namespace {

constexpr int rate = 48000;

struct codec_case {
  char const* name;
  char const* file;  // fixture name; its extension picks the container
  std::vector<std::string> args;
};

std::string movie_of(codec_case const& c) {
  std::vector<std::string> args = {"-f",     "lavfi", "-i",  "testsrc=duration=10:size=128x96:rate=25",
                                   "-f",     "lavfi", "-i",  "anoisesrc=d=10:c=white:r=48000:a=0.5:seed=7",
                                   "-c:v",   "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                                   "-pix_fmt", "yuv420p", "-threads", "1", "-ac", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return lt::ffmpeg_fixture(c.file, args);
}

// The first sound track decoded as players decode it (edit lists
// honoured), mono samples at 48 kHz.
std::vector<float> decoded_sound(std::string const& path) {
  lt::CommandResult const r = lt::run_command(
      {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-ac", "1", "-ar", "48000", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<float> samples(r.out.size() / sizeof(float));
  if (!samples.empty()) memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  return samples;
}

// The source sample the answer's first sample plays: the lag, within
// `around` +- `reach`, at which 0.1 s of the answer from 0.25 s on matches
// the source best.
long best_lag(std::vector<float> const& source, std::vector<float> const& answer, long around, long reach) {
  size_t const from = rate / 4;
  size_t const n = rate / 10;
  if (answer.size() < from + n) return -1;
  double best = -1;
  long lag = -1;
  for (long l = std::max(0L, around - reach); l <= around + reach; ++l) {
    if (static_cast<size_t>(l) + from + n > source.size()) break;
    double dot = 0, energy = 0;
    for (size_t i = 0; i != n; ++i) {
      double const a = answer[from + i];
      double const b = source[static_cast<size_t>(l) + from + i];
      dot += a * b;
      energy += b * b;
    }
    double const score = energy > 0 ? dot / std::sqrt(energy) : 0;
    if (score > best) {
      best = score;
      lag = l;
    }
  }
  return lag;
}

TEST(AvSync, SoundAndPictureStartTogether) {
  std::vector<codec_case> const codecs = {
      {"AAC", "av_aac.mp4", {"-c:a", "aac", "-b:a", "96k"}},
      {"ALAC", "av_alac.mp4", {"-c:a", "alac"}},
      {"Opus", "av_opus.mp4", {"-c:a", "libopus", "-b:a", "64k"}},
      {"AC-3", "av_ac3.mp4", {"-c:a", "ac3", "-b:a", "96k"}},
      {"MP3", "av_mp3.mp4", {"-c:a", "libmp3lame", "-b:a", "96k"}},
      {"PCM", "av_pcm.mov", {"-c:a", "pcm_s16le"}},
      // A 10 MHz time scale, which ffmpeg's players count sound edits in
      // samples of.
      {"AAC in Smooth Streaming", "av_aac.ismv", {"-c:a", "aac", "-b:a", "96k", "-f", "ismv"}},
      // Pictures that lie between the movie's milliseconds.
      {"AAC at 29.97 pictures a second", "av_aac_2997.mov", {"-c:a", "aac", "-b:a", "96k", "-r", "30000/1001"}},
  };
  char const* const queries[] = {"start=3.3&end=7.1", "start=5", "start=6.1&end=8.3", "start=3.31&end=7.1&exact=1",
                                 "start=6.5&exact=1"};
  lt::TempDir dir;
  for (codec_case const& c : codecs) {
    std::string const movie = movie_of(c);
    ASSERT_FALSE(movie.empty()) << c.name;
    std::map<std::string, double> moments;
    for (lt::shown_frame const& f : lt::shown_frames(movie)) moments.emplace(f.hash, f.at);
    std::vector<float> const source = decoded_sound(movie);
    for (char const* query : queries) {
      SCOPED_TRACE(std::string(c.name) + " ?" + query);
      lt::answer_t const a = lt::answer(dir, movie, query);
      ASSERT_TRUE(a.ok) << a.message;
      std::vector<lt::shown_frame> const frames = lt::shown_frames(a.path);
      ASSERT_FALSE(frames.empty());
      ASSERT_EQ(moments.count(frames.front().hash), 1u);
      // Where the answer's timeline starts in the source, by its pictures.
      double const pictures = moments.at(frames.front().hash) - frames.front().at;
      long const expected = std::lround(pictures * rate);
      long const lag = best_lag(source, decoded_sound(a.path), expected, rate / 8);
      ASSERT_GE(lag, 0);
      long const offset = lag - expected;
      printf("A/V %-5s %-28s sound plays the source %+ld samples (%+.2f ms) from the pictures\n", c.name, query,
             offset, 1000.0 * static_cast<double>(offset) / rate);
      EXPECT_LE(std::labs(offset), 1) << "samples between sound and picture";
    }
  }
}

}  // namespace
