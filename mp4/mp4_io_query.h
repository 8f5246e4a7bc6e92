// Read-only questions asked of the sample tables: time <-> sample, track
// length, nearest keyframe, time scale conversion, plus two small helpers
// for audio streams and fragment indexes. None of them prints anything.
#ifndef LUMBREL_MP4_IO_QUERY_H
#define LUMBREL_MP4_IO_QUERY_H

#include <cstdint>

#include "mp4_io_box.h"

// t * to_scale / from_scale without overflow, rounded down (or up),
// saturated at UINT64_MAX; a source scale of 0 gives 0 instead of dividing
// by zero. Every change of time scale goes through it.
uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale, bool up = false);
// Rescale a time between the movie's and a track's time scale (movie scale
// first in both), rounded down.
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

// The 7-byte ADTS header (AAC LC, no CRC) for one raw frame of `size` bytes.
void sample_entry_get_adts(sample_entry_t const* entry, uint32_t size, unsigned char* buffer);

// Average bit rate (bits per second) of a track with a built sample index.
uint32_t trak_bitrate(trak_t const* trak);

// Appends a copy of entry; returns the copy inside the table (valid until
// the table grows again).
tfra_entry_t* tfra_add(tfra_t* tfra, tfra_entry_t const* entry);

#endif
