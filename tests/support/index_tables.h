// The plain road's fragmented movies: their tracks get complete sample
// tables built from the sample index, so that the oracle writes them as
// any other movie (the prepared road reads the fragments' runs instead).
#ifndef LUMBREL_TESTS_INDEX_TABLES_H
#define LUMBREL_TESTS_INDEX_TABLES_H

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
