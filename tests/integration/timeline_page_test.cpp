// The page that browses a camera, through a real Apache, in headless
// Chromium with a local zone that is not UTC (Asia/Kolkata, +05:30): it
// lists the standard camera's spans, its gap, its unreadable file and the
// file being written, in UTC and in local time; a stretch dragged across
// its timeline or typed in plays and seeks, and the wall clock beside the
// video follows the spans, across the gap the export leaves out; the
// server's reason for a refusal is shown. A local day of 25 hours (the
// clocks go back in Berlin), longer than a listing may be, is listed
// whole. A screenshot of the page is kept in the build tree
// (artefacts/timeline_page.png).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "apache_server.h"
#include "camera_fixture.h"
#include "chromium.h"
#include "test_util.h"
#include "wall_time.h"

namespace {

// Loads the page named by ?page= into a frame of the same origin, waits
// for what it lists (or the error it shows), then works it as a user
// would and reports what it showed as a request the access log records.
// ?play=1 goes on to play: a stretch dragged across the timeline (zoomed
// to the recordings) from 14:00:02 to 14:05:50, seeked to 5 s; then a
// stretch typed in, from 14:00:21 to 14:05:40, seeked to 15 s. ?export=1
// then loads the timelapse of both spans and asks for a stretch that ends
// where it starts.
char const harness_page[] = R"(<!doctype html>
<iframe id="f" style="width:1180px;height:980px;border:0"></iframe>
<script>
const q = new URLSearchParams(location.search);
const facts = [];
let sent = false;
function note(key, value) { facts.push(key + '=' + encodeURIComponent(value)); }
function report() { if (!sent) { sent = true; new Image().src = '/report?' + facts.join('&'); } }
// The first truthy value of look(), polled; a rejection after the bound.
function until(what, look, seconds = 30) {
  return new Promise((resolve, reject) => {
    const end = performance.now() + seconds * 1000;
    const poll = () => {
      let value;
      try { value = look(); } catch (e) {}
      if (value) resolve(value);
      else if (performance.now() > end) reject(new Error('no ' + what));
      else setTimeout(poll, 50);
    };
    poll();
  });
}
const f = document.getElementById('f');
f.src = q.get('page');
(async () => {
  const doc = await until('spans listed or an error shown', () => {
    const d = f.contentDocument;
    return (d.querySelector('#spans tr.span') || d.querySelector('#error').textContent) && d;
  });
  const $ = (s) => doc.querySelector(s);
  const rows = (s) => [...doc.querySelectorAll(s)];
  const times = (tr) => [...tr.querySelectorAll('time')].map((t) => t.dateTime).join('/');
  const text = (s) => $(s) ? $(s).textContent : '';
  note('day', $('#day').value);
  note('bars', rows('#track .bar').length);
  note('spans', rows('#spans tr.span').map(times).join(','));
  note('span_text', text('#spans tr.span'));
  note('gaps', rows('#gaps tr.gap').map(times).join(','));
  note('gap_text', text('#gaps tr.gap'));
  note('unreadable', rows('#unreadable tr').map((tr) => tr.cells[0].textContent).join(','));
  note('reason', text('#unreadable tr td:nth-child(2)'));
  note('writing', rows('#writing tr').map((tr) => tr.cells[0].textContent).join(','));
  note('shown_error', text('#error'));
  if (q.get('play') !== '1') return report();

  const w = f.contentWindow, v = $('#video');
  note('hls', v.canPlayType('application/vnd.apple.mpegurl') !== '');
  const clock = () => $('#clock time') ? $('#clock time').dateTime : '';
  // Seeks the paused video and waits for the clock of the picture shown there.
  async function seek(seconds, name) {
    v.pause();
    const before = clock();
    v.currentTime = seconds;
    await until(name + ' seeked', () => !v.seeking && clock() !== before);
    note(name + '_time', v.currentTime);
    note(name + '_clock', clock());
  }
  $('#fit').click();
  // The view is now the recordings with a margin: the bars of the spans
  // place 14:00:00 and 14:06:00 on the screen.
  const track = $('#track'), box = track.getBoundingClientRect();
  const first = rows('#track .bar')[0].getBoundingClientRect(), last = rows('#track .bar')[1].getBoundingClientRect();
  const t0 = Date.parse('2027-01-02T14:00:00Z'), t1 = Date.parse('2027-01-02T14:06:00Z');
  const x = (t) => first.left + (t - t0) / (t1 - t0) * (last.right - first.left);
  const pointer = (type, t) => track.dispatchEvent(new w.PointerEvent(type, {
      bubbles: true, pointerId: 1, isPrimary: true, clientX: x(t), clientY: box.top + box.height / 2}));
  pointer('pointerdown', Date.parse('2027-01-02T14:00:02Z'));
  pointer('pointermove', Date.parse('2027-01-02T14:03:00Z'));
  pointer('pointerup', Date.parse('2027-01-02T14:05:50Z'));
  note('dragged', $('#from').value + '/' + $('#to').value);
  await until('the dragged stretch playing', () => v.currentTime > 1);
  note('dragged_src', v.currentSrc);
  note('dragged_played', v.currentTime);
  await seek(5, 'dragged');

  $('#from').value = '2027-01-02T14:00:21Z';
  $('#to').value = '2027-01-02T14:05:40Z';
  $('#play').click();
  await until('the typed stretch playing', () => v.src.includes('14%3A00%3A21') && v.currentTime > 1);
  note('typed_duration', v.duration);
  await seek(15, 'typed');
  if (q.get('export') !== '1') return report();

  // The timelapse of the two spans: their keyframes, 60 times faster.
  $('#from').value = '2027-01-02T14:00:00Z';
  $('#to').value = '2027-01-02T14:06:00Z';
  $('#timelapse').click();
  await until('the timelapse loaded', () => v.src.includes('speed=60') && v.duration > 0);
  note('timelapse_src', v.currentSrc);
  note('timelapse_duration', v.duration);
  // A stretch that ends where it starts: the server's reason.
  $('#from').value = $('#to').value = '2027-01-02T14:00:20Z';
  $('#play').click();
  note('refused', await until('a refusal shown', () => $('#error').textContent));
  report();
})().catch((e) => {
  const shown = f.contentDocument && f.contentDocument.querySelector('#error');
  note('error', e.message + (shown ? ' (the page shows: ' + shown.textContent + ')' : ''));
  report();
});
</script>
)";

// Seconds from b to a, two moments as the page writes them.
double seconds_between(std::string const& a, std::string const& b) {
  wall_ns_t at = 0, from = 0;
  std::string reason;
  EXPECT_TRUE(parse_wall_time(a, &at, &reason)) << a << ": " << reason;
  EXPECT_TRUE(parse_wall_time(b, &from, &reason)) << b << ": " << reason;
  return static_cast<double>(at - from) / WALL_NS_PER_SECOND;
}

class TimelinePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new lt::TempDir();
    lt::make_camera(root_->path(), "cam1", lt::standard_camera());
    // Two 10-s files back to back around 2027-10-31T22:00:00Z, 24 hours
    // after that day's midnight in Berlin (the day ends an hour later):
    // they meet there (cam2), or the first runs across it (cam3).
    std::string const movie = lt::read_file(lt::camera_movie(lt::standard_camera()[0]));
    for (auto const& [camera, names] : std::map<std::string, std::vector<char const*>>{
             {"cam2", {"21-59-50.mp4", "22-00-00.mp4"}}, {"cam3", {"21-59-55.mp4", "22-00-05.mp4"}}}) {
      lt::make_dirs(root_->path() + "/" + camera + "/2027-10-31");
      for (char const* name : names) {
        std::string const to = root_->path() + "/" + camera + "/2027-10-31/" + name;
        lt::write_file(to, movie);
        chmod(to.c_str(), 0644);
      }
    }
    // The same cameras without HLS below /plain: the page plays the export.
    std::string const cameras = "    SetHandler example-handler\n    LumbrelTimeline \"" + root_->path() +
                                "\" \"" + lt::camera_pattern + "\"\n";
    env_ =
        new lt::ModuleUnderTest("<Location \"/rec\">\n" + cameras + "</Location>\n<Location \"/plain\">\n" +
                                cameras + "    LumbrelStreaming Off\n</Location>\n");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the media path is not a scratch path";
    ASSERT_TRUE(env_->server.running()) << env_->server.start_failure();
    lt::write_file(env_->server.docroot() + "/harness.html", harness_page);
    // The browser's own zone, which its local times follow.
    setenv("TZ", "Asia/Kolkata", 1);
  }
  void TearDown() override {
    unsetenv("TZ");
    EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log();
  }

  static lt::TempDir* root_;
  static lt::ModuleUnderTest* env_;
};

lt::TempDir* TimelinePage::root_ = nullptr;
lt::ModuleUnderTest* TimelinePage::env_ = nullptr;

TEST_F(TimelinePage, IsTheSamePageForEveryCamera) {
  std::string const page = lt::read_file(std::string(LUMBREL_SOURCE_DIR) + "/timeline/page.html");
  ASSERT_FALSE(page.empty());
  lt::HttpResponse const got = lt::http_fetch(env_->server.url("/rec/cam1/"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.body, page) << "the page as built in";
  // Its tag follows its bytes: a browser asks again and keeps what it has.
  ASSERT_TRUE(got.has_header("ETag"));
  EXPECT_EQ(
      lt::http_fetch(env_->server.url("/rec/cam1/"), {"-H", "If-None-Match: " + got.header("ETag")}).status,
      304);
}

TEST_F(TimelinePage, ListsTheDayInUtcAndLocalTime) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  std::map<std::string, std::string> const report =
      lt::chromium_report(env_->server, "/harness.html?page=/rec/cam1/");
  ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
  ASSERT_EQ(report.count("error"), 0u) << report.at("error");
  EXPECT_EQ(report.at("day"), "2027-01-02") << "the camera's last day";
  EXPECT_EQ(report.at("bars"), "2");
  EXPECT_EQ(report.at("spans"),
            "2027-01-02T14:00:00.000Z/2027-01-02T14:00:30.000Z,"
            "2027-01-02T14:05:30.000Z/2027-01-02T14:06:00.000Z/2027-01-02T14:05:40.000Z");
  std::string const span_text = report.at("span_text");
  EXPECT_NE(span_text.find("14:00:00 UTC"), std::string::npos) << span_text;
  EXPECT_NE(span_text.find("19:30:00 local"), std::string::npos) << span_text;
  EXPECT_NE(span_text.find("3 files"), std::string::npos) << span_text;
  EXPECT_EQ(report.at("gaps"), "2027-01-02T14:00:30.000Z/2027-01-02T14:05:30.000Z");
  EXPECT_NE(report.at("gap_text").find("300 s"), std::string::npos);
  EXPECT_EQ(report.at("unreadable"), "2027-01-02/14-03-00.mp4");
  EXPECT_FALSE(report.at("reason").empty()) << "the reason it cannot be read";
  EXPECT_EQ(report.at("writing"), "2027-01-02/14-06-00.mp4");
  EXPECT_EQ(report.at("shown_error"), "");

  // A day with nothing recorded: the server's reason, as it gives it.
  std::map<std::string, std::string> const empty =
      lt::chromium_report(env_->server, "/harness.html?page=/rec/cam1/%23day%3D2027-01-05");
  ASSERT_FALSE(empty.empty()) << "no report from the page within a minute";
  ASSERT_EQ(empty.count("error"), 0u) << empty.at("error");
  EXPECT_EQ(empty.at("day"), "2027-01-05");
  EXPECT_EQ(empty.at("bars"), "0");
  std::string const refusal =
      lt::http_fetch(
          env_->server.url("/rec/cam1/spans.json?from=2027-01-04T18:30:00Z&to=2027-01-05T18:30:00Z"))
          .body;
  EXPECT_EQ(empty.at("shown_error") + "\n", refusal);

  std::string const png = std::string(LUMBREL_BINARY_DIR) + "/artefacts/timeline_page.png";
  lt::make_dirs(std::string(LUMBREL_BINARY_DIR) + "/artefacts");
  EXPECT_TRUE(lt::chromium_screenshot(
      env_->server, "/rec/cam1/#day=2027-01-02&from=2027-01-02T14:00:20Z&to=2027-01-02T14:05:40Z", png))
      << png;
}

TEST_F(TimelinePage, ListsTheDayTheClocksGoBackWhole) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  setenv("TZ", "Europe/Berlin", 1);
  struct day_case {
    char const* camera;
    char const* start;
    char const* end;
  };
  for (day_case const& c : {day_case{"cam2", "2027-10-31T21:59:50.000Z", "2027-10-31T22:00:10Z"},
                            day_case{"cam3", "2027-10-31T21:59:55.000Z", "2027-10-31T22:00:15Z"}}) {
    SCOPED_TRACE(c.camera);
    std::map<std::string, std::string> const report =
        lt::chromium_report(env_->server, std::string("/harness.html?page=/rec/") + c.camera + "/");
    ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
    ASSERT_EQ(report.count("error"), 0u) << report.at("error");
    EXPECT_EQ(report.at("day"), "2027-10-31");
    EXPECT_EQ(report.at("shown_error"), "");
    EXPECT_EQ(report.at("bars"), "1");
    std::string const span = report.at("spans");
    EXPECT_EQ(span.substr(0, span.find('/')), c.start) << span;
    EXPECT_NEAR(seconds_between(span.substr(span.find('/') + 1), c.end), 0, 0.1) << span;
    EXPECT_NE(report.at("span_text").find("2 files"), std::string::npos) << report.at("span_text");
    EXPECT_EQ(report.at("gaps"), "");
  }
}

TEST_F(TimelinePage, PlaysAndSeeksAPickedStretchWithItsWallClock) {
  if (!lt::have_program(lt::chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh --test installs it)";
  for (std::string const location : {"/rec", "/plain"}) {
    SCOPED_TRACE(location);
    bool const plain = location == "/plain";
    std::map<std::string, std::string> const report = lt::chromium_report(
        env_->server,
        "/harness.html?play=1&export=" + std::string(plain ? "1" : "0") + "&page=" + location + "/cam1/",
        120);
    ASSERT_FALSE(report.empty()) << "no report from the page within two minutes";
    ASSERT_EQ(report.count("error"), 0u) << report.at("error");
    // HLS where Chromium plays it itself and the location offers it; else
    // the export from the moment asked.
    bool const hls = report.at("hls") == "true" && !plain;
    // Dragged from 14:00:02 to 14:05:50 (to the second under the pointer).
    std::string const dragged = report.at("dragged");
    EXPECT_NEAR(seconds_between(dragged.substr(0, dragged.find('/')), "2027-01-02T14:00:02Z"), 0, 1)
        << dragged;
    EXPECT_NEAR(seconds_between(dragged.substr(dragged.find('/') + 1), "2027-01-02T14:05:50Z"), 0, 1)
        << dragged;
    EXPECT_NE(report.at("dragged_src").find(location + (hls ? "/cam1/master.m3u8?" : "/cam1/export.mp4?")),
              std::string::npos)
        << report.at("dragged_src");
    EXPECT_GT(atof(report.at("dragged_played").c_str()), 1.0);
    EXPECT_NEAR(atof(report.at("dragged_time").c_str()), 5, 0.05);
    // 5 s after the start of what plays: the dragged moment (the export),
    // or the start of the segment that holds it (HLS).
    double const dragged_clock = seconds_between(report.at("dragged_clock"), "2027-01-02T14:00:00Z");
    if (hls) {
      EXPECT_GE(dragged_clock, 4.95) << report.at("dragged_clock");
      EXPECT_LE(dragged_clock, 7.05) << report.at("dragged_clock");
    } else {
      EXPECT_NEAR(dragged_clock, 7, 0.05) << report.at("dragged_clock");
    }
    // 14:00:21 lies in the file of 14:00:20, whose first segment holds it.
    // To the end of the first span, then the second from its start: the
    // gap is not in the timeline, and the clock jumps it.
    double const start = hls ? 20 : 21;
    EXPECT_NEAR(atof(report.at("typed_duration").c_str()), 30 - start + 10, 0.1);
    double const typed_at = atof(report.at("typed_time").c_str());
    EXPECT_NEAR(typed_at, 15, 0.05);
    EXPECT_NEAR(seconds_between(report.at("typed_clock"), "2027-01-02T14:05:30Z"), typed_at - (30 - start),
                0.1)
        << report.at("typed_clock");
    if (!plain) continue;
    EXPECT_NE(report.at("timelapse_src").find("/plain/cam1/export.mp4?"), std::string::npos)
        << report.at("timelapse_src");
    // A minute recorded, shown 60 times faster.
    EXPECT_NEAR(atof(report.at("timelapse_duration").c_str()), 1, 0.2);
    // The export's own reason, as the server gives it.
    std::string const refusal =
        lt::http_fetch(
            env_->server.url(
                "/plain/cam1/"
                "export.mp4?from=2027-01-02T14%3A00%3A20.000Z&to=2027-01-02T14%3A00%3A20.000Z&exact=1"))
            .body;
    EXPECT_EQ(refusal.compare(0, 4, "400 "), 0) << refusal;
    EXPECT_EQ(report.at("refused") + "\n", refusal);
  }
}

}  // namespace
