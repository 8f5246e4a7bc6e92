// Cuts on the timeline through a real Apache, played by headless Chromium:
// a keyframe cut and an exact cut (by the directory's LumbrelExactCuts) of
// a stream-copy cut movie play to their end with the duration they declare.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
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

// A child process in a process group of its own, ended with the group when
// the object dies.
class Browser {
 public:
  explicit Browser(std::vector<std::string> const& argv) {
    pid_ = fork();
    if (pid_ != 0) return;
    setpgid(0, 0);
    int const null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Browser(Browser const&) = delete;
  Browser& operator=(Browser const&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string const chromium = "chromium";

// The fields of the page's report line for `movie_url`, "" when none came
// within the bound.
std::map<std::string, std::string> play(lt::ApacheServer const& server, std::string const& movie_url) {
  lt::TempDir profile;
  std::string const log = server.folder() + "/access.log";
  size_t const seen = lt::read_file(log).size();
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--mute-audio",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--user-data-dir=" + profile.path()};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  std::string escaped;
  for (char c : movie_url) escaped += c == '&' ? std::string("%26") : std::string(1, c);
  argv.push_back(server.url("/play.html?" + escaped));
  Browser browser(argv);
  std::map<std::string, std::string> fields;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string const text = lt::read_file(log);
    size_t const at = text.find("GET /report?", seen);
    if (at != std::string::npos) {
      std::string const query = text.substr(at + 12, text.find(' ', at + 12) - (at + 12));
      std::istringstream pairs(query);
      for (std::string pair; std::getline(pairs, pair, '&');) {
        size_t const eq = pair.find('=');
        fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      }
      return fields;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fields;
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
  if (!lt::have_program(chromium)) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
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
  if (!lt::have_program(chromium)) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  env_->media.put_media(lt::read_file(lt::subtitled_movie()), lt::fixture_mtime);
  std::map<std::string, std::string> const report = play(env_->server, "/video?start=4&end=8");
  ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
  ASSERT_EQ(report.count("error"), 0u) << report.at("error");
  ASSERT_EQ(report.count("ended"), 1u);
  EXPECT_NEAR(atof(report.at("duration").c_str()), 4.0, 0.05);
}

}  // namespace
