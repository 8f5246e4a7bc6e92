// One request below a location with LumbrelTimeline: which resource its
// path names, its range of the wall clock, and the reply.
#ifndef LUMBREL_TIMELINE_TIMELINE_PROCESS_H
#define LUMBREL_TIMELINE_TIMELINE_PROCESS_H

#include <functional>
#include <string>

#include "answer.h"
#include "camera_index.h"
#include "timeline_config.h"

struct timeline_request_t {
  std::string path;   // below the location: "/" (the cameras), "/cam1/spans.json"
  std::string query;  // as sent, undecoded
  wall_ns_t now = 0;
  // Whether this client may open the camera's own URL (the server's access
  // rules for it): a camera it may not is not listed.
  std::function<bool(std::string const& camera)> may_open;
};

struct timeline_reply_t {
  reply_t reply;
  std::string camera;      // the one the path names, "" for the listing
  std::string range;       // "from/to" as RFC 3339, once known
  bool reaches_now = false;  // the answer can change within a second
  recordings_t newly_unreadable;  // found damaged by this request's scan: logged once
};

// The reply; never throws but for refused memory.
timeline_reply_t timeline_process(camera_index_t& index, timeline_config_t const& config,
                                  timeline_request_t const& request);

#endif
