/*
 * Makes the movies of the streaming tests with ffmpeg and reads back what a stream decodes to. The
 * tables here pair a file name with its encoding, and the lookup functions hand the chosen entry
 * to ffmpeg_fixture, or return "" for a name they do not know. frame_hashes and frame_times run
 * ffmpeg and ffprobe and parse the printed text; both overwrite *error, which the caller has to
 * look at because frames may be returned along with it.
 */
#include "stream_support.h"

#include <cstdlib>
#include <sstream>

#include "test_util.h"

namespace lt {

namespace {

// A null picture or sound leaves that input out. With both, the picture is input 0 and the sound
// input 1.
std::vector<std::string> lavfi(char const* picture, char const* sound) {
  std::vector<std::string> args;
  if (picture != nullptr) args.insert(args.end(), {"-f", "lavfi", "-i", picture});
  if (sound != nullptr) args.insert(args.end(), {"-f", "lavfi", "-i", sound});
  return args;
}

// Joins argument lists. A bare brace list cannot be an operand of an operator, so callers spell
// out the vector type on the right.
std::vector<std::string> operator+(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<StreamMovie> const& stream_movies() {
  static std::vector<StreamMovie> const movies = [] {
    // Nine seconds at 25 frames a second are 225 pictures.
    char const* const picture = "testsrc2=size=320x240:rate=25:duration=9";
    char const* const sound = "sine=frequency=330:sample_rate=48000:duration=9";
    // Equal largest and smallest distances, with scene cut detection off, put the keyframes
    // exactly 50 pictures apart: at 0, 2, 4, 6 and 8 seconds. The long variant's 125 puts them at
    // 0 and 5 seconds.
    std::vector<std::string> const h264 = {"-c:v",          "libx264", "-preset", "veryfast",    "-pix_fmt",
                                           "yuv420p",       "-g",      "50",      "-keyint_min", "50",
                                           "-sc_threshold", "0"};
    // No noise substitution: its noise comes from the decoder's random
    // state, so a stream that leaves out the priming (as a player starting
    // at any segment does) would decode every such frame apart.
    std::vector<std::string> const aac = {"-c:a", "aac", "-aac_pns", "0", "-b:a", "64k", "-ac", "2"};
    std::vector<std::string> const dated = {"-metadata", "creation_time=2021-03-04T05:06:07Z"};
    // In the last entry -itsoffset applies to the input that follows it, so the sound starts half
    // a second late and, being 8.5 seconds long, ends with the picture at 9.
    return std::vector<StreamMovie>{
        {"stream_av.mp4", lavfi(picture, sound) + h264 + aac + dated},
        {"stream_long_gop.mp4",
         lavfi(picture, sound) +
             std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g",
                                      "125", "-keyint_min", "125", "-sc_threshold", "0"} +
             aac},
        {"stream_sound.mp4", lavfi(nullptr, sound) + aac},
        {"stream_hevc.mp4",
         lavfi(picture, nullptr) + std::vector<std::string>{"-c:v", "libx265", "-x265-params",
                                                            "log-level=none:keyint=50:min-keyint=50",
                                                            "-tag:v", "hvc1", "-pix_fmt", "yuv420p"}},
        {"stream_fragmented.mp4", lavfi(picture, sound) + h264 + aac +
                                      std::vector<std::string>{"-movflags", "frag_keyframe+empty_moov"}},
        {"stream_late_sound.mp4",
         std::vector<std::string>{"-f", "lavfi", "-i", picture, "-itsoffset", "0.5", "-f", "lavfi", "-i",
                                  "sine=frequency=330:sample_rate=44100:duration=8.5"} +
             h264 + std::vector<std::string>{"-c:a", "aac", "-aac_pns", "0", "-b:a", "48k", "-ac", "1"}},
    };
  }();
  return movies;
}

std::string stream_movie(char const* name) {
  // The comparison goes through std::string because both names are char pointers, and == on those
  // would compare addresses.
  for (StreamMovie const& m : stream_movies())
    if (std::string(m.name) == name) return ffmpeg_fixture(m.name, m.args);
  return "";
}

namespace {

// The fields are text because they go into ffmpeg's arguments unchanged, fractions such as
// 30000/1001 included.
struct described_t {
  char const* name;
  char const* rate;
  char const* pixels;  // their aspect, for setsar
  char const* sound;   // the encoder
  char const* channels;
  char const* rotate;  // degrees, "" upright
};

described_t const described[] = {
    {"turned_ntsc_ac3.mp4", "30000/1001", "1", "ac3", "6", "90"},
    {"turned_wide_eac3.mp4", "25", "4/3", "eac3", "6", "270"},
    {"wide_eac3_mono.mp4", "25", "4/3", "eac3", "1", ""},
};

}  // namespace

std::vector<std::string> const& described_movies() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static std::vector<std::string> const names = [] {
    std::vector<std::string> n;
    for (described_t const& d : described) n.push_back(d.name);
    return n;
  }();
  return names;
}

std::string described_movie(std::string const& name) {
  for (described_t const& d : described) {
    if (name != d.name) continue;
    // The 64x36 picture with 4/3 pixels is shown at 64:27, so its display shape differs from its
    // stored size.
    std::string const picture = std::string("testsrc=size=64x36:duration=2:rate=") + d.rate;
    std::vector<std::string> const upright =
        lavfi(picture.c_str(), "sine=frequency=330:sample_rate=48000:duration=2") +
        std::vector<std::string>{"-vf",      std::string("setsar=") + d.pixels,
                                 "-c:v",     "libx264",
                                 "-preset",  "ultrafast",
                                 "-pix_fmt", "yuv420p",
                                 "-c:a",     d.sound,
                                 "-ac",      d.channels};
    if (d.rotate[0] == 0) return ffmpeg_fixture(d.name, upright);
    // The encoder keeps no rotation; a copy of its movie takes one.
    std::string const source = ffmpeg_fixture(std::string("upright_") + d.name, upright);
    // Without a source there is nothing to copy, and ffmpeg would be started with an empty input
    // name.
    if (source.empty()) return "";
    // Copying the streams leaves the encoded pictures as they are; the rotation is added as
    // metadata of the first video stream.
    return ffmpeg_fixture(d.name, {"-i", source, "-map", "0", "-c", "copy", "-metadata:s:v:0",
                                   std::string("rotate=") + d.rotate});
  }
  return "";
}

// Encodes one minute of sound and repeats it, so ten hours of it need no encoding.
std::string ten_hour_movie() {
  std::string const minute = ffmpeg_fixture(
      "ten_hour_sound.adts", lavfi(nullptr, "sine=frequency=330:sample_rate=8000:duration=60") +
                                 std::vector<std::string>{"-c:a", "aac", "-b:a", "16k", "-ac", "1"});
  if (minute.empty()) return "";
  // The endless loop applies to the sound input after it, and -t, coming after both inputs, ends
  // the output at 36000 seconds; without it the run would not stop. One picture a second and a
  // keyframe every 6 give 6000 keyframes.
  return ffmpeg_fixture(
      "ten_hours.mp4",
      lavfi("testsrc=size=64x48:rate=1:duration=36000", nullptr) +
          std::vector<std::string>{"-stream_loop", "-1",  "-i",      minute,        "-t",       "36000",
                                   "-map",         "0:v", "-map",    "1:a",         "-c:v",     "libx264",
                                   "-preset",      "ultrafast", "-pix_fmt", "yuv420p", "-g", "6",
                                   "-keyint_min",  "6",   "-sc_threshold", "0",    "-c:a",     "copy"});
}

// Decodes the first stream of the given kind, such as "v" or "a", and returns one hash for each
// frame. The filter is passed as -vf, so it suits pictures and is left empty for sound.
std::vector<std::string> frame_hashes(std::string const& input, char const* stream, std::string* error,
                                      std::string const& filter) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-map", std::string("0:") + stream + ":0"};
  if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
  // Passthrough keeps ffmpeg from repeating or dropping frames to reach a steady rate, which would
  // change the number of hashes.
  argv.insert(argv.end(), {"-fps_mode", "passthrough", "-f", "framemd5", "-"});
  CommandResult const r = run_command(argv);
  *error = r.err;
  // The exit code is added to the text so that a failure which printed nothing still leaves *error
  // non-empty.
  if (r.exit_code != 0) *error += "(ffmpeg exited with " + std::to_string(r.exit_code) + ")";
  std::vector<std::string> hashes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of a framemd5 line. The space after the comma stays in front of
    // it, which does not matter when two results of this function are compared.
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::vector<FrameTime> frame_times(std::string const& input, char const* stream, std::string* error) {
  CommandResult const r =
      run_command({"ffprobe", "-v", "error", "-select_streams", std::string(stream) + ":0", "-show_entries",
                   "stream=sample_rate:frame=pts_time,pkt_duration_time,nb_samples", "-of", "flat", input});
  *error = r.err;
  if (r.exit_code != 0) *error += "(ffprobe exited with " + std::to_string(r.exit_code) + ")";
  // Lines such as frames.frame.3.pts_time="0.120000": a decoded sound
  // frame's length is its samples' (the first one's packet length is not
  // always known), a picture's its packet's.
  std::vector<FrameTime> frames;
  std::vector<double> samples;
  double rate = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t const eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string const key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // Takes off both quotes: "0.120000" becomes 0.120000. Numbers, unlike text, may come without
    // them.
    if (!value.empty() && value[0] == '"') value = value.substr(1, value.size() - 2);
    if (key.rfind("streams.stream.0.sample_rate", 0) == 0) rate = strtod(value.c_str(), nullptr);
    if (key.rfind("frames.frame.", 0) != 0) continue;
    // 13 is the length of "frames.frame.", so the number read is the frame's index.
    size_t const n = strtoul(key.c_str() + 13, nullptr, 10);
    // Both vectors grow together, which lets the loop at the end use one index for the two. A
    // frame with no nb_samples line keeps 0.
    if (frames.size() <= n) {
      frames.resize(n + 1);
      samples.resize(n + 1);
    }
    std::string const field = key.substr(key.rfind('.') + 1);
    if (field == "pts_time") frames[n].at = strtod(value.c_str(), nullptr);
    if (field == "pkt_duration_time") frames[n].duration = strtod(value.c_str(), nullptr);
    if (field == "nb_samples") samples[n] = strtod(value.c_str(), nullptr);
  }
  // This waits until all lines are read, since the stream's sample rate can be printed after the
  // frames. 1024 samples at 48000 give 0.02133 seconds; pictures have no sample count and keep
  // their packet's duration.
  for (size_t n = 0; n != frames.size(); ++n)
    if (rate > 0 && samples[n] > 0) frames[n].duration = samples[n] / rate;
  return frames;
}

}  // namespace lt
