// One progressive MP4 of a stretch of a camera's timeline, made from its
// recordings' own sample bytes: the files' directories joined track by
// track (pipeline/joined_samples.h) and written by the movie writer as
// one movie, its media the files' ranges, named by file index.
#ifndef LUMBREL_TIMELINE_EXPORT_H
#define LUMBREL_TIMELINE_EXPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "answer.h"
#include "made_tables.h"
#include "recording.h"

class movie_cache_t;

// Descriptors an export keeps open at once, while it is made and while it
// is sent.
constexpr uint32_t EXPORT_OPEN_FILES = 64;

struct export_query_t {
  wall_ns_t from = 0;
  wall_ns_t to = 0;
  bool exact = false;     // from the picture shown at from, not the keyframe before it
  uint32_t speed = 1;     // 2-3600: a keyframe timelapse that many times faster
  bool download = false;  // an attachment named for the camera and the start
  bool clock = false;     // a text track showing the wall clock of every second
};

struct export_request_t {
  std::string camera;
  // The ready files that meet [from, to), in order, across spans; the
  // gaps between them that the range holds.
  std::vector<placed_recording_t> files;
  std::vector<gap_t> gaps;
  export_query_t query;
  int64_t max_export_ns = 0;  // LumbrelTimelineMaxExport
  // Which tracks have their tables made as the moov is sent, never held
  // (a day's moov is tens of MB); by default the moov is written whole.
  piecewise_t piecewise;
};

// The export's answer: its body names files 1..n (answer_t::files, with
// the versions it was made from), X-Lumbrel-Gaps and, to download, a
// Content-Disposition; the digest alone is the entity tag. Refused: 400
// (the range), 404 (nothing recorded), 409 (the codec changes inside),
// 415 (a file cannot be served), 500 (a file changed while it was read).
reply_t export_process(export_request_t const& request, movie_cache_t* cache, int verbosity);

// "20270102T140500Z" of a moment, as a file name carries it.
std::string compact_wall_time(wall_ns_t t);

#endif
