// Fragmented movies go out as one progressive movie: their tracks get
// complete sample tables built from the sample index, and the media data
// is the one span of bytes from the first kept sample to the end of the
// last (the moof boxes in between stay in the new mdat, unreferenced).
#ifndef LUMBREL_PIPELINE_OUTPUT_MP4_FRAGMENT_H
#define LUMBREL_PIPELINE_OUTPUT_MP4_FRAGMENT_H

#include <cstdint>

#include "mp4_io_box.h"
#include "mp4_io_open.h"

// True for a movie whose samples (some or all) came from fragments.
bool moov_is_fragmented(moov_t const* moov);

// Replaces the sample tables and the chunk table of every track that has
// samples by tables describing its whole sample index (stts; ctts when an
// offset is not 0; stss when not every sample is a sync sample; stsz; stsc
// and stco with consecutive samples grouped into chunks), and takes the
// movie extends out: no fragments follow in the response. Returns 0, with
// an error line, when a sample lies outside the file of `file_size` bytes.
int moov_tables_from_index(mp4_context_t const* mp4_context, moov_t* moov, uint64_t file_size);

#endif
