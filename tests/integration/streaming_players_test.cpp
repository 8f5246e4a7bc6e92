// hls.js and dash.js (tests/players, installed by scripts/players.sh) in
// headless Chromium play each test movie Chromium decodes from the
// module's playlist or manifest, seek into its middle and report where
// they are and the picture they show; nothing fetches the progressive
// movie on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "apache_server.h"
#include "chromium.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

// Plays the stream named by the query with the player named there, seeks
// to the middle once it can play, and reports at the first picture shown
// after the seek (or when the seek is done, for sound alone).
char const players_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/hls.min.js"></script>
<script src="/players/dash.all.min.js"></script>
<script>
const v = document.getElementById('v');
const q = new URLSearchParams(location.search);
const src = q.get('src');
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
function fail(what) { report('error=' + encodeURIComponent(what)); }
let target = -1;
v.addEventListener('canplay', () => {
  if (target >= 0) return;
  target = v.duration / 2;
  v.addEventListener('seeked', () => {
    const done = () => report('time=' + v.currentTime + '&target=' + target + '&duration=' + v.duration +
                              '&width=' + v.videoWidth + '&height=' + v.videoHeight);
    if (v.videoWidth && v.requestVideoFrameCallback) v.requestVideoFrameCallback(done); else done();
    v.play().catch(() => {});
  }, {once: true});
  v.currentTime = target;
});
v.onerror = () => fail('video ' + (v.error && v.error.code));
if (q.get('player') === 'hls') {
  const hls = new Hls();
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) fail('hls ' + d.details); });
  hls.loadSource(src);
  hls.attachMedia(v);
} else {
  const player = dashjs.MediaPlayer().create();
  player.on('error', (e) => fail('dash ' + (e.error ? e.error.code + ' ' + e.error.message : '')));
  player.initialize(v, src, false);
}
setTimeout(() => fail('timeout at ' + v.currentTime), 40000);
</script>
)";

char const config[] = R"(<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
    LumbrelSegmentSeconds 2
</FilesMatch>
)";

class StreamingPlayers : public lt::ModuleSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new lt::ModuleUnderTest(config);
    std::string const docroot = env_->server.docroot();
    for (lt::StreamMovie const& m : lt::stream_movies())
      lt::write_file(docroot + "/" + m.name, lt::read_file(lt::stream_movie(m.name)));
    lt::write_file(docroot + "/players.html", players_page);
    lt::CommandResult const installed =
        lt::run_command({"bash", std::string(LUMBREL_SOURCE_DIR) + "/scripts/players.sh",
                         std::string(LUMBREL_BINARY_DIR) + "/players"});
    if (installed.exit_code != 0) {
      players_missing_ = "the players could not be installed: " + installed.err;
      return;
    }
    std::string const modules = std::string(LUMBREL_BINARY_DIR) + "/players/node_modules";
    lt::make_dirs(docroot + "/players");
    lt::write_file(docroot + "/players/hls.min.js", lt::read_file(modules + "/hls.js/dist/hls.min.js"));
    lt::write_file(docroot + "/players/dash.all.min.js",
                   lt::read_file(modules + "/dashjs/dist/dash.all.min.js"));
  }
  void SetUp() override {
    ModuleSuite::SetUp();
    if (!lt::have_program(lt::chromium))
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    if (!players_missing_.empty()) GTEST_SKIP() << players_missing_;
  }

  static std::string players_missing_;
};

std::string StreamingPlayers::players_missing_;

std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "%26" : c == '?' ? "%3F" : std::string(1, c);
  return out;
}

TEST_F(StreamingPlayers, SeekIntoTheMiddleAndShowThePicture) {
  struct case_t {
    char const* movie;
    bool picture;
  };
  // Chromium's own build decodes no HEVC: that movie is left to ffmpeg.
  case_t const movies[] = {
      {"stream_av.mp4", true},
      {"stream_long_gop.mp4", true},
      {"stream_sound.mp4", false},
      {"stream_fragmented.mp4", true},
  };
  for (case_t const& m : movies) {
    for (char const* player : {"hls", "dash"}) {
      std::string const stream =
          "/" + std::string(m.movie) + (std::string(player) == "hls" ? "/master.m3u8" : "/manifest.mpd");
      SCOPED_TRACE(std::string(player) + " " + stream);
      std::string const log = env_->server.folder() + "/access.log";
      size_t const seen = lt::read_file(log).size();
      std::map<std::string, std::string> const report = lt::chromium_report(
          env_->server, "/players.html?player=" + std::string(player) + "&src=" + escaped(stream));
      ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
      ASSERT_EQ(report.count("error"), 0u) << report.at("error");
      double const duration = atof(report.at("duration").c_str());
      EXPECT_NEAR(duration, 9.0, 0.1);
      EXPECT_NEAR(atof(report.at("time").c_str()), duration / 2, 0.5);
      EXPECT_EQ(report.at("width"), m.picture ? "320" : "0");
      EXPECT_EQ(report.at("height"), m.picture ? "240" : "0");
      // Segments were fetched, never the progressive movie.
      std::string const requests = lt::read_file(log).substr(seen);
      EXPECT_NE(requests.find(".m4s"), std::string::npos);
      EXPECT_EQ(requests.find("GET /" + std::string(m.movie) + " "), std::string::npos);
    }
  }
}

}  // namespace
