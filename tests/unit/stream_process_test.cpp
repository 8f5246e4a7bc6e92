// The streaming answers through the engine, as the driver asks for them:
// init and media segments of each track joined back into a movie decode to
// the source's frames; the segments' samples stay ranges of the file;
// unknown names are 404, a clip lists its own segments, and a movie cut
// short after it was prepared is 500. Subtitle tracks (never chapter
// tracks) are offered, and their WebVTT segments hold the source's cues.
#include "stream_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "edit_movies.h"
#include "movie_cache.h"
#include "mp4_process.h"
#include "output_bucket.h"
#include "playlist_rules.h"
#include "prepared_movie.h"
#include "stream_support.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  size_t file_ranges = 0;
  size_t memory_bytes = 0;
};

struct Streamer {
  std::string path;
  std::string bytes;
  int fd = -1;
  media_file_t file{};
  movie_cache_t cache{MOVIE_CACHE_DEFAULT_BYTES, 0};  // movies the tests have just written are kept
  uint32_t segment_ms = STREAM_SEGMENT_MS_DEFAULT;

  explicit Streamer(std::string const& movie, uint32_t target_ms = STREAM_SEGMENT_MS_DEFAULT)
      : path(movie), bytes(lt::read_file(movie)), segment_ms(target_ms) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file = {path.c_str(), fd, {}};
    if (fd < 0 || !file_identity_of(fd, &file.identity)) ADD_FAILURE() << "cannot open " << path;
  }
  ~Streamer() {
    if (fd >= 0) close(fd);
  }

  Answer get(std::string const& name, char const* args = "") {
    Answer a;
    mp4_split_options_t options;
    mp4_split_options_set(&options, args, static_cast<unsigned int>(strlen(args)));
    stream_request_t request;
    request.name = parse_stream_name(name.c_str());
    request.segment_ms = segment_ms;
    reply_t reply = stream_process_file(file, &cache, 0, request, &options);
    if (reply.answered()) a.type = reply.answer().content_type;
    bucket_t* buckets = nullptr;
    a.status = lt::take_reply(std::move(reply), &buckets);
    a.body = lt::body_bytes(buckets, bytes);
    if (buckets) {
      bucket_t const* b = buckets;
      do {
        if (b->type == BUCKET_TYPE_FILE) {
          ++a.file_ranges;
        } else {
          a.memory_bytes += b->size;
        }
        b = b->next;
      } while (b != buckets);
      buckets_exit(buckets);
    }
    return a;
  }
};

TEST(StreamProcess, SegmentsJoinedBackDecodeToTheSourcesFrames) {
  std::string const source = lt::stream_movie("stream_av.mp4");
  ASSERT_FALSE(source.empty());
  Streamer s(source);
  lt::TempDir dir;
  for (char const* track : {"1", "2"}) {
    SCOPED_TRACE(std::string("track ") + track);
    Answer const playlist = s.get(std::string("track-") + track + ".m3u8");
    ASSERT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.type, "application/vnd.apple.mpegurl");
    lt::MediaPlaylist const p = lt::parse_media_playlist(playlist.body);
    ASSERT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
    Answer const init = s.get(p.map_uri);
    ASSERT_EQ(init.status, 200);
    EXPECT_EQ(init.file_ranges, 0u);
    std::string joined = init.body;
    for (lt::PlaylistSegment const& segment : p.segments) {
      Answer const a = s.get(segment.uri);
      ASSERT_EQ(a.status, 200) << segment.uri;
      EXPECT_EQ(a.type, track == std::string("1") ? "video/mp4" : "audio/mp4");
      // Only the moof and the mdat header are written; the pictures are
      // the file's, one range a run of them stored together. The sound,
      // interleaved frame by frame with them, goes as one copy of its
      // frames (see EverySoundSegmentCopiedIsTheFilesBytes).
      if (track == std::string("1")) {
        EXPECT_GE(a.file_ranges, 1u);
        EXPECT_LT(a.memory_bytes, 8192u);
      } else {
        EXPECT_EQ(a.file_ranges, 0u);
      }
      joined += a.body;
    }
    std::string const out = dir.file(std::string("track") + track + ".mp4");
    lt::write_file(out, joined);
    char const* const stream = track == std::string("1") ? "v" : "a";
    std::string error;
    std::vector<std::string> const expected = lt::frame_hashes(source, stream, &error);
    std::vector<std::string> got = lt::frame_hashes(out, stream, &error);
    EXPECT_EQ(error, "");
    // The sound's priming frame, which the source's edit list hides, is
    // left out of the fragments: the first frame decodes without the
    // overlap the priming gave it, every other one the same.
    if (stream == std::string("a")) {
      ASSERT_EQ(got.size(), expected.size());
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                std::vector<std::string>(expected.begin() + 1, expected.end()));
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// Init and media segments joined back show every track from where the
// movie shows it, never before 0, as ffmpeg (and mpv with it) reads the
// fragments, which shows what an edit hides in them: a sound's priming
// would start the stream before 0, a late sound at 0.
TEST(StreamProcess, JoinedSegmentsShowEveryTrackFromWhereTheMovieDoes) {
  struct case_t {
    char const* movie;
    char const* track;
    char const* stream;
  };
  case_t const cases[] = {
      {"stream_av.mp4", "1", "v"},         {"stream_av.mp4", "2", "a"},
      {"stream_sound.mp4", "1", "a"},      {"stream_fragmented.mp4", "2", "a"},
      {"stream_late_sound.mp4", "1", "v"}, {"stream_late_sound.mp4", "2", "a"},
  };
  lt::TempDir dir;
  for (case_t const& c : cases) {
    SCOPED_TRACE(std::string(c.movie) + " track " + c.track);
    std::string const source = lt::stream_movie(c.movie);
    ASSERT_FALSE(source.empty());
    Streamer s(source);
    lt::MediaPlaylist const p =
        lt::parse_media_playlist(s.get(std::string("track-") + c.track + ".m3u8").body);
    ASSERT_FALSE(p.segments.empty());
    std::string joined = s.get(p.map_uri).body;
    for (lt::PlaylistSegment const& segment : p.segments) joined += s.get(segment.uri).body;
    std::string const out = dir.file(std::string("joined-") + c.track + "-" + c.movie);
    lt::write_file(out, joined);
    std::string error;
    std::vector<lt::FrameTime> const expected = lt::frame_times(source, c.stream, &error);
    std::vector<lt::FrameTime> const got = lt::frame_times(out, c.stream, &error);
    EXPECT_EQ(error, "");
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(got.empty());
    double earliest = got.front().at;
    for (lt::FrameTime const& f : got) earliest = std::min(earliest, f.at);
    EXPECT_GE(earliest, 0);
    EXPECT_NEAR(got.front().at, expected.front().at, 1e-6);
  }
}

// A sound segment of many small frames goes as one copy of them, made
// once and kept: its frames are the source's own bytes, in order, and a
// repeat is the same answer.
TEST(StreamProcess, EverySoundSegmentCopiedIsTheFilesBytes) {
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(lt::stream_movie("stream_av.mp4")));
  Streamer s(path);
  lt::MediaPlaylist const p = lt::parse_media_playlist(s.get("track-2.m3u8").body);
  ASSERT_FALSE(p.segments.empty());
  std::string frames;  // every segment's mdat payload, in order
  for (lt::PlaylistSegment const& segment : p.segments) {
    SCOPED_TRACE(segment.uri);
    Answer const first = s.get(segment.uri);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.file_ranges, 0u);
    Answer const again = s.get(segment.uri);
    EXPECT_TRUE(again.body == first.body);
    size_t const mdat = first.body.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    frames += first.body.substr(mdat + 4);
  }
  // The source's sound frames from where the stream starts them (it
  // leaves out a priming frame shown before 0).
  std::string source;
  for (lt::probe_packet const& packet : lt::probe_packets(path, "audio"))
    source += s.bytes.substr(packet.pos, static_cast<size_t>(packet.size));
  ASSERT_GE(source.size(), frames.size());
  EXPECT_LT(source.size() - frames.size(), 2048u);
  EXPECT_TRUE(source.compare(source.size() - frames.size(), frames.size(), frames) == 0);
}

TEST(StreamProcess, UnknownNamesAndClips) {
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(lt::stream_movie("stream_av.mp4")));
  Streamer s(path);
  EXPECT_EQ(s.get("seg-1-1.m4s").status, 200);
  EXPECT_EQ(s.get("seg-1-99.m4s").status, 404);
  EXPECT_EQ(s.get("track-3.m3u8").status, 404);
  EXPECT_EQ(s.get("iframes-2.m3u8").status, 404);  // sound has none
  EXPECT_EQ(s.get("init-0.mp4").status, 404);      // not a name: no track 0
  // A clip's playlist names the clip's segments only.
  Answer const clip = s.get("track-1.m3u8", "start=2&end=6");
  ASSERT_EQ(clip.status, 200);
  lt::MediaPlaylist const p = lt::parse_media_playlist(clip.body);
  EXPECT_TRUE(p.faults.empty());
  ASSERT_FALSE(p.segments.empty());
  EXPECT_EQ(p.segments[0].uri, "seg-1-1.m4s?start=2&end=6");
  double total = 0;
  for (lt::PlaylistSegment const& segment : p.segments) total += segment.duration;
  EXPECT_NEAR(total, 4.0, 0.05);  // keyframes every 2 s
}

TEST(StreamProcess, EveryChildOfAClipNamesThatClip) {
  // However the clip was spelt (key prefixes, exponents, a window), the
  // URIs inside its playlists name the same clip: the media playlist they
  // name is the one the multivariant playlist and the manifest describe.
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(lt::stream_movie("stream_av.mp4")));
  Streamer s(path);
  for (char const* query : {"s=2", "st=2&end=6", "start=2e0&e=6", "vbegin=1&vend=7&start=1&end=5", "start=2&ex=1"}) {
    SCOPED_TRACE(query);
    Answer const cut = s.get("track-1.m3u8", query);
    ASSERT_EQ(cut.status, 200);
    lt::MediaPlaylist const p = lt::parse_media_playlist(cut.body);
    ASSERT_FALSE(p.segments.empty());
    std::string const uri = p.segments[0].uri;
    size_t const mark = uri.find('?');
    ASSERT_NE(mark, std::string::npos) << uri;
    std::string const child = uri.substr(mark + 1);
    // The child's own playlist lists the same segments with the same URIs.
    EXPECT_EQ(s.get("track-1.m3u8", child.c_str()).body, cut.body) << child;
    std::string in_xml;  // the manifest's attributes escape the ampersands
    for (char c : child) in_xml += c == '&' ? std::string("&amp;") : std::string(1, c);
    for (char const* text : {"master.m3u8", "manifest.mpd"}) {
      Answer const parent = s.get(text, query);
      ASSERT_EQ(parent.status, 200);
      std::string const carried = text == std::string("manifest.mpd") ? in_xml : child;
      // Each URI's query ends where the carried one does.
      size_t uris = 0;
      for (size_t at = parent.body.find('?'); at != std::string::npos; at = parent.body.find('?', at + 1)) {
        if (at == 0 || !isalnum(static_cast<unsigned char>(parent.body[at - 1]))) continue;  // <?xml ?>
        size_t const end = parent.body.find_first_of("\"\n", at);
        EXPECT_EQ(parent.body.substr(at + 1, end - at - 1), carried) << text;
        ++uris;
      }
      EXPECT_GE(uris, 2u) << text;
      if (text == std::string("manifest.mpd")) {
        lt::Manifest const m = lt::parse_manifest(parent.body);
        EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults);
      }
    }
  }
}

// What players pick a rendition by, beside its codecs: the picture as
// they show it (turned by the track's matrix, pixels made square), the
// frame rate (exact in the manifest), and the channels AC-3 and E-AC-3
// carry, which their descriptions leave at 2.
TEST(StreamProcess, ThePlaylistsTellThePictureAndTheChannelsAsPlayed) {
  struct case_t {
    std::string path;
    char const* resolution;
    char const* width;  // the manifest's
    char const* height;
    char const* frame_rate;  // the manifest's
    char const* hls_frame_rate;
    char const* channels;
  };
  case_t const cases[] = {
      {lt::stream_movie("stream_av.mp4"), "320x240", "320", "240", "25", "25.000", "2"},
      {lt::described_movie("turned_ntsc_ac3.mp4"), "36x64", "36", "64", "30000/1001", "29.970", "6"},
      {lt::described_movie("turned_wide_eac3.mp4"), "36x85", "36", "85", "25", "25.000", "6"},
      {lt::described_movie("wide_eac3_mono.mp4"), "85x36", "85", "36", "25", "25.000", "1"},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.path.empty());
    Streamer s(c.path);
    Answer const master = s.get("master.m3u8");
    ASSERT_EQ(master.status, 200);
    lt::MultivariantPlaylist const m = lt::parse_multivariant_playlist(master.body);
    EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults);
    ASSERT_EQ(m.variants.size(), 1u) << master.body;
    EXPECT_EQ(m.variants[0].resolution, c.resolution);
    EXPECT_EQ(m.variants[0].frame_rate, c.hls_frame_rate);
    EXPECT_EQ(m.iframe_resolutions, std::vector<std::string>{c.resolution});
    EXPECT_EQ(m.rendition_channels, std::vector<std::string>{c.channels});
    Answer const mpd = s.get("manifest.mpd");
    ASSERT_EQ(mpd.status, 200);
    lt::Manifest const d = lt::parse_manifest(mpd.body);
    EXPECT_TRUE(d.faults.empty()) << ::testing::PrintToString(d.faults) << mpd.body;
    EXPECT_EQ(d.values("Representation", "width"), std::vector<std::string>{c.width});
    EXPECT_EQ(d.values("Representation", "height"), std::vector<std::string>{c.height});
    EXPECT_EQ(d.values("Representation", "sar"), std::vector<std::string>{"1:1"});
    EXPECT_EQ(d.values("Representation", "frameRate"), std::vector<std::string>{c.frame_rate});
    EXPECT_EQ(d.values("AudioChannelConfiguration", "value"), std::vector<std::string>{c.channels});
  }
}

// Two clips of a sound 5 ms apart keep the same sound frames but show
// them from different times: each gets its own list, its segments 5 ms
// apart on its timeline.
TEST(StreamProcess, ClipsOfTheSameSamplesAreTheirOwnWindows) {
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(lt::stream_movie("stream_sound.mp4")));
  Streamer s(path);
  std::vector<double> firsts;
  for (char const* query : {"start=1.5", "start=1.505"}) {
    lt::MediaPlaylist const p = lt::parse_media_playlist(s.get("track-1.m3u8", query).body);
    ASSERT_FALSE(p.segments.empty()) << query;
    firsts.push_back(p.segments[0].duration);
  }
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_NEAR(firsts[0] - firsts[1], 0.005, 1e-6);
}

TEST(StreamProcess, SamplesOutsideTheFileMakeNoSegment) {
  // The first chunk of the first track moved past the end of the file.
  std::string movie = lt::read_file(lt::stream_movie("stream_av.mp4"));
  size_t const stco = movie.find("stco");
  ASSERT_NE(stco, std::string::npos);
  std::string const past = lt::be32(static_cast<uint32_t>(movie.size() + 100));
  movie.replace(stco + 12, 4, past);
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, movie);
  Streamer s(path);
  Answer const first = s.get("seg-1-1.m4s");
  EXPECT_EQ(first.status, 415);
  EXPECT_TRUE(first.body.empty());
  EXPECT_EQ(s.get("seg-1-2.m4s").status, 200);  // the other chunks lie where they should
}

TEST(StreamProcess, AMovieCutShortAfterItWasPrepared) {
  // Tables large enough to be left in the file (a minute of pictures), and
  // the movie's header behind its samples, where a shorter file loses it.
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(lt::ffmpeg_fixture(
                           "stream_minute.mp4",
                           {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=60", "-c:v", "libx264",
                            "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"})));
  Streamer s(path);
  ASSERT_EQ(s.get("seg-1-1.m4s").status, 200);
  // Cut short behind the prepared movie's back (the request still names
  // the old file): the samples' tables cannot be read, and the answer is an
  // error, never a body made from part of them.
  ASSERT_EQ(truncate(path.c_str(), 20000), 0);
  EXPECT_EQ(s.get("seg-1-5.m4s").status, 500);
  EXPECT_EQ(s.get("master.m3u8", "start=30").status, 500);  // its bit rates need every size
}

// The movie with a piece of boxes of `type` (`at` bytes from where the
// type is written)
// changed from `from` to `to`: of every such box, or of the nth only.
std::string patched(std::string movie, char const* type, size_t at, std::string const& from,
                    std::string const& to, int nth = -1) {
  int n = 0;
  for (size_t p = movie.find(type); p != std::string::npos; p = movie.find(type, p + 4))
    if (movie.compare(p + at, from.size(), from) == 0 && (nth < 0 || n++ == nth))
      movie.replace(p + at, to.size(), to);
  return movie;
}

// Which text tracks become subtitle renditions: timed text, not the
// chapter track another track's reference names (ffmpeg writes it as
// QuickTime text; rewritten as timed text, only the reference keeps it
// out). Each rendition is named in the multivariant playlist (with its
// language, in the group every variant names) and the manifest, and its
// playlist lists WebVTT segments as long as the picture's.
TEST(StreamProcess, SubtitleTracksAreOfferedAndChapterTracksAreNot) {
  // The subtitles in French: the third media header's language (after
  // its version, flags, times, time scale and duration), "und" packed as
  // ISO 639-2 letters are, made "fre".
  std::string const movie =
      patched(lt::read_file(lt::subtitled_movie()), "mdhd", 24, "\x55\xc4", "\x1a\x45", 2);
  ASSERT_NE(movie.find("mdhd"), std::string::npos);
  // A description table's first entry type (after version, flags, count
  // and the entry's size); a reference list's first type (after its size).
  std::string const timed_chapters = patched(movie, "stsd", 16, "text", "tx3g");
  struct case_t {
    char const* what;
    std::string bytes;
    std::vector<std::string> offered;  // track numbers
    std::vector<std::string> languages;
  };
  case_t const cases[] = {
      {"as ffmpeg writes it", movie, {"3"}, {"fre"}},
      {"a chapter track of timed text", timed_chapters, {"3"}, {"fre"}},
      // (ffmpeg gives the chapter track a QuickTime language code, no ISO one.)
      {"no track names it as its chapters",
       patched(timed_chapters, "tref", 8, "chap", "cdsc"),
       {"3", "4"},
       {"fre", "und"}},
  };
  lt::TempDir dir;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const path = dir.file(std::string(c.what) + ".mp4");
    lt::write_file(path, c.bytes);
    Streamer s(path, 2000);
    Answer const master = s.get("master.m3u8");
    ASSERT_EQ(master.status, 200);
    lt::MultivariantPlaylist const m = lt::parse_multivariant_playlist(master.body);
    EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults) << master.body;
    std::vector<std::string> uris;
    std::vector<std::string> languages;
    for (size_t r = 0; r != m.rendition_types.size(); ++r) {
      if (m.rendition_types[r] != "SUBTITLES") continue;
      uris.push_back(m.rendition_uris[r]);
      languages.push_back(m.rendition_languages[r]);
      EXPECT_EQ(m.rendition_groups[r], "subs");
    }
    std::vector<std::string> expected_uris;
    for (std::string const& n : c.offered) expected_uris.push_back("track-" + n + ".m3u8");
    EXPECT_EQ(uris, expected_uris);
    EXPECT_EQ(languages, c.languages);
    ASSERT_EQ(m.variants.size(), 1u);
    EXPECT_EQ(m.variants[0].subtitle_group, "subs");
    EXPECT_EQ(m.variants[0].codecs.find("wvtt"), std::string::npos);

    Answer const mpd = s.get("manifest.mpd");
    ASSERT_EQ(mpd.status, 200);
    lt::Manifest const d = lt::parse_manifest(mpd.body);
    EXPECT_TRUE(d.faults.empty()) << ::testing::PrintToString(d.faults) << mpd.body;
    std::vector<std::string> text_sets;
    for (lt::ManifestElement const& e : d.elements)
      if (e.name == "AdaptationSet" && e.attributes.count("contentType") &&
          e.attributes.at("contentType") == "text") {
        EXPECT_EQ(e.attributes.at("mimeType"), "text/vtt");
        text_sets.push_back(e.attributes.at("id"));
      }
    EXPECT_EQ(text_sets, c.offered);
    EXPECT_EQ(d.values("Role", "value"), std::vector<std::string>(c.offered.size(), "subtitle"));
    EXPECT_EQ(d.values("Representation", "id").size(), 2 + c.offered.size());

    lt::MediaPlaylist const picture = lt::parse_media_playlist(s.get("track-1.m3u8").body);
    for (std::string const& n : c.offered) {
      Answer const playlist = s.get("track-" + n + ".m3u8");
      ASSERT_EQ(playlist.status, 200);
      lt::MediaPlaylist const p = lt::parse_media_playlist(playlist.body);
      EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults) << playlist.body;
      EXPECT_TRUE(p.webvtt);
      ASSERT_EQ(p.segments.size(), picture.segments.size());
      for (size_t k = 0; k != p.segments.size(); ++k) {
        EXPECT_EQ(p.segments[k].duration, picture.segments[k].duration) << k;
        EXPECT_EQ(p.segments[k].uri, "seg-" + n + "-" + std::to_string(k + 1) + ".vtt");
      }
    }
    // Track 4 is not streamed where it is no subtitle track.
    EXPECT_EQ(s.get("track-4.m3u8").status, c.offered.size() == 1 ? 404 : 200);
  }
}

// The cues of a WebVTT segment, one "start --> end text" each, after
// checking its header.
std::vector<std::string> cues_in(std::string const& vtt) {
  std::string const header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n";
  EXPECT_EQ(vtt.compare(0, header.size(), header), 0) << vtt;
  std::vector<std::string> cues;
  std::istringstream lines(vtt);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" --> ") == std::string::npos) continue;
    std::string text;
    for (std::string more; std::getline(lines, more) && !more.empty();)
      text += (text.empty() ? "" : "\n") + more;
    cues.push_back(line + " " + text);
  }
  return cues;
}

// The subtitled movie in segments of 2 s (boundaries at 2, 4, 6 and 8 s):
// each segment holds every cue shown during it, whole (the second cue,
// 3-6.5 s, in three), none where the source shows none; a clip's cues
// count from the clip's start. A subtitle track has no init or media
// segment, and no other track a WebVTT one.
TEST(StreamProcess, WebVttSegmentsHoldTheCuesShownDuringThem) {
  std::string const first = "00:00:00.500 --> 00:00:03.000 first cue";
  std::string const second = "00:00:03.000 --> 00:00:06.500 second cue";
  std::string const third = "00:00:07.000 --> 00:00:09.000 third cue";
  struct case_t {
    char const* query;
    std::vector<std::vector<std::string>> segments;
  };
  case_t const cases[] = {
      {"", {{first}, {first, second}, {second}, {second, third}, {third}}},
      // From the keyframe at 4 s: the second cue is shown from the start.
      {"start=4&end=8",
       {{"00:00:00.000 --> 00:00:02.500 second cue"},
        {"00:00:00.000 --> 00:00:02.500 second cue", "00:00:03.000 --> 00:00:05.000 third cue"}}},
  };
  Streamer s(lt::subtitled_movie(), 2000);
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.query);
    uint32_t const count = static_cast<uint32_t>(c.segments.size());
    for (uint32_t k = 1; k <= count; ++k) {
      Answer const a = s.get("seg-3-" + std::to_string(k) + ".vtt", c.query);
      ASSERT_EQ(a.status, 200) << k;
      EXPECT_EQ(a.type, "text/vtt; charset=utf-8");
      EXPECT_EQ(a.file_ranges, 0u);
      EXPECT_EQ(cues_in(a.body), c.segments[k - 1]) << "segment " << k << ":\n" << a.body;
    }
    EXPECT_EQ(s.get("seg-3-" + std::to_string(count + 1) + ".vtt", c.query).status, 404);
  }
  for (char const* name :
       {"init-3.mp4", "seg-3-1.m4s", "iframes-3.m3u8", "seg-1-1.vtt", "seg-2-1.vtt", "seg-4-1.vtt"})
    EXPECT_EQ(s.get(name).status, 404) << name;
}

// Cues that outlast the picture (a cue from 1 to 3.5 s, 2 s of pictures
// with a keyframe every second): the last subtitle segment lasts until the
// cue ends, and so does the manifest's presentation; a clip ends with its
// picture.
TEST(StreamProcess, CuesThatOutlastThePictureLengthenThePresentation) {
  lt::TempDir dir;
  std::string const srt = dir.file("late.srt");
  lt::write_file(srt, "1\n00:00:01,000 --> 00:00:03,500\nlate cue\n\n");
  std::string const movie = dir.file("late.mp4");
  lt::CommandResult const made =
      lt::run_command({"ffmpeg",  "-y",      "-nostdin",
                       "-v",      "error",   "-f",
                       "lavfi",   "-i",      "testsrc=duration=2:size=64x48:rate=25",
                       "-i",      srt,       "-c:v",
                       "libx264", "-preset", "ultrafast",
                       "-g",      "25",      "-pix_fmt",
                       "yuv420p", "-c:s",    "mov_text",
                       movie});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Streamer s(movie, 1000);
  struct case_t {
    char const* query;
    char const* duration;
    std::vector<double> extinf;  // the subtitles'
  };
  case_t const cases[] = {
      {"", "PT3.500S", {1.0, 2.5}},
      {"start=1", "PT1.000S", {1.0}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.query);
    Answer const mpd = s.get("manifest.mpd", c.query);
    ASSERT_EQ(mpd.status, 200);
    lt::Manifest const d = lt::parse_manifest(mpd.body);
    EXPECT_TRUE(d.faults.empty()) << ::testing::PrintToString(d.faults);
    EXPECT_EQ(d.values("MPD", "mediaPresentationDuration"), std::vector<std::string>{c.duration});
    lt::MediaPlaylist const p = lt::parse_media_playlist(s.get("track-2.m3u8", c.query).body);
    EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
    std::vector<double> extinf;
    for (lt::PlaylistSegment const& segment : p.segments) extinf.push_back(segment.duration);
    EXPECT_EQ(extinf, c.extinf);
    std::vector<std::string> const cues =
        cues_in(s.get("seg-2-" + std::to_string(c.extinf.size()) + ".vtt", c.query).body);
    EXPECT_EQ(cues.size(), 1u);
  }
}

}  // namespace
