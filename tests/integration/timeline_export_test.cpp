// A camera's export through a real Apache: 200, 206 and HEAD of one
// progressive movie made from many recordings, its tag, its download name
// and gaps, the refusals, an export across a change of picture size played
// to its end by headless Chromium, and a recording changed while its
// export is sent.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "apache_server.h"
#include "camera_fixture.h"
#include "chromium.h"
#include "player_process.h"
#include "test_util.h"

namespace {

// 2027-01-02T14:mm:ssZ of a second of the fixture.
std::string at(int seconds) {
  char text[64];
  snprintf(text, sizeof text, "2027-01-02T14:%02d:%02dZ", seconds / 60, seconds % 60);
  return text;
}

std::string export_url(std::string const& camera, int from, int to, std::string const& more = "") {
  return "/rec/" + camera + "/export.mp4?from=" + at(from) + "&to=" + at(to) + more;
}

// The page plays the movie named by its query, fast, and reports how it
// ended, as a request the access log records.
char const play_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script>
const v = document.getElementById('v');
function report(s) { new Image().src = '/report?' + s; }
v.onended = () => report('ended&duration=' + v.duration + '&time=' + v.currentTime);
v.onerror = () => report('error=' + (v.error && v.error.code) + '&time=' + v.currentTime);
v.src = decodeURIComponent(location.search.slice(1));
v.playbackRate = 16;
v.play().catch(e => report('error=play'));
</script>
)";

class TimelineExport : public ::testing::Test {
 protected:
  struct Env {
    lt::TempDir folder;
    lt::TempDir made_folder;
    lt::TempDir recordings;
    std::unique_ptr<lt::ApacheServer> server;
    // The same cameras from a server that makes every export's moov a
    // stretch at a time as it is sent (as it does for a day's export).
    std::unique_ptr<lt::ApacheServer> made;
    std::string large;  // the large camera's second file
  };

  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new Env();
    std::string const root = env_->recordings.path();
    if (lt::make_camera(root, "cam1", lt::standard_camera()).empty()) return;
    // A recorder that lost its microphone for one file.
    using K = lt::CameraFile::Kind;
    if (lt::make_camera(root, "mute", {{0, 10, 320, 180, K::complete, true}, {10, 10, 320, 180, K::complete, false},
                                       {20, 10, 320, 180, K::complete, true}})
            .empty())
      return;
    // Two recordings of several MB each, far more than the sockets hold.
    std::string const large = lt::ffmpeg_fixture(
        "camera_large.mp4",
        {"-f",       "lavfi",   "-i",        "testsrc2=size=640x480:rate=25:duration=4",
         "-f",       "lavfi",   "-i",        "sine=frequency=330:sample_rate=48000:duration=4",
         "-c:v",     "libx264", "-preset",   "ultrafast",
         "-b:v",     "12M",     "-g",        "50",
         "-pix_fmt", "yuv420p", "-c:a",      "aac",
         "-b:a",     "64k",     "-movflags", "+faststart"});
    if (large.empty()) return;
    lt::make_dirs(root + "/big/2027-01-02");
    lt::write_file(root + "/big/2027-01-02/14-00-00.mp4", lt::read_file(large));
    env_->large = root + "/big/2027-01-02/14-00-04.mp4";
    lt::write_file(env_->large, lt::read_file(large));
    std::string const config =
        "LogLevel warn example:info\n<Location \"/rec\">\n  SetHandler example-handler\n"
        "  LumbrelTimeline \"" +
        root + "\" \"" + lt::camera_pattern +
        "\"\n"
        "  LumbrelTimelineMaxExport 600\n</Location>\n";
    env_->server = std::make_unique<lt::ApacheServer>(env_->folder.path(), config);
#ifdef LUMBREL_TEST_SEAMS
    lt::ApacheOptions made;
    made.environment = {"LUMBREL_TEST_MADE_SAMPLES=1"};
    env_->made = std::make_unique<lt::ApacheServer>(env_->made_folder.path(), config, made);
#endif
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr && env_->server) {
      env_->server->stop();
      EXPECT_FALSE(env_->server->worker_crashed()) << env_->server->error_log();
    }
    if (env_ != nullptr && env_->made) {
      env_->made->stop();
      EXPECT_FALSE(env_->made->worker_crashed()) << env_->made->error_log();
    }
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "the paths of this build are not scratch paths";
    ASSERT_TRUE(env_->server && env_->server->running())
        << (env_->server ? env_->server->start_failure() : "");
  }

  static lt::HttpResponse get(std::string const& path, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server->url(path), args);
  }

  static Env* env_;
};

TimelineExport::Env* TimelineExport::env_ = nullptr;

TEST_F(TimelineExport, WholeHeadAndRanges) {
  std::string const url = export_url("cam1", 0, 360);
  lt::HttpResponse const whole = get(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(whole.header("X-Lumbrel-Gaps"), "1 300.000");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.has_header("Content-Disposition"));
  std::string const tag = whole.header("ETag");
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"') << "a strong tag";
  EXPECT_EQ(whole.body.substr(4, 4), "ftyp");
  EXPECT_LT(whole.body.find("moov"), whole.body.find("mdat"));

  std::string const head =
      lt::raw_http(env_->server->port(), "HEAD " + url + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  size_t const end_of_headers = head.find("\r\n\r\n");
  ASSERT_NE(end_of_headers, std::string::npos) << head;
  EXPECT_EQ(head.size(), end_of_headers + 4) << "a body followed the headers";
  EXPECT_NE(head.find("\r\nContent-Length: " + whole.header("Content-Length") + "\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nETag: " + tag + "\r\n"), std::string::npos) << head;

  // Ranges inside the moov, across its end into the first file's bytes,
  // and across the join of two files.
  size_t const mdat = whole.body.find("mdat");
  for (std::pair<size_t, size_t> const& r : {std::pair<size_t, size_t>{100, 900},
                                             {mdat - 50, mdat + 5000},
                                             {whole.body.size() / 3, whole.body.size() / 3 + 400000},
                                             {whole.body.size() - 1000, whole.body.size() - 1}}) {
    SCOPED_TRACE(std::to_string(r.first) + "-" + std::to_string(r.second));
    lt::HttpResponse const part = get(url, {"-r", std::to_string(r.first) + "-" + std::to_string(r.second)});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == whole.body.substr(r.first, r.second - r.first + 1)) << "not the same stretch";
  }

  EXPECT_EQ(get(url, {"-H", "If-None-Match: " + tag}).status, 304);
  EXPECT_NE(get(export_url("cam1", 0, 360, "&exact=1")).header("ETag"), tag) << "another query, another tag";
}

// The body of an answer of several ranges without the boundary the server
// chose between them.
std::string without_boundary(lt::HttpResponse const& r) {
  std::string const type = r.header("Content-Type");
  size_t const at = type.find("boundary=");
  if (at == std::string::npos) return r.body;
  std::string const boundary = type.substr(at + 9);
  std::string body = r.body;
  for (size_t i = body.find(boundary); i != std::string::npos; i = body.find(boundary, i))
    body.replace(i, boundary.size(), "BOUNDARY");
  return body;
}

// A moov made a stretch at a time as it is sent answers the bytes of the
// one written whole: the whole body, stretches inside the moov (the box
// headers, the tables' entries, across the moov's end) and several ranges
// in one request, from a warm answer kept for repeats as from a new one.
TEST_F(TimelineExport, AMoovMadeAsItIsSentHasTheSameBytes) {
#ifndef LUMBREL_TEST_SEAMS
  GTEST_SKIP() << "needs the test seams (cmake -DLUMBREL_TEST_SEAMS=ON)";
#endif
  ASSERT_TRUE(env_->made && env_->made->running()) << (env_->made ? env_->made->start_failure() : "");
  for (std::string const& url : {export_url("cam1", 0, 360), export_url("cam1", 3, 345, "&exact=1"),
                                 export_url("cam1", 0, 360, "&speed=4")}) {
    SCOPED_TRACE(url);
    lt::HttpResponse const whole = get(url);
    ASSERT_EQ(whole.status, 200) << whole.body;
    size_t const mdat = whole.body.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{},
          {"-r", "0-" + std::to_string(mdat)},
          {"-r", "37-41"},
          {"-r", std::to_string(mdat / 2) + "-" + std::to_string(mdat / 2 + 4095)},
          {"-r", std::to_string(mdat - 100) + "-" + std::to_string(mdat + 100000)},
          {"-r", "0-3,500-777," + std::to_string(mdat - 9) + "-" + std::to_string(mdat + 9)},
          {}}) {
      SCOPED_TRACE(args.empty() ? "whole" : args[1]);
      lt::HttpResponse const held = get(url, args);
      lt::HttpResponse const made = lt::http_fetch(env_->made->url(url), args);
      EXPECT_EQ(made.status, held.status);
      EXPECT_EQ(made.header("ETag"), held.header("ETag"));
      std::string const a = without_boundary(made);
      std::string const b = without_boundary(held);
      EXPECT_TRUE(a == b) << "not the same bytes (" << a.size() << " against " << b.size() << ")";
    }
  }
}

TEST_F(TimelineExport, DownloadName) {
  lt::HttpResponse const r = get(export_url("cam1", 5, 30, "&download=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=UTF-8''cam1-20270102T140005Z.mp4");
  EXPECT_EQ(r.header("X-Lumbrel-Gaps"), "0 0.000");
}

TEST_F(TimelineExport, Refusals) {
  struct refusal_case {
    std::string url;
    int status;
  };
  for (refusal_case const& c : {refusal_case{export_url("cam1", 30, 10), 400},
                                refusal_case{export_url("cam1", 0, 700), 400},  // longer than 600 s
                                refusal_case{export_url("cam1", 0, 30, "&speed=1.5"), 400},
                                refusal_case{export_url("cam1", 100, 200), 404},  // inside the gap
                                refusal_case{export_url("nocam", 0, 30), 404}}) {
    SCOPED_TRACE(c.url);
    lt::HttpResponse const r = get(c.url);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.body.empty()) << "the reason is the body";
  }
}

// Across the 320x180 -> 480x270 change the export names avc3
// descriptions; Chromium plays it to its end without a decode error.
TEST_F(TimelineExport, ChromiumPlaysAcrossTheChange) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  lt::write_file(env_->server->docroot() + "/play.html", play_page);
  std::string escaped;
  for (char c : export_url("cam1", 330, 361)) escaped += c == '&' ? std::string("%26") : std::string(1, c);
  std::map<std::string, std::string> const report =
      lt::chromium_report(*env_->server, "/play.html?" + escaped);
  ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
  ASSERT_EQ(report.count("error"), 0u) << report.at("error") << " at " << report.at("time");
  ASSERT_EQ(report.count("ended"), 1u);
  double const duration = atof(report.at("duration").c_str());
  EXPECT_NEAR(duration, 30.05, 0.1);
  EXPECT_NEAR(atof(report.at("time").c_str()), duration, 0.05) << "played to its end";
}

// A file without sound joins the files around it: the export keeps one
// sound track, silent over that file's stretch, and plays to its end.
TEST_F(TimelineExport, AFileWithoutSoundLeavesTheSoundSilentThere) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  lt::HttpResponse const spans = get("/rec/mute/spans.json?from=" + at(0) + "&to=" + at(30));
  EXPECT_NE(spans.body.find("\"spans\":[{\"start\":\"2027-01-02T14:00:00.000Z\",\"end\":\"2027-01-02T14:00:30.000Z\","
                            "\"files\":3,"),
            std::string::npos)
      << spans.body;
  lt::write_file(env_->server->docroot() + "/play.html", play_page);
  std::string escaped;
  for (char c : export_url("mute", 0, 30)) escaped += c == '&' ? std::string("%26") : std::string(1, c);
  std::map<std::string, std::string> const report = lt::chromium_report(*env_->server, "/play.html?" + escaped);
  ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
  ASSERT_EQ(report.count("error"), 0u) << report.at("error") << " at " << report.at("time");
  ASSERT_EQ(report.count("ended"), 1u);
  EXPECT_NEAR(atof(report.at("duration").c_str()), 30.0, 0.1);
  // ffmpeg finds no sound packet inside the silent file's stretch.
  lt::TempDir dir;
  lt::write_file(dir.file("mute.mp4"), get(export_url("mute", 0, 30)).body);
  lt::CommandResult const r = lt::run_command({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                               "packet=pts_time", "-of", "csv=p=0", dir.file("mute.mp4")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t inside = 0, outside = 0;
  for (size_t at = 0; at < r.out.size();) {
    size_t const end = r.out.find('\n', at);
    double const t = atof(r.out.substr(at, end - at).c_str());
    (t > 10.05 && t < 19.95 ? inside : outside) += 1;
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_EQ(inside, 0u);
  EXPECT_GT(outside, 900u);
}

// Desktop players on ffmpeg's and their own demuxers switch to the new
// size where the export's avc3 pictures change it, and play to the end.
TEST_F(TimelineExport, DesktopPlayersPlayAcrossTheChange) {
  std::string const url = env_->server->url(export_url("cam1", 330, 360));
  if (!lt::have_program("vlc")) {
    ADD_FAILURE() << "vlc is not installed (scripts/deps.sh installs vlc-bin)";
  } else if (geteuid() != 0 || lt::have_program("setpriv")) {
    lt::TempDir dir;
    lt::PlayerProcess vlc({"vlc", "-I", "dummy", "-vv", "--no-video-title-show", "--vout=dummy", "--aout=dummy",
                           "--rate=8", "--play-and-exit", url},
                          dir.file("vlc.log"), true);
    EXPECT_EQ(vlc.wait_for_exit(90), 0);
    std::string const log = vlc.log();
    std::string const tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    size_t const small = log.find("VoutDisplayEvent 'resize' 320x180");
    size_t const large = log.find("VoutDisplayEvent 'resize' 480x270");
    EXPECT_NE(small, std::string::npos) << tail;
    EXPECT_NE(large, std::string::npos) << tail;
    EXPECT_LT(small, large);
  }
  if (!lt::have_program("mpv")) {
    ADD_FAILURE() << "mpv is not installed (scripts/deps.sh installs it)";
    return;
  }
  lt::TempDir dir;
  lt::PlayerProcess mpv({"mpv", "--no-config", "--ytdl=no", "--vo=null", "--ao=null", "--untimed", "--ao-null-untimed",
                         "-v", url},
                        dir.file("mpv.log"));
  EXPECT_EQ(mpv.wait_for_exit(90), 0);
  std::string const log = mpv.log();
  std::string const tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  size_t const small = log.find("VO: [null] 320x180");
  size_t const large = log.find("VO: [null] 480x270");
  EXPECT_NE(small, std::string::npos) << tail;
  EXPECT_NE(large, std::string::npos) << tail;
  EXPECT_LT(small, large);
}

// A recording whose time changes while its export is sent: the bytes of
// it still to be sent are not sent, the answer ends short of its length,
// and what came is the export's own bytes.
TEST_F(TimelineExport, ARecordingChangedWhileSentEndsTheAnswerShort) {
  std::string const url = export_url("big", 0, 9);
  lt::HttpResponse const whole = get(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_GT(whole.body.size(), 4u << 20);

  lt::SlowReader reader(env_->server->port(), "GET " + url + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(reader.wait_for_bytes(1, 30)) << "no answer began";
  struct timeval const times[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimes(env_->large.c_str(), times), 0);
  std::string const answer = reader.read_to_end();
  size_t const body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(whole.body.size()) + "\r\n"), std::string::npos);
  std::string const body = answer.substr(body_at + 4);
  EXPECT_LT(body.size(), whole.body.size());
  EXPECT_TRUE(whole.body.compare(0, body.size(), body) == 0) << "the bytes sent are not the export's";
  EXPECT_EQ(get(export_url("cam1", 0, 30)).status, 200) << "the server goes on";
}

// A repeat of an export is the answer kept from the first, but not once a
// recording in it changed: then it is made anew at once, before the folder
// is read again, whole and with a new tag.
TEST_F(TimelineExport, AKeptExportIsMadeAnewWhenARecordingChanges) {
  std::string const url = export_url("big", 0, 9);
  lt::HttpResponse const first = get(url);
  ASSERT_EQ(first.status, 200) << first.body;
  lt::HttpResponse const repeat = get(url);
  EXPECT_EQ(repeat.header("ETag"), first.header("ETag"));
  EXPECT_EQ(repeat.body, first.body);
  struct timeval const times[2] = {{1800000100, 0}, {1800000100, 0}};
  ASSERT_EQ(utimes(env_->large.c_str(), times), 0);
  lt::HttpResponse const after = get(url);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.header("Content-Length"), std::to_string(after.body.size()));
  EXPECT_EQ(after.body.size(), first.body.size());
  EXPECT_NE(after.header("ETag"), first.header("ETag"));
}

}  // namespace
