// A movie's chapter list ("udta/chpl": start times and titles) in an answer
// that shows only part of the movie's timeline.
#ifndef LUMBREL_PIPELINE_CHAPTERS_H
#define LUMBREL_PIPELINE_CHAPTERS_H

#include <cstdint>

#include "split.h"
#include "mp4_io_box.h"

// The movie's unknown children (held verbatim) rebuilt so that its chapter
// list counts from the window's start: chapters that end at or before it
// go, the one in progress starts at 0, those from the window's end on go;
// a list left without chapters goes, and so does a "udta" left empty.
// Null when nothing needs to change (the movie's own list serves).
unknown_atoms_t chapters_for(unknown_atom_t const* atoms, cut_window_t const& window, uint32_t movie_scale);

#endif
