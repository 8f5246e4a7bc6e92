// HLS and DASH through a real Apache: ffmpeg decodes every rendition of
// each test movie to the source's frames (and a clip to the progressive
// cut's), every playlist keeps Apple's rules, and every resource is
// ordinary HTTP (types, lengths, validators, ranges, refusals).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apache_server.h"
#include "mp4_io.h"
#include "playlist_rules.h"
#include "recording_cuts.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

// Movies are served from the document root by their own names; below
// /short the segments are 2 s long, below /off streaming is off.
char const config[] = R"(LogLevel warn example:info
SendBufferSize 16384
<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
    AcceptPathInfo Default
</FilesMatch>
<Location "/short/">
    LumbrelSegmentSeconds 2
</Location>
<Location "/off/">
    LumbrelStreaming Off
</Location>
<Location "/sendfile/">
    EnableSendfile On
</Location>
)";

class Streaming : public lt::ModuleSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new lt::ModuleUnderTest(config);
    for (char const* folder : {"rec", "short", "off", "sendfile"}) {
      lt::make_dirs(env_->server.docroot() + "/" + folder);
      for (lt::StreamMovie const& m : lt::stream_movies())
        lt::write_file(env_->server.docroot() + "/" + folder + "/" + m.name,
                       lt::read_file(lt::stream_movie(m.name)));
      for (std::string const& name : lt::described_movies())
        lt::write_file(env_->server.docroot() + "/" + folder + "/" + name,
                       lt::read_file(lt::described_movie(name)));
    }
  }
  static void TearDownTestSuite() { ModuleSuite::TearDownTestSuite(); }

  static std::string url(std::string const& path) { return env_->server.url(path); }
  static lt::HttpResponse get(std::string const& path, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(url(path), args);
  }
};

// The streams ffmpeg finds in a file: "v", "a" or both.
std::vector<char const*> streams_of(std::string const& path) {
  lt::CommandResult const r = lt::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
  std::vector<char const*> streams;
  if (r.out.find("video") != std::string::npos) streams.push_back("v");
  if (r.out.find("audio") != std::string::npos) streams.push_back("a");
  return streams;
}

// Pictures match frame for frame. Sound may differ at its start only: the
// fragments leave out the sound the progressive answer's edit list hides
// or shows in part before its start (the encoder's priming; for a cut,
// the sound before its first picture), so that nothing is shown before 0:
// at most one frame fewer, and the first one decodes without the overlap
// the frame before it gave. Every frame after it is the same.
void expect_same_frames(std::vector<std::string> const& got, std::vector<std::string> const& expected,
                        char const* stream) {
  if (std::string(stream) == "v" || got.size() > expected.size() || got.empty()) {
    EXPECT_EQ(got, expected) << got.size() << " frames, the source has " << expected.size();
    return;
  }
  size_t const lag = expected.size() - got.size();
  EXPECT_LE(lag, 1u);
  std::vector<std::string> const after(expected.begin() + static_cast<std::ptrdiff_t>(lag) + 1,
                                       expected.end());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), after)
      << got.size() << " frames, the source has " << expected.size();
}

// The first sample of a media segment's run: where the samples start, its
// size and flags.
struct FirstSample {
  uint32_t data_offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

FirstSample first_sample(std::string const& segment) {
  FirstSample first;
  size_t const at = segment.find("trun");
  if (at == std::string::npos || at + 32 > segment.size()) return first;
  auto const* p = reinterpret_cast<unsigned char const*>(segment.data()) + at + 4;
  uint32_t const flags = read_32(p) & 0xFFFFFF;
  p += 8;  // version, flags, sample count
  // Each field the flags announce, in order.
  auto field = [&](uint32_t bit, uint32_t* value) {
    if (!(flags & bit)) return;
    if (value != nullptr) *value = read_32(p);
    p += 4;
  };
  field(0x001, &first.data_offset);
  field(0x004, &first.flags);
  field(0x100, nullptr);
  field(0x200, &first.size);
  field(0x400, &first.flags);
  return first;
}

TEST_F(Streaming, HlsAndDashDecodeToTheSourcesFrames) {
  for (lt::StreamMovie const& m : lt::stream_movies()) {
    std::string const source = lt::stream_movie(m.name);
    for (char const* manifest : {"master.m3u8", "manifest.mpd"}) {
      for (char const* stream : streams_of(source)) {
        SCOPED_TRACE(std::string(m.name) + " " + manifest + " " + stream);
        std::string error;
        std::vector<std::string> const expected = lt::frame_hashes(source, stream, &error);
        ASSERT_FALSE(expected.empty()) << error;
        std::vector<std::string> const got =
            lt::frame_hashes(url("/rec/" + std::string(m.name) + "/" + manifest), stream, &error);
        EXPECT_EQ(error, "");
        expect_same_frames(got, expected, stream);
      }
    }
  }
}

TEST_F(Streaming, AClipDecodesToTheProgressiveCut) {
  for (char const* query : {"?start=2&end=6", "?start=3.5", "?end=4"}) {
    for (char const* manifest : {"master.m3u8", "manifest.mpd"}) {
      for (char const* stream : {"v", "a"}) {
        SCOPED_TRACE(std::string(manifest) + query + " " + stream);
        std::string error;
        std::vector<std::string> const expected =
            lt::frame_hashes(url("/rec/stream_av.mp4" + std::string(query)), stream, &error);
        ASSERT_FALSE(expected.empty()) << error;
        std::vector<std::string> const got =
            lt::frame_hashes(url("/rec/stream_av.mp4/" + std::string(manifest) + query), stream, &error);
        EXPECT_EQ(error, "");
        expect_same_frames(got, expected, stream);
      }
    }
  }
}

// Every rendition starts where the progressive answer of the same window
// starts that track, never before 0, as ffmpeg's HLS and DASH readers
// (and mpv on them) show it: a sound's priming in the fragments would start
// the stream before 0, and mpv seek at start-up; a late sound stays late.
TEST_F(Streaming, EveryRenditionStartsWhereTheProgressiveAnswerDoes) {
  struct case_t {
    char const* movie;
    char const* query;
  };
  case_t const cases[] = {
      {"stream_av.mp4", ""},
      {"stream_av.mp4", "?start=2&end=6"},
      {"stream_av.mp4", "?start=3.5"},
      {"stream_sound.mp4", ""},
      {"stream_fragmented.mp4", ""},
      {"stream_late_sound.mp4", ""},
      {"stream_late_sound.mp4", "?end=5"},
  };
  for (case_t const& c : cases) {
    std::string const movie = "/rec/" + std::string(c.movie);
    for (char const* manifest : {"master.m3u8", "manifest.mpd"}) {
      for (char const* stream : streams_of(lt::stream_movie(c.movie))) {
        SCOPED_TRACE(movie + "/" + manifest + c.query + " " + stream);
        std::string error;
        std::vector<lt::FrameTime> const expected = lt::frame_times(url(movie + c.query), stream, &error);
        ASSERT_FALSE(expected.empty()) << error;
        std::vector<lt::FrameTime> const got =
            lt::frame_times(url(movie + "/" + manifest + c.query), stream, &error);
        EXPECT_EQ(error, "");
        ASSERT_FALSE(got.empty());
        double earliest = got.front().at;
        for (lt::FrameTime const& f : got) earliest = std::min(earliest, f.at);
        EXPECT_GE(earliest, 0);
        if (std::string(stream) == "v") {
          EXPECT_NEAR(got.front().at, expected.front().at, 1e-6);
        } else {
          // The frame the progressive answer shows in part is left out:
          // the sound starts at most a frame later.
          EXPECT_GE(got.front().at, expected.front().at - 1e-6);
          EXPECT_LT(got.front().at, expected.front().at + got.front().duration);
        }
      }
    }
  }
}

// Every rendition's segments start where the lead's do (a sound within
// half its frame, at the frame shown nearest), as ffmpeg shows init and
// segment joined, and each EXTINF says how long its segment is shown: a
// player that seeks to a boundary by the playlists (VLC) starts every
// track there.
TEST_F(Streaming, EveryRenditionIsCutWhereThePictureIs) {
  lt::TempDir dir;
  for (char const* folder : {"rec", "short"}) {
    for (char const* movie : {"stream_av.mp4", "stream_late_sound.mp4", "stream_fragmented.mp4"}) {
      std::string const base = "/" + std::string(folder) + "/" + movie + "/";
      // Per track: where each segment is first shown, where the last ends,
      // and the playlist's EXTINFs; a sound's frame length.
      struct track_t {
        std::vector<double> starts;
        double end = 0;
        std::vector<double> extinf;
        double frame = 0;
      };
      std::map<std::string, track_t> tracks;
      for (char const* number : {"1", "2"}) {
        SCOPED_TRACE(base + "track-" + number);
        lt::MediaPlaylist const p = lt::parse_media_playlist(get(base + "track-" + number + ".m3u8").body);
        ASSERT_FALSE(p.segments.empty());
        std::string const init = get(base + p.map_uri).body;
        char const* const stream = number == std::string("1") ? "v" : "a";
        track_t& t = tracks[stream];
        for (lt::PlaylistSegment const& segment : p.segments) {
          std::string const joined = dir.file("joined.mp4");
          lt::write_file(joined, init + get(base + segment.uri).body);
          std::string error;
          std::vector<lt::FrameTime> const frames = lt::frame_times(joined, stream, &error);
          ASSERT_FALSE(frames.empty()) << segment.uri << " " << error;
          double first = frames.front().at;
          for (lt::FrameTime const& f : frames) {
            first = std::min(first, f.at);
            t.end = std::max(t.end, f.at + f.duration);
          }
          t.starts.push_back(first);
          t.extinf.push_back(segment.duration);
          t.frame = frames.front().duration;
        }
      }
      track_t const& picture = tracks["v"];
      track_t const& sound = tracks["a"];
      ASSERT_EQ(picture.starts.size(), sound.starts.size()) << base;
      for (size_t k = 1; k < sound.starts.size(); ++k)
        EXPECT_LE(std::abs(sound.starts[k] - picture.starts[k]), sound.frame / 2 + 1e-6)
            << base << " segment " << k + 1 << ": the sound at " << sound.starts[k] << ", the picture at "
            << picture.starts[k];
      for (auto const& [stream, t] : tracks) {
        size_t const n = t.starts.size();
        for (size_t k = 0; k + 1 < n; ++k)
          EXPECT_NEAR(t.extinf[k], t.starts[k + 1] - (k == 0 ? 0 : t.starts[k]), 2e-6)
              << base << " " << stream << " segment " << k + 1;
        // The last ends where its samples do, or where the movie's edit
        // stops showing them within its last frame.
        double const last = t.starts[n - 1] + t.extinf[n - 1];
        EXPECT_LE(last, t.end + 2e-6) << base << " " << stream;
        EXPECT_GT(last, t.end - (stream == "a" ? t.frame : 0.04) - 2e-6) << base << " " << stream;
      }
    }
  }
}

// BANDWIDTH, AVERAGE-BANDWIDTH and a representation's bandwidth are the
// bit rates of the media segments as they are sent, moof and mdat header
// counted, over their EXTINFs: never below (RFC 8216), and no more.
TEST_F(Streaming, TheBitRatesAreThoseOfTheSegmentsAsSent) {
  for (char const* folder : {"rec", "short"}) {
    for (lt::StreamMovie const& m : lt::stream_movies()) {
      SCOPED_TRACE(std::string(folder) + "/" + m.name);
      std::string const base = "/" + std::string(folder) + "/" + m.name + "/";
      lt::MultivariantPlaylist const mv = lt::parse_multivariant_playlist(get(base + "master.m3u8").body);
      ASSERT_EQ(mv.variants.size(), 1u);
      std::string const mpd = get(base + "manifest.mpd").body;
      double peak_sum = 0;
      double average_sum = 0;
      std::vector<std::string> uris = mv.rendition_uris;
      uris.push_back(mv.variants[0].uri);
      for (std::string const& uri : uris) {
        SCOPED_TRACE(uri);
        lt::MediaPlaylist const p = lt::parse_media_playlist(get(base + uri).body);
        double peak = 0;
        double bytes = 0;
        double seconds = 0;
        for (lt::PlaylistSegment const& segment : p.segments) {
          double const size = static_cast<double>(get(base + segment.uri).body.size());
          peak = std::max(peak, size * 8 / segment.duration);
          bytes += size;
          seconds += segment.duration;
        }
        peak_sum += peak;
        average_sum += bytes * 8 / seconds;
        // The manifest's representation of the same track.
        std::string const number = uri.substr(uri.find('-') + 1, uri.find('.') - uri.find('-') - 1);
        size_t const at = mpd.find("<Representation id=\"" + number + "\"");
        ASSERT_NE(at, std::string::npos);
        double const declared = strtod(mpd.c_str() + mpd.find("bandwidth=\"", at) + 11, nullptr);
        EXPECT_GE(declared, peak * (1 - 1e-6));
        EXPECT_LE(declared, peak * (1 + 1e-6) + 1);
      }
      double const bandwidth = static_cast<double>(mv.variants[0].bandwidth);
      double const average = static_cast<double>(mv.variants[0].average_bandwidth);
      EXPECT_GE(bandwidth, peak_sum * (1 - 1e-6));
      EXPECT_LE(bandwidth, peak_sum * (1 + 1e-6) + 2);
      EXPECT_GE(average, average_sum * (1 - 1e-6));
      EXPECT_LE(average, average_sum * (1 + 1e-6) + 2);
    }
  }
}

TEST_F(Streaming, EveryPlaylistKeepsApplesRules) {
  for (char const* folder : {"rec", "short"}) {
    for (lt::StreamMovie const& m : lt::stream_movies()) {
      SCOPED_TRACE(std::string(folder) + "/" + m.name);
      std::string const base = "/" + std::string(folder) + "/" + m.name + "/";
      lt::HttpResponse const master = get(base + "master.m3u8");
      ASSERT_EQ(master.status, 200) << master.body;
      EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
      lt::MultivariantPlaylist const mv = lt::parse_multivariant_playlist(master.body);
      EXPECT_TRUE(mv.faults.empty()) << ::testing::PrintToString(mv.faults) << master.body;
      std::vector<std::string> uris = mv.rendition_uris;
      for (lt::Variant const& v : mv.variants) uris.push_back(v.uri);
      std::set<size_t> counts;
      for (std::string const& uri : uris) {
        SCOPED_TRACE(uri);
        lt::HttpResponse const media = get(base + uri);
        ASSERT_EQ(media.status, 200);
        lt::MediaPlaylist const p = lt::parse_media_playlist(media.body);
        EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults) << media.body;
        if (std::string(folder) == "short" && std::string(m.name) == "stream_av.mp4") {
          EXPECT_EQ(p.target, 2);
        }
        counts.insert(p.segments.size());
        lt::HttpResponse const init = get(base + p.map_uri);
        EXPECT_EQ(init.status, 200);
        EXPECT_EQ(init.body.substr(4, 4), "ftyp");
        bool const video = init.body.find("vmhd") != std::string::npos;
        EXPECT_EQ(init.header("Content-Type"), video ? "video/mp4" : "audio/mp4");
        for (lt::PlaylistSegment const& s : p.segments) {
          lt::HttpResponse const segment = get(base + s.uri);
          ASSERT_EQ(segment.status, 200) << s.uri;
          EXPECT_EQ(segment.body.substr(4, 4), "moof") << s.uri;
          EXPECT_EQ(segment.header("Content-Length"), std::to_string(segment.body.size()));
          // Every segment starts with a sync sample: one that depends on no other.
          if (video) {
            EXPECT_EQ(first_sample(segment.body).flags, 0x02000000u) << s.uri;
          }
        }
      }
      EXPECT_EQ(counts.size(), 1u) << "renditions with different segment counts";
    }
  }
}

// Every manifest and multivariant playlist of every test movie, whole
// and cut, at either target: each manifest attribute of the schema's type
// (frameRate a whole number or a ratio, sar a ratio, durations, counts,
// the codecs), each RESOLUTION, FRAME-RATE and CHANNELS of its form.
TEST_F(Streaming, EveryManifestHasTheSchemasTypes) {
  std::vector<std::string> movies = lt::described_movies();
  for (lt::StreamMovie const& m : lt::stream_movies()) movies.push_back(m.name);
  for (char const* folder : {"rec", "short"}) {
    for (std::string const& movie : movies) {
      for (char const* query : {"", "?start=1"}) {
        std::string const base = "/" + std::string(folder) + "/" + movie + "/";
        SCOPED_TRACE(base + query);
        lt::HttpResponse const mpd = get(base + "manifest.mpd" + query);
        ASSERT_EQ(mpd.status, 200) << mpd.body;
        lt::Manifest const m = lt::parse_manifest(mpd.body);
        EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults) << mpd.body;
        lt::HttpResponse const master = get(base + "master.m3u8" + query);
        ASSERT_EQ(master.status, 200) << master.body;
        lt::MultivariantPlaylist const p = lt::parse_multivariant_playlist(master.body);
        EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults) << master.body;
      }
    }
  }
}

// The picture ffmpeg shows from each stream (its size, turned by the
// init segment's matrix and widened by its pixel aspect) is the one the
// multivariant playlist and the manifest name.
TEST_F(Streaming, ThePictureNamedIsThePictureShown) {
  std::vector<std::string> movies = lt::described_movies();
  movies.push_back("stream_av.mp4");
  for (std::string const& movie : movies) {
    std::string const base = "/rec/" + movie + "/";
    SCOPED_TRACE(base);
    lt::MultivariantPlaylist const p = lt::parse_multivariant_playlist(get(base + "master.m3u8").body);
    ASSERT_EQ(p.variants.size(), 1u);
    lt::Manifest const m = lt::parse_manifest(get(base + "manifest.mpd").body);
    // The pictures' representations (the storyboard's sheets, a size of
    // their own) are left out: the one of the video stream is compared.
    std::vector<std::string> width;
    std::vector<std::string> height;
    for (lt::ManifestElement const& e : m.elements) {
      if (e.name != "Representation" || e.attributes.count("width") == 0) continue;
      if (e.attributes.count("id") != 0 && e.attributes.at("id") == "storyboard") continue;
      width.push_back(e.attributes.at("width"));
      height.push_back(e.attributes.at("height"));
    }
    ASSERT_EQ(width.size(), 1u);
    ASSERT_EQ(height.size(), 1u);
    EXPECT_EQ(p.variants[0].resolution, width[0] + "x" + height[0]);
    for (char const* text : {"master.m3u8", "manifest.mpd"}) {
      SCOPED_TRACE(text);
      lt::CommandResult const r =
          lt::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height,sample_aspect_ratio:stream_side_data=rotation", "-of",
                           "default=nw=1", url(base + text)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::map<std::string, std::string> fields;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        size_t const eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
      }
      double shown_width = std::stod(fields["width"]);
      double shown_height = std::stod(fields["height"]);
      std::string const aspect = fields["sample_aspect_ratio"];
      size_t const colon = aspect.find(':');
      if (colon != std::string::npos && aspect != "0:1")
        shown_width = shown_width * std::stod(aspect.substr(0, colon)) / std::stod(aspect.substr(colon + 1));
      if (fields.count("rotation") && std::abs(std::stoi(fields["rotation"])) % 180 == 90)
        std::swap(shown_width, shown_height);
      EXPECT_EQ(std::to_string(std::lround(shown_width)) + "x" + std::to_string(std::lround(shown_height)),
                p.variants[0].resolution)
          << r.out;
    }
  }
}

TEST_F(Streaming, TheIFramePlaylistNamesEachSegmentsKeyframe) {
  for (char const* movie : {"stream_av.mp4", "stream_long_gop.mp4", "stream_fragmented.mp4"}) {
    SCOPED_TRACE(movie);
    std::string const base = "/short/" + std::string(movie) + "/";
    lt::MultivariantPlaylist const master = lt::parse_multivariant_playlist(get(base + "master.m3u8").body);
    ASSERT_EQ(master.iframe_uris, std::vector<std::string>{"iframes-1.m3u8"});
    lt::HttpResponse const playlist = get(base + "iframes-1.m3u8");
    ASSERT_EQ(playlist.status, 200);
    lt::MediaPlaylist const p = lt::parse_media_playlist(playlist.body);
    EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
    EXPECT_TRUE(p.iframes_only);
    EXPECT_EQ(p.segments.size(), lt::parse_media_playlist(get(base + "track-1.m3u8").body).segments.size());
    for (lt::PlaylistSegment const& s : p.segments) {
      SCOPED_TRACE(s.uri);
      ASSERT_EQ(s.range.substr(s.range.find('@')), "@0");
      size_t const length = std::stoul(s.range);
      lt::HttpResponse const range = get(base + s.uri, {"-r", "0-" + std::to_string(length - 1)});
      ASSERT_EQ(range.status, 206);
      // The range ends with the keyframe, the run's first sample.
      FirstSample const first = first_sample(range.body);
      EXPECT_EQ(first.flags, 0x02000000u);
      EXPECT_EQ(length, first.data_offset + first.size);
    }
  }
  EXPECT_EQ(get("/rec/stream_av.mp4/iframes-2.m3u8").status, 404);  // sound has none
}

TEST_F(Streaming, TheRecordingsWallClockTimeStartsTheMediaPlaylists) {
  for (char const* name : {"track-1.m3u8", "track-2.m3u8"})
    EXPECT_NE(get("/rec/stream_av.mp4/" + std::string(name))
                  .body.find("#EXT-X-PROGRAM-DATE-TIME:2021-03-04T05:06:07.000Z\n"),
              std::string::npos);
  // A clip starts later on the same clock: at its first keyframe, 2 s in.
  EXPECT_NE(get("/rec/stream_av.mp4/track-1.m3u8?start=3")
                .body.find("#EXT-X-PROGRAM-DATE-TIME:2021-03-04T05:06:09.000Z\n"),
            std::string::npos);
  // A movie that does not say when it was made has none.
  EXPECT_EQ(get("/rec/stream_long_gop.mp4/track-1.m3u8").body.find("PROGRAM-DATE-TIME"), std::string::npos);
}

TEST_F(Streaming, EveryResourceIsOrdinaryHttp) {
  std::string const base = "/rec/stream_av.mp4/";
  struct case_t {
    char const* name;
    char const* type;
  };
  case_t const cases[] = {
      {"master.m3u8", "application/vnd.apple.mpegurl"},
      {"manifest.mpd", "application/dash+xml"},
      {"track-1.m3u8", "application/vnd.apple.mpegurl"},
      {"init-1.mp4", "video/mp4"},
      {"init-2.mp4", "audio/mp4"},
      {"seg-1-2.m4s", "video/mp4"},
      {"seg-2-2.m4s", "audio/mp4"},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    lt::HttpResponse const r = get(base + c.name);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r.header("Last-Modified").empty());
    std::string const etag = r.header("ETag");
    ASSERT_FALSE(etag.empty());
    // HEAD: the same headers, no body.
    std::string const head =
        lt::raw_http(env_->server.port(), "HEAD " + base + c.name + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << head;
    EXPECT_NE(head.find("Content-Length: " + r.header("Content-Length") + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("ETag: " + etag + "\r\n"), std::string::npos) << head;
    // A range of the body, and the conditional requests.
    lt::HttpResponse const part = get(base + c.name, {"-r", "4-11"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, r.body.substr(4, 8));
    EXPECT_EQ(get(base + c.name, {"-H", "If-None-Match: " + etag}).status, 304);
    EXPECT_EQ(get(base + c.name, {"-H", "If-Match: \"other\""}).status, 412);
  }
  // A replaced movie changes every tag.
  std::string const path = env_->server.docroot() + "/rec/copy.mp4";
  lt::write_file(path, lt::read_file(lt::stream_movie("stream_av.mp4")));
  std::string const before = get("/rec/copy.mp4/seg-1-1.m4s").header("ETag");
  std::string const replacement = path + ".new";
  lt::write_file(replacement, lt::read_file(lt::stream_movie("stream_av.mp4")));
  ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
  lt::HttpResponse const after = get("/rec/copy.mp4/seg-1-1.m4s");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.header("ETag"), before);
}

// A segment of a movie whose tracks ffmpeg interleaved sample by sample
// is a hundred small ranges, which the module hands the server gathered:
// the same bytes leave whether the server sends the movie's ranges with
// sendfile or reads them, and any range of the body is that stretch of it.
TEST_F(Streaming, SegmentsAreTheSameBytesHoweverTheServerSendsThem) {
  for (char const* movie : {"stream_av.mp4", "stream_fragmented.mp4"}) {
    for (char const* segment : {"seg-1-1.m4s", "seg-2-1.m4s", "seg-1-2.m4s", "seg-2-2.m4s"}) {
      SCOPED_TRACE(std::string(movie) + "/" + segment);
      lt::HttpResponse const read = get(std::string("/rec/") + movie + "/" + segment);
      lt::HttpResponse const sent = get(std::string("/sendfile/") + movie + "/" + segment);
      ASSERT_EQ(read.status, 200);
      ASSERT_EQ(sent.status, 200);
      EXPECT_TRUE(read.body == sent.body) << read.body.size() << " and " << sent.body.size() << " bytes";
      FirstSample const first = first_sample(read.body);
      ASSERT_GT(first.data_offset, 0u);
      size_t const n = read.body.size();
      ASSERT_GT(n, first.data_offset + 64u);
      // Across the head's end, inside the samples, and the last bytes.
      size_t const samples = first.data_offset;
      std::pair<size_t, size_t> const ranges[] = {
          {samples - 8, samples + 8}, {samples + (n - samples) / 3, samples + (n - samples) / 2}, {n - 40, n - 1}};
      for (auto const& range : ranges)
        for (char const* folder : {"/rec/", "/sendfile/"}) {
          lt::HttpResponse const part = get(folder + std::string(movie) + "/" + segment,
                                            {"-r", std::to_string(range.first) + "-" + std::to_string(range.second)});
          EXPECT_EQ(part.status, 206) << folder << " " << range.first;
          EXPECT_TRUE(part.body == read.body.substr(range.first, range.second - range.first + 1))
              << folder << " " << range.first << "-" << range.second;
        }
    }
  }
}

// A movie cut short in place while a slow client still reads a segment:
// the samples still to be read are not read from the shorter file (nor
// zeros sent in their place); the answer ends short of its length, what
// came before is the segment's own bytes, and the server goes on.
TEST_F(Streaming, ASegmentEndsShortWhenItsMovieIsCutUnderIt) {
  // Several MB a segment, far more than the sockets hold.
  std::string const source = lt::ffmpeg_fixture(
      "stream_large.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=4", "-f", "lavfi", "-i",
       "sine=frequency=330:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
       "12M", "-g", "100", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"});
  ASSERT_FALSE(source.empty());
  std::string const movie = lt::read_file(source);
  std::string const path = env_->server.docroot() + "/rec/cut_under.mp4";
  lt::write_file(path, movie);
  std::string const name = "/rec/cut_under.mp4/seg-1-1.m4s";
  lt::HttpResponse const whole = get(name);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 2u << 20);

  lt::SlowReader reader(env_->server.port(), "GET " + name + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(reader.wait_for_bytes(1, 30)) << "no answer began";
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(movie.size() / 4)), 0);
  std::string const answer = reader.read_to_end();
  size_t const body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(whole.body.size()) + "\r\n"), std::string::npos);
  std::string const body = answer.substr(body_at + 4);
  EXPECT_LT(body.size(), whole.body.size());
  EXPECT_TRUE(whole.body.compare(0, body.size(), body) == 0) << "the bytes sent are not the segment's";
  EXPECT_EQ(get("/rec/stream_av.mp4/master.m3u8").status, 200);
}

// A recording cut off inside a fragment (a power cut, a recording still
// being written) is served up to its last complete fragment: a cut, the
// multivariant playlist, a media playlist and its segments answer 200 with
// the bytes of the same recording ending there, and no refusal is logged.
TEST_F(Streaming, ARecordingCutOffInsideAFragmentIsServedUpToItsLastCompleteOne) {
  lt::recording_movie const& movie = lt::recording_movies()[0];
  std::string const bytes = lt::read_file(lt::ffmpeg_fixture(movie.name, movie.args));
  lt::recording_cut cut;
  for (lt::recording_cut const& c : lt::recording_cuts(bytes))
    if (c.name == "inside the mdat") cut = c;
  ASSERT_NE(cut.at, 0u) << "no third fragment";
  lt::write_file(env_->server.docroot() + "/rec/cut_off.mp4", bytes.substr(0, cut.at));
  lt::write_file(env_->server.docroot() + "/rec/complete.mp4", bytes.substr(0, cut.complete_end));
  size_t const seen = env_->server.error_log().size();
  auto expect_as_complete = [](std::string const& resource) {
    SCOPED_TRACE(resource);
    lt::HttpResponse const got = get("/rec/cut_off.mp4" + resource);
    lt::HttpResponse const expected = get("/rec/complete.mp4" + resource);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(expected.status, 200) << expected.body;
    EXPECT_TRUE(got.body == expected.body) << got.body.size() << " bytes, expected " << expected.body.size();
    return got.body;
  };
  expect_as_complete("?start=0.5&end=2.5");
  lt::MultivariantPlaylist const master = lt::parse_multivariant_playlist(expect_as_complete("/master.m3u8"));
  EXPECT_TRUE(master.faults.empty()) << ::testing::PrintToString(master.faults);
  ASSERT_FALSE(master.variants.empty());
  lt::MediaPlaylist const media = lt::parse_media_playlist(expect_as_complete("/" + master.variants[0].uri));
  EXPECT_TRUE(media.faults.empty()) << ::testing::PrintToString(media.faults);
  ASSERT_FALSE(media.segments.empty());
  expect_as_complete("/" + media.map_uri);
  for (lt::PlaylistSegment const& segment : media.segments) expect_as_complete("/" + segment.uri);
  std::string const log = env_->server.error_log().substr(seen);
  EXPECT_EQ(log.find("cut_off.mp4"), std::string::npos) << log;
}

TEST_F(Streaming, UnknownNamesAreRefusedWithAReason) {
  struct case_t {
    char const* path;
    int status;
    char const* logged;  // in the module's log line ("" when the module declines)
  };
  case_t const cases[] = {
      {"/rec/stream_av.mp4/seg-1-999.m4s", 404, "the track has no segment of that number"},
      {"/rec/stream_av.mp4/track-9.m3u8", 404, "no streamed track has that number"},
      {"/rec/stream_av.mp4/init-3.mp4", 404, "no streamed track has that number"},
      {"/rec/stream_sound.mp4/seg-2-1.m4s", 404, "no streamed track has that number"},
      {"/rec/stream_av.mp4/seg-01-1.m4s", 404, ""},  // no streaming name: beyond a file, declined
      {"/rec/stream_av.mp4/../stream_av.mp4/master.m3u8", 200, ""},
      {"/rec/stream_av.mp4/master.m3u8/x", 404, ""},
      {"/off/stream_av.mp4/master.m3u8", 404, ""},  // streaming off there
      {"/rec/missing.mp4/master.m3u8", 404, ""},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.path);
    size_t const seen = env_->server.error_log().size();
    lt::HttpResponse const r = get(c.path, {"--path-as-is"});
    EXPECT_EQ(r.status, c.status);
    if (c.logged[0] == '\0') continue;
    std::string const log = env_->server.error_log().substr(seen);
    EXPECT_NE(log.find(std::string("404 for movie \"") + env_->server.docroot()), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  // A progressive answer still comes from a movie below /off.
  lt::HttpResponse const whole = get("/off/stream_av.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
}

TEST_F(Streaming, TheBuiltInMovieStreamsBelowItsLocation) {
  env_->media.put_media(lt::read_file(lt::stream_movie("stream_av.mp4")), lt::fixture_mtime);
  lt::HttpResponse const master = get("/video/master.m3u8");
  ASSERT_EQ(master.status, 200);
  EXPECT_TRUE(lt::parse_multivariant_playlist(master.body).faults.empty()) << master.body;
  std::string error;
  EXPECT_EQ(lt::frame_hashes(url("/video/master.m3u8"), "v", &error),
            lt::frame_hashes(lt::stream_movie("stream_av.mp4"), "v", &error));
  EXPECT_EQ(error, "");
  // Other names below it are the movie, as before.
  EXPECT_EQ(get("/video/other.m3u8").header("Content-Type"), "video/mp4");
}

}  // namespace
