// What the streaming tests share: the movies they stream, made by ffmpeg,
// and the pictures and sounds ffmpeg decodes from a movie or a stream.
#ifndef LUMBREL_TEST_STREAM_SUPPORT_H
#define LUMBREL_TEST_STREAM_SUPPORT_H

#include <string>
#include <vector>

namespace lt {

struct StreamMovie {
  char const* name;  // file name, in the build's fixtures
  std::vector<std::string> args;
};

// The streaming test movies, a few seconds each: picture and sound with
// B-frames and a keyframe every 2 s; a longer group of pictures (5 s)
// than the target; sound alone; picture alone in HEVC; a fragmented
// movie as ffmpeg writes it for live use; and a sound at 44.1 kHz that
// starts half a second after the picture (an empty edit, its priming
// shown).
std::vector<StreamMovie> const& stream_movies();
// The path of a movie of that table, made on first use ("" on failure).
std::string stream_movie(char const* name);

// Movies whose playlists must tell more than their codecs, two seconds of
// 64x36 pictures with sound each: "turned_ntsc_ac3.mp4", pictures turned
// 90 degrees at 30000/1001 frames a second with 5.1 AC-3;
// "turned_wide_eac3.mp4", pixels 4:3 wide turned 270 degrees with 5.1
// E-AC-3; "wide_eac3_mono.mp4", pixels 4:3 wide upright with mono E-AC-3.
std::vector<std::string> const& described_movies();
// The path of one of them, made on first use ("" on failure).
std::string described_movie(std::string const& name);

// A ten-hour movie cheap enough to make on every test machine (a few
// seconds of one core): 64x48 H.264 at one picture a second, a keyframe
// every 6 s, and mono AAC at 8 kHz. The sound is one minute encoded once
// and repeated by copy: AAC encoding ten hours takes most of a minute.
// "" on failure.
std::string ten_hour_movie();

// ffmpeg's decoded frames of one stream ("v" or "a") of input (a file or
// URL), one hash a frame in decoding order; *error: what ffmpeg said
// (nothing when it decoded without complaint).
// filter: what ffmpeg's -vf applies before hashing ("": none).
std::vector<std::string> frame_hashes(std::string const& input, char const* stream, std::string* error,
                                      std::string const& filter = "");

// When ffprobe shows each decoded frame of one stream ("v" or "a") of
// input and for how long, in seconds, in the order it shows them: what a
// player built on ffmpeg (mpv) shows; *error as for frame_hashes.
struct FrameTime {
  double at = 0;
  double duration = 0;
};
std::vector<FrameTime> frame_times(std::string const& input, char const* stream, std::string* error);

}  // namespace lt

#endif
