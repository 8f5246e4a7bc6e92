// The records a camera's timeline is made of: its recording files as the
// directory index knows them, and their places on the wall clock as the
// spans decide them once. The export, the playlists and the page follow
// these places; none of them decides a join again.
#ifndef LUMBREL_TIMELINE_RECORDING_H
#define LUMBREL_TIMELINE_RECORDING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "prepared_movie.h"

// A moment on the wall clock: nanoseconds since 1970-01-01T00:00:00Z (an
// integer: a double rounds an epoch time to 128 ns steps, and worse once
// parsed from text).
using wall_ns_t = int64_t;
constexpr wall_ns_t WALL_NS_PER_SECOND = 1000000000;
// Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01.
constexpr uint64_t MOVIE_EPOCH_TO_UNIX = 2082844800;

// One track of a recording, what joining and a description change look at.
struct recorded_track_t {
  uint32_t handler = 0;      // 'vide', 'soun', 'text', ...
  uint32_t codec = 0;        // the first sample description's format: 'avc1', 'hvc1', 'mp4a', ...
  uint32_t width = 0;        // pictures only
  uint32_t height = 0;
  uint64_t description = 0;  // digest of the sample description's bytes: a change of parameter sets shows here
  int64_t duration_ns = 0;   // what the track shows
};

// One file below a camera's directory whose name matched the pattern.
struct recording_t {
  enum class state_t {
    ready,       // a movie that can be served
    writing,     // no moov yet (or no complete fragment): still being written
    unreadable,  // damaged or not a movie; reason says why
  };
  std::string rel;           // its path below the camera's directory ("2027-01-02/14-00-00.mp4")
  std::string path;          // its absolute path
  file_identity_t identity;  // when it was looked at
  wall_ns_t named = 0;       // the start its name gives
  uint64_t created = 0;      // the movie header's creation time, seconds since 1904 (0: none)
  state_t state = state_t::ready;
  std::string reason;        // unreadable: why, as a person reads it
  bool fragmented = false;   // its samples lie in fragments (it may still grow)
  int64_t duration_ns = 0;   // its longest track's
  std::vector<recorded_track_t> tracks;
};

// A ready recording's place on the timeline.
struct placed_recording_t {
  std::shared_ptr<recording_t const> file;
  wall_ns_t start = 0;     // where its first shown moment lies on the wall clock
  int64_t skip_ns = 0;     // media time left out at its start: it overlapped the file before
                           // (the export starts it at its first keyframe at or after this)
  bool changes = false;    // its sample descriptions differ from the file's before it
};

// Files that follow each other within the join distance: one stretch
// that plays straight through.
struct span_t {
  wall_ns_t start = 0;
  wall_ns_t end = 0;
  std::vector<placed_recording_t> files;  // in order, at least one
};

struct gap_t {
  wall_ns_t start = 0;
  wall_ns_t end = 0;
};

// A camera's recordings in a range of the wall clock.
struct camera_timeline_t {
  std::vector<span_t> spans;  // in order
  std::vector<gap_t> gaps;    // between spans, in order
  std::vector<std::shared_ptr<recording_t const>> unreadable;
  std::vector<std::shared_ptr<recording_t const>> writing;
};

#endif
