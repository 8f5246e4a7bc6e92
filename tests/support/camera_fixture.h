// A camera's recording directory as a recorder writes it, made with ffmpeg:
// short files named by their start ("%Y-%m-%d/%H-%M-%S.mp4" below the
// camera), each showing its own stretch of one test picture, so that a
// decode of an answer across files shows which frames it holds.
#ifndef LUMBREL_CAMERA_FIXTURE_H
#define LUMBREL_CAMERA_FIXTURE_H

#include <string>
#include <vector>

namespace lt {

struct CameraFile {
  enum class Kind {
    complete,  // a whole movie, moov first
    writing,   // a movie whose moov is not written yet (mdat first, cut short)
    corrupt,   // a name that matches and bytes that are no movie
    fragmented,
  };
  // Seconds after 2027-01-02T14:00:00Z its name gives, and what it lasts.
  int start = 0;
  int seconds = 10;
  int width = 320;
  int height = 180;
  Kind kind = Kind::complete;
  bool sound = true;
  bool hevc = false;  // HEVC (hvc1) pictures instead of H.264
};

// The pattern the fixture's names follow and the moment of its second 0.
constexpr char const* camera_pattern = "%Y-%m-%d/%H-%M-%S.mp4";
constexpr long long camera_epoch = 1798898400;  // 2027-01-02T14:00:00Z

// The test camera: three 10-s files back to back (14:00:00-14:00:30), a
// corrupt file at 14:03:00, then after a gap of five minutes (from 14:00:30)
// 14:05:30 at 320x180, 14:05:40 and 14:05:50 at 480x270 (a resolution change
// inside a span), and 14:06:00 still being written. Besides them a file
// whose name does not match ("notes.txt").
std::vector<CameraFile> standard_camera();

// The file name of a moment of the fixture ("2027-01-02/14-05-30.mp4").
std::string camera_file_name(int start);

// Puts the files into root/camera (made as needed, readable by every user;
// the movies themselves are made once per build and copied) and returns
// that folder. Fails the calling test through ADD_FAILURE, returning "",
// when ffmpeg fails.
std::string make_camera(std::string const& root, std::string const& camera, std::vector<CameraFile> const& files);

// The movie a complete or fragmented file of the fixture holds (made once
// per build), e.g. to compare an answer's frames with its sources'.
std::string camera_movie(CameraFile const& file);

}  // namespace lt

#endif
