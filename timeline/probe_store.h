// What the probes of a camera's recordings found, kept on disk
// (LumbrelTimelineCache) so that a restarted server lists a camera by
// walking its folders alone: per file its path below the camera, the
// identity it was probed at and what the probe found. A file whose
// identity differs is probed again; a store that cannot be read whole is
// not used at all. Written whole to a new file and renamed over the old,
// so a reader never sees half of one.
#ifndef LUMBREL_TIMELINE_PROBE_STORE_H
#define LUMBREL_TIMELINE_PROBE_STORE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording.h"

using probed_t = std::map<std::string, std::shared_ptr<recording_t>>;

// The store of a camera in folder, by what its recordings' places depend
// on: its real path, the pattern and the zone of its names.
std::string probe_store_path(std::string const& folder, std::string const& camera_key);

// The recordings the store at path holds, by path below the camera (their
// path left for the caller); empty when there is none or it is not whole.
probed_t load_probes(std::string const& path);

// Keeps the ready and unreadable recordings (a file being written changes
// on); false when the store could not be written.
bool save_probes(std::string const& path, std::vector<std::shared_ptr<recording_t const>> const& files);

#endif
