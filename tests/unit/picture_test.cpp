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

[[maybe_unused]] std::string body_text(answer_t& answer) {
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

// The size ffprobe reads from a JPEG.
std::string jpeg_size(std::string const& jpeg) {
  lt::TempDir dir;
  lt::write_file(dir.file("a.jpg"), jpeg);
  return lt::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                          dir.file("a.jpg")})
      .out;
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
    EXPECT_EQ(jpeg_size(jpeg), std::to_string(c.width) + "x" + std::to_string(c.height) + "\n");
    EXPECT_GE(psnr_against_ffmpeg(c.movie, c.at, jpeg, c.width, c.height), 35.0);
  }
}
}  // namespace
