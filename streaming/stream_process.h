// The streaming answers of a movie: playlists, manifest, init and media
// segments, all from the prepared movie and its segment list.
#ifndef LUMBREL_STREAMING_STREAM_PROCESS_H
#define LUMBREL_STREAMING_STREAM_PROCESS_H

#include <cstdint>
#include <memory>
#include <string>

#include "split.h"
#include "mp4_process.h"
#include "output_bucket.h"
#include "segment_list.h"
#include "stream_name.h"

class movie_cache_t;

constexpr uint32_t STREAM_SEGMENT_MS_DEFAULT = 6000;

struct stream_request_t {
  stream_name_t name;  // not NONE
  uint32_t segment_ms = STREAM_SEGMENT_MS_DEFAULT;
  // The playlist and the manifest list the storyboard (LumbrelStoryboards,
  // where pictures are served) of a movie that has pictures.
  bool storyboards = false;
  // Added to every media segment's decoding times: a camera's recording
  // placed on the wall clock (nanoseconds since the Unix epoch), so that
  // its segments follow the previous file's without a discontinuity.
  int64_t shift_ns = 0;
};

// The resource of the movie the request names: its body, content type and
// digest (naming the resource, its target and clip, for the entity tag),
// or a refusal: not found (no such track or segment), unsupported media
// (the movie cannot be streamed) or internal.
reply_t stream_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity,
                            stream_request_t const& request, mp4_split_options_t const* options);

// The segment list of the whole movie for a target (kept with the movie
// it is made from), or why the movie cannot be streamed.
struct movie_segments_t {
  std::shared_ptr<segment_list_t const> list;  // null: refused
  refusal_t refusal;
};
movie_segments_t movie_segment_list(media_file_t const& file, movie_cache_t* cache, int verbosity,
                                    uint32_t segment_ms) noexcept;

// The clip of a parsed query as it goes on the children's URIs ("" when
// it is no clip): its start and end on the timeline (a window's already
// added in), and exact when the query said it, in one spelling, so that
// every child names the clip its playlist was cut to.
std::string clip_query(mp4_split_options_t const& options);

#endif
