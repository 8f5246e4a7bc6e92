// The administrator's documentation held to what a real Apache does: the
// quick start's configuration (docs/examples/lumbrel-recordings.conf)
// serves a folder, and each troubleshooting entry of the README gives the
// status and the log line it names; the shipped <Location "/video">
// answers on every virtual host until one takes it back; and the CORS
// example (docs/examples/lumbrel-cors.conf) lets hls.js on a page of
// another origin play a recording in headless Chromium, which it cannot
// without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apache_server.h"
#include "chromium.h"
#include "stream_support.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

std::string const examples = std::string(LUMBREL_SOURCE_DIR) + "/docs/examples";
std::string const modules = "/usr/lib/apache2/modules";

// `text` with every `from` replaced; fails the test when there is none, so
// that an edit of the example cannot silently leave a case untested.
std::string replaced(std::string text, std::string const& from, std::string const& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the example: " << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// Debian's apache2.conf refuses every folder until a section grants it;
// the quick start must grant its own.
std::string const debian_defaults = "LoadModule alias_module " + modules + "/mod_alias.so\n" +
                                    "LoadModule headers_module " + modules + "/mod_headers.so\n" +
                                    "<Directory />\n    Require all denied\n</Directory>\n";

// The quick start's file as shipped, serving `folder` instead of
// /srv/recordings.
std::string quick_start(std::string const& folder) {
  return replaced(lt::read_file(examples + "/lumbrel-recordings.conf"), "\"/srv/recordings\"",
                  "\"" + folder + "\"");
}

// The error log written since `from` bytes.
std::string log_since(lt::ApacheServer const& server, size_t from) {
  std::string const log = server.error_log();
  return from < log.size() ? log.substr(from) : "";
}

// One request of a troubleshooting case and what it must give.
struct asked_t {
  std::string path;
  int status;
  std::string log_has;    // in the error lines the request wrote ("" : nothing asked)
  std::string log_lacks;  // never in them ("" : nothing asked)
  std::string body_has;
  std::vector<std::string> args = {};  // curl's, a Range say
  bool workers_apart = false;          // needs workers of another user than the test's (www-data under root)
};

// A configuration (the quick start, edited as the case says) and what the
// requests to it give; `start_failure` is the message a refused
// configuration stops the server with.
struct config_case_t {
  char const* name;
  std::string from, to;  // the edit of the quick start ("" : as shipped)
  std::vector<asked_t> asked;
  std::string start_failure;
};

class QuickStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
    source_ = lt::stream_movie("stream_av.mp4");
    ASSERT_FALSE(source_.empty());
    lt::write_file(recordings_.file("cam1.mp4"), lt::read_file(source_));
    // A recording still being written: its moov is not there yet.
    // ffmpeg writes the moov last unless asked for faststart.
    std::string const unfinished = lt::ffmpeg_fixture("admin_moov_last.mp4", {"-i", source_, "-c", "copy"});
    ASSERT_FALSE(unfinished.empty());
    std::string const bytes = lt::read_file(unfinished);
    lt::write_file(recordings_.file("writing.mp4"), bytes.substr(0, bytes.size() / 2));
    chmod(recordings_.file("cam1.mp4").c_str(), 0644);
    chmod(recordings_.file("writing.mp4").c_str(), 0644);
    // Readable by its owner alone, who is not the workers' user under root.
    lt::write_file(recordings_.file("private.mp4"), lt::read_file(source_));
    chmod(recordings_.file("private.mp4").c_str(), 0600);
  }

  std::string source_;
  lt::TempDir recordings_;
};

// The quick start as shipped, then the symptoms of the README's
// troubleshooting table, each by the mistake that causes it.
TEST_F(QuickStart, ServesTheFolderAndEachMistakeGivesTheDocumentedSymptom) {
  std::string const cam1 = recordings_.path() + "/cam1.mp4";
  std::string const level_line = "LogLevel warn example:info";
  config_case_t const cases[] = {
      {"as shipped",
       "",
       "",
       {{"/recordings/cam1.mp4?start=2&end=5", 200, "", "", ""},
        {"/recordings/cam1.mp4/master.m3u8", 200, "", "", "#EXTM3U"},
        {"/recordings/cam1.mp4/seg-1-999.m4s", 404, "[example:info]", "", ""},
        {"/recordings/cam1.mp4/seg-1-999.m4s", 404,
         "404 for movie \"" + cam1 + "\", query \"\": the track has no segment of that number", "", ""},
        {"/recordings/writing.mp4?start=1", 415, "[example:error]", "", "Reached end of file prematurely"},
        {"/recordings/cam1.mp4?start=abc", 200, "", "", ""},
        {"/recordings/cam1.mp4", 416, "", "416", "", {"-r", "999999999-"}},
        {"/recordings/private.mp4?start=1", 403, "[example:info]", "", "", {}, true},
        {"/recordings/private.mp4?start=1",
         403,
         "403 for movie \"" + recordings_.path() +
             "/private.mp4\", query \"start=1\": the movie cannot be opened: "
             "Permission denied",
         "",
         "",
         {},
         true}},
       ""},
      {"no Require all granted",
       "    Require all granted\n",
       "",
       {{"/recordings/cam1.mp4?start=2&end=5", 403, "AH01630: client denied by server configuration: " + cam1,
         "", ""}},
       ""},
      {"Debian's log level",
       "        " + level_line + "\n",
       "",
       {{"/recordings/cam1.mp4/seg-1-999.m4s", 404, "", "404 for movie", ""},
        {"/recordings/nothing.mp4", 404, "", "nothing.mp4", ""}},
       ""},
      {"the core's reasons too",
       level_line,
       "LogLevel warn example:info core:info",
       {{"/recordings/nothing.mp4", 404,
         "AH00128: File does not exist: " + recordings_.path() + "/nothing.mp4", "", ""}},
       ""},
      {"the engine's trace",
       level_line,
       "LogLevel warn example:trace3",
       {{"/recordings/cam1.mp4?start=2&end=5", 200, "cut asked from 2.000 s to 5.000 s", "", ""},
        {"/recordings/cam1.mp4?start=2&end=5", 200, "[example:trace3]", "", ""}},
       ""},
      {"the module's file name as log tag",
       level_line,
       "LogLevel warn lumbrel:trace3",
       {},
       "Cannot find module lumbrel"},
  };
  std::string const shipped = quick_start(recordings_.path());
  for (config_case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const config = c.from.empty() ? shipped : replaced(shipped, c.from, c.to);
    lt::ModuleUnderTest env(debian_defaults + config);
    if (!c.start_failure.empty()) {
      EXPECT_FALSE(env.server.running());
      EXPECT_NE(env.server.start_failure().find(c.start_failure), std::string::npos)
          << env.server.start_failure();
      continue;
    }
    ASSERT_TRUE(env.server.running()) << env.server.start_failure();
    for (asked_t const& a : c.asked) {
      SCOPED_TRACE(a.path);
      if (a.workers_apart && geteuid() != 0) continue;  // the workers are the test's user: they read it
      size_t const seen = env.server.error_log().size();
      lt::HttpResponse const r = lt::http_fetch(env.server.url(a.path), a.args);
      std::string const logged = log_since(env.server, seen);
      EXPECT_EQ(r.status, a.status) << r.body;
      if (!a.log_has.empty()) {
        EXPECT_NE(logged.find(a.log_has), std::string::npos) << logged;
      }
      if (!a.log_lacks.empty()) {
        EXPECT_EQ(logged.find(a.log_lacks), std::string::npos) << logged;
      }
      if (!a.body_has.empty()) {
        EXPECT_NE(r.body.find(a.body_has), std::string::npos) << r.body.substr(0, 200);
      }
    }
    env.server.stop();
    EXPECT_FALSE(env.server.worker_crashed()) << env.server.error_log();
  }
}

// What the quick start's cut and the ignored start are, byte for byte:
// the tool's cut, and the whole movie for a start that is no number.
TEST_F(QuickStart, CutsAreTheToolsAndAStartThatIsNoNumberAnswersTheWholeMovie) {
  lt::ModuleUnderTest env(debian_defaults + quick_start(recordings_.path()));
  ASSERT_TRUE(env.server.running()) << env.server.start_failure();
  for (std::string const query : {"start=2&end=5", "start=abc", "start=abc&end=5"}) {
    SCOPED_TRACE(query);
    lt::HttpResponse const r = lt::http_fetch(env.server.url("/recordings/cam1.mp4?" + query));
    lt::tool_answer_t const tool = lt::tool_answer(source_, query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(r.body == tool.body) << r.body.size() << " bytes, the tool's " << tool.body.size();
  }
  // "start=abc" is start 0: the same bytes as no query at all.
  EXPECT_TRUE(lt::http_fetch(env.server.url("/recordings/cam1.mp4?start=abc")).body ==
              lt::http_fetch(env.server.url("/recordings/cam1.mp4")).body);
}

// The shipped lumbrel.conf is read at server level: its /video answers on
// every virtual host, until a virtual host hands it back to Apache.
TEST(ShippedLocation, AnswersOnEveryVirtualHostUntilOneTakesItBack) {
  if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
  std::string const config = "Include \"" + std::string(LUMBREL_SOURCE_DIR) + "/module/lumbrel.conf\"\n" +
                             "<VirtualHost *>\n    ServerName cams.test\n</VirtualHost>\n"
                             "<VirtualHost *>\n    ServerName shop.test\n"
                             "    <Location \"/video\">\n        SetHandler None\n    </Location>\n"
                             "</VirtualHost>\n"
                             "<VirtualHost *>\n    ServerName blog.test\n</VirtualHost>\n";
  lt::ModuleUnderTest env(config);
  ASSERT_TRUE(env.server.running()) << env.server.start_failure();
  env.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
  struct host_case {
    char const* host;
    bool module;
  };
  for (host_case const& h :
       {host_case{"cams.test", true}, host_case{"shop.test", false}, host_case{"blog.test", true}}) {
    SCOPED_TRACE(h.host);
    lt::HttpResponse const r =
        lt::http_fetch(env.server.url("/video?input=flv"), {"-H", std::string("Host: ") + h.host});
    EXPECT_EQ(r.has_header("X-Mod-Lumbrel"), h.module);
    EXPECT_EQ(r.status, h.module ? 200 : 404);
  }
}

// hls.js on a page of one origin plays a recording served from another:
// it loads the master playlist, plays a second of it and reports the
// picture's size, or the fatal error it met.
char const cors_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/hls.min.js"></script>
<script>
const v = document.getElementById('v');
const src = new URLSearchParams(location.search).get('src');
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
v.addEventListener('timeupdate', () => {
  if (v.currentTime >= 1) report('time=' + v.currentTime + '&width=' + v.videoWidth + '&height=' + v.videoHeight);
});
const hls = new Hls();
hls.on(Hls.Events.ERROR, (e, d) => {
  if (d.fatal) report('error=' + d.details + '&code=' + (d.response ? d.response.code : ''));
});
hls.loadSource(src);
hls.attachMedia(v);
v.play().catch(() => {});
setTimeout(() => report('error=timeout&time=' + v.currentTime), 40000);
</script>
)";

std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "%26" : c == '?' ? "%3F" : c == ':' ? "%3A" : std::string(1, c);
  return out;
}

TEST(CrossOriginPlayers, HlsJsOnAnotherOriginPlaysWithTheCorsExampleOnly) {
  if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  lt::CommandResult const installed =
      lt::run_command({"bash", std::string(LUMBREL_SOURCE_DIR) + "/scripts/players.sh",
                       std::string(LUMBREL_BINARY_DIR) + "/players"});
  ASSERT_EQ(installed.exit_code, 0) << "the players could not be installed: " << installed.err;

  std::string const source = lt::stream_movie("stream_av.mp4");
  ASSERT_FALSE(source.empty());
  lt::TempDir recordings;
  lt::write_file(recordings.file("cam1.mp4"), lt::read_file(source));
  chmod(recordings.file("cam1.mp4").c_str(), 0644);
  // The recordings below /recordings with the CORS example as shipped, and
  // the same folder below /elsewhere, which the example does not name.
  lt::ModuleUnderTest media(debian_defaults + quick_start(recordings.path()) +
                            lt::read_file(examples + "/lumbrel-cors.conf") + "Alias \"/elsewhere\" \"" +
                            recordings.path() + "\"\n");
  ASSERT_TRUE(media.server.running()) << media.server.start_failure();
  lt::TempDir page_folder;
  lt::ApacheServer page(page_folder.path());
  ASSERT_TRUE(page.running()) << page.start_failure();
  lt::write_file(page.docroot() + "/cors.html", cors_page);
  lt::make_dirs(page.docroot() + "/players");
  lt::write_file(
      page.docroot() + "/players/hls.min.js",
      lt::read_file(std::string(LUMBREL_BINARY_DIR) + "/players/node_modules/hls.js/dist/hls.min.js"));

  // The header itself, on answers and refusals alike.
  for (char const* path : {"/recordings/cam1.mp4/master.m3u8", "/recordings/cam1.mp4/seg-1-999.m4s"}) {
    lt::HttpResponse const r = lt::http_fetch(media.server.url(path));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path;
  }
  EXPECT_FALSE(lt::http_fetch(media.server.url("/elsewhere/cam1.mp4/master.m3u8"))
                   .has_header("Access-Control-Allow-Origin"));

  struct play_case {
    char const* prefix;
    bool plays;
  };
  for (play_case const& c : {play_case{"/recordings", true}, play_case{"/elsewhere", false}}) {
    SCOPED_TRACE(c.prefix);
    std::string const access_log = media.server.folder() + "/access.log";
    size_t const seen = lt::read_file(access_log).size();
    std::string const stream = media.server.url(std::string(c.prefix) + "/cam1.mp4/master.m3u8");
    std::map<std::string, std::string> const report =
        lt::chromium_report(page, "/cors.html?src=" + escaped(stream));
    ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
    std::string const requests = lt::read_file(access_log).substr(seen);
    if (c.plays) {
      ASSERT_EQ(report.count("error"), 0u) << report.at("error") << "\n" << requests;
      EXPECT_GE(atof(report.at("time").c_str()), 1.0);
      EXPECT_EQ(report.at("width"), "320");
      EXPECT_EQ(report.at("height"), "240");
      EXPECT_NE(requests.find(".m4s"), std::string::npos) << requests;
    } else {
      // The browser got the playlist but kept it from the page.
      ASSERT_EQ(report.count("error"), 1u) << requests;
      EXPECT_EQ(report.at("error"), "manifestLoadError");
      EXPECT_NE(requests.find("GET /elsewhere/cam1.mp4/master.m3u8"), std::string::npos) << requests;
      EXPECT_EQ(requests.find(".m4s"), std::string::npos) << requests;
    }
    // Plain GETs: no preflight the module would have to answer.
    EXPECT_EQ(requests.find("OPTIONS "), std::string::npos) << requests;
  }
}

}  // namespace
