// Track references ("tref": chapter lists, hint, subtitle and other links
// from one track to others by track ID) in an answer that leaves tracks out.
#ifndef LUMBREL_PIPELINE_TRACK_REFS_H
#define LUMBREL_PIPELINE_TRACK_REFS_H

#include <cstdint>
#include <vector>

#include "mp4_io_box.h"

// A track's unknown children (held verbatim) rebuilt so that its "tref"
// names only the tracks in kept_ids: references to others are removed, a
// reference type left without a track goes, and so does a "tref" left
// empty. Null when nothing needs to change (the track's own list serves).
unknown_atoms_t references_to(unknown_atom_t const* atoms, std::vector<uint32_t> const& kept_ids);

#endif
