// Pictures of movies through the engine: the job a request plans (the
// keyframe or picture chosen, sizes, turns, the storyboard's cues and
// tiles, refusals) and the decoder's JPEG of it, compared with ffmpeg's
// decode of the same picture scaled the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "movie_cache.h"
#include "picture_decode.h"
#include "picture_process.h"
#include "stream_support.h"
#include "picture_query.h"
#include "test_util.h"

namespace {

// A movie opened as the driver opens it, planned and decoded in the test's
// own process.
struct Pictures {
  std::string path;
  int fd = -1;
  media_file_t file{};
  movie_cache_t cache{MOVIE_CACHE_DEFAULT_BYTES, 0};
  picture_pool_t pool;

  explicit Pictures(std::string const& movie) : path(movie) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file = {path.c_str(), fd, {}};
    if (fd < 0 || !file_identity_of(fd, &file.identity)) ADD_FAILURE() << "cannot open " << path;
    pool.versions = picture_library_versions();
  }
  ~Pictures() {
    if (fd >= 0) close(fd);
  }

  picture_plan_t plan(char const* name, char const* args) {
    mp4_split_options_t options;
    mp4_split_options_set(&options, args, static_cast<unsigned int>(strlen(args)));
    request_movie_t movie(file, &cache, 0);
    return plan_picture(movie, parse_stream_name(name), args, options, pool);
  }

  // The JPEG of a planned picture; "" (and a failure) when none is made.
  std::string jpeg(char const* name, char const* args) {
    picture_plan_t p = plan(name, args);
    if (p.refusal) {
      ADD_FAILURE() << name << "?" << args << ": " << p.refusal->reason;
      return "";
    }
    picture_result_t const result = run_picture_job(p.job);
    EXPECT_EQ(result.status, picture_status_t::ok) << result.reason;
    return result.jpeg;
  }
};

std::string body_text(answer_t& answer) {
  std::string text;
  bucket_t const* head = answer.body.head();
  for (bucket_t const* b = head; b != nullptr;) {
    text.append(reinterpret_cast<char const*>(b->buf), b->size);
    b = b->next;
    if (b == head) break;
  }
  return text;
}

// The PSNR (average over Y, U, V in 4:2:0) of a JPEG against ffmpeg's
// decode of the movie's picture shown at `at` (accurate seek), scaled to
// the JPEG's size; -1 when ffmpeg fails.
double psnr_against_ffmpeg(std::string const& movie, double at, std::string const& jpeg, int width, int height) {
  lt::TempDir dir;
  lt::write_file(dir.file("thumb.jpg"), jpeg);
  std::string const size = std::to_string(width) + ":" + std::to_string(height);
  lt::CommandResult const ref =
      lt::run_command({"ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", movie, "-frames:v", "1", "-vf",
                       "scale=" + size, "-pix_fmt", "rgb24", dir.file("ref.png")});
  if (ref.exit_code != 0) return -1;
  lt::CommandResult const psnr = lt::run_command(
      {"ffmpeg", "-v", "info", "-nostats", "-i", dir.file("thumb.jpg"), "-i", dir.file("ref.png"), "-lavfi",
       "[0]scale=" + size + ",format=yuv420p[a];[1]format=yuv420p[b];[a][b]psnr", "-f", "null", "-"});
  std::smatch m;
  if (!std::regex_search(psnr.err, m, std::regex("average:([0-9.]+|inf)"))) return -1;
  return m[1] == "inf" ? 99 : std::stod(m[1]);
}


std::vector<std::string> lavfi(std::string const& source) { return {"-f", "lavfi", "-i", source}; }

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> const& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string const testsrc = "testsrc2=size=640x360:rate=25:duration=12";

// H.264 with B-frames, keyframes every 2 s.
std::string h264_movie() {
  return lt::ffmpeg_fixture("pictures_h264.mp4", with(lavfi(testsrc), {"-c:v", "libx264", "-bf", "2", "-g", "50",
                                                                         "-keyint_min", "50", "-pix_fmt", "yuv420p"}));
}

TEST(Pictures, ThumbnailsMatchFfmpegsDecode) {
  struct case_t {
    char const* what;
    std::string movie;
    char const* args;
    double at;  // where ffmpeg shows the same picture
    int width;
    int height;
  };
  std::string const h264 = h264_movie();
  std::string const hevc10 = lt::ffmpeg_fixture(
      "pictures_hevc10.mp4", with(lavfi(testsrc), {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1",
                                                   "-x265-params", "log-level=none:keyint=50:bframes=3"}));
  std::string const av1 = lt::ffmpeg_fixture(
      "pictures_av1.mp4", with(lavfi("testsrc2=size=320x180:rate=25:duration=4"),
                               {"-c:v", "libaom-av1", "-cpu-used", "8", "-g", "25", "-pix_fmt", "yuv420p"}));
  // A phone's portrait movie: coded landscape, the track's matrix turns it.
  // (ffmpeg writes the matrix of a stream it copies.)
  std::string const landscape = lt::ffmpeg_fixture(
      "pictures_landscape.mp4", with(lavfi(testsrc), {"-c:v", "libx264", "-g", "50", "-pix_fmt", "yuv420p"}));
  std::string const rotated = lt::ffmpeg_fixture(
      "pictures_rotated.mp4", {"-i", landscape, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  // A camera's long group of pictures: one keyframe in 10 s.
  std::string const camera = lt::ffmpeg_fixture(
      "pictures_camera.mp4", with(lavfi("testsrc2=size=640x360:rate=25:duration=25"),
                                  {"-c:v", "libx264", "-bf", "0", "-g", "250", "-pix_fmt", "yuv420p"}));
  std::string const mpeg4 = lt::ffmpeg_fixture(
      "pictures_mpeg4.mp4", with(lavfi(testsrc), {"-c:v", "mpeg4", "-q:v", "3", "-g", "50"}));
  case_t const cases[] = {
      {"h264 keyframe", h264, "t=5.3&w=320&q=95", 4.0, 320, 180},
      {"h264 exact B-frame", h264, "t=5.32&w=320&q=95&exact=1", 5.32, 320, 180},
      {"hevc 10-bit", hevc10, "t=3&h=180&q=95&exact=1", 3.0, 320, 180},
      {"av1", av1, "t=1.2&q=95", 1.0, 320, 180},
      {"rotated", rotated, "t=4&w=180&q=95", 4.0, 180, 320},
      {"camera keyframe", camera, "t=17&w=320&q=95", 10.0, 320, 180},
      {"camera exact", camera, "t=12.4&w=320&q=95&exact=1", 12.4, 320, 180},
      {"mpeg-4 part 2", mpeg4, "t=2.5&q=95", 2.0, 640, 360},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.movie.empty());
    Pictures pictures(c.movie);
    std::string const jpeg = pictures.jpeg("thumb.jpg", c.args);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(lt::picture_size(jpeg), std::to_string(c.width) + "x" + std::to_string(c.height) + "\n");
    EXPECT_GE(psnr_against_ffmpeg(c.movie, c.at, jpeg, c.width, c.height), 35.0);
  }
}

TEST(Pictures, SizesFitTheBoxKeepTheAspectAndNeverGrow) {
  struct case_t {
    picture_size_t shown;
    uint32_t w, h;
    picture_size_t fitted;
  };
  case_t const cases[] = {
      {{1920, 1080}, 320, 0, {320, 180}},
      {{1920, 1080}, 0, 90, {160, 90}},
      {{1920, 1080}, 320, 90, {160, 90}},   // both: inside the box
      {{640, 360}, 1280, 0, {640, 360}},    // never larger than the source
      {{3840, 2160}, 0, 0, {1920, 1080}},   // never past 1920 on a side
      {{1080, 1920}, 0, 0, {1080, 1920}},
      {{1080, 2400}, 0, 0, {864, 1920}},
      {{4000, 10}, 100, 0, {100, 1}},       // at least a pixel
      {{0, 0}, 100, 0, {0, 0}},
  };
  for (case_t const& c : cases) {
    picture_size_t const got = fit_picture(c.shown, c.w, c.h);
    EXPECT_EQ(got.width, c.fitted.width) << c.shown.width << "x" << c.shown.height << " in " << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.fitted.height) << c.shown.width << "x" << c.shown.height << " in " << c.w << "x" << c.h;
  }
}

TEST(Pictures, JobsReadBackAndBrokenOnesAreRefused) {
  picture_job_t job;
  job.codec = MP4_FOURCC('a', 'v', 'c', '1');
  job.configuration = "cfg";
  job.coded_width = job.tile_width = job.canvas_width = 64;
  job.coded_height = job.tile_height = job.canvas_height = 32;
  job.deadline_ms = 1234;
  job.pictures.resize(1);
  job.pictures[0].shown_pts = -5;
  job.pictures[0].packets = {{-5, "key"}, {7, "next"}};
  job.tiles = {{0, 0, 0}};
  std::string const wire = encode_job(job);
  auto const* bytes = reinterpret_cast<unsigned char const*>(wire.data());
  std::optional<picture_job_t> const back = decode_job(bytes, wire.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_job(*back), wire);
  EXPECT_EQ(back->pictures[0].packets[1].bytes, "next");
  EXPECT_EQ(back->pictures[0].shown_pts, -5);
  // Every shorter read, and one byte more, is no job.
  for (size_t n = 0; n != wire.size(); ++n) EXPECT_FALSE(decode_job(bytes, n)) << n;
  EXPECT_FALSE(decode_job(reinterpret_cast<unsigned char const*>((wire + "x").data()), wire.size() + 1));
  // A count larger than the bytes that follow is refused before anything
  // is reserved for it.
  std::string huge = wire;
  size_t const pictures_at = 4 + 9 * 4 + 8 + 4 + job.configuration.size();
  huge[pictures_at] = '\x7f';
  EXPECT_FALSE(decode_job(reinterpret_cast<unsigned char const*>(huge.data()), huge.size()));

  picture_result_t result;
  result.status = picture_status_t::unsupported;
  result.reason = "why";
  std::string const answer = encode_result(result);
  std::optional<picture_result_t> const read =
      decode_result(reinterpret_cast<unsigned char const*>(answer.data()), answer.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, picture_status_t::unsupported);
  EXPECT_EQ(read->reason, "why");
}

TEST(Pictures, TheDecoderRefusesWhatItMustNotDecode) {
  picture_job_t job;
  job.codec = MP4_FOURCC('a', 'v', 'c', '1');
  job.coded_width = 9000;
  job.coded_height = 100;
  job.tile_width = job.canvas_width = job.tile_height = job.canvas_height = 10;
  EXPECT_EQ(run_picture_job(job).status, picture_status_t::unsupported);
  job.coded_width = 100;
  job.tiles = {{0, 5, 0}};  // no picture 0, and outside the canvas
  EXPECT_EQ(run_picture_job(job).status, picture_status_t::unsupported);
  job.tiles.clear();
  job.codec = MP4_FOURCC('x', 'x', 'x', 'x');
  EXPECT_EQ(run_picture_job(job).status, picture_status_t::unsupported);
  // Samples that decode to nothing.
  job.codec = MP4_FOURCC('a', 'v', 'c', '1');
  job.pictures.resize(1);
  job.pictures[0].packets = {{0, std::string(64, '\x5a')}};
  job.tiles = {{0, 0, 0}};
  picture_result_t const garbage = run_picture_job(job);
  EXPECT_NE(garbage.status, picture_status_t::ok);
  EXPECT_FALSE(garbage.reason.empty());
}

TEST(Pictures, TheKeyframeOrThePictureShownIsChosen) {
  Pictures pictures(h264_movie());
  // Keyframes every 2 s: 5.3 s shows the one of 4 s, alone.
  picture_plan_t const key = pictures.plan("thumb.jpg", "t=5.3");
  ASSERT_FALSE(key.refusal) << key.refusal->reason;
  ASSERT_EQ(key.job.pictures.size(), 1u);
  EXPECT_EQ(key.job.pictures[0].packets.size(), 1u);
  picture_plan_t const same = pictures.plan("thumb.jpg", "t=5.9");
  EXPECT_EQ(same.digest, key.digest);
  EXPECT_NE(pictures.plan("thumb.jpg", "t=6.1").digest, key.digest);
  // Exact: its group from the keyframe, in decoding order, to the picture
  // shown (its B-frames' references included).
  picture_plan_t const exact = pictures.plan("thumb.jpg", "t=5.32&exact=1");
  ASSERT_FALSE(exact.refusal);
  ASSERT_EQ(exact.job.pictures.size(), 1u);
  size_t const decoded = exact.job.pictures[0].packets.size();
  EXPECT_GE(decoded, 34u);
  EXPECT_LE(decoded, 36u);
  EXPECT_NE(exact.digest, key.digest);
  pictures.pool.max_decode = 10;
  picture_plan_t const bounded = pictures.plan("thumb.jpg", "t=5.32&exact=1");
  ASSERT_TRUE(bounded.refusal);
  EXPECT_EQ(bounded.refusal->kind, refusal_kind_t::unsupported_media);
  EXPECT_EQ(pictures.plan("thumb.jpg", "t=5.3").job.pictures.size(), 1u);  // keyframes need no bound
  // Past the end: the last keyframe.
  EXPECT_EQ(pictures.plan("thumb.jpg", "t=500").digest, pictures.plan("thumb.jpg", "t=10.5").digest);
}

TEST(Pictures, RefusalsOfMoviesAndQueries) {
  std::string const sound = lt::ffmpeg_fixture("pictures_sound.mp4", with(lavfi("sine=duration=2"), {"-c:a", "aac"}));
  Pictures audio(sound);
  for (char const* name : {"thumb.jpg", "storyboard.vtt", "storyboard-1.jpg"}) {
    picture_plan_t const p = audio.plan(name, "");
    ASSERT_TRUE(p.refusal) << name;
    EXPECT_EQ(p.refusal->kind, refusal_kind_t::not_found) << name;
  }
  Pictures video(h264_movie());
  for (char const* args : {"t=x", "t=-2", "w=0", "w=9000", "h=01x", "q=0", "q=96", "every=0", "cols=33", "rows=0"}) {
    picture_plan_t const p = video.plan("thumb.jpg", args);
    ASSERT_TRUE(p.refusal) << args;
    EXPECT_EQ(p.refusal->kind, refusal_kind_t::bad_request) << args;
  }
  picture_plan_t const past = video.plan("storyboard-2.jpg", "");
  ASSERT_TRUE(past.refusal);  // 12 s in tiles of 10 s: one sheet
  EXPECT_EQ(past.refusal->kind, refusal_kind_t::not_found);
}

// A storyboard of more cues than one may hold is refused, not written:
// a movie whose length a damaged header makes years long once made a text
// of gigabytes. Ten hours at a cue a tenth of a second is over the bound,
// at a cue a second within it.
TEST(Pictures, AStoryboardOfTooManyCuesIsRefused) {
  std::string const movie = lt::ten_hour_movie();
  ASSERT_FALSE(movie.empty());
  Pictures ten_hours(movie);
  picture_plan_t const dense = ten_hours.plan("storyboard.vtt", "every=0.1");
  ASSERT_TRUE(dense.refusal);
  EXPECT_EQ(dense.refusal->kind, refusal_kind_t::unsupported_media);
  EXPECT_NE(dense.refusal->reason.find("more than 200000 cues"), std::string::npos) << dense.refusal->reason;
  picture_plan_t const plain = ten_hours.plan("storyboard.vtt", "every=1");
  EXPECT_FALSE(plain.refusal) << plain.refusal->reason;
  EXPECT_TRUE(plain.text);
}

TEST(Pictures, APortraitMovieIsTurnedAsPlayersShowIt) {
  std::string const landscape = lt::ffmpeg_fixture(
      "pictures_landscape.mp4", with(lavfi(testsrc), {"-c:v", "libx264", "-g", "50", "-pix_fmt", "yuv420p"}));
  std::string const rotated =
      lt::ffmpeg_fixture("pictures_rotated.mp4", {"-i", landscape, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  Pictures pictures(rotated);
  picture_plan_t const p = pictures.plan("thumb.jpg", "t=1&w=90");
  ASSERT_FALSE(p.refusal);
  EXPECT_EQ(p.job.quarter_turns, 3u);  // a quarter turn counterclockwise
  EXPECT_EQ(p.job.tile_width, 90u);
  EXPECT_EQ(p.job.tile_height, 160u);
  EXPECT_EQ(p.job.coded_width, 640u);
}

TEST(Pictures, StoryboardCuesPointInsideTheirSheets) {
  Pictures pictures(h264_movie());
  picture_plan_t vtt = pictures.plan("storyboard.vtt", "every=0.5&w=100&cols=4&rows=3&start=2&end=9.7");
  ASSERT_TRUE(vtt.text);
  std::string const text = body_text(*vtt.text);
  ASSERT_EQ(text.rfind("WEBVTT\n", 0), 0u);
  // 7.7 s of clip in tiles of 0.5 s: 16 cues, 12 on a sheet.
  EXPECT_EQ(lt::count_of(text, " --> "), 16u);
  EXPECT_NE(text.find("00:00:00.000 --> 00:00:00.500\nstoryboard-1.jpg?every=0.5&w=100&cols=4&rows=3&start=2&end=9.7"
                      "#xywh=0,0,100,56\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("00:00:05.500 --> 00:00:06.000\nstoryboard-1.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("#xywh=300,112,100,56\n"), std::string::npos) << text;  // the last tile of sheet 1
  EXPECT_NE(text.find("00:00:07.500 --> 00:00:07.700\nstoryboard-2.jpg"), std::string::npos) << text;
  EXPECT_EQ(text.find("storyboard-3"), std::string::npos);
  // Sheet 1: 12 tiles from 2 s to 7.5 s show the keyframes of 2, 4 and 6 s,
  // each decoded once; sheet 2 one row of 4.
  picture_plan_t const sheet = pictures.plan("storyboard-1.jpg", "every=0.5&w=100&cols=4&rows=3&start=2&end=9.7");
  ASSERT_FALSE(sheet.refusal);
  EXPECT_EQ(sheet.job.tiles.size(), 12u);
  EXPECT_EQ(sheet.job.pictures.size(), 3u);
  for (picture_packets_t const& picture : sheet.job.pictures) EXPECT_EQ(picture.packets.size(), 1u);
  EXPECT_EQ(sheet.job.canvas_width, 400u);
  EXPECT_EQ(sheet.job.canvas_height, 168u);
  picture_plan_t const last = pictures.plan("storyboard-2.jpg", "every=0.5&w=100&cols=4&rows=3&start=2&end=9.7");
  ASSERT_FALSE(last.refusal);
  EXPECT_EQ(last.job.tiles.size(), 4u);
  EXPECT_EQ(last.job.canvas_height, 56u);
  std::string const jpeg = pictures.jpeg("storyboard-1.jpg", "every=0.5&w=100&cols=4&rows=3&start=2&end=9.7");
  EXPECT_EQ(lt::picture_size(jpeg), "400x168\n");
}

}  // namespace
