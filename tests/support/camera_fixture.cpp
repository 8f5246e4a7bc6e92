/*
 * Builds a folder of short test recordings, named by their start time, from movies that ffmpeg
 * encodes. make_camera walks a list of file descriptions, has movie_args turn a description into
 * ffmpeg arguments, and copies the result to the name camera_file_name computes. The kind decides
 * what lands there: a whole movie, the first half of one, or a few handmade bytes that need no
 * ffmpeg. camera_movie hands out the uncut source for comparison.
 */
#include "camera_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "test_util.h"

namespace lt {

namespace {

constexpr int fps = 25;

// The movie of one file: the test picture from the file's own second on
// (ffmpeg drops the frames before it), a tone, H.264 with B-frames and a
// keyframe every 2 s, AAC, as a camera's recorder writes them.
std::vector<std::string> movie_args(CameraFile const& f, bool faststart) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc=size=" + std::to_string(f.width) + "x" + std::to_string(f.height) + ":rate=" +
                               std::to_string(fps)};
  if (f.sound) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  // Fifty frames at 25 fps give the 2 s between keyframes. With -g equal to -keyint_min and
  // scene-cut detection off, x264 adds none in between, so a 10-s file has them at 0, 2, 4, 6 and
  // 8 s. The lavfi inputs are endless; -t is what ends the encode.
  args.insert(args.end(), {"-ss", std::to_string(f.start), "-t", std::to_string(f.seconds), "-c:v",
                           f.hevc ? "libx265" : "libx264", "-preset", "veryfast", "-bf", "2", "-g", "50", "-keyint_min",
                           "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
  if (f.hevc) args.insert(args.end(), {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
  if (f.sound) args.insert(args.end(), {"-c:a", "aac", "-b:a", "32k", "-ac", "1"});
  // A fragmented movie ignores `faststart`: its empty moov is already written ahead of the
  // fragments.
  if (f.kind == CameraFile::Kind::fragmented) {
    args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  } else if (faststart) {
    args.insert(args.end(), {"-movflags", "+faststart"});
  }
  return args;
}

// Copies at most `keep` bytes; npos keeps the whole file.
void copy_file(std::string const& from, std::string const& to, size_t keep) {
  std::string data = read_file(from);
  if (keep < data.size()) data.resize(keep);
  write_file(to, data);
  chmod(to.c_str(), 0644);
}

std::string fixture_name(CameraFile const& f) {
  return "camera-" + std::to_string(f.start) + "-" + std::to_string(f.width) + (f.hevc ? "-hevc" : "") + ".mp4";
}

}  // namespace

std::vector<CameraFile> standard_camera() {
  using K = CameraFile::Kind;
  return {
      {0, 10, 320, 180, K::complete, true},     {10, 10, 320, 180, K::complete, true},
      {20, 10, 320, 180, K::complete, true},    {180, 10, 320, 180, K::corrupt, true},
      {330, 10, 320, 180, K::complete, true},   {340, 10, 480, 270, K::complete, true},
      {350, 10, 480, 270, K::complete, true},   {360, 10, 480, 270, K::writing, true},
  };
}

std::string camera_file_name(int start) {
  long long const t = camera_epoch + start;
  // Start 330 gives second 50730 of the day, hence "14-05-30". The date is fixed, so start must
  // stay below 36000, where midnight would wrap the time to 00-00-00.
  int const in_day = static_cast<int>(t % 86400);
  // Every fixture moment lies on 2027-01-02.
  char name[64];
  std::snprintf(name, sizeof name, "2027-01-02/%02d-%02d-%02d.mp4", in_day / 3600, in_day / 60 % 60, in_day % 60);
  return name;
}

std::string camera_movie(CameraFile const& file) { return ffmpeg_fixture(fixture_name(file), movie_args(file, true)); }

std::string make_camera(std::string const& root, std::string const& camera, std::vector<CameraFile> const& files) {
  std::string const dir = root + "/" + camera;
  make_dirs(dir + "/2027-01-02");
  chmod(root.c_str(), 0755);
  write_file(dir + "/notes.txt", "not a recording\n");
  for (CameraFile const& f : files) {
    std::string const to = dir + "/" + camera_file_name(f.start);
    switch (f.kind) {
      case CameraFile::Kind::complete:
      case CameraFile::Kind::fragmented: {
        std::string const movie = camera_movie(f);
        if (movie.empty()) return "";
        copy_file(movie, to, std::string::npos);
        break;
      }
      // The "writing-" prefix keeps this moov-last movie apart from the faststart one of the same
      // start and width.
      case CameraFile::Kind::writing: {
        // The moov of a movie written without faststart comes last: cut in
        // half, the file is what a recorder leaves while it writes.
        std::string const movie = ffmpeg_fixture("writing-" + fixture_name(f), movie_args(f, false));
        if (movie.empty()) return "";
        copy_file(movie, to, read_file(movie).size() / 2);
        break;
      }
      case CameraFile::Kind::corrupt:
        // A well-formed ftyp, then a moov header that claims 2147483647 bytes with only seven
        // behind it.
        write_file(to, box("ftyp", "isom" + be32(512) + "isomiso2") + be32(0x7fffffff) + "moov" + "garbage");
        chmod(to.c_str(), 0644);
        break;
    }
  }
  return dir;
}

}  // namespace lt
