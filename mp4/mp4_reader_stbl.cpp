// Readers of the sample table boxes: stts, ctts, stss, stsc, stsz, stco and
// co64. Each count is checked against the payload by division before any
// table is allocated. In a moov read sparse, a table larger than
// MP4_TABLE_IN_FILE_BYTES keeps only its count and where its entries lie
// in the file (entries_at): the box was checked to lie inside the moov,
// and the moov inside the file, so that place holds them.
#define MP4_UNIT "mp4_reader"

#include <memory>

#include "mp4_reader_internal.h"
#include "mp4_table_entries.h"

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

// The table's entries decoded from the cursor (which holds them, as the
// count was checked against it) into entries[0, count).
template <class Entry>
void decode_table(cursor_t& cursor, uint32_t entry_bytes, uint32_t count, Entry* entries) {
  decode_entries(cursor.take(uint64_t{count} * entry_bytes), entry_bytes, count, entries);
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
  if (!read_table_header(cursor, stts.get(), STTS_ENTRY_BYTES)) return nullptr;
  if ((stts->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stts;
  stts->entries.resize(stts->entry_count);
  decode_table(cursor, STTS_ENTRY_BYTES, stts->entry_count, stts->entries.data());
  return stts;
}

std::unique_ptr<ctts_t> ctts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto ctts = std::make_unique<ctts_t>();
  if (!read_table_header(cursor, ctts.get(), CTTS_ENTRY_BYTES)) return nullptr;
  if ((ctts->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return ctts;
  ctts->entries.resize(ctts->entry_count);
  decode_table(cursor, CTTS_ENTRY_BYTES, ctts->entry_count, ctts->entries.data());
  return ctts;
}

std::unique_ptr<stss_t> stss_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stss = std::make_unique<stss_t>();
  if (!read_table_header(cursor, stss.get(), STSS_ENTRY_BYTES)) return nullptr;
  if ((stss->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stss;
  stss->sample_numbers.resize(stss->entry_count);
  decode_table(cursor, STSS_ENTRY_BYTES, stss->entry_count, stss->sample_numbers.data());
  return stss;
}

std::unique_ptr<stsc_t> stsc_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stsc = std::make_unique<stsc_t>();
  if (!read_table_header(cursor, stsc.get(), STSC_ENTRY_BYTES)) return nullptr;
  if ((stsc->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stsc;
  // One spare entry: the output assembly may split an entry in place.
  stsc->entries.resize(static_cast<size_t>(stsc->entry_count) + 1);
  decode_table(cursor, STSC_ENTRY_BYTES, stsc->entry_count, stsc->entries.data());
  return stsc;
}

std::unique_ptr<stsz_t> stsz_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(12)) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "not enough bytes for stsz atom\n");
    return nullptr;
  }
  auto stsz = std::make_unique<stsz_t>();
  stsz->version = cursor.u8();
  stsz->flags = cursor.u24();
  stsz->sample_size = cursor.u32();
  stsz->sample_count = cursor.u32();
  // A constant size leaves nothing more to read.
  if (stsz->sample_size != 0) return stsz;
  if (!cursor.fits(stsz->sample_count, STSZ_ENTRY_BYTES)) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "stsz.entries don't match with size\n");
    return nullptr;
  }
  if ((stsz->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stsz;
  stsz->entry_sizes.resize(stsz->sample_count);
  decode_table(cursor, STSZ_ENTRY_BYTES, stsz->sample_count, stsz->entry_sizes.data());
  return stsz;
}

std::unique_ptr<stco_t> stco_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stco = std::make_unique<stco_t>();
  if (!read_table_header(cursor, stco.get(), STCO_ENTRY_BYTES)) return nullptr;
  if ((stco->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) return stco;
  stco->chunk_offsets.resize(stco->entry_count);
  decode_table(cursor, STCO_ENTRY_BYTES, stco->entry_count, stco->chunk_offsets.data());
  return stco;
}

std::unique_ptr<stco_t> co64_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  cursor_t cursor(buffer, size);
  auto stco = std::make_unique<stco_t>();
  if (!read_table_header(cursor, stco.get(), CO64_ENTRY_BYTES)) return nullptr;
  if ((stco->entries_at = left_in_file(mp4_context, cursor.pos, size)) != 0) {
    stco->co64 = true;  // the entries where they lie are 64-bit
    return stco;
  }
  stco->chunk_offsets.resize(stco->entry_count);
  decode_table(cursor, CO64_ENTRY_BYTES, stco->entry_count, stco->chunk_offsets.data());
  return stco;
}
