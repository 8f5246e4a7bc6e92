// The streaming answers through the engine, as the driver asks for them:
// init and media segments of each track joined back into a movie decode to
// the source's frames; the segments' samples stay ranges of the file;
// unknown names are 404, a clip lists its own segments, and a movie cut
// short after it was prepared is 500.
#include "stream_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

  explicit Streamer(std::string const& movie) : path(movie), bytes(lt::read_file(movie)) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file = {path.c_str(), fd, {}};
    if (fd < 0 || !file_identity_of(fd, &file.identity)) ADD_FAILURE() << "cannot open " << path;
  }
  ~Streamer() {
    if (fd >= 0) close(fd);
  }

  Answer get(std::string const& name, char const* args = "") {
    Answer a;
    mp4_split_options_t* options = mp4_split_options_init();
    mp4_split_options_set(options, args, static_cast<unsigned int>(strlen(args)));
    stream_request_t request;
    request.name = parse_stream_name(name.c_str());
    bucket_t* buckets = nullptr;
    char const* type = nullptr;
    a.status = stream_process_file(file, &cache, 0, request, options, &buckets, &type);
    mp4_split_options_exit(options);
    if (type) a.type = type;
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

}  // namespace
