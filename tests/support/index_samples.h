// The plain road's sample directory: a track's samples as its sample
// index holds them.
#ifndef LUMBREL_TESTS_INDEX_SAMPLES_H
#define LUMBREL_TESTS_INDEX_SAMPLES_H

#include <memory>

#include "mp4_io_box.h"
#include "track_samples.h"

// The track's samples as its sample index holds them (trak->samples and
// its chunk table). A track of a fragmented movie has the tables' form
// its samples call for (a sync table when some sample is not a sync
// sample, one size when all have the same non-zero one, offsets when one
// is not 0, signed when one is negative); another one its tables' form.
// Null for a track without an index.
std::unique_ptr<track_samples_t const> samples_from_index(trak_t const* trak, bool fragmented);

#endif
