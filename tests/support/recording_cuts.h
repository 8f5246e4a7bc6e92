// Fragmented recordings made by ffmpeg and the places where one may be cut
// off (a power cut, a recording still being written), each with the end of
// the last fragment that is then still complete.
#ifndef LUMBREL_RECORDING_CUTS_H
#define LUMBREL_RECORDING_CUTS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace lt {

struct recording_movie {
  std::string name;               // fixture file name
  std::vector<std::string> args;  // ffmpeg arguments before the output file
};
inline void PrintTo(recording_movie const& movie, std::ostream* out) { *out << movie.name; }

// Four seconds of small pictures (a keyframe every second, so a fragment
// every second) and sound, in ffmpeg's fragmented layouts: every sample in
// fragments (frag_keyframe+empty_moov), the first second in the movie's
// own tables (frag_keyframe), and Smooth Streaming (.ismv, one fragment a
// track). Each ends with a random access index (mfra).
std::vector<recording_movie> const& recording_movies();
// The pictures and sound of those movies and their encoding, for a movie
// of another layout (the arguments that pick the layout follow).
std::vector<std::string> recording_args();

// A top-level box of a file.
struct top_box {
  std::string type;
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t end() const { return start + size; }
};
// The file's top-level boxes in order, up to the first one the file does
// not hold whole.
std::vector<top_box> top_level_boxes(std::string const& bytes);

struct recording_cut {
  std::string name;
  uint64_t at = 0;            // the file keeps its bytes [0, at)
  uint64_t complete_end = 0;  // where its last complete fragment ends
};
// Cuts of the file's third moof and the box after it (its mdat) — in its
// header, its body, one byte short, and at the moof's start — and one in
// the mfra that ends the file, after every fragment. Empty when the file
// has no such boxes.
std::vector<recording_cut> recording_cuts(std::string const& bytes);

}  // namespace lt

#endif
