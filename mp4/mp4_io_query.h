// Read-only questions asked of the sample tables: time <-> sample, track
// length, nearest keyframe, time scale conversion. None of them prints
// anything.
#ifndef LUMBREL_MP4_IO_QUERY_H
#define LUMBREL_MP4_IO_QUERY_H

#include <cstdint>

#include "mp4_io_box.h"

// Rescale a time between the movie's and a track's time scale (movie scale
// first in both). 64-bit product (wrapping), truncating division; a target
// or source scale of 0 gives 0 instead of dividing by zero.
uint64_t moov_time_to_trak_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale);
uint64_t trak_time_to_moov_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale);

// 0-based index of the first sample whose decoding time is at or after t
// (the total sample count when t lies beyond the last sample).
uint32_t stts_get_sample(stts_t const* stts, uint64_t time);
// Decoding time of 0-based sample s; the track's duration for s at or above
// the total sample count.
uint64_t stts_get_time(stts_t const* stts, uint32_t sample);
uint64_t stts_get_duration(stts_t const* stts);
uint32_t stts_get_samples(stts_t const* stts);
uint32_t ctts_get_samples(ctts_t const* ctts);

// 1-based number of the last sync sample at or before the 1-based sample
// number given. When no sync sample lies at or before it, the track's first
// sync sample; with an empty table, the number given.
uint32_t stss_get_nearest_keyframe(stss_t const* stss, uint32_t sample);
// The same over the table's stss; without one every sample is a sync sample.
uint32_t stbl_get_nearest_keyframe(stbl_t const* stbl, uint32_t sample);

#endif
