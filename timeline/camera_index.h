// What a process knows of the cameras below one LumbrelTimeline folder:
// per camera the recordings found there, as an immutable snapshot that
// requests share. A camera's folder is walked again at most once a second
// (by the index's clock), and a file is probed once per identity.
#ifndef LUMBREL_TIMELINE_CAMERA_INDEX_H
#define LUMBREL_TIMELINE_CAMERA_INDEX_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "name_pattern.h"
#include "prepared_movie.h"
#include "recording.h"
#include "request_movie.h"
#include "timeline_config.h"

using recordings_t = std::vector<std::shared_ptr<recording_t const>>;

// One camera's recordings at one scan, in the order of their named start
// (then of their path).
struct camera_snapshot_t {
  std::string camera;
  recordings_t files;
  derived_slot_t derived;  // what answers derive from these files alone, kept with them
};

// Whether a name may be a camera's ([A-Za-z0-9._-], neither "." nor "..").
bool is_camera_name(std::string const& name);

// A recording opened to be read (a plain file only) and its identity taken
// from that descriptor: how the index, the streams and the export open one.
// -1 when it cannot be (errno says why).
int open_recording(std::string const& path, file_identity_t* identity);

// Where a probe prepares the files it looks at: the process's movie cache
// (null: for the probe alone) and the request's engine verbosity.
struct probe_movies_t {
  movie_cache_t* cache = nullptr;
  int verbosity = 0;
};

// What a file is as a recording: its state, tracks, duration and creation
// time, from its prepared movie (the one the export, the streams and the
// pictures then take from the cache). The file stays the caller's.
recording_t probe_recording(media_file_t const& file, std::string const& rel, probe_movies_t const& movies);

class camera_index_t {
 public:
  // A monotonic clock in nanoseconds; tests steer their own.
  using clock_t = std::function<int64_t()>;
  static constexpr int64_t RESCAN_NS = 1000000000;

  camera_index_t(timeline_config_t config, std::shared_ptr<name_pattern_t const> pattern, clock_t clock);

  // The camera's recordings; null when DIR holds no such camera (or its
  // real path leaves DIR and links are not followed). *newly_unreadable
  // (when given) gets the files this call found damaged for the first
  // time, what the caller logs once. A scan prepares new files through
  // movies.
  std::shared_ptr<camera_snapshot_t const> snapshot(std::string const& camera,
                                                    recordings_t* newly_unreadable = nullptr,
                                                    probe_movies_t const& movies = {});
  // The cameras' names, sorted.
  std::vector<std::string> cameras() const;
  // Files probed so far (what a listing costs beyond the walk).
  uint64_t probes() const { return probes_.load(); }

 private:
  struct camera_t {
    std::mutex lock;  // one scan of a camera at a time
    bool scanned = false;
    int64_t scanned_at = 0;
    std::shared_ptr<camera_snapshot_t const> snapshot;
  };
  std::shared_ptr<camera_snapshot_t const> scan(std::string const& camera,
                                                std::shared_ptr<camera_snapshot_t const> const& before,
                                                recordings_t* newly_unreadable, probe_movies_t const& movies);
  // A file the walk found: its path below the camera and what its stat said.
  struct walked_t {
    std::string rel;
    file_identity_t identity;
  };
  void walk(int dir_fd, std::string const& camera, std::string const& rel, size_t level,
            std::vector<walked_t>* found) const;
  std::map<std::string, std::shared_ptr<recording_t const>> stored(std::string const& camera) const;
  std::string store_of(std::string const& camera) const;
  bool inside(std::string const& path) const;

  timeline_config_t const config_;
  std::shared_ptr<name_pattern_t const> const pattern_;
  clock_t const clock_;
  std::string real_dir_;  // DIR's real path, what links are checked against
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<camera_t>> cameras_;
  std::atomic<uint64_t> probes_{0};
};

// The process's indexes, one per folder, pattern, zone and link rule;
// made on first use, kept for the process's life.
class camera_indexes_t {
 public:
  explicit camera_indexes_t(camera_index_t::clock_t clock) : clock_(std::move(clock)) {}
  // Null, with *error set, when the configuration's pattern does not compile.
  std::shared_ptr<camera_index_t> index(timeline_config_t const& config, std::shared_ptr<time_zone_t const> const& zone,
                                        std::string* error);

 private:
  camera_index_t::clock_t clock_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<camera_index_t>> indexes_;
};

#endif
