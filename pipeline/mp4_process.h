// The dispatch: FLV pass-through, fragment index lookup or MP4 split.
#ifndef LUMBREL_PIPELINE_MP4_PROCESS_H
#define LUMBREL_PIPELINE_MP4_PROCESS_H

#include <cstdint>

#include "moov.h"
#include "output_bucket.h"

// Appends the response body to *buckets (null beforehand) and returns an
// HTTP status: 200, 403, 404, 415 or 500.
int mp4_process(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                mp4_split_options_t const* options);

#endif
