// hls.js, dash.js, Shaka Player and video.js (tests/players, installed by
// scripts/players.sh) in headless Chromium play each test movie Chromium
// decodes from the module's playlist or manifest (Shaka and video.js
// both), with the storyboard's image set listed, seek into its middle and
// report where they are and the picture they show; nothing fetches the progressive
// movie on the way. The same for the middle of a ten-hour movie, where the
// progressive movie's moov alone is 1.8 MB: a handful of segments reach
// the picture. And a movie with subtitles and chapters: both players list
// its one subtitle track and show its cues when the source shows them.
// dash.js finds a moment's thumbnail in the manifest's storyboard, and
// Chromium reads the storyboard's WebVTT with every tile inside its sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apache_server.h"
#include "chromium.h"
#include "edit_movies.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

// Plays the stream named by the query with the player named there (hls.js,
// dash.js, Shaka Player or video.js), seeks to the middle once it can
// play, and reports at the first picture shown after the seek (or when the
// seek is done, for sound alone). The players buffer 12 s ahead, not
// their default minutes of a long movie (which a fast link fills at once),
// so the requests that reach a picture are few.
char const players_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/hls.min.js"></script>
<script src="/players/dash.all.min.js"></script>
<script src="/players/shaka-player.compiled.js"></script>
<script src="/players/video.min.js"></script>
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
const named = q.get('player');
if (named === 'hls') {
  const hls = new Hls({maxBufferLength: 12, maxMaxBufferLength: 12});
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) fail('hls ' + d.details); });
  hls.loadSource(src);
  hls.attachMedia(v);
} else if (named === 'dash') {
  const player = dashjs.MediaPlayer().create();
  player.updateSettings({streaming: {buffer: {stableBufferTime: 12, bufferTimeAtTopQuality: 12,
                                              bufferTimeAtTopQualityLongForm: 12}}});
  player.on('error', (e) => fail('dash ' + (e.error ? e.error.code + ' ' + e.error.message : '')));
  player.initialize(v, src, false);
} else if (named === 'shaka') {
  shaka.polyfill.installAll();
  const player = new shaka.Player();
  player.configure({streaming: {bufferingGoal: 12, rebufferingGoal: 2}});
  player.addEventListener('error', (e) => fail('shaka ' + e.detail.code));
  player.attach(v).then(() => player.load(src)).catch((e) => fail('shaka ' + (e.code || e)));
} else if (named === 'videojs') {
  // video.js plays through its own streaming engine, never the browser's.
  videojs.options.vhs = {overrideNative: true, GOAL_BUFFER_LENGTH: 12, MAX_GOAL_BUFFER_LENGTH: 12};
  const player = videojs(v);
  player.on('error', () => {
    const e = player.error();
    fail('videojs ' + (e ? e.code + ' ' + e.message : ''));
  });
  player.src({src: src, type: src.includes('.mpd') ? 'application/dash+xml' : 'application/x-mpegURL'});
} else {
  fail('no player ' + named);
}
setTimeout(() => fail('timeout at ' + v.currentTime), 40000);
</script>
)";

// Loads the stream named by the query with the player named there, then
// reports the subtitle tracks the player lists and, after seeking to each
// moment of `at` (paused), the cues shown there: once one is, or, where
// none should be, once the track holds a cue that starts later (its
// segment was read). Each wait is bounded; the report names what was
// shown either way, and every cue the track holds.
char const subtitles_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/hls.min.js"></script>
<script src="/players/dash.all.min.js"></script>
<script>
const v = document.getElementById('v');
const q = new URLSearchParams(location.search);
const moments = q.get('at').split(',').map(Number);
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
function fail(what) { report('error=' + encodeURIComponent(what)); }
let listed = () => [];
function shown() { return Array.from(v.textTracks).find(t => t.mode === 'showing'); }
function cues(list) { return list ? Array.from(list) : []; }
function until(ready, then, polls) {
  if (ready() || polls <= 0) then(); else setTimeout(() => until(ready, then, polls - 1), 100);
}
const seen = [];
function visit(i) {
  if (i === moments.length) {
    const held = cues(shown() && shown().cues).map(c => c.startTime.toFixed(3) + '-' + c.endTime.toFixed(3) + ' ' + c.text);
    report('tracks=' + encodeURIComponent(listed().join('|')) + '&texttracks=' + v.textTracks.length +
           '&shown=' + encodeURIComponent(seen.join('|')) + '&cues=' + encodeURIComponent(held.join('|')));
    return;
  }
  const t = moments[i];
  v.addEventListener('seeked', () => {
    const showing = () => cues(shown() && shown().activeCues).length > 0;
    const later = () => cues(shown() && shown().cues).some(c => c.startTime > t);
    until(() => showing() || later(), () => {
      seen.push(cues(shown() && shown().activeCues).map(c => c.text).join('+'));
      visit(i + 1);
    }, 150);
  }, {once: true});
  v.currentTime = t;
}
// hls.js may take a subtitle track chosen before the media is attached
// as no choice; the choice is made again until the text track shows.
let choose = () => {};
let started = false;
v.addEventListener('canplay', () => {
  if (started) return;
  started = true;
  until(() => { choose(); return shown(); }, () => visit(0), 100);
});
v.onerror = () => fail('video ' + (v.error && v.error.code));
if (q.get('player') === 'hls') {
  const hls = new Hls();
  listed = () => hls.subtitleTracks.map(t => t.name + '/' + t.lang);
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) fail('hls ' + d.details); });
  choose = () => { if (hls.subtitleTrack !== 0) hls.subtitleTrack = 0; };
  hls.on(Hls.Events.MANIFEST_PARSED, choose);
  hls.loadSource(q.get('src'));
  hls.attachMedia(v);
} else {
  const player = dashjs.MediaPlayer().create();
  listed = () => player.getTracksFor('text').map(t => t.id + '/' + t.lang);
  player.on('error', (e) => fail('dash ' + (e.error ? e.error.code + ' ' + e.error.message : '')));
  player.initialize(v, q.get('src'), false);
}
setTimeout(() => fail('timeout at ' + v.currentTime + ', text tracks ' +
                      Array.from(v.textTracks).map(t => t.mode + ' ' + (t.cues ? t.cues.length : 0)).join(',')), 50000);
</script>
)";

char const config[] = R"(<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
    LumbrelSegmentSeconds 2
</FilesMatch>
)";

// dash.js reads the manifest's image adaptation set and is asked for the
// thumbnail of a moment (its thumbnail API); the page loads that tile's
// sheet and reports the tile and the sheet's size.
char const thumbnail_page[] = R"(<!doctype html>
<video id="v" muted playsinline></video>
<script src="/players/dash.all.min.js"></script>
<script>
const q = new URLSearchParams(location.search);
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
function fail(what) { report('error=' + encodeURIComponent(what)); }
const player = dashjs.MediaPlayer().create();
player.on('error', (e) => fail('dash ' + (e.error ? e.error.code + ' ' + e.error.message : '')));
player.on('streamInitialized', () => {
  player.provideThumbnail(Number(q.get('at')), (t) => {
    if (!t) { fail('no thumbnail'); return; }
    const sheet = new Image();
    sheet.onload = () => report('url=' + encodeURIComponent(t.url) + '&x=' + t.x + '&y=' + t.y + '&width=' + t.width +
                                '&height=' + t.height + '&sheet=' + sheet.naturalWidth + 'x' + sheet.naturalHeight);
    sheet.onerror = () => fail('sheet ' + t.url);
    sheet.src = t.url;
  });
});
player.initialize(document.getElementById('v'), q.get('src'), false);
setTimeout(() => fail('timeout'), 40000);
</script>
)";

// A storyboard as Chromium's WebVTT parser reads it (a metadata track's
// cues): the page loads every sheet a cue names and reports the cues and
// how many tiles lie outside their sheet.
char const storyboard_page[] = R"(<!doctype html>
<video id="v" muted></video>
<script>
const q = new URLSearchParams(location.search);
let reported = false;
function report(s) { if (!reported) { reported = true; new Image().src = '/report?' + s; } }
const v = document.getElementById('v');
const track = document.createElement('track');
track.kind = 'metadata';
track.src = q.get('src');
track.default = true;
v.appendChild(track);
track.track.mode = 'hidden';
track.addEventListener('error', () => report('error=track'));
track.addEventListener('load', async () => {
  const cues = Array.from(track.track.cues);
  const base = new URL(q.get('src'), location.href);
  const sizes = {};
  let outside = 0;
  for (const cue of cues) {
    const [uri, hash] = cue.text.split('#xywh=');
    const url = new URL(uri, base).href;
    if (!(url in sizes)) {
      sizes[url] = await new Promise((done) => {
        const img = new Image();
        img.onload = () => done([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => done([0, 0]);
        img.src = url;
      });
    }
    const [x, y, w, h] = hash.split(',').map(Number);
    if (x + w > sizes[url][0] || y + h > sizes[url][1]) ++outside;
  }
  report('cues=' + cues.length + '&sheets=' + Object.keys(sizes).length + '&outside=' + outside +
         '&last=' + (cues.length ? cues[cues.length - 1].endTime : -1));
});
setTimeout(() => report('error=timeout'), 40000);
</script>
)";

std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "%26" : c == '?' ? "%3F" : std::string(1, c);
  return out;
}

class StreamingPlayers : public lt::ModuleSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new lt::ModuleUnderTest(config);
    std::string const docroot = env_->server.docroot();
    for (lt::StreamMovie const& m : lt::stream_movies())
      lt::write_file(docroot + "/" + m.name, lt::read_file(lt::stream_movie(m.name)));
    std::string const ten_hours = lt::read_file(lt::ten_hour_movie());
    lt::write_file(docroot + "/ten_hours.mp4", ten_hours);
    ten_hour_moov_ = moov_size(ten_hours);
    lt::write_file(docroot + "/subtitled.mp4", lt::read_file(lt::subtitled_movie()));
    lt::write_file(docroot + "/players.html", players_page);
    lt::write_file(docroot + "/subtitles.html", subtitles_page);
    lt::write_file(docroot + "/thumbnail.html", thumbnail_page);
    lt::write_file(docroot + "/storyboard.html", storyboard_page);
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
    lt::write_file(docroot + "/players/shaka-player.compiled.js",
                   lt::read_file(modules + "/shaka-player/dist/shaka-player.compiled.js"));
    lt::write_file(docroot + "/players/video.min.js", lt::read_file(modules + "/video.js/dist/video.min.js"));
  }
  void SetUp() override {
    ModuleSuite::SetUp();
    if (!lt::have_program(lt::chromium))
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    if (!players_missing_.empty()) GTEST_SKIP() << players_missing_;
  }

  // The size of the movie's top-level moov box (0 when there is none).
  static uint64_t moov_size(std::string const& movie) {
    for (size_t at = 0; at + 8 <= movie.size();) {
      uint64_t size = 0;
      for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(movie[at + i]);
      if (size < 8) return 0;  // ffmpeg writes neither 64-bit nor open-ended boxes here
      if (movie.compare(at + 4, 4, "moov") == 0) return size;
      at += size;
    }
    return 0;
  }

  // What the player reported after loading the movie's master playlist
  // or manifest and seeking to its middle, and the access-log lines of the
  // requests it made meanwhile.
  struct played_t {
    std::map<std::string, std::string> report;
    std::string requests;
  };
  played_t play(std::string const& player, std::string const& manifest, std::string const& movie) {
    std::string const stream = "/" + movie + "/" + manifest;
    std::string const log = env_->server.folder() + "/access.log";
    size_t const seen = lt::read_file(log).size();
    played_t out;
    out.report = lt::chromium_report(env_->server, "/players.html?player=" + player + "&src=" + escaped(stream));
    out.requests = lt::read_file(log).substr(seen);
    return out;
  }

  static std::string players_missing_;
  static uint64_t ten_hour_moov_;
};

std::string StreamingPlayers::players_missing_;
uint64_t StreamingPlayers::ten_hour_moov_ = 0;

// The requests of an access-log excerpt ("%r %>s %b" lines) below the
// movie's URL: the media segments' numbers and the bytes of all answers.
struct fetched_t {
  std::multiset<unsigned> segments;
  uint64_t bytes = 0;
};

fetched_t fetched(std::string const& requests, std::string const& movie) {
  fetched_t out;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 5 + movie.size(), "GET " + movie + "/") != 0) continue;
    size_t const bytes = line.rfind(' ');
    out.bytes += strtoull(line.c_str() + bytes + 1, nullptr, 10);  // "-" counts 0
    size_t const seg = line.find("/seg-");
    if (seg == std::string::npos) continue;
    size_t const number = line.find('-', seg + 5);
    if (number != std::string::npos) out.segments.insert(strtoul(line.c_str() + number + 1, nullptr, 10));
  }
  return out;
}

TEST_F(StreamingPlayers, SeekIntoTheMiddleAndShowThePicture) {
  struct case_t {
    char const* movie;
    bool picture;
    // Shaka places each HLS segment by its first decode time (tfdt) at the
    // playlist's start of it, which is where its first picture is shown:
    // the pictures of a movie shown later than decoded, with no edit list
    // (ffmpeg's fragmented movie, 2 frames), land that much later from the
    // second segment on, and its duration grows by as much.
    double shaka_hls_late;
  };
  // Chromium's own build decodes no HEVC: that movie is left to ffmpeg.
  case_t const movies[] = {
      {"stream_av.mp4", true, 0},
      {"stream_long_gop.mp4", true, 0},
      {"stream_sound.mp4", false, 0},
      {"stream_fragmented.mp4", true, 0.08},
  };
  // Each player of the HLS or DASH it plays, the storyboard's image set
  // listed in both.
  struct road_t {
    char const* player;
    char const* manifest;
  };
  road_t const roads[] = {
      {"hls", "master.m3u8"},   {"dash", "manifest.mpd"},    {"shaka", "master.m3u8"},
      {"shaka", "manifest.mpd"}, {"videojs", "master.m3u8"}, {"videojs", "manifest.mpd"},
  };
  for (case_t const& m : movies) {
    if (m.picture) {
      std::string const base = "/" + std::string(m.movie);
      EXPECT_NE(lt::http_fetch(env_->server.url(base + "/master.m3u8")).body.find("images.m3u8"),
                std::string::npos);
      EXPECT_NE(lt::http_fetch(env_->server.url(base + "/manifest.mpd")).body.find("thumbnail_tile"),
                std::string::npos);
    }
    for (road_t const& road : roads) {
      SCOPED_TRACE(std::string(road.player) + " " + m.movie + "/" + road.manifest);
      played_t const played = play(road.player, road.manifest, m.movie);
      std::map<std::string, std::string> const& report = played.report;
      ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
      ASSERT_EQ(report.count("error"), 0u) << report.at("error");
      double const duration = atof(report.at("duration").c_str());
      bool const shaka_hls =
          road.player == std::string("shaka") && road.manifest == std::string("master.m3u8");
      EXPECT_NEAR(duration, 9.0, 0.1 + (shaka_hls ? m.shaka_hls_late : 0));
      EXPECT_NEAR(atof(report.at("time").c_str()), duration / 2, 0.5);
      EXPECT_EQ(report.at("width"), m.picture ? "320" : "0");
      EXPECT_EQ(report.at("height"), m.picture ? "240" : "0");
      // Segments were fetched, never the progressive movie.
      std::string const& requests = played.requests;
      EXPECT_NE(requests.find(".m4s"), std::string::npos);
      EXPECT_EQ(requests.find("GET /" + std::string(m.movie) + " "), std::string::npos);
    }
  }
}

// Segments of 6 s (a keyframe every 6 s, longer than the 2 s target):
// the middle, 5 h, is where segment 3001 starts.
TEST_F(StreamingPlayers, SeekIntoTheMiddleOfTenHours) {
  ASSERT_GT(ten_hour_moov_, 1000000u) << "the ten-hour movie's moov should be a megabyte or more";
  for (char const* player : {"hls", "dash"}) {
    SCOPED_TRACE(std::string(player) + " ten_hours.mp4");
    played_t const played =
        play(player, player == std::string("hls") ? "master.m3u8" : "manifest.mpd", "ten_hours.mp4");
    std::map<std::string, std::string> const& report = played.report;
    ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
    ASSERT_EQ(report.count("error"), 0u) << report.at("error");
    EXPECT_NEAR(atof(report.at("duration").c_str()), 36000.0, 1.0);
    // One picture a second: the first shown after the seek may be the next.
    EXPECT_NEAR(atof(report.at("time").c_str()), 18000.0, 2.0);
    EXPECT_EQ(report.at("width"), "64");
    EXPECT_EQ(report.at("height"), "48");
    std::string const& requests = played.requests;
    EXPECT_EQ(requests.find("GET /ten_hours.mp4 "), std::string::npos) << requests;
    // The start's 12 s and the seek's, per track: nothing in between.
    fetched_t const f = fetched(requests, "/ten_hours.mp4");
    EXPECT_GE(f.segments.count(3001), 1u) << requests;
    EXPECT_LE(f.segments.size(), 20u) << requests;
    for (unsigned n : f.segments) EXPECT_TRUE(n <= 4 || (n >= 3000 && n <= 3005)) << "segment " << n;
    // Its playlists and segments together: less than the progressive moov.
    EXPECT_LT(f.bytes, ten_hour_moov_) << requests;
  }
}

std::vector<std::string> split(std::string const& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

// The subtitled movie (cues: "first cue" 0.5-3 s, "second cue" 3-6.5 s,
// "third cue" 7-9 s; chapters in a chapter track too), in segments of 2
// s, whole and clipped from 4 to 8 s: each player lists one subtitle
// track, not the chapters; shows the source's cue where the source shows
// it ("second cue", which spans three segments, once) and nothing between
// two cues; and every cue it holds is the source's, at the source's
// moments (a clip's counted from its start, the cue in progress there
// from 0).
TEST_F(StreamingPlayers, SubtitlesShowTheSourcesCuesAtTheSourcesMoments) {
  struct span_t {
    double start;
    double end;
  };
  std::map<std::string, span_t> const source = {
      {"first cue", {0.5, 3.0}}, {"second cue", {3.0, 6.5}}, {"third cue", {7.0, 9.0}}};
  struct case_t {
    char const* query;
    double from;        // where it starts in the source
    char const* at;     // moments of the stream to look at
    char const* shown;  // the cue shown at each
  };
  case_t const cases[] = {
      {"", 0, "1,4,6.7,8", "first cue|second cue||third cue"},
      {"?start=4&end=8", 4, "1,2.7,3.5", "second cue||third cue"},
  };
  for (case_t const& c : cases) {
    for (std::string const player : {"hls", "dash"}) {
      SCOPED_TRACE(player + " " + c.query);
      std::string const stream =
          (player == "hls" ? "/subtitled.mp4/master.m3u8" : "/subtitled.mp4/manifest.mpd") +
          std::string(c.query);
      std::map<std::string, std::string> const report = lt::chromium_report(
          env_->server, "/subtitles.html?player=" + player + "&at=" + c.at + "&src=" + escaped(stream));
      ASSERT_FALSE(report.empty()) << "no report from the page within a minute";
      ASSERT_EQ(report.count("error"), 0u) << report.at("error");
      std::vector<std::string> const tracks = split(report.at("tracks"), '|');
      EXPECT_EQ(tracks.size(), 1u) << report.at("tracks");
      EXPECT_EQ(report.at("texttracks"), "1");
      std::string const cues = report.at("cues");
      EXPECT_EQ(report.at("shown"), c.shown) << "held: " << cues;
      std::vector<std::string> const held = split(cues, '|');
      EXPECT_GE(held.size(), 2u) << cues;
      std::set<std::string> texts;
      for (std::string const& cue : held) {
        double start = 0;
        double end = 0;
        int at = 0;
        ASSERT_EQ(sscanf(cue.c_str(), "%lf-%lf %n", &start, &end, &at), 2) << cue;
        std::string const text = cue.substr(static_cast<size_t>(at));
        ASSERT_EQ(source.count(text), 1u) << cue;
        EXPECT_TRUE(texts.insert(text).second) << "held twice: " << text;
        EXPECT_NEAR(start, std::max(source.at(text).start - c.from, 0.0), 0.002) << text;
        EXPECT_NEAR(end, source.at(text).end - c.from, 0.002) << text;
      }
    }
  }
}

#ifdef LUMBREL_PICTURES
TEST_F(StreamingPlayers, DashJsFindsTheThumbnailOfAMomentInTheManifestsSheets) {
  // Ten hours in tiles of 10 s, 25 a sheet: 4025 s is sheet 17's third tile.
  std::map<std::string, std::string> const r = lt::chromium_report(
      env_->server, "/thumbnail.html?at=4025&src=" + escaped("/ten_hours.mp4/manifest.mpd"));
  ASSERT_EQ(r.count("error"), 0u) << r.at("error");
  ASSERT_EQ(r.count("url"), 1u) << "no report";
  EXPECT_NE(r.at("url").find("/ten_hours.mp4/storyboard-17.jpg?every=10&w=160&cols=5&rows=5"), std::string::npos)
      << r.at("url");
  int const width = std::stoi(r.at("width"));
  int const height = std::stoi(r.at("height"));
  EXPECT_EQ(width, 64);  // never larger than the movie's pictures
  EXPECT_EQ(height, 48);
  EXPECT_EQ(std::stoi(r.at("x")), 2 * width);
  EXPECT_EQ(std::stoi(r.at("y")), 0);
  EXPECT_EQ(r.at("sheet"), std::to_string(5 * width) + "x" + std::to_string(5 * height));
}

TEST_F(StreamingPlayers, TheStoryboardIsWebVttWhoseTilesLieInsideTheirSheets) {
  std::map<std::string, std::string> const r = lt::chromium_report(
      env_->server, "/storyboard.html?src=" + escaped("/stream_av.mp4/storyboard.vtt?every=1&cols=2&rows=2"));
  ASSERT_EQ(r.count("error"), 0u) << r.at("error");
  ASSERT_EQ(r.count("cues"), 1u) << "no report";
  EXPECT_EQ(r.at("cues"), "9");  // 9 s in tiles of 1 s
  EXPECT_EQ(r.at("sheets"), "3");  // 4 tiles a sheet
  EXPECT_EQ(r.at("outside"), "0");
  EXPECT_EQ(std::stod(r.at("last")), 9);
}
#endif

}  // namespace
