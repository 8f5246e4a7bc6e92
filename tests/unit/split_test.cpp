// Split point selection on hand-built movies (exact tables, damaged ones
// beside a sound control) and on a real movie checked against ffprobe.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "split.h"
#include "mp4_io_box.h"
#include "mp4_io_open.h"
#include "plain_road.h"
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
           // 4 s is the keyframe before 5 s; the end stays at 9 s: the
           // pictures shown before it (up to frame 224). The sound starts
           // with sample 172, which holds 4 s, and one before it (primes
           // its decoder), and ends with 387, the last that starts before 9 s.
           Case{"5 to 9 s", 5.0f, 9.0f, 100, 225, 171, 388, 1},
           // Start and end in the same group of pictures: still the asked end.
           Case{"5 to 5.5 s", 5.0f, 5.5f, 100, 138, 171, 237, 1},
           Case{"whole movie", 0.0f, 0.0f, 0, 300, 0, 517, 1},
           // The start snaps to 0 s: nothing comes before the first sample.
           Case{"start 1 s", 1.0f, 0.0f, 0, 300, 0, 517, 1},
           Case{"start only", 5.0f, 0.0f, 100, 300, 171, 517, 1},
           Case{"end beyond the movie", 0.0f, 1000.0f, 0, 300, 0, 517, 1},
           Case{"negative start", -5.0f, 0.0f, 0, 300, 0, 517, 1},
           // Not an error: the video's last group of pictures (10 s on).
           Case{"start beyond the movie", 100.0f, 0.0f, 250, 300, 429, 517, 1},
           // Refused before any track is cut.
           Case{"end before start", 9.0f, 5.0f, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0},
           Case{"end at the start", 5.0f, 5.0f, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0},
           // The end in the first group of pictures is kept as asked.
           Case{"end in the first group", 0.0f, 1.0f, 0, 25, 0, 44, 1},
       }) {
    expect_split(run_split(av_movie(), c.start, c.end), c);
  }
}

TEST(SplitKeyframes, TrackWithoutStssIsHandledAfterTheOthers) {
  // Audio listed first still follows the video's cut.
  Split const s = run_split(stb::make_moov(1000, {audio_track(), video_track()}), 5.0f, 9.0f);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.start[0], 171u);
  EXPECT_EQ(s.end[0], 388u);
  EXPECT_EQ(s.start[1], 100u);
  EXPECT_EQ(s.end[1], 225u);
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
  EXPECT_EQ(s.end[1], 225u);
  EXPECT_EQ(s.start[2], 171u);
  EXPECT_EQ(s.end[2], 388u);
}

TEST(SplitKeyframes, NoSyncSampleBeforeTheRequest) {
  for (Case const& c : {
           Case{"first sample is a keyframe (control)", 0.1f, 0.0f, 0, 300, 0, 517, 1},
           // The first keyframe is frame 10 (0.4 s): the cut begins there,
           // the sound with sample 17, which holds 0.4 s.
           Case{"first keyframe at frame 10", 0.1f, 0.0f, 10, 300, 16, 517, 1},
           // Nothing before the first keyframe can be shown: the window
           // keeps the asked length from there (0.4 to 0.5 s).
           Case{"first keyframe at frame 10, end before it", 0.1f, 0.2f, 10, 13, 16, 22, 1},
       }) {
    std::vector<uint32_t> stss = stb::every_nth(300, 50);
    if (c.video_start == 10)
      for (uint32_t& n : stss) n += 10;
    expect_split(run_split(av_movie(video_track(stss)), c.start, c.end), c);
  }
  // No sync sample at all: cut at the requested samples.
  Case const empty{"empty stss", 5.0f, 9.0f, 125, 225, 214, 388, 1};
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
  // The sound starts one sample early (it primes the decoder). A start
  // rounded to the end gives the last sample, from its whole second on.
  for (Row r : {Row{0.49f, 0}, Row{0.5f, 999}, Row{1.4f, 999}, Row{1.5f, 1999}, Row{4.9f, 3999}}) {
    Split const s = run_split(movie(), r.start, 0.0f);
    EXPECT_EQ(s.result, 1) << r.start;
    EXPECT_EQ(s.start[0], r.sample) << r.start;
    EXPECT_EQ(s.end[0], 5000u) << r.start;
  }
  // Far too large a time saturates instead of wrapping to a small one.
  Split const huge = run_split(movie(), 1e12f, 0.0f);
  EXPECT_EQ(huge.start[0], 3999u);
}

TEST(SplitTimes, AudioOnlyCutsAtTheRequestedSamples) {
  Split const s = run_split(stb::make_moov(1000, {audio_track()}), 1.0f, 2.0f);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.start[0], 42u);  // the one before 43, which holds 44100
  EXPECT_EQ(s.end[0], 87u);    // through 86, the last that starts before 88200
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
            "moov.N: (info) cut asked from 5.000 s to 9.000 s\n"
            "moov.N: (info) timeline window 4000..9000 (moov time)\n"
            "moov.N: (info) track 1: samples 100..225\n"
            "moov.N: (info) track 2: samples 171..388\n");

  // The whole movie is cut nowhere: nothing is printed; below 3 nothing.
  EXPECT_EQ(run_split(av_movie(), 0.0f, 0.0f, 3).out, "");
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

// Where a packet is shown: its stored time less what the track's edit
// hides, in seconds.
double shown_at(Packet const& p, trak_t const& trak) {
  int64_t const hidden = trak.edts && trak.edts->elst ? trak.edts->elst->entries[0].media_time : 0;
  return static_cast<double>(p.pts - hidden) / trak.mdia->mdhd->timescale;
}

// One past the last packet (in decoding order) shown before t seconds.
size_t end_of_shown_before(std::vector<Packet> const& packets, trak_t const& trak, double t) {
  size_t end = 0;
  for (size_t i = 0; i != packets.size(); ++i)
    if (shown_at(packets[i], trak) < t - 1e-9) end = i + 1;
  return end;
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

  mp4_split_options_t options;
  options.start = 5.0f;
  options.end = 9.0f;
  unsigned int start[MAX_TRACKS] = {};
  unsigned int end[MAX_TRACKS] = {};
  cut_window_t window;
  ASSERT_EQ(mp4_split(ctx, start, end, &window, &options), 1);

  // The video starts with the keyframe shown at or before 5 s (at 4 s)
  // and keeps every picture shown before 9 s; the sound starts with the
  // packet that holds 4 s, and one before it, and keeps those that start
  // before 9 s. Times as ffprobe shows them, after the edits.
  trak_t const& vt = *moov.traks[v];
  trak_t const& at = *moov.traks[a];
  size_t vstart = 0;
  for (size_t i = 0; i != vp.size(); ++i)
    if (vp[i].key && shown_at(vp[i], vt) <= 5.0 && vp[i].pts >= vp[vstart].pts) vstart = i;
  double const window_start = shown_at(vp[vstart], vt);
  EXPECT_NEAR(window_start, 4.0, 1e-9);
  size_t holding = 0;
  for (size_t i = 0; i != ap.size(); ++i)
    if (shown_at(ap[i], at) <= window_start + 1e-9) holding = i;
  EXPECT_EQ(start[v], vstart);
  EXPECT_EQ(end[v], end_of_shown_before(vp, vt, 9.0));
  EXPECT_EQ(start[a], holding - 1);
  EXPECT_EQ(end[a], end_of_shown_before(ap, at, 9.0));
  EXPECT_TRUE(window.timeline);
  EXPECT_EQ(window.start, 4000u);
  EXPECT_EQ(window.end, 9000u);
  mp4_close(ctx);
}

}  // namespace
