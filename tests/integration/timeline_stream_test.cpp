// A camera's recordings as HLS and DASH through a real Apache: playlists
// cut from the files' own segments with the wall clock on every segment,
// a discontinuity only at the gap and the change of picture size, the
// segments' bytes decoding to the sources' frames, and hls.js and dash.js
// in headless Chromium playing across the gap and the change and seeking
// by the wall clock; and the keyframe timelapse (speed=N) streamed the same
// way, from its keyframes alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <memory>
#include <sstream>
#include <string>

#include "apache_server.h"
#include "camera_fixture.h"
#include "chromium.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

std::string at(int seconds) {
  char text[64];
  snprintf(text, sizeof text, "2027-01-02T14:%02d:%02d.000Z", seconds / 60, seconds % 60);
  return text;
}

std::string range(int from, int to) { return "from=" + at(from) + "&to=" + at(to); }

// Plays the camera's stream with the player the query names from its start
// at four times the speed, and reports once it has played past the moment
// `until` seconds in (the wall clock hls.js gives for what it shows, or the
// manifest's presentation time for dash.js), with the picture's size; then
// seeks to `seek` seconds of the presentation and reports what hls.js says
// is shown there.
char const camera_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/hls.min.js"></script>
<script src="/players/dash.all.min.js"></script>
<script>
const v = document.getElementById('v');
const q = new URLSearchParams(location.search);
const until = Number(q.get('until'));
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
function fail(what) { report('error=' + encodeURIComponent(what)); }
let hls = null;
let widths = new Set();
let phase = 'play';
function date() { return hls && hls.playingDate ? hls.playingDate.toISOString() : ''; }
v.addEventListener('timeupdate', () => {
  if (v.videoWidth) widths.add(v.videoWidth);
  if (phase === 'play' && v.currentTime >= until) {
    phase = 'seek';
    const played = 'played=' + v.currentTime + '&widths=' + [...widths].join(',') + '&date=' + date();
    v.addEventListener('seeked', () => {
      setTimeout(() => report(played + '&seeked=' + v.currentTime + '&seekdate=' + date()), 500);
    }, {once: true});
    v.currentTime = Number(q.get('seek'));
  }
});
v.addEventListener('canplay', () => { v.playbackRate = 4; v.play().catch(() => {}); }, {once: true});
v.onerror = () => fail('video ' + (v.error && v.error.code));
if (q.get('player') === 'hls') {
  hls = new Hls();
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) fail('hls ' + d.details); });
  hls.loadSource(q.get('src'));
  hls.attachMedia(v);
} else {
  const player = dashjs.MediaPlayer().create();
  player.on('error', (e) => fail('dash ' + (e.error ? e.error.code + ' ' + e.error.message : '')));
  player.initialize(v, q.get('src'), false);
}
setTimeout(() => fail('timeout at ' + v.currentTime + ' widths ' + [...widths].join(',')), 50000);
</script>
)";

class TimelineStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new Env();
    if (lt::make_camera(env_->recordings.path(), "cam1", lt::standard_camera()).empty()) return;
    std::string const config = "LogLevel warn example:info\n<Location \"/rec\">\n  SetHandler example-handler\n"
                               "  LumbrelTimeline \"" +
                               env_->recordings.path() + "\" \"" + lt::camera_pattern +
                               "\"\n</Location>\n<Location \"/off\">\n  SetHandler example-handler\n"
                               "  LumbrelTimeline \"" +
                               env_->recordings.path() + "\" \"" + lt::camera_pattern +
                               "\"\n  LumbrelStreaming Off\n</Location>\n";
    // A camera whose one recording is fragmented and still being written.
    lt::make_dirs(env_->growing.path() + "/cam3/2027-01-02");
    // The location gives playlists a lifetime of ten minutes, which an
    // answer that reaches the present keeps out of.
    std::string const growing_config =
        "LoadModule expires_module /usr/lib/apache2/modules/mod_expires.so\n"
        "<Location \"/growing\">\n  SetHandler example-handler\n  LumbrelTimeline \"" +
        env_->growing.path() + "\" \"" + lt::camera_pattern +
        "\"\n  LumbrelTimelineMaxRange 315360000\n  ExpiresActive On\n"
        "  ExpiresByType application/vnd.apple.mpegurl \"access plus 10 minutes\"\n</Location>\n";
    env_->server = std::make_unique<lt::ApacheServer>(env_->folder.path(), config + growing_config);
    std::string const docroot = env_->server->docroot();
    lt::write_file(docroot + "/camera.html", camera_page);
    lt::CommandResult const installed =
        lt::run_command({"bash", std::string(LUMBREL_SOURCE_DIR) + "/scripts/players.sh",
                         std::string(LUMBREL_BINARY_DIR) + "/players"});
    if (installed.exit_code != 0) {
      env_->players_missing = "the players could not be installed: " + installed.err;
      return;
    }
    std::string const modules = std::string(LUMBREL_BINARY_DIR) + "/players/node_modules";
    lt::make_dirs(docroot + "/players");
    lt::write_file(docroot + "/players/hls.min.js", lt::read_file(modules + "/hls.js/dist/hls.min.js"));
    lt::write_file(docroot + "/players/dash.all.min.js", lt::read_file(modules + "/dashjs/dist/dash.all.min.js"));
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr && env_->server) {
      env_->server->stop();
      EXPECT_FALSE(env_->server->worker_crashed()) << env_->server->error_log();
    }
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "the paths of this build are not scratch paths";
    ASSERT_TRUE(env_->server && env_->server->running()) << (env_->server ? env_->server->start_failure() : "");
  }
  static lt::HttpResponse get(std::string const& path) { return lt::http_fetch(env_->server->url(path)); }

  struct Env {
    lt::TempDir folder;
    lt::TempDir recordings;
    lt::TempDir growing;
    lt::SettingsFolder settings;
    lt::MediaFolder media;
    std::unique_ptr<lt::ApacheServer> server;
    std::string players_missing;
  };
  static Env* env_;
};

TimelineStream::Env* TimelineStream::env_ = nullptr;

std::vector<std::string> uris_of(std::string const& playlist) {
  std::vector<std::string> uris;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') uris.push_back(line);
    size_t const map = line.find("#EXT-X-MAP:URI=\"");
    if (map != std::string::npos) uris.push_back(line.substr(map + 16, line.size() - map - 17));
  }
  return uris;
}

TEST_F(TimelineStream, PlaylistsNameSegmentsThatAnswer) {
  lt::HttpResponse const master = get("/rec/cam1/master.m3u8?" + range(0, 360));
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(master.body.find("track-1.m3u8?" + range(0, 360)), std::string::npos) << master.body;
  for (char const* track : {"1", "2"}) {
    SCOPED_TRACE(track);
    lt::HttpResponse const media = get(std::string("/rec/cam1/track-") + track + ".m3u8?" + range(0, 360));
    ASSERT_EQ(media.status, 200) << media.body;
    EXPECT_EQ(lt::count_of(media.body, "#EXT-X-DISCONTINUITY\n"), 2u) << media.body;
    EXPECT_NE(media.body.find("#EXT-X-PROGRAM-DATE-TIME:" + at(330)), std::string::npos);
    for (std::string const& uri : uris_of(media.body)) {
      lt::HttpResponse const r = get("/rec/cam1/" + uri);
      EXPECT_EQ(r.status, 200) << uri << ": " << r.body;
      EXPECT_EQ(r.header("Content-Type"), track[0] == '1' ? "video/mp4" : "audio/mp4") << uri;
      EXPECT_FALSE(r.header("ETag").empty()) << uri;
    }
  }
  lt::HttpResponse const mpd = get("/rec/cam1/manifest.mpd?" + range(0, 360));
  ASSERT_EQ(mpd.status, 200);
  EXPECT_EQ(lt::count_of(mpd.body, "<Period "), 3u) << mpd.body;
}

// A span's segments carry every frame of its files; a timelapse's (at a
// speed that keeps every keyframe) their keyframes alone, in order.
TEST_F(TimelineStream, SegmentsOfASpanDecodeToTheSourcesFrames) {
  struct Case {
    char const* name;
    std::string playlist;
    std::string source_filter;  // the frames of the sources it shows
  } const cases[] = {
      {"real time", "/rec/cam1/track-1.m3u8?" + range(0, 30), ""},
      {"timelapse", "/rec/cam1/track-1.m3u8?" + range(0, 30) + "&speed=2", "select='eq(pict_type\\,I)'"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::vector<std::string> expected;
    for (int start : {0, 10, 20})
      for (std::string const& h : lt::frame_hashes(env_->recordings.path() + "/cam1/" + lt::camera_file_name(start),
                                                   "v", &error, c.source_filter))
        expected.push_back(h);
    ASSERT_FALSE(expected.empty()) << error;
    std::vector<std::string> const got = lt::frame_hashes(env_->server->url(c.playlist), "v", &error);
    EXPECT_EQ(got, expected) << error;
  }
}

// The timelapse's playlists and manifest name its children below the
// camera with its range and speed, every one answers, and no text gives
// a wall-clock time its pictures do not keep.
TEST_F(TimelineStream, ATimelapseNamesItsOwnSegments) {
  std::string const query = range(0, 350) + "&speed=2";
  lt::HttpResponse const master = get("/rec/cam1/master.m3u8?" + query);
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_NE(master.body.find("track-1.m3u8?" + query), std::string::npos) << master.body;
  EXPECT_EQ(master.body.find("track-2"), std::string::npos) << master.body;  // pictures alone
  // The I-frame playlist it names answers too, and names its segments' keyframes.
  size_t const iframes = master.body.find("URI=\"iframes-1.m3u8?" + query + "\"");
  ASSERT_NE(iframes, std::string::npos) << master.body;
  lt::HttpResponse const keyframes = get("/rec/cam1/iframes-1.m3u8?" + query);
  ASSERT_EQ(keyframes.status, 200) << keyframes.body;
  EXPECT_NE(keyframes.body.find("#EXT-X-BYTERANGE:"), std::string::npos) << keyframes.body;
  lt::HttpResponse const media = get("/rec/cam1/track-1.m3u8?" + query);
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_EQ(media.body.find("PROGRAM-DATE-TIME"), std::string::npos) << media.body;
  EXPECT_NE(media.body.find("#EXT-X-ENDLIST"), std::string::npos);
  std::vector<std::string> const uris = uris_of(media.body);
  ASSERT_GE(uris.size(), 2u) << media.body;
  for (std::string const& uri : uris) {
    EXPECT_NE(uri.find("?" + query), std::string::npos) << uri;
    lt::HttpResponse const r = get("/rec/cam1/" + uri);
    EXPECT_EQ(r.status, 200) << uri << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "video/mp4") << uri;
    EXPECT_FALSE(r.header("ETag").empty()) << uri;
  }
  lt::HttpResponse const mpd = get("/rec/cam1/manifest.mpd?" + query);
  ASSERT_EQ(mpd.status, 200) << mpd.body;
  EXPECT_EQ(lt::count_of(mpd.body, "<Representation "), 1u) << mpd.body;
  std::string escaped;
  for (char ch : query) escaped += ch == '&' ? std::string("&amp;") : std::string(1, ch);
  EXPECT_NE(mpd.body.find("?" + escaped), std::string::npos) << mpd.body;
}

TEST_F(TimelineStream, RefusalsNameTheirReason) {
  struct Case {
    std::string path;
    int status;
    char const* reason;
  } const cases[] = {
      {"/rec/cam1/master.m3u8", 400, "a playlist needs from"},
      {"/rec/cam1/track-1.m3u8?from=" + at(0), 400, "a playlist needs from"},
      {"/rec/cam1/track-7.m3u8?" + range(0, 30), 404, "has track 7"},
      {"/rec/cam1/master.m3u8?" + range(60, 120), 404, "nothing recorded in the range"},
      {"/rec/cam1/" + lt::camera_file_name(180) + "/seg-1-1.m4s", 404, "is served"},
      {"/rec/cam1/" + lt::camera_file_name(60) + "/seg-1-1.m4s", 404, "is served"},
      {"/rec/cam1/" + lt::camera_file_name(0) + "/seg-1-99.m4s", 404, "no segment of that number"},
      {"/rec/cam1/" + lt::camera_file_name(0) + "/track-1.m3u8", 404, "is not served"},
      {"/off/cam1/master.m3u8?" + range(0, 30), 404, "streaming is off"},
      {"/off/cam1/" + lt::camera_file_name(0) + "/init-1.mp4", 404, "streaming is off"},
      // A timelapse's children.
      {"/rec/cam1/seg-1-1.m4s?" + range(0, 30), 404, "is not served"},
      {"/rec/cam1/init-1.mp4?" + range(0, 30) + "&speed=1", 404, "a timelapse's (speed 2-3600) only"},
      {"/rec/cam1/seg-1-99.m4s?" + range(0, 30) + "&speed=2", 404, "no segment of that number"},
      {"/rec/cam1/track-2.m3u8?" + range(0, 30) + "&speed=2", 404, "one track, its pictures"},
      {"/rec/cam1/master.m3u8?from=" + at(0) + "&speed=2", 400, "a playlist needs from"},
      {"/rec/cam1/master.m3u8?" + range(0, 30) + "&speed=9999", 400, "speed"},
      {"/rec/cam1/master.m3u8?" + range(60, 120) + "&speed=2", 404, "nothing was recorded"},
      {"/off/cam1/master.m3u8?" + range(0, 30) + "&speed=2", 404, "streaming is off"},
  };
  for (Case const& c : cases) {
    lt::HttpResponse const r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.path << ": " << r.body;
  }
}

// The thumbnail of a moment is the picture of the recording that shows it:
// the keyframe at or before the moment's place in that file.
TEST_F(TimelineStream, AThumbnailOfAMomentIsItsRecordingsKeyframe) {
  struct Case {
    int at;            // seconds of the fixture
    int file;          // the recording that shows it
    double keyframe;   // its keyframe at or before the moment, in the file
    unsigned width, height;
  } const cases[] = {
      {5, 0, 4, 160, 90},      // keyframes every 2 s
      {345, 340, 4, 160, 90},  // after the change of size, the same width asked
  };
  lt::TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.at);
    lt::HttpResponse const r = get("/rec/cam1/thumb.jpg?at=" + at(c.at) + "&w=160");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header("Cache-Control"), "max-age=86400");  // LumbrelPictureMaxAge's default
    std::string const jpeg = dir.file("thumb-" + std::to_string(c.at) + ".jpg");
    lt::write_file(jpeg, r.body);
    std::string const source = env_->recordings.path() + "/cam1/" + lt::camera_file_name(c.file);
    lt::CommandResult const psnr = lt::run_command(
        {"ffmpeg", "-v", "info", "-nostdin", "-i", jpeg, "-ss", std::to_string(c.keyframe), "-i", source, "-frames:v",
         "1", "-lavfi",
         "[1:v]scale=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ",format=yuvj420p[r];[0:v][r]psnr",
         "-f", "null", "-"});
    size_t const average = psnr.err.find("average:");
    ASSERT_NE(average, std::string::npos) << psnr.err;
    EXPECT_GE(atof(psnr.err.c_str() + average + 8), 35.0) << psnr.err.substr(average, 40);
  }
  EXPECT_EQ(get("/rec/cam1/thumb.jpg?at=" + at(100)).status, 404);  // inside the gap
  EXPECT_EQ(get("/rec/cam1/thumb.jpg").status, 400);
  EXPECT_EQ(get("/rec/cam1/thumb.jpg?at=noon").status, 400);
}

// Where each top-level moof of a movie begins.
std::vector<size_t> moofs_of(std::string const& movie) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 8 <= movie.size();) {
    size_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(movie[p + i]);
    if (size < 8) break;
    if (movie.compare(p + 4, 4, "moof") == 0) at.push_back(p);
    p += size;
  }
  return at;
}

TEST_F(TimelineStream, AGrowingRecordingIsAnOpenPlaylistThatFollowsIt) {
  std::string const movie =
      lt::read_file(lt::camera_movie({0, 20, 320, 180, lt::CameraFile::Kind::fragmented, true}));
  std::vector<size_t> const moofs = moofs_of(movie);
  ASSERT_GE(moofs.size(), 10u);
  // Six fragments of two seconds are written; the seventh is on its way.
  std::string const path = env_->growing.path() + "/cam3/" + lt::camera_file_name(0);
  lt::write_file(path, movie.substr(0, moofs[6] + 100));
  chmod(path.c_str(), 0644);
  // A range that reaches the present, whatever the clock says.
  char to[64];
  time_t const later = time(nullptr) + 3600;
  strftime(to, sizeof to, "%Y-%m-%dT%H:%M:%SZ", gmtime(&later));
  std::string const list = "/growing/cam3/track-1.m3u8?from=" + at(0) + "&to=" + to;
  lt::HttpResponse const before = get(list);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_NE(before.body.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos) << before.body;
  EXPECT_EQ(before.body.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(before.header("Cache-Control"), "max-age=1");
  EXPECT_FALSE(before.header("Expires").empty());
  // Of 0-6 s and 6-12 s, the last may still grow: only the first is listed.
  ASSERT_EQ(lt::count_of(before.body, "#EXTINF:"), 1u) << before.body;
  std::string const segment = "/growing/cam3/" + lt::camera_file_name(0) + "/seg-1-1.m4s";
  lt::HttpResponse const first = get(segment);
  ASSERT_EQ(first.status, 200) << first.body;

  // The recorder writes the rest; the playlist follows within a bound.
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    std::string const rest = movie.substr(moofs[6] + 100);
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
  }
  std::string after;
  for (int i = 0; i != 150 && lt::count_of(after, "#EXTINF:") < 3; ++i) {
    after = get(list).body;
    if (lt::count_of(after, "#EXTINF:") < 3) usleep(100 * 1000);
  }
  EXPECT_EQ(lt::count_of(after, "#EXTINF:"), 3u) << after;
  // A segment listed before the file grew is the same bytes after.
  lt::HttpResponse const again = get(segment);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
}

TEST_F(TimelineStream, PlayersPlayAcrossTheGapAndTheChangeAndSeekByTheClock) {
  if (!lt::have_program(lt::chromium)) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  if (!env_->players_missing.empty()) GTEST_SKIP() << env_->players_missing;
  struct Case {
    std::string player;
    std::string query;
    int until, seek;  // seconds of the presentation
    std::vector<char const*> widths;
    bool dated;  // the playlist gives hls.js the wall clock of what it shows
  } const cases[] = {
      // 14:00:20-14:00:30, the gap, 14:05:30-14:05:50: 30 s of
      // presentation, the change of size 20 s in.
      {"hls", range(20, 350), 25, 12, {"320", "480"}, true},
      {"dash", range(20, 350), 25, 12, {"320", "480"}, false},
      // The keyframes of 14:00:00-14:00:30 and 14:05:30-14:06:00 twice as
      // fast: 30 s too, the change 20 s in, where a segment starts; and no
      // wall clock to give.
      {"hls", range(0, 360) + "&speed=2", 25, 12, {"320", "480"}, false},
      {"dash", range(0, 360) + "&speed=2", 25, 12, {"320", "480"}, false},
  };
  for (Case const& c : cases) {
    std::string const& player = c.player;
    SCOPED_TRACE(player + " " + c.query);
    std::string const src =
        "/rec/cam1/" + std::string(player == "hls" ? "master.m3u8" : "manifest.mpd") + "?" + c.query;
    std::string escaped;
    for (char ch : src) escaped += ch == '&' ? std::string("%26") : ch == '?' ? std::string("%3F") : std::string(1, ch);
    std::map<std::string, std::string> const report = lt::chromium_report(
        *env_->server,
        "/camera.html?player=" + player + "&until=" + std::to_string(c.until) + "&seek=" + std::to_string(c.seek) +
            "&src=" + escaped,
        90);
    ASSERT_FALSE(report.empty()) << "no report";
    ASSERT_EQ(report.count("error"), 0u) << report.at("error");
    for (char const* width : c.widths) EXPECT_NE(report.at("widths").find(width), std::string::npos) << report.at("widths");
    if (c.dated) {
      // What it shows is recorded at the wall clock the playlist gives.
      EXPECT_EQ(report.at("date").rfind("2027-01-02T14:05:4", 0), 0u) << report.at("date");
      EXPECT_EQ(report.at("seekdate").rfind("2027-01-02T14:05:3", 0), 0u) << report.at("seekdate");
    } else if (player == "hls") {
      EXPECT_EQ(report.at("date"), "");  // no EXT-X-PROGRAM-DATE-TIME to read one from
    }
  }
}

}  // namespace
