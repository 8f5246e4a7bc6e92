// Two directories of one track answer every question alike: counts,
// times, offsets, sync samples, chunks, and every sample read in order
// from anywhere.
#ifndef LUMBREL_DIRECTORY_ALIKE_H
#define LUMBREL_DIRECTORY_ALIKE_H

#include "track_samples.h"

namespace lt {

// `index` is read from memory; `tested` through file (none: from memory).
void expect_directories_alike(track_samples_t const& tested, track_samples_t const& index,
                              slice_reader_t* file = nullptr);

}  // namespace lt

#endif
