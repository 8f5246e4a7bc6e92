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

void sample_entry_get_adts(sample_entry_t const* entry, uint32_t size, unsigned char* buffer) {
  static uint32_t const rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  unsigned int frequency_index = 4;  // unknown rates are announced as 44100 Hz
  for (unsigned int i = 0; i != sizeof(rates) / sizeof(rates[0]); ++i)
    if (rates[i] == entry->sample_rate) frequency_index = i;

  unsigned int const profile = 1;  // AAC LC
  unsigned int const channels = entry->channel_count & 7u;
  uint32_t const frame_length = (size + 7) & 0x1FFFu;
  uint32_t const fullness = 0x7FF;

  buffer[0] = 0xFF;
  buffer[1] = 0xF1;  // syncword end, MPEG-4, layer 0, no CRC
  buffer[2] = static_cast<unsigned char>((profile << 6) | (frequency_index << 2) | (channels >> 2));
  buffer[3] = static_cast<unsigned char>(((channels & 3u) << 6) | (frame_length >> 11));
  buffer[4] = static_cast<unsigned char>((frame_length >> 3) & 0xFFu);
  buffer[5] = static_cast<unsigned char>(((frame_length & 7u) << 5) | (fullness >> 6));
  buffer[6] = static_cast<unsigned char>((fullness & 0x3Fu) << 2);
}

uint32_t trak_bitrate(trak_t const* trak) {
  if (trak->samples.size() <= trak->sample_count || !trak->mdia || !trak->mdia->mdhd) return 0;
  uint64_t const end = trak->samples[trak->sample_count].pts;
  if (end == 0) return 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i != trak->sample_count; ++i) bytes += trak->samples[i].size;
  return static_cast<uint32_t>(bytes * trak->mdia->mdhd->timescale / end * 8);
}

tfra_entry_t* tfra_add(tfra_t* tfra, tfra_entry_t const* entry) {
  if (tfra->entries.size() <= tfra->number_of_entry) tfra->entries.resize(size_t{tfra->number_of_entry} + 1);
  tfra->entries[tfra->number_of_entry] = *entry;
  return &tfra->entries[tfra->number_of_entry++];
}
