// Fragmented movies made by ffmpeg, trimmed by the command-line tool: every
// response is an ordinary progressive MP4 that decodes from a pipe, starts
// its video on a keyframe and holds exactly the source samples of the
// keyframe-aligned range.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_util.h"
#include "trim_support.h"

namespace {

std::string const tool = std::string(LUMBREL_BINARY_DIR) + "/lumbrel";

std::vector<std::string> join(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> all;
  for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::string> const video_20s = {"-f", "lavfi", "-i", "testsrc=duration=20:size=160x120:rate=25"};
std::vector<std::string> const audio_20s = {"-f", "lavfi", "-i",
                                            "sine=frequency=440:sample_rate=44100:duration=20"};
std::vector<std::string> const h264 = {"-c:v", "libx264", "-preset",  "ultrafast",
                                       "-g",   "50",      "-pix_fmt", "yuv420p"};
std::vector<std::string> const aac = {"-c:a", "aac", "-b:a", "64k"};
std::vector<std::string> const fragmented = {"-movflags", "frag_keyframe+empty_moov+default_base_moof"};

std::vector<lt::trim_movie> const movies = {
    // Every sample in fragments, one fragment per keyframe.
    {"frag_empty_moov.mp4", join({video_20s, audio_20s, h264, aac, fragmented})},
    // Each track fragment names its base offset in the file.
    {"frag_explicit_base.mp4",
     join({video_20s, audio_20s, h264, aac, {"-movflags", "frag_keyframe+empty_moov"}})},
    // Smooth Streaming layout, closed by a random access index.
    {"frag_smooth.ismv", join({video_20s, audio_20s, h264, aac})},
    // The movie itself holds the first fragment's samples in its tables.
    {"frag_in_moov.mp4", join({video_20s, audio_20s, h264, aac, {"-movflags", "frag_keyframe"}})},
    // B-frames: composition offsets in the runs.
    {"frag_bframes.mp4",
     join({video_20s,
           audio_20s,
           {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p"},
           aac,
           fragmented})},
    // Fragments every half second, keyframes every two: a fragment is no
    // keyframe, the sample flags are.
    {"frag_half_second.mp4",
     join({video_20s,
           audio_20s,
           h264,
           aac,
           {"-frag_duration", "500000", "-movflags", "empty_moov+default_base_moof"}})},
    {"frag_audio.mp4", join({audio_20s, aac, fragmented})},
};

using lt::trim_query;

std::vector<trim_query> const queries = lt::trim_queries({
    {"start=19.5", 19.5, 0},  // inside the last fragment
});

uint64_t box_size_at(std::string const& bytes, size_t pos) {
  auto byte = [&bytes](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
  uint64_t size = byte(pos) << 24 | byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
  if (size == 1 && pos + 16 <= bytes.size()) {
    size = 0;
    for (size_t i = 0; i != 8; ++i) size = size << 8 | byte(pos + 8 + i);
  }
  return size;
}

// Types of the top-level boxes, in order; "damaged" where a size does not fit.
std::vector<std::string> top_level_types(std::string const& bytes) {
  std::vector<std::string> types;
  for (size_t pos = 0; pos + 8 <= bytes.size();) {
    uint64_t const size = box_size_at(bytes, pos);
    if (size < 8 || size > bytes.size() - pos) {
      types.push_back("damaged");
      break;
    }
    types.push_back(bytes.substr(pos + 4, 4));
    pos += size;
  }
  return types;
}

std::string first_box(std::string const& bytes, std::string const& type) {
  for (size_t pos = 0; pos + 8 <= bytes.size();) {
    uint64_t const size = box_size_at(bytes, pos);
    if (size < 8 || size > bytes.size() - pos) break;
    if (bytes.compare(pos + 4, 4, type) == 0) return bytes.substr(pos, size);
    pos += size;
  }
  return "";
}

// ffprobe gives the last packet of a fragmented stream the duration of
// the one before it, while the stream's duration (and the run in the file)
// says how long it really is; the expected durations take the file's word.
void take_stream_end_from_duration(lt::probe_result* probe) {
  for (lt::probe_stream& s : probe->streams) {
    if (s.packets.size() < 2 || s.duration <= 0 || s.time_base_num == 0) continue;
    long long const end = std::llround(s.duration * static_cast<double>(s.time_base_den) /
                                       static_cast<double>(s.time_base_num));
    lt::probe_packet& last = s.packets.back();
    long long const duration = end - (last.dts - s.packets.front().dts);
    if (duration > 0) last.duration = duration;
  }
}

class TrimFragmented : public ::testing::TestWithParam<lt::trim_movie> {};

TEST_P(TrimFragmented, EveryQueryServesTheKeptSamplesAsAProgressiveMovie) {
  lt::trim_movie const& movie = GetParam();
  std::string const source_path = lt::ffmpeg_fixture(movie.name, movie.args);
  ASSERT_FALSE(source_path.empty());
  lt::probe_result source = lt::probe_file(source_path);
  ASSERT_TRUE(source.ok) << source.error;
  take_stream_end_from_duration(&source);
  lt::TempDir dir;
  for (trim_query const& q : queries) {
    SCOPED_TRACE(movie.name + " ?" + q.query);
    std::string const out = dir.file("out.mp4");
    lt::CommandResult r = lt::run_command({tool, "-o", out, source_path, q.query});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.err.find("lumbrel: 200 OK")) << r.err;
    lt::expect_trimmed(movie.name + " ?" + q.query, source, out, q.start, q.end);

    // Progressive: the movie comes first and no fragment is announced, so
    // a player reading from a pipe decodes it whole.
    std::string const body = lt::read_file(out);
    lt::CommandResult piped =
        lt::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", "-", "-f", "null", "-"}, body);
    EXPECT_EQ(0, piped.exit_code);
    EXPECT_EQ("", piped.err);
    std::vector<std::string> const layout = {"ftyp", "free", "moov", "mdat"};
    EXPECT_EQ(layout, top_level_types(body));
    std::string const moov = first_box(body, "moov");
    EXPECT_EQ(std::string::npos, moov.find("mvex"));
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, TrimFragmented, ::testing::ValuesIn(movies),
                         [](::testing::TestParamInfo<lt::trim_movie> const& info) {
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
