// Readers of the movie's header boxes: mvhd, tkhd, mdhd, hdlr, vmhd, smhd,
// dref and elst.
#define MP4_UNIT "mp4_reader"

#include <cstring>
#include <memory>

#include "mp4_reader_internal.h"

namespace {

// Version 0 stores times in 32 bits, every other version in 64 bits.
uint64_t read_time(cursor_t& cursor, uint32_t version) { return version == 0 ? cursor.u32() : cursor.u64(); }

// Takes four bytes, one of version and three of flags, and reports no failure itself. Callers
// either ask has() beforehand or check ok() afterwards.
void read_full_box_header(cursor_t& cursor, uint32_t* version, uint32_t* flags) {
  *version = cursor.u8();
  *flags = cursor.u24();
}

}  // namespace

// The context is unused, but the parameter keeps the signature that atom_attach calls. A null
// result makes atom_attach return 0, and the half-filled record is released with its unique_ptr.
std::unique_ptr<mvhd_t> mvhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  auto mvhd = std::make_unique<mvhd_t>();
  read_full_box_header(cursor, &mvhd->version, &mvhd->flags);
  // The version must be known before the size can be judged. Version 0 needs 100 bytes; the two
  // dates and the duration each grow by 4 bytes in the other versions, so 100 + 3 * 4 = 112. Bytes
  // beyond the minimum are ignored.
  if (!cursor.ok() || size < (mvhd->version == 0 ? 100u : 112u)) return nullptr;
  mvhd->creation_time = read_time(cursor, mvhd->version);
  mvhd->modification_time = read_time(cursor, mvhd->version);
  mvhd->timescale = cursor.u32();
  mvhd->duration = read_time(cursor, mvhd->version);
  // Rate and volume stay in their raw fixed-point form: a rate of 1.0 is 0x00010000.
  mvhd->rate = cursor.u32();
  mvhd->volume = static_cast<uint16_t>(cursor.u16());
  mvhd->reserved1 = static_cast<uint16_t>(cursor.u16());
  for (uint32_t& v : mvhd->reserved2) v = cursor.u32();
  for (uint32_t& v : mvhd->matrix) v = cursor.u32();
  for (uint32_t& v : mvhd->pre_defined) v = cursor.u32();
  mvhd->next_track_id = cursor.u32();
  if (!cursor.ok()) return nullptr;
  return mvhd;
}

// Follows the same steps as mvhd_read, but here the track id and a reserved word stand between the
// dates and the duration, so the order of the reads matters.
std::unique_ptr<tkhd_t> tkhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  auto tkhd = std::make_unique<tkhd_t>();
  read_full_box_header(cursor, &tkhd->version, &tkhd->flags);
  // 84 bytes with 32-bit times; three 64-bit times add 12, giving 96.
  if (!cursor.ok() || size < (tkhd->version == 0 ? 84u : 96u)) return nullptr;
  tkhd->creation_time = read_time(cursor, tkhd->version);
  tkhd->modification_time = read_time(cursor, tkhd->version);
  tkhd->track_id = cursor.u32();
  tkhd->reserved = cursor.u32();
  tkhd->duration = read_time(cursor, tkhd->version);
  for (uint32_t& v : tkhd->reserved2) v = cursor.u32();
  tkhd->layer = static_cast<uint16_t>(cursor.u16());
  tkhd->alternate_group = static_cast<uint16_t>(cursor.u16());
  tkhd->volume = static_cast<uint16_t>(cursor.u16());
  tkhd->reserved3 = static_cast<uint16_t>(cursor.u16());
  for (uint32_t& v : tkhd->matrix) v = cursor.u32();
  // Width and height are 16.16 fixed point, kept unconverted: 1920 pixels read as 0x07800000.
  tkhd->width = cursor.u32();
  tkhd->height = cursor.u32();
  if (!cursor.ok()) return nullptr;
  return tkhd;
}

std::unique_ptr<mdhd_t> mdhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  auto mdhd = std::make_unique<mdhd_t>();
  read_full_box_header(cursor, &mdhd->version, &mdhd->flags);
  // Version 0 is 4 bytes of header, four 32-bit fields and two 16-bit ones, 24 in all; the wider
  // times make it 36.
  if (!cursor.ok() || size < (mdhd->version == 0 ? 24u : 36u)) return nullptr;
  mdhd->creation_time = read_time(cursor, mdhd->version);
  mdhd->modification_time = read_time(cursor, mdhd->version);
  mdhd->timescale = cursor.u32();
  mdhd->duration = read_time(cursor, mdhd->version);
  // Three 5-bit letters, each stored as its code minus 0x60; the pad bit goes.
  unsigned int const language = cursor.u16();
  // For example 0x55C4 splits into 0x15, 0x0E and 0x04, which become 0x75, 0x6E and 0x64: "und".
  mdhd->language[0] = ((language >> 10) & 0x1F) + 0x60;
  mdhd->language[1] = ((language >> 5) & 0x1F) + 0x60;
  mdhd->language[2] = (language & 0x1F) + 0x60;
  mdhd->pre_defined = cursor.u16();
  if (!cursor.ok()) return nullptr;
  return mdhd;
}

// The fixed part is 24 bytes, the header and five 32-bit fields; whatever follows is the name.
std::unique_ptr<hdlr_t> hdlr_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(24)) return nullptr;
  auto hdlr = std::make_unique<hdlr_t>();
  read_full_box_header(cursor, &hdlr->version, &hdlr->flags);
  hdlr->pre_defined = cursor.u32();
  hdlr->handler_type = cursor.u32();
  hdlr->reserved1 = cursor.u32();
  hdlr->reserved2 = cursor.u32();
  hdlr->reserved3 = cursor.u32();
  uint64_t const n = cursor.remaining();
  // Without name bytes the name stays unset, which differs from a name of length zero. Leaving
  // here also keeps n - 1 below from wrapping and the count byte from being read past the end.
  if (n == 0) return hdlr;
  unsigned char const* name = cursor.take(n);
  uint64_t length = n;
  // Files of the QuickTime family count the name instead of terminating it.
  if (hdlr->pre_defined == fourcc("mhlr")) {
    // The count byte is itself one of the n bytes, so at most n - 1 can follow it. With n = 5, a
    // count of 3 gives 3 and a count of 9 is cut to 4. The count must be read before the pointer
    // moves past it.
    length = read_8(name) < n - 1 ? read_8(name) : n - 1;
    ++name;
  }
  // The name ends at its first zero byte, if it has one.
  void const* zero = std::memchr(name, 0, length);
  // This also shortens a counted name that holds a zero byte: a count of 4 over "ab", zero, "c"
  // leaves 2.
  if (zero) length = static_cast<uint64_t>(static_cast<unsigned char const*>(zero) - name);
  hdlr->name.emplace(reinterpret_cast<char const*>(name), length);
  return hdlr;
}

std::unique_ptr<vmhd_t> vmhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  // 4 bytes of header, 2 of graphics mode and 6 for three colour values. This one check covers the
  // reads below, so ok() is not asked again.
  if (!cursor.has(12)) return nullptr;
  auto vmhd = std::make_unique<vmhd_t>();
  read_full_box_header(cursor, &vmhd->version, &vmhd->flags);
  vmhd->graphics_mode = static_cast<uint16_t>(cursor.u16());
  for (uint16_t& v : vmhd->opcolor) v = static_cast<uint16_t>(cursor.u16());
  return vmhd;
}

std::unique_ptr<smhd_t> smhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(8)) return nullptr;
  auto smhd = std::make_unique<smhd_t>();
  read_full_box_header(cursor, &smhd->version, &smhd->flags);
  smhd->balance = static_cast<uint16_t>(cursor.u16());
  smhd->reserved = static_cast<uint16_t>(cursor.u16());
  return smhd;
}

// Keeps only the flags word of each entry; the type and any location string are passed over.
std::unique_ptr<dref_t> dref_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  // Version, flags, count and at least one 12-byte entry.
  cursor_t cursor(buffer, size);
  if (!cursor.has(20)) return nullptr;
  auto dref = std::make_unique<dref_t>();
  read_full_box_header(cursor, &dref->version, &dref->flags);
  dref->entry_count = cursor.u32();
  if (dref->entry_count == 0) return dref;
  // Every entry is a full box of at least 12 bytes.
  constexpr uint64_t entry_header = 12;
  // Must come before the resize, so that a count the payload cannot hold allocates nothing.
  if (!cursor.fits(dref->entry_count, entry_header)) return nullptr;
  dref->entries.resize(dref->entry_count);
  for (dref_table_t& entry : dref->entries) {
    // A second cursor reads the entry's header while the outer one stays at the entry's start,
    // because entry_size counts from there.
    cursor_t box(cursor.pos, cursor.remaining());
    uint32_t const entry_size = box.u32();
    box.u32();  // 'url ' or 'urn '
    // The whole word is kept, so the entry's version sits in the top 8 bits above its 24 flag
    // bits.
    entry.flags = box.u32();
    // The count check assumed minimal entries, so larger ones can still use up the payload early:
    // with 24 bytes and two entries, a first entry of 20 leaves 4, too few for the second header.
    // A size below 12 would place the next entry inside this one.
    if (!box.ok() || entry_size < entry_header || !cursor.skip(entry_size)) return nullptr;
  }
  return dref;
}

std::unique_ptr<elst_t> elst_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(8)) return nullptr;
  auto elst = std::make_unique<elst_t>();
  read_full_box_header(cursor, &elst->version, &elst->flags);
  elst->entry_count = cursor.u32();
  // An entry is two 32-bit fields and two 16-bit ones, 12 bytes, or 20 when the first two are
  // 64-bit. Checking the full count here bounds both the allocation and the reads in the loop.
  if (!cursor.fits(elst->entry_count, elst->version == 0 ? 12 : 20)) return nullptr;
  elst->entries.resize(elst->entry_count);
  for (elst_entry_t& entry : elst->entries) {
    if (elst->version == 0) {
      entry.segment_duration = cursor.u32();
      // Sign-extended: -1 marks an empty edit.
      entry.media_time = static_cast<int32_t>(cursor.u32());
    } else {
      entry.segment_duration = cursor.u64();
      entry.media_time = static_cast<int64_t>(cursor.u64());
    }
    // The rate is split into a signed whole part and a fraction; normal speed is 1 and 0.
    entry.media_rate_integer = static_cast<int16_t>(cursor.u16());
    entry.media_rate_fraction = static_cast<int16_t>(cursor.u16());
  }
  return elst;
}
