// The module front: the request driver and the exported form reader.
#ifndef LUMBREL_MODULE_MOD_LUMBREL_H
#define LUMBREL_MODULE_MOD_LUMBREL_H

#include <cstdint>
#include <memory>

#include "httpd.h"
#include "name_pattern.h"
#include "timeline_config.h"

// Makes the process's cache of prepared movies, bounded to cache_bytes (0:
// none kept; concurrent requests for a movie still share its preparation),
// released with pool, and gives the process's threads two allocator arenas
// in all, so that what one preparation freed serves the next.
void lumbrel_child_init(apr_pool_t* pool, uint64_t cache_bytes) noexcept;

// Registers the output filter that checks the last byte of every range of
// a movie sent without sendfile.
void lumbrel_register_filters() noexcept;

// Which movie a location serves (LumbrelMovie): the one fixed at build
// time, a configured path, or the file the server mapped the request to.
struct lumbrel_movie_t {
  enum kind_t { BUILT_IN, PATH, MAPPED } kind;
  char const* path;  // PATH only, in the configuration's memory
};

// Whether a location answers the streaming names below its movie
// (LumbrelStreaming), the segments' target length (LumbrelSegmentSeconds),
// the pictures' max-age (LumbrelPictureMaxAge) and whether the playlist and
// manifest list the storyboard (LumbrelStoryboards).
struct lumbrel_streaming_t {
  bool on;
  uint32_t segment_ms;
  uint32_t picture_max_age;
  bool storyboards;
};

// Answers one request taken by the handler: DECLINED when the movie is
// missing, an HTTP status, or OK once the body went to the output filters.
// exact_cuts: the directory's LumbrelExactCuts, what a query without the
// key "exact" gets; max_moov_size: the server's LumbrelMaxMoovSize. Every
// answer but 200/206/304 is logged with its reason. Never throws: any
// failure it did not expect is a 500.
int drive_lumbrel(request_rec* r, lumbrel_movie_t const& movie, bool exact_cuts,
                  uint64_t max_moov_size, lumbrel_streaming_t const& streaming) noexcept;

// A location that serves cameras (LumbrelTimeline): its settings, the zone
// names are read in (loaded with the configuration) and the location's
// path, what a request's path is below.
struct lumbrel_timeline_t {
  timeline_config_t config;
  std::shared_ptr<time_zone_t const> zone;
  char const* location;
  lumbrel_streaming_t streaming;  // the cameras' playlists: on, and their segments' target
};

// Answers one request below such a location, before any movie is chosen;
// as drive_lumbrel, never throws.
int drive_timeline(request_rec* r, lumbrel_timeline_t const& site) noexcept;

// One field of a form body; both texts live in the request pool.
struct keyValuePair {
  char const* key;
  char const* value;
};

// Reads an application/x-www-form-urlencoded body into an array closed by
// an entry with both fields null (fields in reverse order of the body), or
// null when the body cannot be read.
extern "C" __attribute__((visibility("default"))) keyValuePair* readPost(request_rec* r);

#endif
