// Queries over whole sample tables, walked from the start.
#include "mp4_io_query.h"

#include <algorithm>

uint64_t rescale_time(uint64_t t, uint32_t to_scale, uint32_t from_scale, rounding_t rounding) {
  // A scale of 0 would trap; the movie is refused further up, this only
  // keeps the arithmetic itself safe.
  if (from_scale == 0) return 0;
  // t * to / from as (t / from) * to plus (t % from) * to / from: the
  // second product fits 64 bits, and 32-bit targets have no wider type.
  uint64_t const whole = t / from_scale;
  if (to_scale != 0 && whole > UINT64_MAX / to_scale) return UINT64_MAX;
  uint64_t const part = (t % from_scale) * to_scale;
  uint64_t const result = whole * to_scale + part / from_scale;
  uint64_t const left = part % from_scale;
  bool const round_up =
      rounding == rounding_t::up ? left != 0 : rounding == rounding_t::nearest && left >= from_scale - left;
  if (round_up && result == UINT64_MAX) return UINT64_MAX;
  return result + (round_up ? 1 : 0);
}

int64_t rescale_signed(int64_t t, uint32_t to_scale, uint32_t from_scale, rounding_t rounding) {
  uint64_t const size = t < 0 ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
  uint64_t const rescaled = std::min<uint64_t>(rescale_time(size, to_scale, from_scale, rounding), INT64_MAX);
  return t < 0 ? -static_cast<int64_t>(rescaled) : static_cast<int64_t>(rescaled);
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
