// Split point selection on hand-built movies (exact tables, damaged ones
// beside a sound control) and on a real movie checked against ffprobe.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "moov.h"
#include "mp4_io_box.h"
#include "mp4_io_open.h"
#include "sample_table_builder.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

using stb::track_tables;

constexpr unsigned int UNTOUCHED = 0xDEADu;

struct Split {
  int result = -1;
  unsigned int start[MAX_TRACKS];
  unsigned int end[MAX_TRACKS];
  std::string out;
};

Split run_split(std::unique_ptr<moov_t> moov, float start, float end, int verbosity = 0) {
  mp4_context_t ctx;
  ctx.verbosity = verbosity;
  ctx.moov = std::move(moov);
  mp4_split_options_t options;
  options.start = start;
  options.end = end;
  Split s;
  std::fill(std::begin(s.start), std::end(s.start), UNTOUCHED);
  std::fill(std::begin(s.end), std::end(s.end), UNTOUCHED);
  testing::internal::CaptureStderr();
  cut_window_t window;
  s.result = mp4_split(&ctx, s.start, s.end, &window, &options);
  s.out = testing::internal::GetCapturedStderr();
  return s;
}

// 12 s of video at 25 fps (12800 ticks per second), keyframes every 50
// frames (0, 2, 4, ... s), and AAC-like audio at 44100 Hz; movie time in
// milliseconds.
track_tables video_track(std::optional<std::vector<uint32_t>> stss = stb::every_nth(300, 50)) {
  track_tables tables = stb::one_chunk_track(stb::VIDE, 12800, 300, 512, 100, 1000);
  tables.stss = std::move(stss);
  return tables;
}
track_tables audio_track() { return stb::one_chunk_track(stb::SOUN, 44100, 517, 1024, 10, 100000); }

std::unique_ptr<moov_t> av_movie(track_tables video = video_track()) {
  return stb::make_moov(1000, {std::move(video), audio_track()});
}

struct Case {
  char const* name;
  float start;
  float end;
  unsigned int video_start, video_end, audio_start, audio_end;
  int result;
};

void expect_split(Split const& s, Case const& c) {
  EXPECT_EQ(s.result, c.result) << c.name;
  EXPECT_EQ(s.start[0], c.video_start) << c.name;
  EXPECT_EQ(s.end[0], c.video_end) << c.name;
  EXPECT_EQ(s.start[1], c.audio_start) << c.name;
  EXPECT_EQ(s.end[1], c.audio_end) << c.name;
  for (unsigned int i = 2; i != MAX_TRACKS; ++i) {
    EXPECT_EQ(s.start[i], UNTOUCHED) << c.name;
    EXPECT_EQ(s.end[i], UNTOUCHED) << c.name;
  }
}

TEST(SplitKeyframes, VideoDecidesAndAudioFollows) {
  for (Case const& c : {
           // 4 s is the keyframe before 5 s, 8 s the one before 9 s; audio
           // 173 is the first at or after 4 s, 345 the first at or after 8 s.
           Case{"5 to 9 s", 5.0f, 9.0f, 100, 200, 173, 345, 1},
           // Start and end in the same group of pictures: the end moves
           // forward to the next keyframe (6 s; audio 259 the first after).
           Case{"5 to 5.5 s", 5.0f, 5.5f, 100, 150, 173, 259, 1},
           Case{"whole movie", 0.0f, 0.0f, 0, 300, 0, 517, 1},
           // The start snaps to 0 s, so the audio starts at 0 unsearched.
           Case{"start 1 s", 1.0f, 0.0f, 0, 300, 0, 517, 1},
           Case{"start only", 5.0f, 0.0f, 100, 300, 173, 517, 1},
           Case{"end beyond the movie", 0.0f, 1000.0f, 0, 300, 0, 517, 1},
           Case{"negative start", -5.0f, 0.0f, 0, 300, 0, 517, 1},
           // Not an error: the video's last keyframe (10 s), audio after it.
           Case{"start beyond the movie", 100.0f, 0.0f, 250, 300, 431, 517, 1},
           // Refused before any track is cut.
           Case{"end before start", 9.0f, 5.0f, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0},
           Case{"end at the start", 5.0f, 5.0f, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0},
           // The end would snap back to time 0: it moves forward to the
           // keyframe at 2 s instead, and the audio follows.
           Case{"end in the first group", 0.0f, 1.0f, 0, 50, 0, 87, 1},
       }) {
    expect_split(run_split(av_movie(), c.start, c.end), c);
  }
}

TEST(SplitKeyframes, TrackWithoutStssIsHandledAfterTheOthers) {
  // Audio listed first still follows the video's cut.
  Split const s = run_split(stb::make_moov(1000, {audio_track(), video_track()}), 5.0f, 9.0f);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.start[0], 173u);
  EXPECT_EQ(s.end[0], 345u);
  EXPECT_EQ(s.start[1], 100u);
  EXPECT_EQ(s.end[1], 200u);
}

TEST(SplitKeyframes, EmptyTrackDoesNotMoveTheCut) {
  // A track without samples, handled first, leaves the cut to the others.
  track_tables empty = video_track(std::vector<uint32_t>{});
  empty.stts.clear();
  empty.chunk_offsets = std::vector<uint64_t>{};
  Split const s = run_split(stb::make_moov(1000, {empty, video_track(), audio_track()}), 5.0f, 9.0f);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.start[0], 0u);
  EXPECT_EQ(s.end[0], 0u);
  EXPECT_EQ(s.start[1], 100u);
  EXPECT_EQ(s.end[1], 200u);
  EXPECT_EQ(s.start[2], 173u);
  EXPECT_EQ(s.end[2], 345u);
}

TEST(SplitKeyframes, NoSyncSampleBeforeTheRequest) {
  for (Case const& c : {
           Case{"first sample is a keyframe (control)", 0.1f, 0.0f, 0, 300, 0, 517, 1},
           // The first keyframe is frame 10 (0.4 s): the cut begins there.
           Case{"first keyframe at frame 10", 0.1f, 0.0f, 10, 300, 18, 517, 1},
           // Nothing before the first keyframe can be shown: the end moves
           // forward to the next keyframe (frame 60).
           Case{"first keyframe at frame 10, end before it", 0.1f, 0.2f, 10, 60, 18, 104, 1},
       }) {
    std::vector<uint32_t> stss = stb::every_nth(300, 50);
    if (c.video_start == 10)
      for (uint32_t& n : stss) n += 10;
    expect_split(run_split(av_movie(video_track(stss)), c.start, c.end), c);
  }
  // No sync sample at all: cut at the requested samples.
  Case const empty{"empty stss", 5.0f, 9.0f, 125, 225, 216, 388, 1};
  expect_split(run_split(av_movie(video_track(std::vector<uint32_t>{})), empty.start, empty.end), empty);
}

TEST(SplitKeyframes, SyncTableOutOfOrderGivesNoInvertedRange) {
  Split const s = run_split(av_movie(video_track(std::vector<uint32_t>{1, 251, 101})), 11.0f, 6.0f);
  EXPECT_EQ(s.result, 0);
  EXPECT_GE(s.end[0], s.start[0]);
  EXPECT_GE(s.end[1], s.start[1]);
}

TEST(SplitTimes, RoundedToTheNearestMovieTick) {
  // Movie time in whole seconds; one audio sample per millisecond.
  auto movie = [] { return stb::make_moov(1, {stb::one_chunk_track(stb::SOUN, 1000, 5000, 1, 1, 0)}); };
  struct Row {
    float start;
    unsigned int sample;
  };
  for (Row r : {Row{0.49f, 0}, Row{0.5f, 1000}, Row{1.4f, 1000}, Row{1.5f, 2000}, Row{4.9f, 5000}}) {
    Split const s = run_split(movie(), r.start, 0.0f);
    EXPECT_EQ(s.result, 1) << r.start;
    EXPECT_EQ(s.start[0], r.sample) << r.start;
    EXPECT_EQ(s.end[0], 5000u) << r.start;
  }
  // Far too large a time saturates instead of wrapping to a small one.
  Split const huge = run_split(movie(), 1e12f, 0.0f);
  EXPECT_EQ(huge.start[0], 5000u);
}

TEST(SplitTimes, AudioOnlyCutsAtTheRequestedSamples) {
  Split const s = run_split(stb::make_moov(1000, {audio_track()}), 1.0f, 2.0f);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.start[0], 44u);  // first sample at or after 44100
  EXPECT_EQ(s.end[0], 87u);    // first sample at or after 88200
}

TEST(SplitTimeScales, ZeroIsRefusedBeforeAnyConversion) {
  struct Row {
    char const* name;
    uint32_t moov_scale, video_scale, audio_scale;
    int result;
  };
  for (Row r : {Row{"control", 1000, 12800, 44100, 1}, Row{"movie", 0, 12800, 44100, 0},
                Row{"video", 1000, 0, 44100, 0}, Row{"audio", 1000, 12800, 0, 0}}) {
    track_tables video = video_track();
    track_tables audio = audio_track();
    video.timescale = r.video_scale;
    audio.timescale = r.audio_scale;
    Split const s = run_split(stb::make_moov(r.moov_scale, {video, audio}), 5.0f, 9.0f);
    EXPECT_EQ(s.result, r.result) << r.name;
    if (r.result == 0) {
      EXPECT_EQ(s.start[0], UNTOUCHED) << r.name;
      EXPECT_EQ(s.end[1], UNTOUCHED) << r.name;
    }
  }
}

TEST(SplitTrace, InformationLinesAtVerbosity3) {
  Split const s = run_split(av_movie(), 5.0f, 9.0f, 3);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(stb::without_line_number(s.out),
            "moov.N: (info) start=125 (trac time)\n"
            "moov.N: (info) start=5.00 (seconds)\n"
            "moov.N: (info) start=100 (zero based keyframe)\n"
            "moov.N: (info) start=4000 (moov time)\n"
            "moov.N: (info) start=4.00 (seconds)\n"
            "moov.N: (info) end=225 (trac time)\n"
            "moov.N: (info) end=9.00 (seconds)\n"
            "moov.N: (info) end=200 (zero based keyframe)\n"
            "moov.N: (info) end=8000 (moov time)\n"
            "moov.N: (info) end=8.00 (seconds)\n"
            "moov.N: (info) start=173 (trac time)\n"
            "moov.N: (info) start=4.02 (seconds)\n"
            "moov.N: (info) start=173 (zero based keyframe)\n"
            "moov.N: (info) start=4017 (moov time)\n"
            "moov.N: (info) start=4.02 (seconds)\n"
            "moov.N: (info) end=345 (trac time)\n"
            "moov.N: (info) end=8.01 (seconds)\n"
            "moov.N: (info) end=345 (zero based keyframe)\n"
            "moov.N: (info) end=8010 (moov time)\n"
            "moov.N: (info) end=8.01 (seconds)\n"
            "moov.N: (info) start=4017\n"
            "moov.N: (info) end=8010\n");

  // Without a start or an end only the summary is printed; below 3 nothing.
  EXPECT_EQ(stb::without_line_number(run_split(av_movie(), 0.0f, 0.0f, 3).out),
            "moov.N: (info) start=0\nmoov.N: (info) end=0\n");
  EXPECT_EQ(run_split(av_movie(), 5.0f, 9.0f, 2).out, "");
}

// ---------------------------------------------------------------------------
// A real movie: the expected ranges come from ffprobe's packets.

using Packet = lt::probe_packet;

// The packets of a stream with decoding times counted from 0.
std::vector<Packet> probe_packets(std::string const& path, char const* codec_type) {
  std::vector<Packet> packets = lt::probe_packets(path, codec_type);
  for (size_t i = packets.size(); i-- != 0;) packets[i].dts -= packets[0].dts;
  return packets;
}

// First packet whose decoding time is at or after t.
size_t first_at_or_after(std::vector<Packet> const& packets, uint64_t t) {
  size_t i = 0;
  while (i != packets.size() && static_cast<uint64_t>(packets[i].dts) < t) ++i;
  return i;
}
size_t keyframe_at_or_before(std::vector<Packet> const& packets, size_t i) {
  while (i != 0 && !packets[i].key) --i;
  return i;
}

TEST(SplitRealMovie, RangesMatchThePackets) {
  std::string const path = lt::ffmpeg_fixture(
      "index_av_12s.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100", "-t", "12", "-c:v", "libx264", "-g", "50",
                           "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac"});
  ASSERT_FALSE(path.empty());
  std::vector<Packet> const vp = probe_packets(path, "video");
  std::vector<Packet> const ap = probe_packets(path, "audio");
  ASSERT_EQ(vp.size(), 300u);

  mp4_context_t* ctx = mp4_open(path.c_str(), lt::read_file(path).size(), OPEN_ALL, 0);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(ctx->moov);
  moov_t const& moov = *ctx->moov;
  ASSERT_EQ(moov.traks.size(), 2u);
  size_t const v = moov.traks[0]->mdia->hdlr->handler_type == stb::VIDE ? 0 : 1;
  size_t const a = 1 - v;
  uint64_t const T = moov.mvhd->timescale;
  uint64_t const vts = moov.traks[v]->mdia->mdhd->timescale;
  uint64_t const ats = moov.traks[a]->mdia->mdhd->timescale;

  mp4_split_options_t options;
  options.start = 5.0f;
  options.end = 9.0f;
  unsigned int start[MAX_TRACKS] = {};
  unsigned int end[MAX_TRACKS] = {};
  cut_window_t window;
  ASSERT_EQ(mp4_split(ctx, start, end, &window, &options), 1);

  // The video moves back to the keyframes at 4 s and 8 s; the audio starts
  // and ends at its first samples at or after those moments.
  size_t const vstart = keyframe_at_or_before(vp, first_at_or_after(vp, 5 * T * vts / T));
  size_t const vend = keyframe_at_or_before(vp, first_at_or_after(vp, 9 * T * vts / T));
  EXPECT_EQ(vstart, 100u);
  EXPECT_EQ(vend, 200u);
  uint64_t const start_t = static_cast<uint64_t>(vp[vstart].dts) * T / vts;
  uint64_t const end_t = static_cast<uint64_t>(vp[vend].dts) * T / vts;
  EXPECT_EQ(start[v], vstart);
  EXPECT_EQ(end[v], vend);
  EXPECT_EQ(start[a], first_at_or_after(ap, start_t * ats / T));
  EXPECT_EQ(end[a], first_at_or_after(ap, end_t * ats / T));
  mp4_close(ctx);
}

}  // namespace
