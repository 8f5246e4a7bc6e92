// Queries over the sample tables. They walk the tables from the start on
// every call: the split asks a handful of questions per track and request.
#include "mp4_io_query.h"

#include <algorithm>

namespace {

uint64_t rescale(uint64_t t, uint32_t to_scale, uint32_t from_scale) {
  // A scale of 0 would trap; the movie is refused further up, this only
  // keeps the arithmetic itself safe.
  if (from_scale == 0) return 0;
  return (t * to_scale) / from_scale;
}

}  // namespace

uint64_t moov_time_to_trak_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale) {
  return rescale(t, trak_time_scale, moov_time_scale);
}

uint64_t trak_time_to_moov_time(uint64_t t, uint32_t moov_time_scale, uint32_t trak_time_scale) {
  return rescale(t, moov_time_scale, trak_time_scale);
}

uint32_t stts_get_sample(stts_t const* stts, uint64_t time) {
  uint64_t base = 0;
  uint32_t before = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries; ++i) {
    stts_entry_t const& entry = stts->entries[i];
    uint64_t const end = base + static_cast<uint64_t>(entry.sample_count) * entry.sample_delta;
    if (end >= time) {
      // time >= base here; at base itself no rounding is needed (and a
      // delta of 0 must not be divided by).
      if (time <= base || entry.sample_delta == 0) return before;
      uint64_t const delta = entry.sample_delta;
      uint64_t const within = std::min<uint64_t>((time - base + delta - 1) / delta, entry.sample_count);
      return before + static_cast<uint32_t>(within);
    }
    base = end;
    before += entry.sample_count;
  }
  return before;
}

uint64_t stts_get_time(stts_t const* stts, uint32_t sample) {
  uint64_t time = 0;
  uint64_t before = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries; ++i) {
    stts_entry_t const& entry = stts->entries[i];
    if (before + entry.sample_count > sample)
      return time + static_cast<uint64_t>(entry.sample_delta) * (sample - before);
    time += static_cast<uint64_t>(entry.sample_count) * entry.sample_delta;
    before += entry.sample_count;
  }
  // At or past the last sample: the end of the track.
  return time;
}

uint64_t stts_get_duration(stts_t const* stts) {
  uint64_t duration = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries; ++i)
    duration += static_cast<uint64_t>(stts->entries[i].sample_count) * stts->entries[i].sample_delta;
  return duration;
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

uint32_t stss_get_nearest_keyframe(stss_t const* stss, uint32_t sample) {
  // 0 is no sample number; such entries are passed over.
  uint32_t earlier = 0;
  size_t const entries = table_size(stss->entry_count, stss->sample_numbers);
  for (size_t i = 0; i != entries; ++i) {
    uint32_t const number = stss->sample_numbers[i];
    if (number == 0) continue;
    if (number >= sample) {
      if (number == sample) return sample;
      // No sync sample before the one asked for: the track's first sync
      // sample, so that a cut still begins on a keyframe.
      return earlier != 0 ? earlier : number;
    }
    earlier = number;
  }
  // Every entry lies below: the last one. No sync sample at all: the
  // sample itself, as in a track without the table.
  return earlier != 0 ? earlier : sample;
}

uint32_t stbl_get_nearest_keyframe(stbl_t const* stbl, uint32_t sample) {
  if (!stbl->stss) return sample;  // every sample is a sync sample
  return stss_get_nearest_keyframe(stbl->stss.get(), sample);
}
