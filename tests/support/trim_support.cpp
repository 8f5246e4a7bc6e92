/*
 * Makes the movies for the trimming tests, reads movies back as packets through ffprobe, and works
 * out independently what a trimmed response must hold. A source movie is probed once with its edit
 * lists ignored and again with them applied, which gives both the stored samples and the time
 * hidden at the start of each stream. The expectation code places those samples on the shown
 * timeline, picks the window and each track's sample range, and compares the response with them by
 * hash, size and duration. The queries carry the start and end they should resolve to, so the same
 * numbers can drive both the request and the check.
 */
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

// The cues leave gaps between them, so a cut can fall inside a cue (7 s) or between two (9 s).
std::string const subtitle_srt =
    "1\n00:00:01,000 --> 00:00:03,000\nfirst\n\n"
    "2\n00:00:06,000 --> 00:00:08,500\nsecond\n\n"
    "3\n00:00:11,000 --> 00:00:14,000\nthird\n\n"
    "4\n00:00:17,000 --> 00:00:19,000\nfourth\n\n";

std::string subtitle_file() {
  std::string const path = std::string(LUMBREL_BINARY_DIR) + "/fixtures/trim_subtitles.srt";
  make_dirs(std::string(LUMBREL_BINARY_DIR) + "/fixtures");
  // Written afresh on each call with the same bytes, so an existing copy does no harm.
  write_file(path, subtitle_srt);
  return path;
}

// A group of 50 pictures at 25 a second puts keyframes 2 s apart, so a cut from 5 s starts at 4 s.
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
    // A part without '=' is dropped. That includes the section name at the head of an ffprobe
    // line, which callers therefore test on the raw line.
    if (eq != std::string::npos) m[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return m;
}

// ffprobe writes "N/A" for a value it does not know; that and a missing field both count as 0.
long long to_ll(std::string const& s) { return s.empty() || s == "N/A" ? 0 : std::atoll(s.c_str()); }
double to_d(std::string const& s) { return s.empty() || s == "N/A" ? 0 : std::atof(s.c_str()); }

}  // namespace

// The table varies what a cut depends on: where the index lies, picture reordering, keyframe
// spacing, the container, and which tracks exist. In the irregular movie the group limit of 1000
// exceeds its 500 pictures and scene detection is off, so the forced times set the keyframes: a
// cut from 5 s must go back to 2 s, not 4 s.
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
  // Works on a copy, since the table is shared and constant. The placeholder becomes a real path
  // before the fixture's digest is taken.
  std::vector<std::string> args = movie.args;
  for (auto& a : args)
    if (a == "@SUBTITLES@") a = subtitle_file();
  return ffmpeg_fixture(movie.name, args);
}

// When the first ffprobe run fails, its message is returned in error before ok is set. The second
// run adds the hidden time to streams the first one found.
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
  // ffprobe prints packets ahead of the streams they belong to, so they wait here until the stream
  // table has its size.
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
      // ffprobe marks a keyframe with K in the flags.
      p.key = f["flags"].find('K') != std::string::npos;
      p.hash = f["data_hash"];
      packets.emplace_back(static_cast<int>(to_ll(f["stream_index"])), p);
    } else if (line.rfind("stream|", 0) == 0) {
      size_t index = static_cast<size_t>(to_ll(f["index"]));
      // Streams are placed by their index, and the table grows to hold it.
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
    // Packets that name no listed stream are left out.
    if (p.first < 0 || static_cast<size_t>(p.first) >= r.streams.size()) continue;
    r.streams[p.first].packets.push_back(p.second);
  }
  // The first packets again with the edits applied: what they hide.
  CommandResult const edited = run_command({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts",
                                            "-read_intervals", "%+#200", "-of", "compact", path});
  // Marks the streams whose first packet has been met. One with no packet among the first 200
  // keeps the hidden value it started with.
  std::vector<bool> seen(r.streams.size());
  std::stringstream lines(edited.out);
  while (std::getline(lines, line)) {
    auto f = fields(line);
    size_t const index = static_cast<size_t>(to_ll(f["stream_index"]));
    if (line.rfind("packet|", 0) != 0 || index >= r.streams.size() || seen[index]) continue;
    seen[index] = true;
    // The shift between stored and shown time, in time base ticks: a first packet stored at 0 and
    // shown at -1024 gives 1024 hidden ticks.
    if (!r.streams[index].packets.empty()) r.streams[index].hidden = r.streams[index].packets[0].pts - to_ll(f["pts"]);
  }
  r.ok = true;
  return r;
}

std::vector<trim_query> trim_queries(std::vector<trim_query> const& more) {
  // Each entry holds the query and the start and end in seconds it stands for, with 0 for a side
  // left open. In the last one start and end count from vbegin: 2 + 1 = 3 and 2 + 6 = 8.
  std::vector<trim_query> queries = {
      {"", 0, 0},
      {"start=5&end=9", 5, 9},
      {"start=3", 3, 0},
      {"end=7", 0, 7},
      {"start=4.5&end=13.2", 4.5, 13.2},
      {"start=1", 1, 0},  // snaps back to the first keyframe
      {"start=12.1&end=100", 12.1, 100},
      {"vbegin=2&vend=12&start=1&end=6", 3, 8},
  };
  queries.insert(queries.end(), more.begin(), more.end());
  return queries;
}

// Takes the first stream of the given type. A failed probe or a missing stream fails the calling
// test and gives an empty list.
std::vector<probe_packet> probe_packets(std::string const& path, std::string const& codec_type) {
  probe_result const r = probe_file(path);
  EXPECT_TRUE(r.ok) << r.error;
  for (auto const& stream : r.streams)
    if (stream.codec_type == codec_type) return stream.packets;
  ADD_FAILURE() << "no " << codec_type << " stream in " << path;
  return {};
}

namespace {

// One track on the timeline it shows: each packet's shown time (seconds)
// and how long it lasts.
struct track_view {
  // Points into the probe result the view was made from, which must outlive it.
  probe_stream const* stream;
  bool video;
  bool has_sync_table;  // not every sample is a sync sample
  std::vector<double> shown;
  std::vector<double> lasts;
};

track_view view_of(probe_stream const& s) {
  // Seconds in one tick: at 1/12800 a picture of 512 ticks lasts 0.04 s.
  double const tb = static_cast<double>(s.time_base_num) / static_cast<double>(s.time_base_den);
  track_view v{&s, s.codec_type == "video", false, {}, {}};
  for (auto const& p : s.packets) {
    // Follows packet order, which is decoding order, so with B-frames the shown times do not
    // simply rise.
    v.shown.push_back(static_cast<double>(p.pts - s.hidden) * tb);
    v.lasts.push_back(static_cast<double>(p.duration) * tb);
    if (!p.key) v.has_sync_table = true;
  }
  return v;
}

// Movie ticks (ms, as ffmpeg writes) the engine rounds a shown time to.
double to_ticks(double seconds) { return std::floor(seconds * 1000.0 + 1e-6) / 1000.0; }

// Where the first video track with sync samples (else the first track)
// starts the window for a cut from start: its keyframe shown at or before
// start, the last one for a start past its end; a sound alone where asked.
double window_start(std::vector<track_view> const& views, double start) {
  // The first track is the fallback. A track with a sync table replaces one without, and a video
  // track with one replaces a sound track with one; between equals the earlier stays.
  track_view const* placing = nullptr;
  for (auto const& v : views)
    if (!placing || (v.has_sync_table && (!placing->has_sync_table || (v.video && !placing->video)))) placing = &v;
  if (!placing || placing->shown.empty()) return start;
  auto const& packets = placing->stream->packets;
  double end = 0;
  // Takes the maximum because the last packet decoded need not be the last one shown.
  for (size_t i = 0; i != packets.size(); ++i) end = std::max(end, placing->shown[i] + placing->lasts[i]);
  size_t last_key = 0;
  for (size_t i = 0; i != packets.size(); ++i)
    if (packets[i].key || !placing->has_sync_table) last_key = i;
  // In a 20 s movie with keyframes 2 s apart, a start of 30 s gives 18 s.
  if (start >= end - 1e-9) return to_ticks(placing->shown[last_key]);
  // Sound in which each sample can start decoding needs no step back to a keyframe.
  if (!placing->has_sync_table && !placing->video) return start;
  // -1 means no keyframe is shown by then, and the first sample is used instead. With keyframes 2
  // s apart, a start of 4.5 s gives 4 s.
  double best = -1;
  for (size_t i = 0; i != packets.size(); ++i)
    if ((packets[i].key || !placing->has_sync_table) && placing->shown[i] <= start + 1e-9)
      best = std::max(best, placing->shown[i]);
  return to_ticks(best >= 0 ? best : placing->shown[0]);
}

}  // namespace

// Rebuilds the expected cut from the source probe and holds the response against it. The fatal
// assertions guard what follows: track and sample counts must agree before the loops index both
// sides together. A start and end of 0 ask for the whole movie.
void expect_trimmed(std::string const& what, probe_result const& source, std::string const& response_path,
                    double start, double end) {
  SCOPED_TRACE(what);
  // (1) The response decodes without a single complaint.
  CommandResult decode =
      run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", response_path, "-f", "null", "-"});
  EXPECT_EQ(0, decode.exit_code);
  // At this log level ffmpeg prints nothing unless something is wrong, so text here is a failure
  // even with exit code 0.
  EXPECT_EQ("", decode.err);

  probe_result got = probe_file(response_path);
  ASSERT_TRUE(got.ok) << got.error;
  // Video and sound tracks are checked sample by sample here; text tracks
  // (subtitles, chapters) go with them, cut on the timeline.
  std::vector<probe_stream const*> served;
  for (auto const& s : source.streams)
    if (s.codec_type == "video" || s.codec_type == "audio") served.push_back(&s);
  // Copied, not pointed to, because got.streams is replaced by this list below.
  std::vector<probe_stream> answered;
  for (auto const& s : got.streams)
    if (s.codec_type == "video" || s.codec_type == "audio") answered.push_back(s);
  ASSERT_EQ(served.size(), answered.size());
  EXPECT_EQ(source.streams.size(), got.streams.size()) << "every track is kept";
  // From here one index means the same track in served, views and got.streams. The count of tracks
  // of each kind had to be compared before this.
  got.streams = answered;

  // The window every track shows, and each track's samples for it: video
  // from the keyframe shown at the window's start, sound from the sample
  // before the one that holds it, both through the last sample shown
  // before the end (the end is never moved).
  std::vector<track_view> views;
  for (auto const* s : served) views.push_back(view_of(*s));
  bool const whole = start <= 0 && end <= 0;
  double const from = whole ? 0 : window_start(views, start);
  // An open end becomes a time beyond any of these movies.
  double to = end > 0 ? end : 1e18;
  // When the start was moved back so far that the end lies behind it or at it, the asked length is
  // kept: 30 to 35 s with a window from 18 s runs to 23 s.
  if (end > 0 && to <= from) to = from + (end - start);
  std::vector<size_t> first(views.size()), last(views.size());
  for (size_t i = 0; i != views.size(); ++i) {
    track_view const& v = views[i];
    size_t const count = v.shown.size();
    first[i] = 0;
    last[i] = count;
    if (whole || count == 0) continue;
    auto const& packets = v.stream->packets;
    size_t k = 0;
    for (size_t j = 0; j != count; ++j) {
      bool const candidate = v.video ? (packets[j].key || !v.has_sync_table) : true;
      // The window start was rounded down to a millisecond, so a keyframe at 1.0005 s lies just
      // after a window from 1.000 s; the wider video tolerance still finds it. Among the
      // candidates the latest shown wins.
      if (candidate && v.shown[j] <= from + (v.video ? 0.0011 : 1e-9) && v.shown[j] >= v.shown[k]) k = j;
    }
    // With sound frames of 1024 ticks at 44100 Hz and 1024 ticks hidden, a window from 4 s is held
    // by sample 173, shown at 3.994 s, so the range begins at 172.
    if (!v.video && k != 0) --k;
    // One past the last sample, in decoding order, that is shown before the end. Samples decoded
    // earlier stay in the range even when they are shown after it, since the range has no holes.
    size_t e = 0;
    for (size_t j = 0; j != count; ++j)
      if (v.shown[j] < to - 1e-9) e = j + 1;
    first[i] = k;
    // Keeps at least one sample when nothing from k on is shown before the end.
    last[i] = std::max(e, k + 1);
  }

  double longest = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i) + " (" + served[i]->codec_type + ")");
    auto const& want = served[i]->packets;
    auto const& have = got.streams[i].packets;
    EXPECT_EQ(served[i]->codec_type, got.streams[i].codec_type);
    // (2) Exactly the source samples of the range, byte for byte.
    ASSERT_EQ(last[i] - first[i], have.size()) << "kept samples " << first[i] << " to " << last[i];
    // The counts already agree, so first[i] + j stays within the source's packets.
    for (size_t j = 0; j < have.size(); ++j) {
      ASSERT_EQ(want[first[i] + j].hash, have[j].hash) << "sample " << first[i] + j;
      ASSERT_EQ(want[first[i] + j].size, have[j].size) << "sample " << first[i] + j;
    }
    // (3) Video begins on a keyframe.
    if (served[i]->codec_type == "video" && !have.empty()) {
      EXPECT_TRUE(have[0].key);
    }
    // (4) Durations recomputed for the kept samples.
    long long const stop = last[i] < want.size() ? want[last[i]].dts : want.back().dts + want.back().duration;
    // Runs from the first kept decoding time to that of the first sample left out, or to the end
    // of the last sample when none is. 100 pictures of 512 ticks at 1/12800 make 4 s.
    double const decoded = static_cast<double>(stop - want[first[i]].dts) *
                           static_cast<double>(served[i]->time_base_num) /
                           static_cast<double>(served[i]->time_base_den);
    if (!have.empty()) {
      EXPECT_NEAR(decoded, got.streams[i].duration, 0.002);
    }
    // What the track shows of the window.
    double shown_end = 0;
    for (size_t j = first[i]; j != last[i]; ++j)
      shown_end = std::max(shown_end, views[i].shown[j] + views[i].lasts[j]);
    // The movie lasts as long as its longest track shows within the window. For 5 to 9 s with a
    // keyframe at 4 s, pictures reaching 9 s give 9 - 4 = 5 s.
    longest = std::max(longest, std::min(to, shown_end) - from);
  }
  // A whole movie declares what its source declares: what its edits show.
  if (whole) longest = source.format_duration;
  EXPECT_NEAR(longest, got.format_duration, 0.002);
}

// Runs the built command-line program on the movie and query, and takes the status from its error
// output. The body is filled when both the exit code and the status report success.
tool_answer_t tool_answer(std::string const& media_path, std::string const& query) {
  TempDir dir;
  std::string const out = dir.file("out.mp4");
  CommandResult const r =
      run_command({std::string(LUMBREL_BINARY_DIR) + "/lumbrel", "-o", out, media_path, query});
  tool_answer_t answer;
  // Its status line: "lumbrel: 415 Unsupported Media Type: why".
  std::string const prefix = "lumbrel: ";
  // Searches from the end, so the last such line counts when several were printed.
  auto const at = r.err.rfind(prefix);
  if (at != std::string::npos) answer.status = std::atoi(r.err.c_str() + at + prefix.size());
  // The file must be read before returning, because the scratch folder goes with dir.
  if (r.exit_code == 0 && answer.status == 200) answer.body = read_file(out);
  return answer;
}

std::string repeated_clip_movie(unsigned repeats) {
  std::string const clip =
      ffmpeg_fixture("clip_10s.mp4", {"-f", "lavfi", "-i", "testsrc=duration=10:size=32x32:rate=25", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-g", "25"});
  if (clip.empty()) return "";
  // -stream_loop counts the plays after the first, so 3 repeats pass 2 and make 30 s. Copying the
  // streams avoids encoding the clip again.
  return ffmpeg_fixture(
      "clip_10s_x" + std::to_string(repeats) + ".mp4",
      {"-stream_loop", std::to_string(repeats - 1), "-i", clip, "-c", "copy", "-movflags", "+faststart"});
}

}  // namespace lt
