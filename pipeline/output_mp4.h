// Assembly of a trimmed MP4 response: ftyp + free, the rewritten moov, an
// mdat header and one range of the media file.
#ifndef LUMBREL_PIPELINE_OUTPUT_MP4_H
#define LUMBREL_PIPELINE_OUTPUT_MP4_H

#include <cstdint>

#include "moov.h"
#include "mp4_io_box.h"
#include "output_bucket.h"

struct mp4_context_t;

// The decoding-time and composition-offset tables of the samples [s, e) of
// a track's sample index: consecutive samples with equal values share one
// entry. The entry vectors grow first when they are too small.
void stts_from_index(trak_t const* trak, stts_t* stts, uint32_t s, uint32_t e);
void ctts_from_index(trak_t const* trak, ctts_t* ctts, uint32_t s, uint32_t e);

// Rewrites the movie of the context in place for the sample ranges
// [start_sample[i], end_sample[i]) of its tracks and appends the response
// body to *buckets. Returns 1 when the body has been appended, 0 when the
// movie cannot be served (ftyp unreadable, no track with samples, a moov
// too large to write); nothing is appended then.
int output_mp4(mp4_context_t* mp4_context, unsigned int const* start_sample, unsigned int const* end_sample,
               bucket_t** buckets, mp4_split_options_t const* options);

#endif
