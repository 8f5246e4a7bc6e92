// Readers of the sample table boxes: stts, ctts, stss, stsc, stsz, stco and
// co64. Each count is checked against the payload by division before any
// table is allocated. In a moov read sparse, a table larger than
// MP4_TABLE_IN_FILE_BYTES keeps only its count and where its entries lie
// in the file (entries_at): the box was checked to lie inside the moov,
// and the moov inside the file, so that place holds them.
#define MP4_UNIT "mp4_reader"

#include <memory>

#include "mp4_reader_internal.h"

namespace {

// Version, flags and the entry count, then room for `count` entries of
// `entry_size` bytes. False when the payload does not hold them.
template <typename T>
bool read_table_header(cursor_t& cursor, T* box, uint64_t entry_size) {
  if (!cursor.has(8)) return false;
  box->version = cursor.u8();
  box->flags = cursor.u24();
  box->entry_count = cursor.u32();
  return cursor.fits(box->entry_count, entry_size);
}

// Where the entries at `entries` lie in the file when the sparse read left
// them there; 0 when they are in the buffer.
uint64_t left_in_file(mp4_context_t const* mp4_context, unsigned char const* entries, uint64_t payload_size) {
  unsigned char const* moov = mp4_context ? mp4_context->sparse_moov.data() : nullptr;
  if (!moov || payload_size <= MP4_TABLE_IN_FILE_BYTES) return 0;
  return mp4_context->moov_atom.start + static_cast<uint64_t>(entries - moov);
}

}  // namespace

std::unique_ptr<stts_t> stts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stts = std::make_unique<stts_t>();
  if (!read_table_header(cursor, stts.get(), 8)) return nullptr;
  if ((stts->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stts;
  stts->entries.resize(stts->entry_count);
  for (stts_entry_t& entry : stts->entries) {
    entry.sample_count = cursor.u32();
    entry.sample_delta = cursor.u32();
  }
  return stts;
}

std::unique_ptr<ctts_t> ctts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto ctts = std::make_unique<ctts_t>();
  if (!read_table_header(cursor, ctts.get(), 8)) return nullptr;
  if ((ctts->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return ctts;
  ctts->entries.resize(ctts->entry_count);
  for (ctts_entry_t& entry : ctts->entries) {
    entry.sample_count = cursor.u32();
    entry.sample_offset = cursor.u32();  // the 32 bits as stored, also when negative
  }
  return ctts;
}

std::unique_ptr<stss_t> stss_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stss = std::make_unique<stss_t>();
  if (!read_table_header(cursor, stss.get(), 4)) return nullptr;
  if ((stss->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stss;
  stss->sample_numbers.resize(stss->entry_count);
  for (uint32_t& sample_number : stss->sample_numbers) sample_number = cursor.u32();
  return stss;
}

std::unique_ptr<stsc_t> stsc_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stsc = std::make_unique<stsc_t>();
  if (!read_table_header(cursor, stsc.get(), 12)) return nullptr;
  if ((stsc->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stsc;
  // One spare entry: the output assembly may split an entry in place.
  stsc->entries.resize(static_cast<size_t>(stsc->entry_count) + 1);
  for (uint32_t i = 0; i != stsc->entry_count; ++i) {
    stsc_entry_t& entry = stsc->entries[i];
    entry.first_chunk = cursor.u32() - 1;  // kept 0-based
    entry.samples_per_chunk = cursor.u32();
    entry.sample_description_index = cursor.u32();
  }
  return stsc;
}

std::unique_ptr<stsz_t> stsz_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(12)) {
    MP4_ERROR(mp4_context->verbosity, "%s", "Error: not enough bytes for stsz atom\n");
    return nullptr;
  }
  auto stsz = std::make_unique<stsz_t>();
  stsz->version = cursor.u8();
  stsz->flags = cursor.u24();
  stsz->sample_size = cursor.u32();
  stsz->sample_count = cursor.u32();
  // A constant size leaves nothing more to read.
  if (stsz->sample_size != 0) return stsz;
  if (!cursor.fits(stsz->sample_count, 4)) {
    MP4_ERROR(mp4_context->verbosity, "%s", "Error: stsz.entries don't match with size\n");
    return nullptr;
  }
  if ((stsz->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stsz;
  stsz->entry_sizes.resize(stsz->sample_count);
  for (uint32_t& entry_size : stsz->entry_sizes) entry_size = cursor.u32();
  return stsz;
}

std::unique_ptr<stco_t> stco_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stco = std::make_unique<stco_t>();
  if (!read_table_header(cursor, stco.get(), 4)) return nullptr;
  if ((stco->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stco;
  stco->chunk_offsets.resize(stco->entry_count);
  for (uint64_t& offset : stco->chunk_offsets) offset = cursor.u32();
  return stco;
}

std::unique_ptr<stco_t> co64_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stco = std::make_unique<stco_t>();
  if (!read_table_header(cursor, stco.get(), 8)) return nullptr;
  if ((stco->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) {
    stco->co64 = true;  // the entries where they lie are 64-bit
    return stco;
  }
  stco->chunk_offsets.resize(stco->entry_count);
  for (uint64_t& offset : stco->chunk_offsets) offset = cursor.u64();
  return stco;
}
