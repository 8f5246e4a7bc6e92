// Queries over whole sample tables, walked from the start.
#include "mp4_io_query.h"

#include <algorithm>

uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale, bool up) {
  // A scale of 0 would trap; the movie is refused further up, this only
  // keeps the arithmetic itself safe.
  if (from_scale == 0) return 0;
  // t * to / from as (t / from) * to plus (t % from) * to / from: the
  // second product fits 64 bits, and 32-bit targets have no wider type.
  uint64_t const whole = t / from_scale;
  if (to_scale != 0 && whole > UINT64_MAX / to_scale) return UINT64_MAX;
  uint64_t const part = (t % from_scale) * to_scale;
  uint64_t const result = whole * to_scale + part / from_scale;
  bool const round_up = up && part % from_scale != 0;
  if (round_up && result == UINT64_MAX) return UINT64_MAX;
  return result + (round_up ? 1 : 0);
}

uint64_t moov_time_to_trak_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale) {
  return rescale_time(t, trak_time_scale, moov_time_scale);
}

uint64_t trak_time_to_moov_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale) {
  return rescale_time(t, moov_time_scale, trak_time_scale);
}

uint64_t stts_get_duration(stts_t const* stts) {
  uint64_t duration = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries; ++i)
    duration += static_cast<uint64_t>(stts->entries[i].sample_count) * stts->entries[i].sample_delta;
  return duration;
}

bool constant_sizes_fit(uint64_t described, uint32_t size, uint64_t filesize) {
  return filesize == 0 || size == 0 || described <= filesize / size;
}

uint32_t stts_get_samples(stts_t const* stts) {
  uint32_t samples = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries; ++i) samples += stts->entries[i].sample_count;
  return samples;
}

uint32_t ctts_get_samples(ctts_t const* ctts) {
  uint32_t samples = 0;
  size_t const entries = table_size(ctts->entry_count, ctts->entries);
  for (size_t i = 0; i != entries; ++i) samples += ctts->entries[i].sample_count;
  return samples;
}
