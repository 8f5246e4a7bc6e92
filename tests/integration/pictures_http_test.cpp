// Pictures through a real Apache: thumbnails and storyboards are ordinary
// HTTP resources (type, validators, max-age, 304), the storyboard's tiles
// lie inside sheets that answer, a movie without pictures is 404, a full
// pool answers 503 with Retry-After, and a decoder that dies costs one
// answer while the next is served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

char const config[] = R"(LogLevel warn example:info
LumbrelPictureJobs 2
LumbrelPictureCache "CACHE" 40K
<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
    AcceptPathInfo Default
</FilesMatch>
<Location "/short/">
    LumbrelPictureMaxAge 60
    LumbrelStoryboards Off
</Location>
)";

// The files the seams of the decoders look for.
// (Writable for every user: the decoders run as the server's user.)
lt::TempDir& seam_folder() {
  static lt::TempDir* folder = [] {
    auto* made = new lt::TempDir();
    chmod(made->path().c_str(), 0777);
    return made;
  }();
  return *folder;
}
std::string die_file() { return seam_folder().file("die"); }
std::string jobs_file() { return seam_folder().file("jobs"); }
std::string hold_file() { return seam_folder().file("hold"); }
std::string cache_folder() { return seam_folder().file("cache"); }

// The pictures the cache's folder holds: name and bytes.
std::map<std::string, std::string> cached_files() {
  std::map<std::string, std::string> files;
  if (DIR* dir = opendir(cache_folder().c_str())) {
    while (dirent const* e = readdir(dir))
      if (e->d_name[0] != '.') files[e->d_name] = lt::read_file(cache_folder() + "/" + e->d_name);
    closedir(dir);
  }
  return files;
}

// The jobs the decoders have made so far, a line each in their record.
size_t jobs_in(std::string const& record) { return lt::count_of(lt::read_file(record), "\n"); }
size_t decodes() { return jobs_in(jobs_file()); }

// The decoders' jobs after the first `seen` of a record: how far each
// one's peak lay above its decoder's idle resident size (kB), and the
// pictures it decoded.
struct job_line_t {
  long long growth_kb = 0;
  unsigned decoded = 0;
};
std::vector<job_line_t> jobs_after(std::string const& record, size_t seen) {
  std::vector<job_line_t> jobs;
  std::istringstream lines(lt::read_file(record));
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    long long idle = 0;
    long long peak = 0;
    unsigned decoded = 0;
    if (n >= seen && sscanf(line.c_str(), "job %lld %lld %u", &idle, &peak, &decoded) == 3)
      jobs.push_back({peak - idle, decoded});
  }
  return jobs;
}

std::vector<std::string> lavfi(std::string const& source, std::vector<std::string> more) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", source};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// 33 s of 640x360, a keyframe every 2 s.
std::string two_second_groups() {
  std::vector<std::string> const h264 = {"-c:v",       "libx264", "-g",       "50",
                                         "-keyint_min", "50",      "-pix_fmt", "yuv420p"};
  return lt::ffmpeg_fixture("pictures_http.mp4", lavfi("testsrc2=size=640x360:rate=25:duration=33", h264));
}

// A suite of its own server: what the tests ask of it.
class PictureSuite : public lt::ModuleSuite {
 protected:
  static lt::HttpResponse get(std::string const& path, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url(path), args);
  }
};

class Pictures : public PictureSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    lt::ApacheOptions options;
    options.environment = {"LUMBREL_TEST_PICTURE_DIE=" + die_file(), "LUMBREL_TEST_PICTURE_HOLD=" + hold_file(),
                           "LUMBREL_TEST_PICTURE_JOBS=" + jobs_file()};
    std::string text = config;
    text.replace(text.find("CACHE"), 5, cache_folder());
    env_ = new lt::ModuleUnderTest(text, options);
    std::string const movie = two_second_groups();
    std::string const sound =
        lt::ffmpeg_fixture("pictures_sound.mp4", lavfi("sine=duration=3", {"-c:a", "aac"}));
    lt::make_dirs(env_->server.docroot() + "/short");
    lt::write_file(env_->server.docroot() + "/movie.mp4", lt::read_file(movie));
    lt::write_file(env_->server.docroot() + "/short/movie.mp4", lt::read_file(movie));
    lt::write_file(env_->server.docroot() + "/sound.mp4", lt::read_file(sound));
    // Old enough for strong entity tags.
    utimbuf const old{lt::fixture_mtime, lt::fixture_mtime};
    for (char const* name : {"/movie.mp4", "/short/movie.mp4", "/sound.mp4"})
      utime((env_->server.docroot() + name).c_str(), &old);
  }
};


TEST_F(Pictures, AThumbnailIsAnOrdinaryResource) {
  lt::HttpResponse const r = get("/movie.mp4/thumb.jpg?t=5&w=320");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(lt::picture_size(r.body), "320x180\n");
  EXPECT_EQ(r.header("Cache-Control"), "max-age=86400");
  EXPECT_FALSE(r.header("Last-Modified").empty());
  std::string const tag = r.header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(tag.substr(0, 2), "W/");
  // The same keyframe is the same resource; another is another.
  EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=5.9&w=320").header("ETag"), tag);
  EXPECT_NE(get("/movie.mp4/thumb.jpg?t=7&w=320").header("ETag"), tag);
  EXPECT_NE(get("/movie.mp4/thumb.jpg?t=5&w=160").header("ETag"), tag);
  EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=5&w=320", {"-H", "If-None-Match: " + tag}).status, 304);
  EXPECT_EQ(get("/short/movie.mp4/thumb.jpg?t=5").header("Cache-Control"), "max-age=60");
}

// The validators come before the picture: a client whose copy is current
// gets its 304 without a decode, whatever the disk cache holds.
TEST_F(Pictures, AConditionalRequestForACurrentCopyDecodesNothing) {
  auto forget_kept = [] {
    for (auto const& [name, bytes] : cached_files()) unlink((cache_folder() + "/" + name).c_str());
  };
  for (char const* path : {"/movie.mp4/thumb.jpg?t=13&w=240", "/movie.mp4/storyboard-2.jpg?every=1&w=80&cols=4&rows=4"}) {
    SCOPED_TRACE(path);
    lt::HttpResponse const first = get(path);
    ASSERT_EQ(first.status, 200) << first.body;
    std::string const tag = first.header("ETag");
    std::string const date = first.header("Last-Modified");
    ASSERT_FALSE(tag.empty());
    struct case_t {
      std::vector<std::string> headers;
      int status;
      size_t decodes;
    };
    std::string const other = "If-None-Match: \"0-0-0\"";
    case_t const cases[] = {
        {{"If-None-Match: " + tag}, 304, 0},
        {{"If-None-Match: \"0-0-0\", " + tag}, 304, 0},
        {{"If-None-Match: *"}, 304, 0},
        {{"If-Modified-Since: " + date}, 304, 0},
        {{"If-Match: \"0-0-0\""}, 412, 0},
        {{other}, 200, 1},
        {{"If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT"}, 200, 1},  // older than the movie
        {{other, "If-Modified-Since: " + date}, 200, 1},                 // the tag outweighs the date
    };
    for (case_t const& c : cases) {
      SCOPED_TRACE(c.headers.back());
      forget_kept();
      std::vector<std::string> args;
      for (std::string const& h : c.headers) args.insert(args.end(), {"-H", h});
      size_t const before = decodes();
      lt::HttpResponse const r = get(path, args);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(decodes() - before, c.decodes);
      if (c.status == 304) {
        EXPECT_EQ(r.header("ETag"), tag);
      }
      if (c.status == 200) {
        EXPECT_EQ(r.body, first.body);
        EXPECT_EQ(r.header("ETag"), tag);
      }
    }
  }
}

TEST_F(Pictures, RefusalsSayWhy) {
  struct case_t {
    char const* path;
    int status;
  };
  case_t const cases[] = {
      {"/sound.mp4/thumb.jpg?t=1", 404},
      {"/sound.mp4/storyboard.vtt", 404},
      {"/movie.mp4/thumb.jpg?t=-1", 400},
      {"/movie.mp4/thumb.jpg?q=96", 400},
      {"/movie.mp4/storyboard.vtt?cols=0", 400},
      {"/movie.mp4/storyboard-3.jpg", 404},  // 33 s in tiles of 10 s: one sheet
  };
  for (case_t const& c : cases) {
    lt::HttpResponse const r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
  }
  EXPECT_NE(env_->server.error_log().find("no video track that pictures are made of"), std::string::npos);
}

TEST_F(Pictures, StoryboardTilesLieInsideSheetsThatAnswer) {
  lt::HttpResponse const vtt = get("/movie.mp4/storyboard.vtt?every=2&w=160&cols=4&rows=2");
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.header("Content-Type"), "text/vtt; charset=utf-8");
  ASSERT_EQ(vtt.body.rfind("WEBVTT\n", 0), 0u);
  std::regex const cue(R"((\d\d:\d\d:\d\d\.\d\d\d) --> (\d\d:\d\d:\d\d\.\d\d\d)\n(storyboard-(\d+)\.jpg\?[^#\n]*)#xywh=(\d+),(\d+),(\d+),(\d+)\n)");
  std::set<std::string> sheets;
  size_t cues = 0;
  std::string last_end;
  for (auto it = std::sregex_iterator(vtt.body.begin(), vtt.body.end(), cue); it != std::sregex_iterator(); ++it) {
    std::smatch const& m = *it;
    ++cues;
    if (!last_end.empty()) {
      EXPECT_EQ(m[1].str(), last_end);  // cues follow each other
    }
    last_end = m[2];
    int const x = std::stoi(m[5]), y = std::stoi(m[6]), w = std::stoi(m[7]), h = std::stoi(m[8]);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 90);
    EXPECT_LE(x + w, 4 * 160);
    EXPECT_LE(y + h, 2 * 90);
    sheets.insert(m[3]);
  }
  EXPECT_EQ(cues, 17u);  // 33 s in tiles of 2 s, the last partial
  EXPECT_EQ(last_end, "00:00:33.000");
  ASSERT_EQ(sheets.size(), 3u);
  std::vector<std::string> sizes;
  for (std::string const& sheet : sheets) {
    lt::HttpResponse const r = get("/movie.mp4/" + sheet);
    ASSERT_EQ(r.status, 200) << sheet << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    sizes.push_back(lt::picture_size(r.body));
  }
  // Two full sheets, then one tile on a row of its own.
  EXPECT_EQ(sizes, (std::vector<std::string>{"640x180\n", "640x180\n", "640x90\n"}));
}

TEST_F(Pictures, PlaylistAndManifestListTheStoryboard) {
  lt::HttpResponse const master = get("/movie.mp4/master.m3u8?start=3");
  ASSERT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("#EXT-X-IMAGE-STREAM-INF:BANDWIDTH="), std::string::npos) << master.body;
  EXPECT_NE(master.body.find(",RESOLUTION=160x90,CODECS=\"jpeg\",URI=\"images.m3u8?start=3\"\n"), std::string::npos)
      << master.body;
  lt::HttpResponse const images = get("/movie.mp4/images.m3u8?start=3");
  ASSERT_EQ(images.status, 200);
  EXPECT_NE(images.body.find("#EXT-X-IMAGES-ONLY\n"), std::string::npos) << images.body;
  EXPECT_NE(images.body.find("#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=5x5,DURATION=10.000000\n"), std::string::npos)
      << images.body;
  // 30 s of clip in tiles of 10 s: one sheet, which answers.
  std::regex const sheet(R"(\n(storyboard-\d+\.jpg\?[^\n]*)\n)");
  std::vector<std::string> sheets;
  for (auto it = std::sregex_iterator(images.body.begin(), images.body.end(), sheet); it != std::sregex_iterator(); ++it)
    sheets.push_back((*it)[1]);
  ASSERT_EQ(sheets, (std::vector<std::string>{"storyboard-1.jpg?every=10&w=160&cols=5&rows=5&start=3"}));
  EXPECT_EQ(get("/movie.mp4/" + sheets[0]).status, 200);
  lt::HttpResponse const mpd = get("/movie.mp4/manifest.mpd");
  ASSERT_EQ(mpd.status, 200);
  EXPECT_NE(mpd.body.find("contentType=\"image\" mimeType=\"image/jpeg\""), std::string::npos) << mpd.body;
  EXPECT_NE(mpd.body.find("<SegmentTemplate media=\"storyboard-$Number$.jpg?every=10&amp;w=160&amp;cols=5&amp;rows=5\" "
                          "duration=\"250000\" timescale=\"1000\" startNumber=\"1\"/>"),
            std::string::npos)
      << mpd.body;
  EXPECT_NE(mpd.body.find("width=\"800\" height=\"450\">\n        <EssentialProperty "
                          "schemeIdUri=\"http://dashif.org/thumbnail_tile\" value=\"5x5\"/>"),
            std::string::npos)
      << mpd.body;
  // Off, and for a movie without pictures, neither lists it.
  for (char const* path : {"/short/movie.mp4/master.m3u8", "/short/movie.mp4/manifest.mpd", "/sound.mp4/master.m3u8",
                           "/sound.mp4/manifest.mpd"}) {
    lt::HttpResponse const r = get(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.find("images.m3u8"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("thumbnail_tile"), std::string::npos) << path;
  }
  EXPECT_EQ(get("/short/movie.mp4/images.m3u8").status, 404);
  EXPECT_EQ(get("/short/movie.mp4/thumb.jpg?t=1").status, 200);
}

TEST_F(Pictures, AFullPoolAnswers503AndThenServesAgain) {
  lt::write_file(hold_file(), "");
  int const port = env_->server.port();
  std::vector<std::future<lt::HttpResponse>> asked;
  for (int i = 0; i != 3; ++i)
    asked.push_back(std::async(std::launch::async, [port, i] {
      return lt::http_get(port, "/movie.mp4/thumb.jpg?t=" + std::to_string(10 + 2 * i), 120);
    }));
  // Two decoders hold their jobs: the third request gives up waiting.
  lt::HttpResponse busy;
  for (int round = 0; round != 1200 && busy.status == 0; ++round) {
    for (auto& f : asked) {
      if (f.valid() && f.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) busy = f.get();
    }
  }
  unlink(hold_file().c_str());
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.header("Retry-After"), "5");
  for (auto& f : asked) {
    if (f.valid()) {
      EXPECT_EQ(f.get().status, 200);
    }
  }
}

TEST_F(Pictures, ADecoderThatDiesCostsOneAnswer) {
  lt::write_file(die_file(), "");
  EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=3").status, 500);
  EXPECT_EQ(access(die_file().c_str(), F_OK), -1);  // the decoder took it with it
  EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=3").status, 200);
  // The server starts another decoder in its place.
  bool restarted = false;
  for (int i = 0; i != 300 && !restarted; ++i) {
    restarted = env_->server.error_log().find("ended; starting another") != std::string::npos;
    if (!restarted) usleep(20000);
  }
  EXPECT_TRUE(restarted) << env_->server.error_log();
  for (int i = 0; i != 4; ++i) EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=" + std::to_string(i)).status, 200);
}

TEST_F(Pictures, MadePicturesAreKeptOnDiskWithinTheBound) {
  // Kept once the movie has settled (its change time a little in the past).
  std::string const url = "/movie.mp4/thumb.jpg?t=21&w=200";
  auto kept = [](std::string const& body) {
    for (auto const& [name, bytes] : cached_files())
      if (bytes == body) return true;
    return false;
  };
  lt::HttpResponse first;
  for (int i = 0; i != 200 && !(first.status == 200 && kept(first.body)); ++i) {
    if (i != 0) usleep(20000);
    first = get(url);
  }
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(kept(first.body));
  // Answered from the folder: no decoder takes the job (the one that
  // would has to die).
  lt::write_file(die_file(), "");
  lt::HttpResponse const again = get(url);
  EXPECT_EQ(access(die_file().c_str(), F_OK), 0);
  unlink(die_file().c_str());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("ETag"), first.header("ETag"));
  // Within its bound however many pictures are made.
  for (int w = 300; w != 620; w += 40) EXPECT_EQ(get("/movie.mp4/thumb.jpg?t=21&w=" + std::to_string(w)).status, 200);
  uint64_t total = 0;
  for (auto const& [name, bytes] : cached_files()) total += bytes.size();
  EXPECT_LE(total, 40u << 10);
  EXPECT_GE(cached_files().size(), 1u);
}

// A 4K keyframe, 8-bit H.264 and 10-bit HEVC: one decode's peak stays
// within 64 MB above the decoder's idle size. An 8K one, within 8192 on a
// side but beyond the bytes a decoder gives a picture, is refused (415)
// with the reason before it is decoded.
TEST_F(Pictures, OneDecodeStaysWithin64MB) {
  struct case_t {
    char const* movie;
    char const* size;
    std::vector<std::string> codec;
    int status;
  };
  std::vector<std::string> const h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  case_t const cases[] = {
      {"pictures_4k_h264.mp4", "3840x2160", h264, 200},
      {"pictures_4k_hevc10.mp4", "3840x2160",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p10le",
        "-tag:v", "hvc1"},
       200},
      {"pictures_8k_h264.mp4", "7680x4320", h264, 415},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.movie);
    std::vector<std::string> codec = c.codec;
    codec.insert(codec.end(), {"-g", "1"});
    std::string const made = lt::ffmpeg_fixture(
        c.movie, lavfi("testsrc2=size=" + std::string(c.size) + ":rate=1:duration=2", codec));
    ASSERT_FALSE(made.empty());
    lt::write_file(env_->server.docroot() + "/" + c.movie, lt::read_file(made));
    size_t const seen = decodes();
    lt::HttpResponse const r = get("/" + std::string(c.movie) + "/thumb.jpg?t=1&w=320");
    ASSERT_EQ(r.status, c.status) << r.body;
    std::vector<job_line_t> const jobs = jobs_after(jobs_file(), seen);
    ASSERT_EQ(jobs.size(), 1u);
    long long const growth = jobs[0].growth_kb;
    EXPECT_LE(growth, 64 << 10) << "kB above the decoder's idle size";
    if (c.status == 415) {
      EXPECT_NE(r.body.find("a picture needs 48 MiB to decode, more than the 32 MiB a decoder gives one"),
                std::string::npos)
          << r.body;
      continue;
    }
    EXPECT_EQ(lt::picture_size(r.body), "320x180\n");
    RecordProperty(c.movie, std::to_string(growth) + " kB");
    std::printf("%s: one decode's peak %lld kB above the decoder's idle size\n", c.movie, growth);
  }
}

// One decoder, no disk cache: what a sheet decodes is what its job counts.
char const one_decoder_config[] = R"(LumbrelPictureJobs 1
<FilesMatch "\.mp4$">
    SetHandler example-handler
    LumbrelMovie mapped
    AcceptPathInfo Default
</FilesMatch>
)";

std::string one_decoder_jobs() { return seam_folder().file("one-decoder-jobs"); }

class OneDecoder : public PictureSuite {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    lt::ApacheOptions options;
    options.environment = {"LUMBREL_TEST_PICTURE_JOBS=" + one_decoder_jobs()};
    env_ = new lt::ModuleUnderTest(one_decoder_config, options);
    std::string const movie = lt::read_file(two_second_groups());
    for (char const* name : {"/movie.mp4", "/copy.mp4"}) lt::write_file(env_->server.docroot() + name, movie);
  }
};

// Where one keyframe lasts past a sheet's boundary, the sheet on the other
// side takes it from the decoder's edge instead of decoding it again, with
// the same bytes; another tile size or another movie decodes its own.
TEST_F(OneDecoder, ASheetTakesTheKeyframeAtItsEdgeFromTheSheetBeside) {
  // Only a settled movie's pictures are kept: its change 2 s in the past.
  struct stat st {};
  ASSERT_EQ(stat((env_->server.docroot() + "/copy.mp4").c_str(), &st), 0);
  for (int i = 0; i != 1000 && time(nullptr) <= st.st_ctime + 2; ++i) usleep(10000);
  ASSERT_GT(time(nullptr), st.st_ctime + 2);
  struct case_t {
    char const* path;
    unsigned decoded;
  };
  // Tiles every second, three a sheet: sheet N shows the keyframes at or
  // before 3N-3, 3N-2 and 3N-1 s, which come every 2 s.
  case_t const cases[] = {
      {"/movie.mp4/storyboard-1.jpg?every=1&cols=3&rows=1", 2},         // 0 0 2
      {"/movie.mp4/storyboard-2.jpg?every=1&cols=3&rows=1", 1},         // 2 4 4: 2 from sheet 1
      {"/movie.mp4/storyboard-3.jpg?every=1&cols=3&rows=1", 2},         // 6 6 8
      {"/movie.mp4/storyboard-6.jpg?every=1&cols=3&rows=1", 2},         // 14 16 16
      {"/movie.mp4/storyboard-5.jpg?every=1&cols=3&rows=1", 1},         // 12 12 14: 14 from sheet 6
      {"/movie.mp4/storyboard-6.jpg?every=1&w=80&cols=3&rows=1", 2},    // 14 at another size
      {"/copy.mp4/storyboard-5.jpg?every=1&w=80&cols=3&rows=1", 2},     // another movie's 14
      {"/copy.mp4/storyboard-6.jpg?every=1&w=80&cols=3&rows=1", 1},     // 14 from its sheet 5
      {"/movie.mp4/storyboard-2.jpg?every=1&cols=3&rows=1", 2},         // decoded whole: the same bytes
  };
  std::map<std::string, std::string> answered;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.path);
    size_t const seen = jobs_in(one_decoder_jobs());
    lt::HttpResponse const r = get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<job_line_t> const jobs = jobs_after(one_decoder_jobs(), seen);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].decoded, c.decoded);
    auto const [before, first] = answered.emplace(c.path, r.body);
    if (!first) {
      EXPECT_EQ(r.body, before->second);
    }
  }
}

}  // namespace
