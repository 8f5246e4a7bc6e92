// VLC, mpv and GStreamer (installed by scripts/deps.sh) play the module's
// HLS and DASH streams, with the storyboard's image sets in the playlists
// and manifests, from a real Apache: VLC, which places each track's segments
// by its playlist, shows a picture after a start at a segment boundary
// (with the sound's boundary after the picture's it fetches the sound of
// the segment before, and stalls); mpv, on ffmpeg's readers, loads movies
// with a sound's priming, a composition delay and a late sound, and none
// starts before 0 (mpv seeks at start-up to one that does, and fails to
// load some); GStreamer's demuxers, of both generations, play each to its
// end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apache_server.h"
#include "player_process.h"
#include "playlist_rules.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

char const config[] = R"(<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
</FilesMatch>
)";

// A minute of picture and sound (48 kHz, its priming hidden by an edit),
// a keyframe every 2 s: 6 s segments, the issue's boundary at 54 s.
std::string minute_movie() {
  return lt::ffmpeg_fixture("stream_minute_av.mp4", {"-f",
                                                     "lavfi",
                                                     "-i",
                                                     "testsrc2=size=320x240:rate=25:duration=60",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=frequency=330:sample_rate=48000:duration=60",
                                                     "-c:v",
                                                     "libx264",
                                                     "-preset",
                                                     "veryfast",
                                                     "-pix_fmt",
                                                     "yuv420p",
                                                     "-g",
                                                     "50",
                                                     "-keyint_min",
                                                     "50",
                                                     "-sc_threshold",
                                                     "0",
                                                     "-c:a",
                                                     "aac",
                                                     "-aac_pns",
                                                     "0",
                                                     "-b:a",
                                                     "64k",
                                                     "-ac",
                                                     "2"});
}

class DesktopPlayers : public lt::ModuleSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new lt::ModuleUnderTest(config);
    std::string const docroot = env_->server.docroot();
    for (lt::StreamMovie const& m : lt::stream_movies())
      lt::write_file(docroot + "/" + m.name, lt::read_file(lt::stream_movie(m.name)));
    lt::write_file(docroot + "/minute.mp4", lt::read_file(minute_movie()));
  }

  // Where the playlist's segments start, from its EXTINFs.
  static std::vector<double> starts_of(std::string const& playlist) {
    lt::MediaPlaylist const p = lt::parse_media_playlist(lt::http_fetch(env_->server.url(playlist)).body);
    std::vector<double> starts;
    double at = 0;
    for (lt::PlaylistSegment const& s : p.segments) {
      starts.push_back(at);
      at += s.duration;
    }
    return starts;
  }
};

// The number after `key` in the log ("" when it is not there).
std::string value_after(std::string const& log, std::string const& key) {
  size_t const at = log.find(key);
  if (at == std::string::npos) return "";
  size_t const from = at + key.size();
  return log.substr(from, log.find_first_of(" ,\r\n", from) - from);
}

TEST_F(DesktopPlayers, VlcShowsAPictureAfterAStartAtASegmentBoundary) {
  if (!lt::have_program("vlc")) GTEST_SKIP() << "vlc is not installed (scripts/deps.sh installs vlc-bin)";
  if (geteuid() == 0 && !lt::have_program("setpriv"))
    GTEST_SKIP() << "setpriv is missing: VLC refuses to run as root";
  // Boundaries where the sound's frame nearest to the picture's boundary
  // starts at or before it (VLC fetches the sound by its playlist: one
  // that starts later, by as little as a few milliseconds, stalls it).
  std::vector<double> const pictures = starts_of("/minute.mp4/track-1.m3u8");
  std::vector<double> const sounds = starts_of("/minute.mp4/track-2.m3u8");
  ASSERT_EQ(pictures.size(), 10u);
  ASSERT_EQ(sounds.size(), pictures.size());
  for (size_t k : {5u, 9u}) {  // 30 s and 54 s
    double const start = pictures[k];
    SCOPED_TRACE("start at " + std::to_string(start) + " s");
    ASSERT_NEAR(start, 6.0 * static_cast<double>(k), 1e-6);
    EXPECT_LE(sounds[k], start + 1e-6) << "the sound's segment starts later";
    lt::TempDir dir;
    lt::PlayerProcess vlc({"vlc", "-I", "dummy", "-vv", "--no-video-title-show", "--vout=dummy",
                           "--aout=dummy", "--start-time=" + std::to_string(start), "--run-time=5",
                           "--play-and-exit", env_->server.url("/minute.mp4/master.m3u8")},
                          dir.file("vlc.log"), true);
    bool const shown = vlc.wait_for_line("Received first picture", 90);
    std::string const log = vlc.log();
    EXPECT_TRUE(shown) << (log.find("buffer deadlock prevented") != std::string::npos
                               ? "VLC stalled (buffer deadlock prevented)"
                               : log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    // It fetched the segment that starts there, for every track.
    std::string const number = std::to_string(k + 1) + ".m4s";
    EXPECT_NE(log.find("seg-1-" + number), std::string::npos);
    EXPECT_NE(log.find("seg-2-" + number), std::string::npos);
  }
}

TEST_F(DesktopPlayers, MpvLoadsEveryStreamAndNothingStartsBefore0) {
  if (!lt::have_program("mpv")) GTEST_SKIP() << "mpv is not installed (scripts/deps.sh installs it)";
  struct case_t {
    char const* movie;
    bool picture;
  };
  // Priming and composition delay; a picture that starts late (ffmpeg's
  // fragmented movie); sound alone; a sound that starts late.
  case_t const cases[] = {
      {"stream_av.mp4", true},     {"stream_fragmented.mp4", true},
      {"stream_sound.mp4", false}, {"stream_late_sound.mp4", true},
      {"minute.mp4", true},
  };
  for (case_t const& c : cases) {
    for (char const* manifest : {"master.m3u8", "manifest.mpd"}) {
      SCOPED_TRACE(std::string(c.movie) + "/" + manifest);
      lt::TempDir dir;
      lt::PlayerProcess mpv({"mpv", "--no-config", "--ytdl=no", "--vo=null", "--ao=null", "--untimed",
                             "--ao-null-untimed", "--length=1", "--rebase-start-time=no", "-v",
                             "--term-playing-msg=lumbrel-start=${=demuxer-start-time}",
                             env_->server.url("/" + std::string(c.movie) + "/" + manifest)},
                            dir.file("mpv.log"));
      int const status = mpv.wait_for_exit(90);
      std::string const log = mpv.log();
      std::string const tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      EXPECT_EQ(status, 0) << tail;
      // Where the stream starts, and where playback began.
      std::string const start = value_after(log, "lumbrel-start=");
      ASSERT_FALSE(start.empty()) << tail;
      EXPECT_GE(strtod(start.c_str(), nullptr), 0) << "the stream starts at " << start;
      std::string const restart = value_after(log, "playback restart complete @ ");
      ASSERT_FALSE(restart.empty()) << tail;
      EXPECT_GE(strtod(restart.c_str(), nullptr), 0) << "the first frame is shown at " << restart;
      if (c.picture) {
        EXPECT_NE(log.find("first video frame after restart shown"), std::string::npos) << tail;
      }
    }
  }
}

// Into fakesinks, as fast as it decodes: the end of the stream is reached
// (EOS) without an error, through hlsdemux and dashdemux in playbin, and
// through their successors in playbin3 (which they need).
TEST_F(DesktopPlayers, GstreamerPlaysEveryStreamToItsEnd) {
  if (!lt::have_program("gst-launch-1.0"))
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/deps.sh installs gstreamer1.0-tools)";
  struct demuxers_t {
    char const* name;
    char const* bin;
    char const* ranks;  // GST_PLUGIN_FEATURE_RANK: the other generation left out
  };
  demuxers_t const generations[] = {
      {"hlsdemux/dashdemux", "playbin", "hlsdemux2:NONE,dashdemux2:NONE"},
      {"hlsdemux2/dashdemux2", "playbin3", "hlsdemux:NONE,dashdemux:NONE"},
  };
  struct case_t {
    char const* movie;
    bool picture;
  };
  case_t const cases[] = {
      {"stream_av.mp4", true},          {"stream_long_gop.mp4", true}, {"stream_fragmented.mp4", true},
      {"stream_sound.mp4", false},      {"stream_hevc.mp4", true},     {"stream_late_sound.mp4", true},
  };
  for (case_t const& c : cases) {
    for (char const* manifest : {"master.m3u8", "manifest.mpd"}) {
      std::string const path = "/" + std::string(c.movie) + "/" + manifest;
      std::string const listed = lt::http_fetch(env_->server.url(path)).body;
      bool const images = listed.find("images.m3u8") != std::string::npos ||
                          listed.find("thumbnail_tile") != std::string::npos;
      EXPECT_EQ(images, c.picture) << path << " and its image set";
      for (demuxers_t const& d : generations) {
        SCOPED_TRACE(path + " through " + d.name);
        lt::TempDir dir;
        lt::PlayerProcess gst({"env", "GST_PLUGIN_FEATURE_RANK=" + std::string(d.ranks), "gst-launch-1.0",
                               d.bin, "uri=" + env_->server.url(path), "video-sink=fakesink sync=false",
                               "audio-sink=fakesink sync=false"},
                              dir.file("gst.log"));
        int const status = gst.wait_for_exit(120);
        std::string const log = gst.log();
        std::string const tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        EXPECT_EQ(status, 0) << tail;
        EXPECT_NE(log.find("Got EOS from element"), std::string::npos) << tail;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << tail;
      }
    }
  }
}

}  // namespace
