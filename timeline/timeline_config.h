// What a location with LumbrelTimeline serves, as its directives set it.
#ifndef LUMBREL_TIMELINE_CONFIG_H
#define LUMBREL_TIMELINE_CONFIG_H

#include <string>

#include "recording.h"

struct timeline_config_t {
  std::string dir;      // LumbrelTimeline DIR: each directory below it is a camera
  std::string pattern;  // LumbrelTimeline PATTERN: recordings' paths below a camera
  int64_t join_ns = 1 * WALL_NS_PER_SECOND;               // LumbrelTimelineJoin
  int64_t max_range_ns = 24 * 3600 * WALL_NS_PER_SECOND;  // LumbrelTimelineMaxRange: playlists, listings
  int64_t max_export_ns = 6 * 3600 * WALL_NS_PER_SECOND;  // LumbrelTimelineMaxExport
  std::string zone = "UTC";                               // LumbrelTimelineZone: names' local time
  bool follow_links = false;                              // LumbrelTimelineFollowLinks
  std::string cache_dir;  // LumbrelTimelineCache: where the probes are kept across starts (empty: not kept)
  // An export's tracks of this many samples (about an hour of sound) have
  // their tables made as the moov is sent instead of held.
  uint32_t made_samples = 1 << 16;
};

#endif
