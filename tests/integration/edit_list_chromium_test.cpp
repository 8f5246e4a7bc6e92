// Cuts on the timeline through a real Apache, played by headless Chromium:
// a keyframe cut and an exact cut (by the directory's LumbrelExactCuts) of
// a stream-copy cut movie play to their end with the duration they declare.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "apache_server.h"
#include "chromium.h"
#include "edit_movies.h"
#include "test_util.h"

namespace {

// The page plays the movie named by its query and reports, as a request
// the access log records, its duration, where playback ended and the
// media time of the first picture shown (or the error).
char const play_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script>
const v = document.getElementById('v');
let first = -1;
function report(s) { new Image().src = '/report?' + s; }
if (v.requestVideoFrameCallback) v.requestVideoFrameCallback((now, m) => { first = m.mediaTime; });
v.onended = () => report('ended&duration=' + v.duration + '&time=' + v.currentTime + '&first=' + first);
v.onerror = () => report('error=' + (v.error && v.error.code));
v.src = decodeURIComponent(location.search.slice(1));
v.playbackRate = 2;
v.play().catch(e => report('error=play'));
</script>
)";

// The page's report for `movie_url`, nothing when none came within the
// bound.
std::map<std::string, std::string> play(lt::ApacheServer const& server, std::string const& movie_url) {
  std::string escaped;
  for (char c : movie_url) escaped += c == '&' ? std::string("%26") : std::string(1, c);
  return lt::chromium_report(server, "/play.html?" + escaped);
}

class ChromiumPlays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new lt::ModuleUnderTest(
        "<Location \"/exact\">\n    SetHandler example-handler\n    LumbrelExactCuts On\n</Location>\n");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the media path is not a scratch path";
    ASSERT_TRUE(env_->server.running()) << env_->server.start_failure();
    env_->media.put_media(lt::read_file(lt::edit_copy_cut_movie()), lt::fixture_mtime);
    lt::write_file(env_->server.docroot() + "/play.html", play_page);
  }
  void TearDown() override { EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log(); }

  static lt::ModuleUnderTest* env_;
};

lt::ModuleUnderTest* ChromiumPlays::env_ = nullptr;

TEST_F(ChromiumPlays, DirectoryDirectiveCutsExactlyAndTheQueryOverridesIt) {
  std::string const exact = lt::http_fetch(env_->server.url("/video?start=5.48&end=9.48&exact=1")).body;
  std::string const keyframes = lt::http_fetch(env_->server.url("/video?start=5.48&end=9.48")).body;
  ASSERT_FALSE(exact.empty());
  EXPECT_NE(exact, keyframes);
  EXPECT_EQ(lt::http_fetch(env_->server.url("/exact?start=5.48&end=9.48")).body, exact);
  EXPECT_EQ(lt::http_fetch(env_->server.url("/exact?start=5.48&end=9.48&exact=0")).body, keyframes);
}

TEST_F(ChromiumPlays, CutsToTheEndWithTheirDuration) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  struct play_case {
    char const* url;
    double duration;
  };
  for (play_case const& c : {
           // From the keyframe shown at 4.68 s to the asked end.
           play_case{"/video?start=5&end=12", 7.32},
           play_case{"/exact?start=5.48&end=9.48", 4.0},
       }) {
    SCOPED_TRACE(c.url);
    std::map<std::string, std::string> const report = play(env_->server, c.url);
    ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
    ASSERT_EQ(report.count("error"), 0u) << report.at("error");
    ASSERT_EQ(report.count("ended"), 1u);
    double const duration = atof(report.at("duration").c_str());
    EXPECT_NEAR(duration, c.duration, 0.05);
    EXPECT_NEAR(atof(report.at("time").c_str()), duration, 0.05) << "played to its end";
    double const first = atof(report.at("first").c_str());
    if (first >= 0) {  // where Chromium tells it
      EXPECT_LT(first, 0.05) << "the first picture opens the answer";
    }
  }
}

// A cut that keeps a subtitle track plays in Chromium as any other. (The
// cue itself cannot be asked of it: Chromium shows no text track of an
// MP4 file, cut or not; the engine tests compare the cues with ffmpeg.)
TEST_F(ChromiumPlays, SubtitledCutPlaysToItsEnd) {
  if (!lt::have_program(lt::chromium)) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  env_->media.put_media(lt::read_file(lt::subtitled_movie()), lt::fixture_mtime);
  std::map<std::string, std::string> const report = play(env_->server, "/video?start=4&end=8");
  ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
  ASSERT_EQ(report.count("error"), 0u) << report.at("error");
  ASSERT_EQ(report.count("ended"), 1u);
  EXPECT_NEAR(atof(report.at("duration").c_str()), 4.0, 0.05);
}

}  // namespace
