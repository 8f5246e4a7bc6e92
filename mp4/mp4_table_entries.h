// One entry of each sample table as the file stores it, decoded in one
// place: the box reader decodes a table it reads into memory with these,
// and a request's reader of a table left in the file decodes the entries
// it reads, one by one, with the same.
#ifndef LUMBREL_MP4_TABLE_ENTRIES_H
#define LUMBREL_MP4_TABLE_ENTRIES_H

#include <cstdint>

#include "mp4_io.h"
#include "mp4_io_box.h"

// Bytes an entry takes in the file.
constexpr uint32_t STTS_ENTRY_BYTES = 8;
constexpr uint32_t CTTS_ENTRY_BYTES = 8;
constexpr uint32_t STSC_ENTRY_BYTES = 12;
constexpr uint32_t STSS_ENTRY_BYTES = 4;
constexpr uint32_t STSZ_ENTRY_BYTES = 4;
constexpr uint32_t STCO_ENTRY_BYTES = 4;
constexpr uint32_t CO64_ENTRY_BYTES = 8;

// The entry at p, which holds its entry_bytes whole (only a chunk offset's
// width depends on them: a co64's or an stco's).
inline void decode_entry(unsigned char const* p, uint32_t, stts_entry_t* e) {
  e->sample_count = read_32(p);
  e->sample_delta = read_32(p + 4);
}
inline void decode_entry(unsigned char const* p, uint32_t, ctts_entry_t* e) {
  e->sample_count = read_32(p);
  e->sample_offset = read_32(p + 4);  // the 32 bits as stored, also when negative
}
inline void decode_entry(unsigned char const* p, uint32_t, stsc_entry_t* e) {
  e->first_chunk = read_32(p) - 1;  // kept 0-based
  e->samples_per_chunk = read_32(p + 4);
  e->sample_description_index = read_32(p + 8);
}
inline void decode_entry(unsigned char const* p, uint32_t, uint32_t* e) { *e = read_32(p); }
inline void decode_entry(unsigned char const* p, uint32_t entry_bytes, uint64_t* e) {
  *e = entry_bytes == CO64_ENTRY_BYTES ? read_64(p) : read_32(p);
}

// count entries from p, which holds them all, into out.
template <class Entry>
void decode_entries(unsigned char const* p, uint32_t entry_bytes, uint32_t count, Entry* out) {
  for (uint32_t i = 0; i != count; ++i, p += entry_bytes) decode_entry(p, entry_bytes, out + i);
}

#endif
