// The segmenter and the texts written from its list: boundaries at sync
// samples within the target where the keyframes allow, every track cut at
// the same times with the same count, no empty segment; playlists that
// keep Apple's rules and a manifest whose timeline adds up.
#include "segment_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "descriptions.h"
#include "edit_list.h"
#include "listed_samples.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "output_bucket.h"
#include "playlist.h"
#include "playlist_rules.h"
#include "segment_writer.h"
#include "stream_name.h"
#include "test_util.h"

namespace {

// A movie whose headers and sample descriptions the lists are made with:
// a video track (12800 ticks a second) and an AAC track (48000), whose
// edits (the pictures' composition delay, the sound's priming) show more
// than any test lists.
// Where that movie lies (made once).
std::string header_movie_path() {
  return lt::ffmpeg_fixture("segment_headers.mp4", {"-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc=size=320x240:rate=25:duration=40",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=sample_rate=48000:duration=40",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "veryfast",
                                                    "-pix_fmt",
                                                    "yuv420p",
                                                    "-c:a",
                                                    "aac",
                                                    "-video_track_timescale",
                                                    "12800",
                                                    "-metadata",
                                                    "creation_time=2021-03-04T05:06:07Z"});
}

mp4_context_t* header_movie() {
  static std::unique_ptr<mp4_context_t> const ctx = [] {
    std::string const path = header_movie_path();
    return std::unique_ptr<mp4_context_t>(
        path.empty() ? nullptr : mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
  }();
  return ctx.get();
}

// The same with a sound that starts late: an empty edit of 0.478 s, then
// its media from 0 (ffmpeg's way with -itsoffset 0.5: the priming shown).
mp4_context_t* late_sound_movie() {
  static std::unique_ptr<mp4_context_t> const ctx = [] {
    std::string const path =
        lt::ffmpeg_fixture("segment_headers_late_sound.mp4", {"-f",
                                                              "lavfi",
                                                              "-i",
                                                              "testsrc=size=320x240:rate=25:duration=40",
                                                              "-itsoffset",
                                                              "0.5",
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              "sine=sample_rate=48000:duration=40",
                                                              "-c:v",
                                                              "libx264",
                                                              "-preset",
                                                              "veryfast",
                                                              "-pix_fmt",
                                                              "yuv420p",
                                                              "-c:a",
                                                              "aac",
                                                              "-video_track_timescale",
                                                              "12800"});
    return std::unique_ptr<mp4_context_t>(
        path.empty() ? nullptr : mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
  }();
  return ctx.get();
}

constexpr uint32_t video_scale = 12800;
constexpr uint32_t frame = video_scale / 25;  // 512 ticks
constexpr uint32_t audio_frame = 1024;        // of 48000

// Video of `seconds` at 25 frames with a keyframe every `gop` frames (0:
// none), sound of `sound_seconds` (0: none); the pictures' description
// turns from 1 to 2 and back at each of `changes`.
struct Movie {
  std::unique_ptr<lt::ListedSamples> video;
  std::unique_ptr<lt::ListedSamples> sound;
  slice_reader_t file{-1};
  std::unique_ptr<track_reader_t> readers[2];
  segment_source_t source;

  Movie(double seconds, uint32_t gop, double sound_seconds, std::vector<uint32_t> const& keyframes = {},
        mp4_context_t* headers = header_movie(), std::vector<uint32_t> const& changes = {}) {
    source.moov = headers->moov.get();
    source.readers.assign(2, nullptr);
    source.start.assign(2, 0);
    source.end.assign(2, 0);
    if (seconds > 0) {
      auto samples = lt::regular_samples(static_cast<uint32_t>(seconds * 25), frame, gop, 1000, 10000);
      for (uint32_t k : keyframes) samples[k].sync = true;
      // Shown two frames after decoding, as the movie's edit expects.
      for (sample_info_t& s : samples) s.cto = 2 * frame;
      for (uint32_t j = 0; j != samples.size(); ++j)
        samples[j].description =
            1 + static_cast<uint32_t>(std::count_if(changes.begin(), changes.end(), [j](uint32_t c) { return c <= j; })) % 2;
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

  // The window a clip of [from, to) seconds shows and the samples each
  // track keeps for it, as the split picks them for the progressive cut.
  void clip(double from, double to) {
    uint32_t const scale = source.moov->mvhd->timescale;
    source.window.timeline = true;
    source.window.start = static_cast<uint64_t>(from * scale);
    source.window.end = static_cast<uint64_t>(to * scale);
    for (uint32_t i = 0; i != 2; ++i) {
      if (!source.readers[i]) continue;
      unsigned int start = 0;
      unsigned int end = 0;
      timeline_samples(source.moov->traks[i].get(), *source.readers[i], scale, source.window, &start, &end);
      source.start[i] = start;
      source.end[i] = end;
    }
  }
};

// Where the fragments place sample j of the track: its decoding time, and
// the time it is shown once the init segment's edit is applied.
int64_t decoded_at(stream_track_t const& t, track_reader_t& r, uint32_t j) {
  return static_cast<int64_t>(r.time_of(j)) + t.decode_offset;
}
int64_t shown_at(stream_track_t const& t, track_reader_t& r, uint32_t j) {
  return decoded_at(t, r, j) + r.offset_of(j) - static_cast<int64_t>(t.hidden);
}

// The bytes of media segment k as it is sent: moof, mdat header, samples.
uint64_t sent_bytes(stream_track_t const& t, uint32_t k, track_reader_t& r) {
  bucket_t* buckets = nullptr;
  EXPECT_TRUE(append_media_segment(t, k, r, uint64_t{1} << 40, &buckets));
  uint64_t bytes = 0;
  if (buckets == nullptr) return bytes;
  bucket_t const* b = buckets;
  do {
    bytes += b->size;
    b = b->next;
  } while (b != buckets);
  buckets_exit(buckets);
  return bytes;
}

// What a player that reads the fragments sees of a track: where each
// streamed sample is shown (track ticks), from the media segments' tfdt
// and runs and the init segment's edit, whose empty edits delay the track
// and whose media time it hides (as ffmpeg reads fragments: it shows what
// the edit would hide before 0).
struct Played {
  std::vector<std::vector<int64_t>> shown;  // per segment, per sample
  std::vector<int64_t> ends;                // per segment: its last sample's end
};

uint32_t u32(std::string const& bytes, size_t at) {
  return read_32(reinterpret_cast<unsigned char const*>(bytes.data()) + at);
}
uint64_t u64(std::string const& bytes, size_t at) {
  return read_64(reinterpret_cast<unsigned char const*>(bytes.data()) + at);
}

Played played(moov_t const* moov, stream_track_t const& t, track_reader_t& r) {
  Played out;
  std::vector<unsigned char> const init_bytes = write_init_segment(moov, t, false);
  std::string const init(init_bytes.begin(), init_bytes.end());
  size_t const mvhd = init.find("mvhd");
  uint32_t const movie_scale = u32(init, mvhd + 4 + (init[mvhd + 4] == 1 ? 20 : 12));
  int64_t media_time = 0;
  int64_t delay = 0;
  size_t const elst = init.find("elst");
  // An edts holds its elst (Chromium refuses an empty one).
  if (init.find("edts") != std::string::npos) {
    EXPECT_NE(elst, std::string::npos) << "an edts without an elst";
  }
  if (elst != std::string::npos) {
    bool const wide = init[elst + 4] == 1;
    uint32_t const n = u32(init, elst + 8);
    for (uint32_t i = 0; i != n; ++i) {
      size_t const at = elst + 12 + i * (wide ? 20 : 12);
      uint64_t const duration = wide ? u64(init, at) : u32(init, at);
      int64_t const media =
          wide ? static_cast<int64_t>(u64(init, at + 8)) : static_cast<int32_t>(u32(init, at + 4));
      if (media >= 0) {
        media_time = media;
        break;
      }
      delay += static_cast<int64_t>(duration * t.timescale / movie_scale);
    }
  }
  for (uint32_t k = 0; k != t.segment_count(); ++k) {
    bucket_t* buckets = nullptr;
    EXPECT_TRUE(append_media_segment(t, k, r, uint64_t{1} << 40, &buckets));
    if (buckets == nullptr) return out;
    std::string const head(reinterpret_cast<char const*>(buckets->buf), buckets->size);  // moof, mdat header
    buckets_exit(buckets);
    size_t const tfdt = head.find("tfdt");
    int64_t at = static_cast<int64_t>(head[tfdt + 4] == 1 ? u64(head, tfdt + 8) : u32(head, tfdt + 8));
    size_t const trun = head.find("trun");
    bool const signed_offsets = head[trun + 4] == 1;
    uint32_t const n = u32(head, trun + 8);
    out.shown.emplace_back();
    for (uint32_t j = 0; j != n; ++j) {
      size_t const entry = trun + 16 + j * 16;  // after the data offset: duration, size, flags, offset
      uint32_t const offset = u32(head, entry + 12);
      int64_t const cto = signed_offsets ? static_cast<int32_t>(offset) : static_cast<int64_t>(offset);
      out.shown.back().push_back(at + cto - media_time + delay);
      at += u32(head, entry);
    }
    out.ends.push_back(at - media_time + delay);
  }
  return out;
}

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
      lt::parse_multivariant_playlist(hls_multivariant_playlist(list, *sizes, "", nullptr));
  EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults);

  // The manifest's timelines add up to each track's segments.
  std::string const mpd = dash_manifest(list, *sizes, "?start=1&end=2", nullptr);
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
  lt::Manifest const parsed = lt::parse_manifest(mpd);
  EXPECT_TRUE(parsed.faults.empty()) << ::testing::PrintToString(parsed.faults) << mpd;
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

// A fragment names one sample description for all its samples: where the
// pictures' description changes at a keyframe, a segment starts there.
TEST(SegmentList, AChangeOfDescriptionStartsASegment) {
  ASSERT_NE(header_movie(), nullptr);
  // The header movie with a second description for its pictures.
  std::string const path = header_movie_path();
  std::unique_ptr<mp4_context_t> const two(mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
  ASSERT_NE(two, nullptr);
  stsd_t& stsd = *trak_stbl(two->moov->traks[0].get())->stsd;
  stsd.entries.push_back(copy_description(stsd.entries[0], stsd.entries[0].fourcc));
  stsd.entry_count = 2;
  struct case_t {
    char const* what;
    std::vector<uint32_t> changes;
    std::vector<double> durations;
  } const cases[] = {
      {"at the keyframe of 8 s, and back at 20 s", {200, 500}, {6, 2, 6, 6, 6, 4}},
      {"at a boundary already", {150}, {6, 6, 6, 6, 6}},
      {"at a picture that is no keyframe: no segment can start there", {175}, {6, 6, 6, 6, 6}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    Movie movie(30, 50, 30, {}, two.get(), c.changes);
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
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
    // Still on the movie's timeline, so the sound stays in step: the
    // keyframe is shown at its own time, the sound from 0, while both
    // playlists start at 0.
    EXPECT_EQ(shown_at(list->tracks[0], *movie.readers[0], list->tracks[0].first.front()), 10 * frame);
    EXPECT_EQ(shown_at(list->tracks[1], *movie.readers[1], list->tracks[1].first.front()), 0);
    EXPECT_EQ(list->tracks[0].time.front(), 0u);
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
    movie.clip(4, 20);
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
    EXPECT_EQ(list->tracks[0].first.front(), 100u);
    EXPECT_EQ(list->tracks[0].first.back(), 500u);
    EXPECT_EQ(list->tracks[0].base_time, 100u * frame);
    EXPECT_EQ(list->tracks[0].time.front(), 0u);
  }
}

// Every track is cut at its sample shown nearest to where the lead's
// keyframe is shown, as a player that reads the fragments sees them: a
// player that seeks to a boundary finds each track's segment starting
// there, within half a frame. Each EXTINF is how long its segment is
// shown, a sound's first not counting the priming its edit hides.
TEST(SegmentList, EveryTrackIsCutWhereTheLeadIsShown) {
  ASSERT_NE(header_movie(), nullptr);
  struct case_t {
    char const* what;
    double seconds;
    uint32_t gop;
    uint32_t target_ms;
    double clip_from;  // < 0: the whole movie
    double clip_to;
  };
  // Boundaries at 6, 12, 18 and 24 s fall a quarter, half, three quarters
  // and a whole sound frame past the priming: every way of rounding.
  case_t const cases[] = {
      {"keyframes every 2 s, 6 s segments", 30, 50, 6000, -1, 0},
      {"2 s segments", 12, 50, 2000, -1, 0},
      {"keyframes every 1.2 s", 20, 30, 4000, -1, 0},
      {"a clip from a keyframe", 30, 50, 6000, 4, 20},
      {"a clip from a keyframe, 2 s segments", 30, 50, 2000, 8, 16.5},
  };
  double const half_frame = 0.5 * audio_frame / 48000;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    Movie movie(c.seconds, c.gop, c.seconds);
    if (c.clip_from >= 0) movie.clip(c.clip_from, c.clip_to);
    auto const list = build_segment_list(movie.source, c.target_ms);
    expect_consistent(*list, movie, c.target_ms);
    ASSERT_EQ(list->tracks.size(), 2u);
    stream_track_t const& video = list->tracks[0];
    stream_track_t const& sound = list->tracks[1];
    Played const pictures = played(movie.source.moov, video, *movie.readers[0]);
    Played const sounds = played(movie.source.moov, sound, *movie.readers[1]);
    ASSERT_EQ(pictures.shown.size(), sounds.shown.size());
    lt::MediaPlaylist const p = lt::parse_media_playlist(hls_media_playlist(*list, sound, ""));
    ASSERT_EQ(p.segments.size(), sounds.shown.size());
    double sum = 0;  // where the sound's playlist says each segment starts
    for (uint32_t k = 0; k != sounds.shown.size(); ++k) {
      SCOPED_TRACE("segment " + std::to_string(k + 1));
      double const picture = static_cast<double>(pictures.shown[k].front()) / video_scale;
      double const start = static_cast<double>(sounds.shown[k].front()) / 48000;
      // The first segments start at 0 (the keyframe there, the sound within
      // a frame of it); each later one at the lead's boundary.
      if (k == 0) {
        EXPECT_EQ(picture, 0);
        EXPECT_GE(start, 0);
        EXPECT_LT(start, 2 * half_frame);
      } else {
        EXPECT_LE(std::abs(start - picture), half_frame + 1e-9) << start << " for the picture's " << picture;
        EXPECT_NEAR(sum, start, 1e-6 * k);  // each EXTINF is written to the microsecond
      }
      // Shown as long as the playlist says: to the next segment's start,
      // the last to where its samples (or the clip) end.
      double const next =
          k + 1 != sounds.shown.size() ? static_cast<double>(sounds.shown[k + 1].front()) / 48000
          : c.clip_from >= 0
              ? std::min(static_cast<double>(sounds.ends.back()) / 48000, c.clip_to - c.clip_from)
              : static_cast<double>(sounds.ends.back()) / 48000;
      EXPECT_NEAR(p.segments[k].duration, next - (k == 0 ? 0 : start), 1e-6);
      sum += p.segments[k].duration;
    }
  }
}

// No track shows a sample before 0 to a player that reads the fragments
// alone (mpv seeks at start-up to a stream that starts earlier): a sound's
// samples shown before the timeline's start are left out, the rest start
// where the progressive answer shows them, a late sound late.
TEST(SegmentList, NoTrackShowsASampleBefore0) {
  ASSERT_NE(header_movie(), nullptr);
  ASSERT_NE(late_sound_movie(), nullptr);
  struct case_t {
    char const* what;
    mp4_context_t* headers;
    double clip_from;  // < 0: the whole movie
    double clip_to;
    double sound_from;  // where the progressive answer starts showing the sound, in seconds
  };
  case_t const cases[] = {
      {"a whole movie: its priming is not shown", header_movie(), -1, 0, 0},
      {"a clip from a keyframe: the sound before it is not shown", header_movie(), 4, 20, 0},
      {"a late sound stays late", late_sound_movie(), -1, 0, 0.478},
      {"a late sound in a clip from the start", late_sound_movie(), 0, 10, 0.478},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    Movie movie(30, 50, 30, {}, c.headers);
    if (c.clip_from >= 0) movie.clip(c.clip_from, c.clip_to);
    auto const list = build_segment_list(movie.source, 6000);
    expect_consistent(*list, movie, 6000);
    for (stream_track_t const& t : list->tracks) {
      SCOPED_TRACE("track " + std::to_string(t.index + 1));
      Played const seen = played(movie.source.moov, t, *movie.readers[t.index]);
      ASSERT_FALSE(seen.shown.empty());
      int64_t earliest = seen.shown[0].front();
      for (int64_t at : seen.shown[0]) earliest = std::min(earliest, at);
      EXPECT_GE(earliest, 0);
      double const from = static_cast<double>(seen.shown[0].front()) / t.timescale;
      if (t.video()) {
        EXPECT_EQ(from, 0);
        continue;
      }
      // Within a frame after where the progressive answer starts it (which
      // shows a frame it starts inside of in part).
      EXPECT_GE(from, c.sound_from - 1e-6);
      EXPECT_LT(from, c.sound_from + static_cast<double>(audio_frame) / 48000);
    }
  }
}

// The bit rates the playlists and the manifest declare are those of the
// media segments as a player receives them, moof and mdat header counted:
// a low-rate picture's runs are a large part of its segments.
TEST(SegmentList, TheBitRatesAreThoseOfTheSegmentsAsSent) {
  ASSERT_NE(header_movie(), nullptr);
  struct case_t {
    char const* what;
    uint32_t frame_bytes;
    uint32_t gop;
  };
  case_t const cases[] = {
      {"a picture of 1000 bytes a frame", 1000, 50},
      {"a low-rate picture, 60 bytes a frame", 60, 50},
      {"a keyframe every frame", 200, 1},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    Movie movie(30, c.gop, 30);
    auto samples = lt::regular_samples(30 * 25, frame, c.gop, c.frame_bytes, 10000);
    for (sample_info_t& s : samples) s.cto = 2 * frame;
    movie.video = std::make_unique<lt::ListedSamples>(samples);
    movie.readers[0] = movie.video->open(movie.file);
    movie.source.readers[0] = movie.readers[0].get();
    auto const list = build_segment_list(movie.source, 6000);
    ASSERT_EQ(list->status, 200);
    auto const sizes = measure_segments(*list, movie.source.readers);
    for (uint32_t i = 0; i != list->tracks.size(); ++i) {
      stream_track_t const& t = list->tracks[i];
      SCOPED_TRACE("track " + std::to_string(t.index + 1));
      double peak = 0;
      uint64_t total = 0;
      for (uint32_t k = 0; k != t.segment_count(); ++k) {
        uint64_t const bytes = sent_bytes(t, k, *movie.readers[t.index]);
        total += bytes;
        peak = std::max(peak, static_cast<double>(bytes) * 8 / t.duration(k));
      }
      double const average =
          static_cast<double>(total) * 8 * t.timescale / static_cast<double>(t.time.back());
      // Never below what is sent, and not a bit a second above it.
      EXPECT_GE(static_cast<double>(sizes->tracks[i].peak_bitrate), peak);
      EXPECT_LT(static_cast<double>(sizes->tracks[i].peak_bitrate), peak + 1);
      EXPECT_GE(static_cast<double>(sizes->tracks[i].average_bitrate), average);
      EXPECT_LT(static_cast<double>(sizes->tracks[i].average_bitrate), average + 1);
    }
    lt::MultivariantPlaylist const m =
        lt::parse_multivariant_playlist(hls_multivariant_playlist(*list, *sizes, "", nullptr));
    ASSERT_EQ(m.variants.size(), 1u);
    EXPECT_EQ(m.variants[0].bandwidth, sizes->tracks[0].peak_bitrate + sizes->tracks[1].peak_bitrate);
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
  std::string const master = hls_multivariant_playlist(*list, *sizes, "?start=2", nullptr);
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
  // The variant's peak carries the sound's too (each measured as sent:
  // TheBitRatesAreThoseOfTheSegmentsAsSent).
  EXPECT_NE(master.find(
                "BANDWIDTH=" + std::to_string(sizes->tracks[0].peak_bitrate + sizes->tracks[1].peak_bitrate) +
                ",AVERAGE-BANDWIDTH=" +
                std::to_string(sizes->tracks[0].average_bitrate + sizes->tracks[1].average_bitrate)),
            std::string::npos)
      << master;
  // The recording's wall-clock time starts the media playlist.
  std::string const media = hls_media_playlist(*list, list->tracks[0], "");
  EXPECT_NE(media.find("#EXT-X-PROGRAM-DATE-TIME:2021-03-04T05:06:07.000Z\n#EXTINF:"), std::string::npos)
      << media;
  // DASH names the codecs as browsers do.
  std::string const mpd = dash_manifest(*list, *sizes, "", nullptr);
  EXPECT_NE(mpd.find("codecs=\"mp4a.40.2\""), std::string::npos);
  EXPECT_NE(mpd.find("mediaPresentationDuration=\"PT30.000S\""), std::string::npos);
  EXPECT_NE(mpd.find("contentType=\"audio\" mimeType=\"audio/mp4\" lang=\"und\""), std::string::npos);
  lt::Manifest const parsed = lt::parse_manifest(mpd);
  EXPECT_TRUE(parsed.faults.empty()) << ::testing::PrintToString(parsed.faults) << mpd;
  EXPECT_EQ(parsed.values("Representation", "frameRate"), std::vector<std::string>{"25"});
  EXPECT_EQ(parsed.values("Representation", "width"), std::vector<std::string>{"320"});
  EXPECT_EQ(parsed.values("Representation", "sar"), std::vector<std::string>{"1:1"});
}

// The manifest check itself: each attribute given a value of another
// type than the schema's (or a place the schema has none for it) in a
// manifest the writer made is found.
TEST(SegmentList, TheManifestCheckFindsEachValueOfTheWrongType) {
  ASSERT_NE(header_movie(), nullptr);
  Movie movie(12, 50, 12);
  auto const list = build_segment_list(movie.source, 6000);
  ASSERT_EQ(list->status, 200);
  auto const sizes = measure_segments(*list, movie.source.readers);
  std::string const mpd = dash_manifest(*list, *sizes, "?start=1&end=2", nullptr);
  ASSERT_TRUE(lt::parse_manifest(mpd).faults.empty()) << mpd;
  struct case_t {
    char const* from;  // a piece of the manifest
    char const* to;    // what it becomes
  };
  case_t const cases[] = {
      {"frameRate=\"25\"", "frameRate=\"25.000\""},
      {"frameRate=\"25\"", "frameRate=\"25/0\""},
      {"sar=\"1:1\"", "sar=\"1/1\""},
      {"width=\"320\"", "width=\"-320\""},
      {"height=\"240\"", "height=\"4294967296\""},
      {"bandwidth=\"", "bandwidth=\"x"},
      {"mediaPresentationDuration=\"PT", "mediaPresentationDuration=\""},
      {"minBufferTime=\"PT6S\"", "minBufferTime=\"PT\""},
      {"start=\"PT0S\"", "start=\"0\""},
      {"lang=\"und\"", "lang=\"und_x\""},
      {"segmentAlignment=\"true\"", "segmentAlignment=\"yes\""},
      {"startWithSAP=\"1\"", "startWithSAP=\"7\""},
      {"timescale=\"", "timescale=\"1.5"},
      {"<S t=\"0\"", "<S t=\"-1\""},
      {" d=\"", " d=\"+-"},
      {"$Number$", "$Num$"},
      {"codecs=\"mp4a.40.2\"", "codecs=\"mp4a.40.\""},
      {" value=\"", " value=\"x"},
      {"schemeIdUri=\"urn:mpeg:dash:", "schemeIdUri=\""},  // "23003:3:…" is relative
      {"audioSamplingRate=\"48000\"", "audioSamplingRate=\"48 kHz\""},
      {"type=\"static\"", "type=\"vod\""},
      {"<Representation id=\"1\"", "<Representation id=\"1 2\""},
      {"<Representation id=\"1\"", "<Representation frame=\"1\" id=\"1\""},    // no such attribute
      {"<AdaptationSet id=\"0\"", "<AdaptationSet id=\"0\" bandwidth=\"1\""},  // not on a set
      {" bandwidth=\"", " bw=\""},                                             // a required one missing
      {"&amp;", "&"},                                                          // no XML
      {"</Period>", "</AdaptationSet></Period>"},                              // no XML
      {"<SegmentTimeline>", "<SegmentList>"},                                  // no XML
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    size_t const at = mpd.find(c.from);
    ASSERT_NE(at, std::string::npos);
    std::string wrong = mpd;
    wrong.replace(at, strlen(c.from), c.to);
    EXPECT_FALSE(lt::parse_manifest(wrong).faults.empty()) << wrong;
  }
}

// A list of one video track made by hand: its time scale and, per
// segment, its frames and ticks.
segment_list_t video_list(uint32_t timescale, std::vector<std::pair<uint32_t, uint64_t>> const& segments) {
  segment_list_t list;
  stream_track_t t;
  t.handler = MP4_FOURCC('v', 'i', 'd', 'e');
  t.timescale = timescale;
  t.codecs_hls = t.codecs_dash = "avc1.64001e";
  t.language = "und";
  t.width = 64;
  t.height = 36;
  t.first = {0};
  t.time = {0};
  for (auto const& [frames, ticks] : segments) {
    t.first.push_back(t.first.back() + frames);
    t.time.push_back(t.time.back() + ticks);
  }
  list.tracks.push_back(t);
  return list;
}

// The manifest's frameRate is a whole number or a ratio (FrameRateType),
// exact where every frame lasts the same: a decimal such as "29.970" is no
// frame rate to the schema, and 30000/1001 is not 29.97.
TEST(SegmentList, FrameRatesAreWholeNumbersOrExactRatios) {
  struct case_t {
    char const* what;
    uint32_t timescale;
    std::vector<std::pair<uint32_t, uint64_t>> segments;  // frames, ticks
    char const* dash;
    char const* hls;
  };
  case_t const cases[] = {
      {"25 a second", 12800, {{50, 25600}, {50, 25600}, {10, 5120}}, "25", "25.000"},
      {"NTSC", 30000, {{60, 60060}, {60, 60060}, {30, 30030}}, "30000/1001", "29.970"},
      {"NTSC film", 24000, {{48, 48048}, {24, 24024}}, "24000/1001", "23.976"},
      {"NTSC on a 90 kHz clock", 90000, {{60, 180180}, {60, 180180}}, "30000/1001", "29.970"},
      {"a final frame cut short", 12800, {{50, 25600}, {50, 25600}, {10, 5000}}, "25", "25.000"},
      {"one segment", 12800, {{10, 5120}}, "25", "25.000"},
      {"a picture every 6 s", 1000, {{1, 6000}, {1, 6000}, {1, 6000}}, "1/6", "0.167"},
      {"12.5 a second", 25, {{25, 50}, {25, 50}}, "25/2", "12.500"},
      {"frames of 33 and 34 ms", 1000, {{30, 1005}, {30, 1005}, {6, 201}}, "2000/67", "29.851"},
      // 360000/12013 has no denominator up to 1001: the nearest that has.
      {"lengths no small ratio states", 90000, {{4, 12013}, {4, 12013}, {4, 12013}}, "4615/154", "29.968"},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    segment_list_t const list = video_list(c.timescale, c.segments);
    segment_sizes_t sizes;
    sizes.tracks.resize(1);
    sizes.tracks[0].bytes.assign(c.segments.size(), 1000);
    sizes.tracks[0].first_bytes.assign(c.segments.size(), 500);
    std::string const mpd = dash_manifest(list, sizes, "", nullptr);
    lt::Manifest const parsed = lt::parse_manifest(mpd);
    EXPECT_TRUE(parsed.faults.empty()) << ::testing::PrintToString(parsed.faults) << mpd;
    EXPECT_EQ(parsed.values("Representation", "frameRate"), std::vector<std::string>{c.dash});
    std::string const master = hls_multivariant_playlist(list, sizes, "", nullptr);
    EXPECT_NE(master.find(std::string(",FRAME-RATE=") + c.hls + "\n"), std::string::npos) << master;
  }
}

}  // namespace
