// One progressive MP4 of a stretch of a camera's timeline, made from its
// recordings' own sample bytes: the files' directories joined track by
// track (pipeline/joined_samples.h) and written by the movie writer as
// one movie, its media the files' ranges, named by file index.
#ifndef LUMBREL_TIMELINE_EXPORT_H
#define LUMBREL_TIMELINE_EXPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "answer.h"
#include "made_tables.h"
#include "output_mp4.h"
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

// The export's movie once split (a timelapse: its keyframes chosen), for
// an answer other than the progressive movie: a timelapse's stream.
struct export_movie_t {
  moov_t const* moov = nullptr;
  std::vector<track_reader_t*> readers;  // per track of moov
  uint64_t size = 0;                     // of the space the readers' positions lie in
  // The bytes [offset, offset + size) of that space: ranges of the files
  // (by index, as answer_t::files names them) and bytes from memory.
  std::function<void(media_piece_t const&, bucket_t**)> append;
  std::vector<answer_file_t> files;
  uint64_t digest = 0;  // the export's: its files' versions and the query
  // Every read so far came whole from the versions prepared.
  std::function<bool()> whole;
};
using export_answer_t = std::function<reply_t(export_movie_t const&)>;

// The export's answer: its body names files 1..n (answer_t::files, with
// the versions it was made from), X-Lumbrel-Gaps and, to download, a
// Content-Disposition; the digest alone is the entity tag. Refused: 400
// (the range), 404 (nothing recorded), 409 (the codec changes inside),
// 415 (a file cannot be served), 500 (a file changed while it was read).
// With answer, the export's movie is answered by it instead of written.
reply_t export_process(export_request_t const& request, movie_cache_t* cache, int verbosity,
                       export_answer_t const& answer = nullptr);

// "20270102T140500Z" of a moment, as a file name carries it.
std::string compact_wall_time(wall_ns_t t);

#endif
