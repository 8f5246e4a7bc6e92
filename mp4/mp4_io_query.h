// Read-only questions asked of whole sample tables (what the writer asks
// of the tables it builds: their length and sample counts) and time scale
// conversion. None of them prints anything. Which sample, where and when
// is asked of a track's sample layer (pipeline/track_samples.h).
#ifndef LUMBREL_MP4_IO_QUERY_H
#define LUMBREL_MP4_IO_QUERY_H

#include <cstdint>

#include "mp4_io_box.h"

// t * to_scale / from_scale without overflow, rounded down, up or to the
// nearest tick (halves up), saturated at UINT64_MAX; a source scale of 0
// gives 0 instead of dividing by zero. Every change of time scale goes
// through it.
enum class rounding_t { down, up, nearest };
uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale,
                      rounding_t rounding = rounding_t::down);
// The same of a signed time: its size rescaled, its sign kept, within
// INT64_MAX.
int64_t rescale_signed(int64_t t, uint32_t to_scale, uint32_t from_scale,
                       rounding_t rounding = rounding_t::down);

// Whether `described` samples of a constant size can all lie in a file of
// filesize bytes (0: not known, taken as room enough). A size past what
// the file holds puts samples outside it: the track is refused, never
// shortened to what fits.
bool constant_sizes_fit(uint64_t described, uint32_t size, uint64_t filesize);

uint64_t stts_get_duration(stts_t const* stts);
uint32_t stts_get_samples(stts_t const* stts);
uint32_t ctts_get_samples(ctts_t const* ctts);

#endif
