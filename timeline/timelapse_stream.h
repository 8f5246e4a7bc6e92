// A camera's keyframe timelapse (speed=N) as HLS and DASH: the export's
// timelapse movie (its keyframes, retimed) cut into segments and written
// as a single movie's stream is, its segments' samples ranges of the files.
#ifndef LUMBREL_TIMELINE_TIMELAPSE_STREAM_H
#define LUMBREL_TIMELINE_TIMELAPSE_STREAM_H

#include <cstdint>
#include <string>

#include "answer.h"
#include "export.h"
#include "stream_name.h"

class movie_cache_t;

// The resource name names (a playlist, the manifest, the init segment or
// a media segment of track 1, the timelapse's pictures) of the timelapse
// request asks for (query.speed > 1). query: the range and speed as its
// children's URIs carry them ("?from=…&to=…&speed=N"). No text carries a
// wall-clock time: a segment shows speed times longer on the clock than
// it plays.
reply_t timelapse_stream_process(export_request_t const& request, stream_name_t const& name, uint32_t segment_ms,
                                 std::string const& query, movie_cache_t* cache, int verbosity);

#endif
