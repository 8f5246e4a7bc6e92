// The segmenter and the texts written from its list: boundaries at sync
// samples within the target where the keyframes allow, every track cut at
// the same times with the same count, no empty segment; playlists that
// keep Apple's rules and a manifest whose timeline adds up.
#include "segment_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "listed_samples.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "playlist.h"
#include "playlist_rules.h"
#include "stream_name.h"
#include "test_util.h"

namespace {

// A movie whose headers and sample descriptions the lists are made with:
// a video track (12800 ticks a second) and an AAC track (48000).
mp4_context_t* header_movie() {
  static std::unique_ptr<mp4_context_t> const ctx = [] {
    std::string const path = lt::ffmpeg_fixture(
        "segment_headers.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
         "sine=sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-video_track_timescale", "12800", "-metadata", "creation_time=2021-03-04T05:06:07Z"});
    return std::unique_ptr<mp4_context_t>(
        path.empty() ? nullptr : mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
  }();
  return ctx.get();
}

constexpr uint32_t video_scale = 12800;
constexpr uint32_t frame = video_scale / 25;  // 512 ticks
constexpr uint32_t audio_frame = 1024;        // of 48000

// Video of `seconds` at 25 frames with a keyframe every `gop` frames (0:
// none), sound of `sound_seconds` (0: none).
struct Movie {
  std::unique_ptr<lt::ListedSamples> video;
  std::unique_ptr<lt::ListedSamples> sound;
  slice_reader_t file{-1};
  std::unique_ptr<track_reader_t> readers[2];
  segment_source_t source;

  Movie(double seconds, uint32_t gop, double sound_seconds, std::vector<uint32_t> const& keyframes = {}) {
    source.moov = header_movie()->moov.get();
    source.readers.assign(2, nullptr);
    source.start.assign(2, 0);
    source.end.assign(2, 0);
    if (seconds > 0) {
      auto samples = lt::regular_samples(static_cast<uint32_t>(seconds * 25), frame, gop, 1000, 10000);
      for (uint32_t k : keyframes) samples[k].sync = true;
      // Shown two frames after decoding, as the movie's edit expects.
      for (sample_info_t& s : samples) s.cto = 2 * frame;
      video = std::make_unique<lt::ListedSamples>(samples);
      readers[0] = video->open(file);
      source.readers[0] = readers[0].get();
      source.end[0] = video->count();
    }
    if (sound_seconds > 0) {
      sound = std::make_unique<lt::ListedSamples>(
          lt::regular_samples(static_cast<uint32_t>(sound_seconds * 48000 / audio_frame), audio_frame, 1, 300,
                              900000),
          false);
      readers[1] = sound->open(file);
      source.readers[1] = readers[1].get();
      source.end[1] = sound->count();
    }
  }
};

// Every check the list and its texts must pass whatever the movie.
void expect_consistent(segment_list_t const& list, Movie& movie, uint32_t target_ms) {
  ASSERT_EQ(list.status, 200) << list.reason;
  uint32_t const count = list.segment_count();
  ASSERT_NE(count, 0u);
  stream_track_t const& lead = list.tracks[list.lead];
  for (stream_track_t const& t : list.tracks) {
    SCOPED_TRACE("track " + std::to_string(t.index + 1));
    EXPECT_EQ(t.segment_count(), count);
    for (uint32_t k = 0; k != count; ++k) {
      EXPECT_LT(t.first[k], t.first[k + 1]) << "segment " << k << " is empty";
      // Every track's segment starts where the lead's does, within a frame
      // of the other's (the first may start before the lead's first
      // keyframe).
      if (k == 0) continue;
      double const lead_start = static_cast<double>(lead.time[k]) / lead.timescale;
      EXPECT_NEAR(static_cast<double>(t.time[k]) / t.timescale, lead_start, 0.05) << "segment " << k;
    }
    for (uint32_t k = 0; k != count && t.video(); ++k)
      EXPECT_TRUE(movie.readers[t.index]->is_sync(t.first[k])) << "segment " << k;
    lt::MediaPlaylist const p = lt::parse_media_playlist(hls_media_playlist(list, t, "?start=1"));
    EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
    EXPECT_EQ(p.map_uri, "init-" + std::to_string(t.index + 1) + ".mp4?start=1");
    ASSERT_EQ(p.segments.size(), count);
    double total = 0;
    for (uint32_t k = 0; k != count; ++k) {
      EXPECT_EQ(parse_stream_name(p.segments[k].uri.substr(0, p.segments[k].uri.find('?')).c_str()).segment,
                k + 1);
      EXPECT_NEAR(p.segments[k].duration, t.duration(k), 1e-6);
      total += p.segments[k].duration;
    }
    EXPECT_NEAR(total, static_cast<double>(t.time.back() - t.time.front()) / t.timescale, 1e-4);
    // The target is the longest segment's, never shorter than asked where
    // a segment is that long.
    long longest = 0;
    for (uint32_t k = 0; k != count; ++k) longest = std::max(longest, std::lround(t.duration(k)));
    EXPECT_EQ(p.target, std::max(1L, longest));
    (void)target_ms;
  }
  auto const sizes = measure_segments(list, movie.source.readers);
  ASSERT_EQ(sizes->tracks.size(), list.tracks.size());
  for (track_sizes_t const& z : sizes->tracks)
    for (uint32_t k = 0; k != count; ++k) {
      EXPECT_GT(z.bytes[k], 0u);
      EXPECT_GT(z.first_bytes[k], 0u);
    }
  lt::MultivariantPlaylist const m =
      lt::parse_multivariant_playlist(hls_multivariant_playlist(list, *sizes, ""));
  EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults);

  // The manifest's timelines add up to each track's segments.
  std::string const mpd = dash_manifest(list, *sizes, "?start=1&end=2");
  EXPECT_NE(mpd.find("media=\"seg-$RepresentationID$-$Number$.m4s?start=1&amp;end=2\""), std::string::npos);
  for (stream_track_t const& t : list.tracks) {
    size_t const at = mpd.find("<Representation id=\"" + std::to_string(t.index + 1) + "\"");
    ASSERT_NE(at, std::string::npos);
    std::string const timeline = mpd.substr(at, mpd.find("</SegmentTimeline>", at) - at);
    // The value of an attribute of the entry at `at`, 0 when it has none.
    auto value = [&](size_t at, char const* name) -> uint64_t {
      size_t const close = timeline.find("/>", at);
      size_t const found = timeline.find(std::string(" ") + name + "=\"", at);
      return found < close ? std::stoull(timeline.substr(found + strlen(name) + 3)) : 0;
    };
    uint64_t next = t.time.front();
    uint32_t segments = 0;
    for (size_t at = timeline.find("<S "); at != std::string::npos; at = timeline.find("<S ", at + 1)) {
      EXPECT_EQ(value(at, "t"), next);
      uint64_t const repeat = value(at, "r");
      next += value(at, "d") * (repeat + 1);
      segments += static_cast<uint32_t>(repeat + 1);
    }
    EXPECT_EQ(next, t.time.back());
    EXPECT_EQ(segments, count);
  }
}

std::vector<double> lead_durations(segment_list_t const& list) {
  std::vector<double> d;
  stream_track_t const& lead = list.tracks[list.lead];
  for (uint32_t k = 0; k != lead.segment_count(); ++k) d.push_back(lead.duration(k));
  return d;
}

TEST(SegmentList, KeyframesWithinTheTarget) {
  ASSERT_NE(header_movie(), nullptr);
  struct case_t {
    char const* what;
    double seconds;
    uint32_t gop;
    std::vector<uint32_t> keyframes;
    uint32_t target_ms;
    std::vector<double> durations;
  };
  case_t const cases[] = {
      {"keyframes every 2 s", 30, 50, {}, 6000, {6, 6, 6, 6, 6}},
      {"a short tail", 31, 50, {}, 6000, {6, 6, 6, 6, 6, 1}},
      {"a longer group of pictures than the target", 30, 200, {}, 6000, {8, 8, 8, 6}},
      {"keyframes every frame", 3, 1, {}, 1000, {1, 1, 1}},
      {"a target between keyframes", 12, 50, {}, 5000, {4, 4, 4}},
      // Keyframes at 0, 1, 5.8, 6.2, 13 and 14 s.
      // From 5.8 s only 6.2 s lies within the target: a short segment
      // rather than one 1.2 s too long; from there the next keyframe, 6.8 s on.
      {"irregular keyframes", 16, 0, {0, 25, 145, 155, 325, 350}, 6000, {5.8, 0.4, 6.8, 3}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    Movie movie(c.seconds, c.gop, c.seconds, c.keyframes);
    auto const list = build_segment_list(movie.source, c.target_ms);
    expect_consistent(*list, movie, c.target_ms);
    std::vector<double> const got = lead_durations(*list);
    ASSERT_EQ(got.size(), c.durations.size()) << ::testing::PrintToString(got);
    for (size_t k = 0; k != got.size(); ++k) EXPECT_NEAR(got[k], c.durations[k], 1e-9) << k;
  }
}

TEST(SegmentList, TracksThatEndOrStartDifferently) {
  ASSERT_NE(header_movie(), nullptr);
  {
    SCOPED_TRACE("sound ends 10 s before the picture: no empty sound segment");
    Movie movie(30, 50, 20);
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
    EXPECT_EQ(list->tracks[1].first.back(), movie.sound->count());
    EXPECT_EQ(list->tracks[0].first.back(), movie.video->count());
  }
  {
    SCOPED_TRACE("pictures before the first keyframe are left out");
    Movie movie(12, 0, 12, {10, 60, 110, 160});
    auto const list = build_segment_list(movie.source, 2000);
    expect_consistent(*list, movie, 2000);
    EXPECT_EQ(list->tracks[0].first.front(), 10u);
    // Still on the movie's timeline, so the sound stays in step.
    EXPECT_EQ(list->tracks[0].time.front(), 10u * frame);
    EXPECT_EQ(list->tracks[1].time.front(), 0u);
  }
  {
    SCOPED_TRACE("sound alone is cut by the target");
    Movie movie(0, 0, 20);
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
    ASSERT_EQ(list->tracks.size(), 1u);
    EXPECT_EQ(list->segment_count(), 4u);
    EXPECT_FALSE(list->tracks[0].video());
  }
  {
    SCOPED_TRACE("a clip: only the kept samples");
    Movie movie(30, 50, 30);
    movie.source.start = {100, static_cast<uint32_t>(4 * 48000 / audio_frame)};
    movie.source.end = {500, static_cast<uint32_t>(20 * 48000 / audio_frame)};
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
    EXPECT_EQ(list->tracks[0].first.front(), 100u);
    EXPECT_EQ(list->tracks[0].first.back(), 500u);
    EXPECT_EQ(list->tracks[0].base_time, 100u * frame);
    EXPECT_EQ(list->tracks[0].time.front(), 0u);
  }
}

TEST(SegmentList, WhatCannotBeStreamed) {
  ASSERT_NE(header_movie(), nullptr);
  {
    SCOPED_TRACE("video without a keyframe: the sound is streamed");
    Movie movie(10, 0, 10);
    auto const list = build_segment_list(movie.source, 6000);
    ASSERT_EQ(list->status, 200);
    ASSERT_EQ(list->tracks.size(), 1u);
    EXPECT_FALSE(list->tracks[0].video());
  }
  {
    SCOPED_TRACE("video without a keyframe alone");
    Movie movie(10, 0, 0);
    auto const list = build_segment_list(movie.source, 6000);
    EXPECT_EQ(list->status, 415);
    EXPECT_FALSE(list->reason.empty());
    EXPECT_TRUE(list->tracks.empty());
  }
  {
    SCOPED_TRACE("no samples kept");
    Movie movie(10, 50, 10);
    movie.source.end = {0, 0};
    EXPECT_EQ(build_segment_list(movie.source, 6000)->status, 415);
  }
}

TEST(SegmentList, ThePlaylistsNameTheTracksAndTheRecordingsTime) {
  ASSERT_NE(header_movie(), nullptr);
  Movie movie(30, 50, 30);
  auto const list = build_segment_list(movie.source, 6000);
  ASSERT_EQ(list->status, 200);
  auto const sizes = measure_segments(*list, movie.source.readers);
  std::string const master = hls_multivariant_playlist(*list, *sizes, "?start=2");
  lt::MultivariantPlaylist const m = lt::parse_multivariant_playlist(master);
  ASSERT_EQ(m.variants.size(), 1u);
  EXPECT_EQ(m.variants[0].uri, "track-1.m3u8?start=2");
  EXPECT_EQ(m.variants[0].codecs, list->tracks[0].codecs_hls + ",mp4a.40.2");
  EXPECT_EQ(m.variants[0].audio_group, "audio");
  EXPECT_EQ(m.rendition_uris, std::vector<std::string>{"track-2.m3u8?start=2"});
  EXPECT_NE(master.find("RESOLUTION=320x240"), std::string::npos);
  EXPECT_NE(master.find("FRAME-RATE=25.000"), std::string::npos);
  EXPECT_NE(master.find("LANGUAGE=\"und\""), std::string::npos);
  EXPECT_NE(master.find("DEFAULT=YES"), std::string::npos);
  // The variant's peak carries the sound's too: 1000 bytes a frame and 300
  // a sound frame.
  uint64_t const video_bits = 1000 * 8 * 25;
  uint64_t const sound_bits = static_cast<uint64_t>(300.0 * 8 * 48000 / audio_frame);
  EXPECT_NEAR(static_cast<double>(sizes->tracks[0].average_bitrate), video_bits, video_bits * 0.001);
  EXPECT_NE(master.find("BANDWIDTH=" +
                        std::to_string(sizes->tracks[0].peak_bitrate + sizes->tracks[1].peak_bitrate)),
            std::string::npos);
  EXPECT_NEAR(static_cast<double>(sizes->tracks[1].average_bitrate), sound_bits, sound_bits * 0.01);
  // The recording's wall-clock time starts the media playlist.
  std::string const media = hls_media_playlist(*list, list->tracks[0], "");
  EXPECT_NE(media.find("#EXT-X-PROGRAM-DATE-TIME:2021-03-04T05:06:07.000Z\n#EXTINF:"), std::string::npos)
      << media;
  // DASH names the codecs as browsers do.
  std::string const mpd = dash_manifest(*list, *sizes, "");
  EXPECT_NE(mpd.find("codecs=\"mp4a.40.2\""), std::string::npos);
  EXPECT_NE(mpd.find("mediaPresentationDuration=\"PT30.000S\""), std::string::npos);
  EXPECT_NE(mpd.find("contentType=\"audio\" mimeType=\"audio/mp4\" lang=\"und\""), std::string::npos);
}

}  // namespace
