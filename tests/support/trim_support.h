// Real movies made with ffmpeg, and the checks that a trimmed response
// holds exactly the source samples of the keyframe-aligned range, decodes
// cleanly and carries recomputed durations.
#ifndef LUMBREL_TRIM_SUPPORT_H
#define LUMBREL_TRIM_SUPPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace lt {

struct trim_movie {
  std::string name;               // fixture file name (its extension picks the container)
  std::vector<std::string> args;  // ffmpeg arguments before the output file
};

inline void PrintTo(trim_movie const& movie, std::ostream* out) { *out << movie.name; }

// The movies of the trimming tests: faststart and moov at the end, B-frames,
// irregular keyframes without B-frames, QuickTime, audio only, video only,
// several audio tracks with a subtitle track, eight tracks.
std::vector<trim_movie> const& trim_movies();
// Path of the movie, made on first use.
std::string trim_movie_path(trim_movie const& movie);

struct probe_packet {
  long long dts = 0;
  long long pts = 0;
  uint64_t pos = 0;  // file offset of the packet's data
  long long duration = 0;
  long long size = 0;
  bool key = false;
  std::string hash;
};

struct probe_stream {
  std::string codec_type;
  long long time_base_num = 1;
  long long time_base_den = 1;
  double duration = 0;  // seconds, as the container states it
  // What the stream's edit list hides ahead of its first sample (a
  // composition delay, a sound's priming), in its time base: a packet is
  // shown at pts - hidden.
  long long hidden = 0;
  std::vector<probe_packet> packets;
};

struct probe_result {
  bool ok = false;
  std::string error;
  double format_duration = 0;
  std::vector<probe_stream> streams;
};

probe_result probe_file(std::string const& path);
// The packets of the first stream of a kind ("video", "audio") of a file.
std::vector<probe_packet> probe_packets(std::string const& path, std::string const& codec_type);

// A query of the trimming tests with the times it asks for.
struct trim_query {
  char const* query;
  double start;  // seconds after the window is applied; 0 = absent
  double end;
};

// The queries every movie of at least 20 s is trimmed with, whatever its
// kind; a suite adds the ones of its own kind.
std::vector<trim_query> trim_queries(std::vector<trim_query> const& more);

// Runs all checks of one trimmed response against its source. `start` and
// `end` are the seconds the request asked for (0 = absent): a keyframe cut
// starts every track where the first video track shows its keyframe at or
// before start and ends where asked. Failures are
// reported through gtest, labelled with `what`.
void expect_trimmed(std::string const& what, probe_result const& source, std::string const& response_path,
                    double start, double end);

// What the command-line tool (build/lumbrel) answers for a file and a
// query: the status it reports and, for 200, the body. The module must send
// the same for the same bytes.
struct tool_answer_t {
  int status = 0;  // 0 when the tool reported none
  std::string body;
};
tool_answer_t tool_answer(std::string const& media_path, std::string const& query);

// A long movie of a tiny picture made by repeating a 10-second clip
// `repeats` times without encoding again (25 samples a second, a keyframe
// each second, the moov in front): 1,000 repeats give a moov of about
// 1 MB. "" when ffmpeg failed (the test has failed then).
std::string repeated_clip_movie(unsigned repeats);

}  // namespace lt

#endif
