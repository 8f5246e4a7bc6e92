// The listings' JSON documents: the cameras below a location and one
// camera's spans, gaps, unreadable and still-written files in a range.
#ifndef LUMBREL_TIMELINE_TIMELINE_JSON_H
#define LUMBREL_TIMELINE_TIMELINE_JSON_H

#include <string>
#include <vector>

#include "recording.h"

struct camera_listing_t {
  std::string name;
  bool recorded = false;  // false: first and last are null
  wall_ns_t first = 0;
  wall_ns_t last = 0;
};

// {"cameras":[{"name":"cam1","first":"...","last":"..."}]}
std::string cameras_json(std::vector<camera_listing_t> const& cameras);

// {"camera":..,"from":..,"to":..,"spans":[..],"gaps":[..],"unreadable":[..],"writing":[..]}
std::string spans_json(std::string const& camera, wall_ns_t from, wall_ns_t to, camera_timeline_t const& timeline);

// text as a JSON string, quotes included.
std::string json_string(std::string const& text);

#endif
