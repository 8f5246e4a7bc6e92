#include "trim_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>

#include "test_util.h"

namespace lt {

namespace {

std::vector<std::string> const video_20s = {"-f", "lavfi", "-i", "testsrc=duration=20:size=160x120:rate=25"};
std::vector<std::string> const audio_20s = {"-f", "lavfi", "-i",
                                            "sine=frequency=440:sample_rate=44100:duration=20"};

std::vector<std::string> join(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> all;
  for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string const subtitle_srt =
    "1\n00:00:01,000 --> 00:00:03,000\nfirst\n\n"
    "2\n00:00:06,000 --> 00:00:08,500\nsecond\n\n"
    "3\n00:00:11,000 --> 00:00:14,000\nthird\n\n"
    "4\n00:00:17,000 --> 00:00:19,000\nfourth\n\n";

std::string subtitle_file() {
  std::string const path = std::string(LUMBREL_BINARY_DIR) + "/fixtures/trim_subtitles.srt";
  make_dirs(std::string(LUMBREL_BINARY_DIR) + "/fixtures");
  write_file(path, subtitle_srt);
  return path;
}

std::vector<std::string> const h264_fixed_gop = {"-c:v", "libx264", "-preset",  "ultrafast",
                                                 "-g",   "50",      "-pix_fmt", "yuv420p"};
std::vector<std::string> const aac = {"-c:a", "aac", "-b:a", "64k"};

// Splits "a=b|c=d" into a map.
std::map<std::string, std::string> fields(std::string const& line) {
  std::map<std::string, std::string> m;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '|')) {
    size_t eq = part.find('=');
    if (eq != std::string::npos) m[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return m;
}

long long to_ll(std::string const& s) { return s.empty() || s == "N/A" ? 0 : std::atoll(s.c_str()); }
double to_d(std::string const& s) { return s.empty() || s == "N/A" ? 0 : std::atof(s.c_str()); }

}  // namespace

std::vector<trim_movie> const& trim_movies() {
  static std::vector<trim_movie> const movies = {
      {"trim_faststart.mp4", join({video_20s, audio_20s, h264_fixed_gop, aac, {"-movflags", "+faststart"}})},
      {"trim_moov_end.mp4", join({video_20s, audio_20s, h264_fixed_gop, aac})},
      {"trim_bframes.mp4",
       join({video_20s,
             audio_20s,
             {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p"},
             aac})},
      {"trim_irregular.mp4",
       join({video_20s,
             audio_20s,
             {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "1000", "-sc_threshold",
              "0", "-force_key_frames", "0,1.3,2,5.5,6,11.7,15"},
             aac})},
      {"trim_quicktime.mov", join({video_20s, audio_20s, h264_fixed_gop, aac})},
      {"trim_audio.mp4", join({audio_20s, aac})},
      {"trim_video.mp4", join({video_20s, h264_fixed_gop})},
      {"trim_subtitles.mp4", join({video_20s,
                                   audio_20s,
                                   {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=20"},
                                   {"-i", "@SUBTITLES@"},
                                   {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s"},
                                   h264_fixed_gop,
                                   aac,
                                   {"-c:s", "mov_text"}})},
      {"trim_eight.mp4", join({video_20s,
                               audio_20s,
                               {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-map", "1:a", "-map", "1:a",
                                "-map", "1:a", "-map", "1:a", "-map", "1:a"},
                               h264_fixed_gop,
                               aac})},
  };
  return movies;
}

std::string trim_movie_path(trim_movie const& movie) {
  std::vector<std::string> args = movie.args;
  for (auto& a : args)
    if (a == "@SUBTITLES@") a = subtitle_file();
  return ffmpeg_fixture(movie.name, args);
}

probe_result probe_file(std::string const& path) {
  probe_result r;
  // Edit lists are not applied: the packets are the stored samples.
  CommandResult c = run_command(
      {"ffprobe", "-v", "error", "-ignore_editlist", "1", "-show_data_hash", "MD5", "-show_entries",
       "format=duration:stream=index,codec_type,time_base,duration:packet=stream_index,dts,pts,pos,"
       "duration,size,flags,data_hash",
       "-of", "compact", path});
  if (c.exit_code != 0) {
    r.error = c.err;
    return r;
  }
  std::stringstream in(c.out);
  std::string line;
  std::vector<std::pair<int, probe_packet>> packets;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (line.rfind("packet|", 0) == 0) {
      probe_packet p;
      p.dts = to_ll(f["dts"]);
      p.pts = to_ll(f["pts"]);
      p.pos = static_cast<uint64_t>(to_ll(f["pos"]));
      p.duration = to_ll(f["duration"]);
      p.size = to_ll(f["size"]);
      p.key = f["flags"].find('K') != std::string::npos;
      p.hash = f["data_hash"];
      packets.emplace_back(static_cast<int>(to_ll(f["stream_index"])), p);
    } else if (line.rfind("stream|", 0) == 0) {
      size_t index = static_cast<size_t>(to_ll(f["index"]));
      if (r.streams.size() <= index) r.streams.resize(index + 1);
      probe_stream& s = r.streams[index];
      s.codec_type = f["codec_type"];
      std::string tb = f["time_base"];
      size_t slash = tb.find('/');
      if (slash != std::string::npos) {
        s.time_base_num = to_ll(tb.substr(0, slash));
        s.time_base_den = to_ll(tb.substr(slash + 1));
      }
      s.duration = to_d(f["duration"]);
    } else if (line.rfind("format|", 0) == 0) {
      r.format_duration = to_d(f["duration"]);
    }
  }
  for (auto& p : packets) {
    if (p.first < 0 || static_cast<size_t>(p.first) >= r.streams.size()) continue;
    r.streams[p.first].packets.push_back(p.second);
  }
  r.ok = true;
  return r;
}

std::vector<probe_packet> probe_packets(std::string const& path, std::string const& codec_type) {
  probe_result const r = probe_file(path);
  EXPECT_TRUE(r.ok) << r.error;
  for (auto const& stream : r.streams)
    if (stream.codec_type == codec_type) return stream.packets;
  ADD_FAILURE() << "no " << codec_type << " stream in " << path;
  return {};
}

namespace {

// One track as the cut point selection sees it.
struct track_view {
  probe_stream const* stream;
  uint64_t timescale;
  bool has_sync_table;          // not every sample is a sync sample
  std::vector<uint64_t> times;  // decoding times from 0, plus the end time
};

track_view view_of(probe_stream const& s) {
  track_view v{
      &s, static_cast<uint64_t>(s.time_base_den / (s.time_base_num ? s.time_base_num : 1)), false, {}};
  long long first = s.packets.empty() ? 0 : s.packets[0].dts;
  for (auto const& p : s.packets) {
    v.times.push_back(static_cast<uint64_t>(p.dts - first));
    if (!p.key) v.has_sync_table = true;
  }
  v.times.push_back(s.packets.empty()
                        ? 0
                        : static_cast<uint64_t>(s.packets.back().dts - first + s.packets.back().duration));
  return v;
}

size_t first_at_or_after(track_view const& v, uint64_t t) {
  size_t n = v.times.size() - 1;
  for (size_t i = 0; i < n; ++i)
    if (v.times[i] >= t) return i;
  return n;
}

size_t keyframe_at_or_before(track_view const& v, size_t s) {
  if (!v.has_sync_table) return s;
  auto const& packets = v.stream->packets;
  size_t k = std::min(s, packets.size() - 1);
  while (k > 0 && !packets[k].key) --k;
  return k;
}

uint32_t movie_ticks(double seconds) {
  float const v = 0.5f + static_cast<float>(seconds) * 1000.0f;
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return 0xffffffffu;
  return static_cast<uint32_t>(v);
}

}  // namespace

void expect_trimmed(std::string const& what, probe_result const& source, std::string const& response_path,
                    double start, double end) {
  SCOPED_TRACE(what);
  // (1) The response decodes without a single complaint.
  CommandResult decode =
      run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", response_path, "-f", "null", "-"});
  EXPECT_EQ(0, decode.exit_code);
  EXPECT_EQ("", decode.err);

  probe_result got = probe_file(response_path);
  ASSERT_TRUE(got.ok) << got.error;
  // Video and sound tracks are checked sample by sample here; text tracks
  // (subtitles, chapters) go with them, cut on the timeline.
  std::vector<probe_stream const*> served;
  for (auto const& s : source.streams)
    if (s.codec_type == "video" || s.codec_type == "audio") served.push_back(&s);
  std::vector<probe_stream> answered;
  for (auto const& s : got.streams)
    if (s.codec_type == "video" || s.codec_type == "audio") answered.push_back(s);
  ASSERT_EQ(served.size(), answered.size());
  EXPECT_EQ(source.streams.size(), got.streams.size()) << "every track is kept";
  got.streams = answered;

  // The cut points: tracks with sync tables first, each following the
  // times the one before it chose (movie time scale 1000, as ffmpeg writes).
  uint64_t const T = 1000;
  std::vector<size_t> order;
  std::vector<track_view> views;
  for (auto const* s : served) views.push_back(view_of(*s));
  for (size_t i = 0; i < views.size(); ++i)
    if (views[i].has_sync_table) order.push_back(i);
  for (size_t i = 0; i < views.size(); ++i)
    if (!views[i].has_sync_table) order.push_back(i);
  uint32_t start_t = start > 0 ? movie_ticks(start) : 0;
  uint32_t end_t = end > 0 ? movie_ticks(end) : 0;
  std::vector<size_t> first(views.size()), last(views.size());
  for (size_t i : order) {
    track_view const& v = views[i];
    size_t const count = v.times.size() - 1;
    size_t k = 0;
    if (start_t != 0) {
      k = keyframe_at_or_before(v, first_at_or_after(v, uint64_t{start_t} * v.timescale / T));
      start_t = static_cast<uint32_t>(v.times[k] * T / v.timescale);
    }
    size_t e = count;
    if (end_t != 0) {
      size_t s = first_at_or_after(v, uint64_t{end_t} * v.timescale / T);
      e = s < count ? keyframe_at_or_before(v, s) : count;
      end_t = static_cast<uint32_t>(v.times[e] * T / v.timescale);
    }
    first[i] = k;
    last[i] = e;
  }

  double longest = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i) + " (" + served[i]->codec_type + ")");
    auto const& want = served[i]->packets;
    auto const& have = got.streams[i].packets;
    EXPECT_EQ(served[i]->codec_type, got.streams[i].codec_type);
    // (2) Exactly the source samples of the range, byte for byte.
    ASSERT_EQ(last[i] - first[i], have.size()) << "kept samples " << first[i] << " to " << last[i];
    for (size_t j = 0; j < have.size(); ++j) {
      ASSERT_EQ(want[first[i] + j].hash, have[j].hash) << "sample " << first[i] + j;
      ASSERT_EQ(want[first[i] + j].size, have[j].size) << "sample " << first[i] + j;
    }
    // (3) Video begins on a keyframe.
    if (served[i]->codec_type == "video" && !have.empty()) {
      EXPECT_TRUE(have[0].key);
    }
    // (4) Durations recomputed for the kept samples.
    double const expected = static_cast<double>(views[i].times[last[i]] - views[i].times[first[i]]) /
                            static_cast<double>(views[i].timescale);
    if (!have.empty()) {
      EXPECT_NEAR(expected, got.streams[i].duration, 0.002);
    }
    longest = std::max(longest, expected);
  }
  EXPECT_NEAR(longest, got.format_duration, 0.002);
}

tool_answer_t tool_answer(std::string const& media_path, std::string const& query) {
  TempDir dir;
  std::string const out = dir.file("out.mp4");
  CommandResult const r =
      run_command({std::string(LUMBREL_BINARY_DIR) + "/lumbrel", "-o", out, media_path, query});
  tool_answer_t answer;
  // Its status line: "lumbrel: 415 Unsupported Media Type: why".
  std::string const prefix = "lumbrel: ";
  auto const at = r.err.rfind(prefix);
  if (at != std::string::npos) answer.status = std::atoi(r.err.c_str() + at + prefix.size());
  if (r.exit_code == 0 && answer.status == 200) answer.body = read_file(out);
  return answer;
}

}  // namespace lt
