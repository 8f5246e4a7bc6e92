// A camera's recordings as one HLS or DASH presentation: each file's own
// segment list, placed on the wall clock where the spans put it. Segments
// are the files' own (`<file>/seg-T-N.m4s` below the camera), their decoding
// times shifted by the file's place (stream_request_t::shift_ns), so that
// a file that joins the one before it continues its timeline: a
// discontinuity (HLS) or a new period (DASH) only at a gap and where the
// sample descriptions change. Written from these records alone.
#ifndef LUMBREL_TIMELINE_CAMERA_STREAM_H
#define LUMBREL_TIMELINE_CAMERA_STREAM_H

#include <memory>
#include <string>
#include <vector>

#include "recording.h"
#include "segment_list.h"

struct camera_stream_file_t {
  placed_recording_t placed;
  std::shared_ptr<segment_list_t const> list;  // the whole file's
  // The first file of a span after the first one, or one whose sample
  // descriptions or time scales differ from the file before.
  bool discontinuity = false;
};

struct camera_stream_t {
  std::vector<camera_stream_file_t> files;  // in order, each with a list of status 200
  wall_ns_t from = 0;
  wall_ns_t to = 0;
  // The range reaches the present: the playlist stays open, and the newest
  // file, if fragmented, may still grow, so its last segment (whose closing
  // keyframe is not written yet) is left out.
  bool live = false;
  wall_ns_t now = 0;  // when it was written: a growing presentation's publish time
  uint64_t peak_bitrate = 0;     // bits a second of the fullest file
  uint64_t average_bitrate = 0;  // over the files
};

// The segments [first, end) of file f's lists that show part of the range.
struct camera_segments_t {
  uint32_t first = 0;
  uint32_t end = 0;
};
camera_segments_t camera_segments(camera_stream_t const& stream, size_t f);

// The track of a file that stands for track `number` (1-based) of the
// first file: the same handler, the same place among that handler's
// tracks. Null when the file has none.
stream_track_t const* matching_track(camera_stream_t const& stream, size_t f, uint32_t number);

// What stream_request_t::shift_ns adds to a placed file's segments: where
// its own first moment lies on the wall clock (before its place by what of
// it overlapped the file before, which its segments from there leave out).
wall_ns_t camera_shift_ns(placed_recording_t const& placed);

// The same in ticks of file f's track.
int64_t shift_ticks(camera_stream_t const& stream, size_t f, stream_track_t const& track);

// `track-T.m3u8`: T numbers the first file's tracks. Empty when no file of
// the range has that track. A file's segments are named without the
// range's query: the same bytes have one URL whatever range lists them.
std::string camera_media_playlist(camera_stream_t const& stream, uint32_t number);
// query: the range, for the media playlists it names.
std::string camera_multivariant_playlist(camera_stream_t const& stream, std::string const& query);
std::string camera_dash_manifest(camera_stream_t const& stream);

class movie_cache_t;

// The presentation of a camera's timeline in [from, to): each ready file of
// its spans opened once, prepared through the cache and listed for the
// target (a file that cannot be streamed is left out, and the file after
// it starts anew). False with *reason when nothing of the range can be
// streamed.
bool build_camera_stream(camera_timeline_t const& timeline, wall_ns_t from, wall_ns_t to, bool live,
                         movie_cache_t* cache, int verbosity, uint32_t segment_ms, camera_stream_t* stream,
                         std::string* reason);

// A file's path below the camera as it goes into a URI (every byte but
// unreserved ones and '/' escaped).
std::string uri_path(std::string const& rel);

#endif
