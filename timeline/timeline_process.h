// One request below a location with LumbrelTimeline: which resource its
// path names, its range of the wall clock, and the reply.
#ifndef LUMBREL_TIMELINE_TIMELINE_PROCESS_H
#define LUMBREL_TIMELINE_TIMELINE_PROCESS_H

#include <functional>
#include <string>

#include "answer.h"
#include "camera_index.h"
#include "stream_process.h"
#include "timeline_config.h"

class movie_cache_t;

struct timeline_request_t {
  std::string path;   // below the location: "/" (the cameras), "/cam1/spans.json"
  std::string query;  // as sent, undecoded
  wall_ns_t now = 0;
  // Whether this client may open the camera's own URL (the server's access
  // rules for it): a camera it may not is not listed.
  std::function<bool(std::string const& camera)> may_open;
  // What the camera's playlists are cut from: the process's movies, the
  // request's engine verbosity and the location's segment target.
  movie_cache_t* cache = nullptr;
  int verbosity = 0;
  bool streaming = true;  // LumbrelStreaming: off, no playlist or segment is answered
  uint32_t segment_ms = STREAM_SEGMENT_MS_DEFAULT;
};

// A resource of one recording (its init or media segment) that the driver
// answers as it answers a movie's: from the file it opens, which must
// still be the version the index saw, with its segments placed on the
// camera's timeline.
struct recording_resource_t {
  std::string path;  // "" when the reply is the answer
  file_identity_t identity;
  // A fragmented recording may still grow: a longer file holds the
  // fragments the index saw, and a segment of them is still answered.
  bool may_grow = false;
  stream_request_t stream;
  // The resource's own query where it takes one (a thumbnail's moment in
  // the file, its size): what the camera's query said, for this file.
  std::string query;
};

struct timeline_reply_t {
  reply_t reply;
  std::string camera;      // the one the path names, "" for the listing
  std::string range;       // "from/to" as RFC 3339, once known
  bool reaches_now = false;  // the answer can change within a second
  recordings_t newly_unreadable;  // found damaged by this request's scan: logged once
  recording_resource_t resource;
};

// The reply; never throws but for refused memory.
timeline_reply_t timeline_process(camera_index_t& index, timeline_config_t const& config,
                                  timeline_request_t const& request);

#endif
