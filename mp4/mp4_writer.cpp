#define MP4_UNIT "mp4_writer"

#include "mp4_writer.h"

#include <algorithm>
#include <cstring>

#include "mp4_io.h"

namespace {

// Where the box code puts its bytes. With a null base nothing is stored and
// only the position moves: that is the measuring pass, which runs the same
// layout code as the real one and so reports exactly what it would write.
struct out_t {
  unsigned char* base;
  uint64_t pos;

  bool measuring() const { return base == nullptr; }
  unsigned char* here() const { return base + pos; }  // only when writing

  void u8(unsigned int v) { put(write_8, v, 1); }
  void u16(unsigned int v) { put(write_16, v, 2); }
  void u24(unsigned int v) { put(write_24, v, 3); }
  void u32(uint32_t v) {
    if (!measuring()) write_32(here(), v);
    pos += 4;
  }
  void u64(uint64_t v) {
    if (!measuring()) write_64(here(), v);
    pos += 8;
  }
  // A field of 1 to 4 bytes whose width a box header chooses.
  void un(unsigned int bytes, uint32_t v) {
    if (!measuring()) write_n(here(), bytes * 8, v);
    pos += bytes;
  }
  void zeros(uint64_t n) {
    if (!measuring() && n != 0) std::memset(here(), 0, n);
    pos += n;
  }
  void bytes(void const* data, uint64_t n) {
    if (!measuring() && n != 0) std::memcpy(here(), data, n);
    pos += n;
  }
  void u32_at(uint64_t at, uint32_t v) {
    if (!measuring()) write_32(base + at, v);
  }
  // The version byte and the 24 flag bits of a full box, as held.
  void version_flags(uint32_t version, uint32_t flags) {
    u8(version & 0xFF);
    u24(flags & 0xFFFFFF);
  }

 private:
  void put(unsigned char* (*fn)(unsigned char*, unsigned int), unsigned int v, unsigned int n) {
    if (!measuring()) fn(here(), v);
    pos += n;
  }
};

using body_t = void (*)(void const* atom, out_t& out);

// The one way a box is framed: reserve the 8-byte header, write the type,
// let the body run, then patch the size, which is known only now.
template <typename Body>
void emit_box(out_t& out, uint32_t type, Body&& body) {
  uint64_t const start = out.pos;
  out.pos += 8;
  out.u32_at(start + 4, type);
  body();
  out.u32_at(start, static_cast<uint32_t>(out.pos - start));
}

struct row_t {
  uint32_t type;
  void const* source;  // null: the child is absent
  body_t body;
};

void emit_row(out_t& out, row_t const& row) {
  if (row.source == nullptr) return;
  emit_box(out, row.type, [&] { row.body(row.source, out); });
}

template <size_t N>
void emit_rows(out_t& out, row_t const (&rows)[N]) {
  for (row_t const& row : rows) emit_row(out, row);
}

// Unknown children go back byte for byte. The stored copy's own length is
// used, not its 32-bit size field, so atoms with a 64-bit size (or the
// size-0 form) come out whole.
void emit_unknown(out_t& out, unknown_atom_t const* atom) {
  for (; atom != nullptr; atom = atom->next.get()) out.bytes(atom->atom.data(), atom->atom.size());
}

// A table is written with the entries it really holds: a count above the
// table's size would make the writer read past it, and writing the count
// of what is written keeps the box consistent.
template <typename T>
uint32_t held(uint32_t count, std::vector<T> const& table) {
  return static_cast<uint32_t>(table_size(count, table));
}


// Runs a body at buffer and returns the position after it (the public form
// of every box writer).
unsigned char* write_body(body_t body, void const* atom, unsigned char* buffer) {
  out_t out{buffer, 0};
  body(atom, out);
  return buffer + out.pos;
}

// A whole top-level box at buffer, header included; returns its size.
uint64_t write_box(uint32_t type, body_t body, void const* atom, unsigned char* buffer) {
  if (atom == nullptr) return 0;
  out_t out{buffer, 0};
  emit_row(out, {type, atom, body});
  return out.pos;
}

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// ---------------------------------------------------------------------------
// Header boxes.

// Times, time scale and duration as the movie and media headers share them.
void times_and_duration(out_t& out, uint32_t version, uint64_t creation_time, uint64_t modification_time,
                        uint32_t timescale, uint64_t duration) {
  if (version != 0) {
    out.u64(creation_time);
    out.u64(modification_time);
    out.u32(timescale);
    out.u64(duration);
  } else {
    out.u32(static_cast<uint32_t>(creation_time));
    out.u32(static_cast<uint32_t>(modification_time));
    out.u32(timescale);
    out.u32(static_cast<uint32_t>(duration));
  }
}

void mvhd_body(void const* atom, out_t& out) {
  auto const* mvhd = static_cast<mvhd_t const*>(atom);
  out.version_flags(mvhd->version, mvhd->flags);
  times_and_duration(out, mvhd->version, mvhd->creation_time, mvhd->modification_time, mvhd->timescale,
                     mvhd->duration);
  out.u32(mvhd->rate);
  out.u16(mvhd->volume);
  out.u16(mvhd->reserved1);
  for (uint32_t v : mvhd->reserved2) out.u32(v);
  for (uint32_t v : mvhd->matrix) out.u32(v);
  for (uint32_t v : mvhd->pre_defined) out.u32(v);
  out.u32(mvhd->next_track_id);
}

void tkhd_body(void const* atom, out_t& out) {
  auto const* tkhd = static_cast<tkhd_t const*>(atom);
  out.version_flags(tkhd->version, tkhd->flags);
  if (tkhd->version != 0) {
    out.u64(tkhd->creation_time);
    out.u64(tkhd->modification_time);
    out.u32(tkhd->track_id);
    out.u32(tkhd->reserved);
    out.u64(tkhd->duration);
  } else {
    out.u32(static_cast<uint32_t>(tkhd->creation_time));
    out.u32(static_cast<uint32_t>(tkhd->modification_time));
    out.u32(tkhd->track_id);
    out.u32(tkhd->reserved);
    out.u32(static_cast<uint32_t>(tkhd->duration));
  }
  for (uint32_t v : tkhd->reserved2) out.u32(v);
  out.u16(tkhd->layer);
  out.u16(tkhd->alternate_group);
  out.u16(tkhd->volume);
  out.u16(tkhd->reserved3);
  for (uint32_t v : tkhd->matrix) out.u32(v);
  out.u32(tkhd->width);
  out.u32(tkhd->height);
}

// The record holds each letter as its 5-bit code plus 0x60; masking keeps a
// stray value from spilling into its neighbours or the pad bit.
unsigned int pack_language(uint32_t const (&language)[3]) {
  unsigned int packed = 0;
  for (uint32_t letter : language) packed = (packed << 5) | ((letter - 0x60) & 0x1F);
  return packed;
}

void mdhd_body(void const* atom, out_t& out) {
  auto const* mdhd = static_cast<mdhd_t const*>(atom);
  out.version_flags(mdhd->version, mdhd->flags);
  times_and_duration(out, mdhd->version, mdhd->creation_time, mdhd->modification_time, mdhd->timescale,
                     mdhd->duration);
  out.u16(pack_language(mdhd->language));
  out.u16(mdhd->pre_defined);
}

void hdlr_body(void const* atom, out_t& out) {
  auto const* hdlr = static_cast<hdlr_t const*>(atom);
  out.version_flags(hdlr->version, hdlr->flags);
  out.u32(hdlr->pre_defined);
  out.u32(hdlr->handler_type);
  out.u32(hdlr->reserved1);
  out.u32(hdlr->reserved2);
  out.u32(hdlr->reserved3);
  if (!hdlr->name) return;
  std::string const& name = *hdlr->name;
  if (hdlr->pre_defined == fourcc("mhlr")) {
    // QuickTime's counted string: one length byte, so at most 255 bytes go
    // out; a longer name would make the count disagree with the bytes.
    uint64_t const length = std::min<uint64_t>(name.size(), 255);
    out.u8(static_cast<unsigned int>(length));
    out.bytes(name.data(), length);
  } else {
    out.bytes(name.data(), name.size());
    out.u8(0);
  }
}

void vmhd_body(void const* atom, out_t& out) {
  auto const* vmhd = static_cast<vmhd_t const*>(atom);
  out.version_flags(vmhd->version, vmhd->flags);
  out.u16(vmhd->graphics_mode);
  for (uint16_t v : vmhd->opcolor) out.u16(v);
}

void smhd_body(void const* atom, out_t& out) {
  auto const* smhd = static_cast<smhd_t const*>(atom);
  out.version_flags(smhd->version, smhd->flags);
  out.u16(smhd->balance);
  out.u16(smhd->reserved);
}

// Every entry is written, so the count stays true and the sample entries'
// data reference indexes keep pointing at the same entries. A self-contained
// entry (flag 1) is the bare 12-byte "url "; any other keeps its flags and
// carries the strings the record holds ("urn " when it has a name), with an
// empty location rather than none, as the box requires one.
void dref_entry(out_t& out, dref_table_t const& entry) {
  if (entry.flags & 1) {
    emit_box(out, fourcc("url "), [&] { out.u32(entry.flags); });
    return;
  }
  if (entry.name) {
    emit_box(out, fourcc("urn "), [&] {
      out.u32(entry.flags);
      out.bytes(entry.name->data(), entry.name->size());
      out.u8(0);
      if (entry.location) {
        out.bytes(entry.location->data(), entry.location->size());
        out.u8(0);
      }
    });
    return;
  }
  emit_box(out, fourcc("url "), [&] {
    out.u32(entry.flags);
    if (entry.location) out.bytes(entry.location->data(), entry.location->size());
    out.u8(0);
  });
}

void dref_body(void const* atom, out_t& out) {
  auto const* dref = static_cast<dref_t const*>(atom);
  uint32_t const count = held(dref->entry_count, dref->entries);
  out.version_flags(dref->version, dref->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) dref_entry(out, dref->entries[i]);
}

void elst_body(void const* atom, out_t& out) {
  auto const* elst = static_cast<elst_t const*>(atom);
  uint32_t const count = held(elst->entry_count, elst->entries);
  out.version_flags(elst->version, elst->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    elst_entry_t const& entry = elst->entries[i];
    uint64_t const media_time = static_cast<uint64_t>(entry.media_time);
    if (elst->version != 0) {
      out.u64(entry.segment_duration);
      out.u64(media_time);
    } else {
      out.u32(static_cast<uint32_t>(entry.segment_duration));
      out.u32(static_cast<uint32_t>(media_time));
    }
    out.u16(static_cast<uint16_t>(entry.media_rate_integer));
    out.u16(static_cast<uint16_t>(entry.media_rate_fraction));
  }
}

// ---------------------------------------------------------------------------
// Sample descriptions.

void avcc_body(void const* atom, out_t& out) {
  auto const* entry = static_cast<sample_entry_t const*>(atom);
  if (entry->codec_private_data) out.bytes(entry->codec_private_data, entry->codec_private_data_length);
}

// Bytes taken by an expandable descriptor length (shortest form).
unsigned int descriptor_length_size(uint32_t length) {
  if (length < 0x80) return 1;
  if (length < 0x4000) return 2;
  if (length < 0x200000) return 3;
  return 4;
}

// 7-bit groups, most significant first, bit 7 set on all but the last.
void descriptor_length(out_t& out, uint32_t length) {
  for (unsigned int i = descriptor_length_size(length); i-- != 0;)
    out.u8(((length >> (7 * i)) & 0x7F) | (i != 0 ? 0x80 : 0));
}

void esds_body(void const* atom, out_t& out) {
  auto const* entry = static_cast<sample_entry_t const*>(atom);
  uint32_t const length = entry->codec_private_data ? entry->codec_private_data_length : 0;
  uint32_t const decoder_config = length == 0 ? 13 : 13 + 1 + descriptor_length_size(length) + length;
  uint32_t const es = 3 + 1 + descriptor_length_size(decoder_config) + decoder_config + 3;

  out.version_flags(0, 0);
  out.u8(0x03);  // ES descriptor
  descriptor_length(out, es);
  out.u16(1);  // ES_ID
  out.u8(0);   // no dependency, URL or OCR stream; priority 0

  out.u8(0x04);  // decoder configuration
  descriptor_length(out, decoder_config);
  out.u8(0x40);  // MPEG-4 audio
  out.u8(0x15);  // audio stream, not upstream, reserved bit
  out.u24(0);    // bufferSizeDB
  out.u32(0);    // maxBitrate
  out.u32(0);    // avgBitrate
  if (length != 0) {
    out.u8(0x05);  // decoder specific information
    descriptor_length(out, length);
    out.bytes(entry->codec_private_data, length);
  }

  out.u8(0x06);  // SL configuration
  out.u8(1);
  out.u8(2);  // predefined for MP4 files
}

void video_entry_fields(out_t& out, video_sample_entry_t const& video) {
  out.u16(video.pre_defined);
  out.u16(video.reserved);
  for (uint32_t v : video.pre_defined2) out.u32(v);
  out.u16(video.width);
  out.u16(video.height);
  out.u32(video.horizresolution);
  out.u32(video.vertresolution);
  out.u32(video.reserved2);
  out.u16(video.frame_count);
  out.bytes(video.compressorname, sizeof video.compressorname);
  out.u16(video.depth);
  out.u16(static_cast<uint16_t>(video.pre_defined3));
}

void audio_entry_fields(out_t& out, audio_sample_entry_t const& audio) {
  for (uint32_t v : audio.reserved) out.u32(v);
  out.u16(audio.channel_count);
  out.u16(audio.sample_size);
  out.u16(audio.pre_defined);
  out.u16(audio.reserved2);
  out.u32(audio.sample_rate);
}

// A sample entry built in memory, from its records.
void rebuilt_entry_body(sample_entry_t const& entry, out_t& out) {
  out.zeros(6);
  out.u16(1);  // data reference index
  if (entry.video) {
    video_entry_fields(out, *entry.video);
    emit_row(out, {fourcc("avcC"), &entry, avcc_body});
  } else if (entry.audio) {
    audio_entry_fields(out, *entry.audio);
    emit_row(out, {fourcc("esds"), &entry, esds_body});
  }
}

void sample_entry_body(sample_entry_t const& entry, out_t& out) {
  emit_box(out, entry.fourcc, [&] {
    // An entry read from a file goes back exactly as read, children no
    // reader knows included.
    if (entry.buf)
      out.bytes(entry.buf.get(), entry.len);
    else
      rebuilt_entry_body(entry, out);
  });
}

void stsd_body(void const* atom, out_t& out) {
  auto const* stsd = static_cast<stsd_t const*>(atom);
  uint32_t const count = held(stsd->entry_count, stsd->entries);
  out.version_flags(stsd->version, stsd->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) sample_entry_body(stsd->entries[i], out);
}

// ---------------------------------------------------------------------------
// Sample tables.

void stts_body(void const* atom, out_t& out) {
  auto const* stts = static_cast<stts_t const*>(atom);
  uint32_t const count = held(stts->entry_count, stts->entries);
  out.version_flags(stts->version, stts->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    out.u32(stts->entries[i].sample_count);
    out.u32(stts->entries[i].sample_delta);
  }
}

void ctts_body(void const* atom, out_t& out) {
  auto const* ctts = static_cast<ctts_t const*>(atom);
  uint32_t const count = held(ctts->entry_count, ctts->entries);
  out.version_flags(ctts->version, ctts->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    out.u32(ctts->entries[i].sample_count);
    out.u32(ctts->entries[i].sample_offset);
  }
}

void stss_body(void const* atom, out_t& out) {
  auto const* stss = static_cast<stss_t const*>(atom);
  uint32_t const count = held(stss->entry_count, stss->sample_numbers);
  out.version_flags(stss->version, stss->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) out.u32(stss->sample_numbers[i]);
}

void stsc_body(void const* atom, out_t& out) {
  auto const* stsc = static_cast<stsc_t const*>(atom);
  uint32_t const count = held(stsc->entry_count, stsc->entries);
  out.version_flags(stsc->version, stsc->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    out.u32(stsc->entries[i].first_chunk + 1);  // held zero-based
    out.u32(stsc->entries[i].samples_per_chunk);
    out.u32(stsc->entries[i].sample_description_index);
  }
}

void stsz_body(void const* atom, out_t& out) {
  auto const* stsz = static_cast<stsz_t const*>(atom);
  out.version_flags(stsz->version, stsz->flags);
  out.u32(stsz->sample_size);
  if (stsz->sample_size != 0) {
    out.u32(stsz->sample_count);
    return;
  }
  uint32_t const count = held(stsz->sample_count, stsz->entry_sizes);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) out.u32(stsz->entry_sizes[i]);
}

uint32_t stco_type(stco_t const* stco) { return stco->co64 ? fourcc("co64") : fourcc("stco"); }

void stco_body(void const* atom, out_t& out) {
  auto const* stco = static_cast<stco_t const*>(atom);
  // The one field a writer reports into; only a real pass has a position.
  if (!out.measuring()) const_cast<stco_t*>(stco)->written_at = out.here();
  uint32_t const count = held(stco->entry_count, stco->chunk_offsets);
  out.version_flags(stco->version, stco->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    if (stco->co64)
      out.u64(stco->chunk_offsets[i]);
    else
      out.u32(static_cast<uint32_t>(stco->chunk_offsets[i]));
  }
}

// ---------------------------------------------------------------------------
// Fragments.

void trex_body(void const* atom, out_t& out) {
  auto const* trex = static_cast<trex_t const*>(atom);
  out.version_flags(trex->version, trex->flags);
  out.u32(trex->track_id);
  out.u32(trex->default_sample_description_index);
  out.u32(trex->default_sample_duration);
  out.u32(trex->default_sample_size);
  out.u32(trex->default_sample_flags);
}

void mfhd_body(void const* atom, out_t& out) {
  auto const* mfhd = static_cast<mfhd_t const*>(atom);
  out.version_flags(mfhd->version, mfhd->flags);
  out.u32(mfhd->sequence_number);
}

void tfhd_body(void const* atom, out_t& out) {
  auto const* tfhd = static_cast<tfhd_t const*>(atom);
  out.version_flags(tfhd->version, tfhd->flags);
  out.u32(tfhd->track_id);
  if (tfhd->flags & 0x01) out.u64(tfhd->base_data_offset);
  if (tfhd->flags & 0x02) out.u32(tfhd->sample_description_index);
  if (tfhd->flags & 0x08) out.u32(tfhd->default_sample_duration);
  if (tfhd->flags & 0x10) out.u32(tfhd->default_sample_size);
  if (tfhd->flags & 0x20) out.u32(tfhd->default_sample_flags);
}

void tfdt_body(void const* atom, out_t& out) {
  auto const* tfdt = static_cast<tfdt_t const*>(atom);
  out.version_flags(tfdt->version, tfdt->flags);
  if (tfdt->version != 0)
    out.u64(tfdt->base_media_decode_time);
  else
    out.u32(static_cast<uint32_t>(tfdt->base_media_decode_time));
}

void trun_body(void const* atom, out_t& out) {
  auto const* trun = static_cast<trun_t const*>(atom);
  uint32_t const count = held(trun->sample_count, trun->entries);
  out.version_flags(trun->version, trun->flags);
  out.u32(count);
  if (trun->flags & 0x01) out.u32(static_cast<uint32_t>(trun->data_offset));
  if (trun->flags & 0x04) out.u32(trun->first_sample_flags);
  for (uint32_t i = 0; i != count; ++i) {
    trun_entry_t const& entry = trun->entries[i];
    if (trun->flags & 0x100) out.u32(entry.sample_duration);
    if (trun->flags & 0x200) out.u32(entry.sample_size);
    if (trun->flags & 0x400) out.u32(entry.sample_flags);
    if (trun->flags & 0x800) out.u32(entry.sample_composition_time_offset);
  }
}

// Extended types of the two Smooth Streaming boxes of a track fragment.
constexpr unsigned char uuid0_type[16] = {0x6d, 0x1d, 0x9b, 0x05, 0x42, 0xd5, 0x44, 0xe6,
                                          0x80, 0xe2, 0x14, 0x1d, 0xaf, 0xf7, 0x57, 0xb2};
constexpr unsigned char uuid1_type[16] = {0xd4, 0x80, 0x7e, 0xf2, 0xca, 0x39, 0x46, 0x95,
                                          0x8e, 0x54, 0x26, 0xcb, 0x9e, 0x46, 0xa7, 0x9f};

void uuid0_body(void const* atom, out_t& out) {
  auto const* uuid0 = static_cast<uuid0_t const*>(atom);
  out.bytes(uuid0_type, sizeof uuid0_type);
  out.version_flags(1, 0);
  out.u64(uuid0->time);
  out.u64(uuid0->duration);
}

void uuid1_body(void const* atom, out_t& out) {
  auto const* uuid1 = static_cast<uuid1_t const*>(atom);
  // The record has room for two entries; more would read past it.
  uint32_t const count = std::min<uint32_t>(uuid1->count, 2);
  out.bytes(uuid1_type, sizeof uuid1_type);
  out.version_flags(1, 0);
  out.u8(count);
  for (uint32_t i = 0; i != count; ++i) {
    out.u64(uuid1->times[i]);
    out.u64(uuid1->durations[i]);
  }
}

// Field widths of a tfra entry are 1 to 4 bytes; the header stores each as
// two bits, so a value outside that range could not be described.
unsigned int tfra_length_size(uint32_t size) { return std::clamp<uint32_t>(size, 1, 4); }

void tfra_body(void const* atom, out_t& out) {
  auto const* tfra = static_cast<tfra_t const*>(atom);
  unsigned int const traf_size = tfra_length_size(tfra->length_size_of_traf_num);
  unsigned int const trun_size = tfra_length_size(tfra->length_size_of_trun_num);
  unsigned int const sample_size = tfra_length_size(tfra->length_size_of_sample_num);
  uint32_t const count = held(tfra->number_of_entry, tfra->entries);
  out.version_flags(tfra->version, tfra->flags);
  out.u32(tfra->track_id);
  out.u32((traf_size - 1) * 16 + (trun_size - 1) * 4 + (sample_size - 1));
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) {
    tfra_entry_t const& entry = tfra->entries[i];
    if (tfra->version != 0) {
      out.u64(entry.time);
      out.u64(entry.moof_offset);
    } else {
      out.u32(static_cast<uint32_t>(entry.time));
      out.u32(static_cast<uint32_t>(entry.moof_offset));
    }
    out.un(traf_size, entry.traf_number + 1);  // held zero-based
    out.un(trun_size, entry.trun_number + 1);
    out.un(sample_size, entry.sample_number + 1);
  }
}

void traf_body(void const* atom, out_t& out) {
  auto const* traf = static_cast<traf_t const*>(atom);
  // Only the first run of the fragment is written.
  row_t const rows[] = {
      {fourcc("tfhd"), traf->tfhd.get(), tfhd_body},
      {fourcc("tfdt"), traf->tfdt.get(), tfdt_body},
      {fourcc("trun"), traf->truns.get(), trun_body},
      {fourcc("uuid"), traf->uuid0.get(), uuid0_body},
      {fourcc("uuid"), traf->uuid1.get(), uuid1_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, traf->unknown_atoms.get());
}

void moof_body(void const* atom, out_t& out) {
  auto const* moof = static_cast<moof_t const*>(atom);
  emit_row(out, {fourcc("mfhd"), moof->mfhd.get(), mfhd_body});
  emit_unknown(out, moof->unknown_atoms.get());
  for (unsigned int i = 0; i != moof->trafs.size(); ++i)
    emit_row(out, {fourcc("traf"), moof->trafs[i].get(), traf_body});
}

void mfra_body(void const* atom, out_t& out) {
  auto const* mfra = static_cast<mfra_t const*>(atom);
  uint64_t const box_start = out.pos - 8;  // framed by the caller
  emit_unknown(out, mfra->unknown_atoms.get());
  for (unsigned int i = 0; i != mfra->tfras.size(); ++i)
    emit_row(out, {fourcc("tfra"), mfra->tfras[i].get(), tfra_body});
  // The closing "mfro" tells a reader at the end of the file how far back
  // the "mfra" starts: the whole box, this trailer included.
  out.u32(16);
  out.u32(fourcc("mfro"));
  out.version_flags(0, 0);
  out.u32(static_cast<uint32_t>(out.pos + 4 - box_start));
}

// ---------------------------------------------------------------------------
// Movie containers.

void mvex_body(void const* atom, out_t& out) {
  auto const* mvex = static_cast<mvex_t const*>(atom);
  emit_unknown(out, mvex->unknown_atoms.get());
  for (unsigned int i = 0; i != mvex->trexs.size(); ++i)
    emit_row(out, {fourcc("trex"), mvex->trexs[i].get(), trex_body});
}

// The containers of a track are written from its view, so that a trimmed
// answer can put rebuilt tables and headers in place of the track's own
// without copying or changing the track.
void stbl_body(void const* atom, out_t& out) {
  auto const* view = static_cast<trak_write_t const*>(atom);
  stbl_t const* stbl = trak_stbl(view->trak);
  stco_t const* stco = view->stco;
  row_t const rows[] = {
      {fourcc("stsd"), stbl->stsd.get(), stsd_body},
      {fourcc("stts"), view->stts, stts_body},
      {fourcc("ctts"), view->ctts, ctts_body},
      {fourcc("stsc"), view->stsc, stsc_body},
      {fourcc("stsz"), view->stsz, stsz_body},
      {stco ? stco_type(stco) : fourcc("stco"), stco, stco_body},
      {fourcc("stss"), view->stss, stss_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, stbl->unknown_atoms.get());
}

void dinf_body(void const* atom, out_t& out) {
  auto const* dinf = static_cast<dinf_t const*>(atom);
  emit_row(out, {fourcc("dref"), dinf->dref.get(), dref_body});
}

void minf_body(void const* atom, out_t& out) {
  auto const* view = static_cast<trak_write_t const*>(atom);
  minf_t const* minf = view->trak->mdia->minf.get();
  row_t const rows[] = {
      {fourcc("vmhd"), minf->vmhd.get(), vmhd_body},
      {fourcc("smhd"), minf->smhd.get(), smhd_body},
      {fourcc("dinf"), minf->dinf.get(), dinf_body},
      {fourcc("stbl"), minf->stbl ? view : nullptr, stbl_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, minf->unknown_atoms.get());
}

void mdia_body(void const* atom, out_t& out) {
  auto const* view = static_cast<trak_write_t const*>(atom);
  mdia_t const* mdia = view->trak->mdia.get();
  row_t const rows[] = {
      {fourcc("mdhd"), view->mdhd, mdhd_body},
      {fourcc("hdlr"), mdia->hdlr.get(), hdlr_body},
      {fourcc("minf"), mdia->minf ? view : nullptr, minf_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, mdia->unknown_atoms.get());
}

void edts_body(void const* atom, out_t& out) {
  auto const* view = static_cast<trak_write_t const*>(atom);
  emit_row(out, {fourcc("elst"), view->elst, elst_body});
  if (view->trak->edts) emit_unknown(out, view->trak->edts->unknown_atoms.get());
}

void trak_body(void const* atom, out_t& out) {
  auto const* view = static_cast<trak_write_t const*>(atom);
  trak_t const* trak = view->trak;
  row_t const rows[] = {
      {fourcc("tkhd"), view->tkhd, tkhd_body},
      {fourcc("mdia"), trak->mdia ? view : nullptr, mdia_body},
      {fourcc("edts"), trak->edts || view->elst ? view : nullptr, edts_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, view->unknown_atoms);
}

void moov_body(void const* atom, out_t& out) {
  auto const* view = static_cast<moov_write_t const*>(atom);
  moov_t const* moov = view->moov;
  row_t const rows[] = {
      {fourcc("mvhd"), view->mvhd, mvhd_body},
      {fourcc("mvex"), view->mvex, mvex_body},
  };
  emit_rows(out, rows);
  emit_unknown(out, view->unknown_atoms ? view->unknown_atoms : moov->unknown_atoms.get());
  for (unsigned int i = 0; i != view->traks.size(); ++i)
    emit_row(out, {fourcc("trak"), view->traks[i].trak ? &view->traks[i] : nullptr, trak_body});
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

unsigned char* atom_writer(unknown_atom_t const* unknown_atoms, atom_write_entry_t const* atom_write_entries,
                           unsigned int entries, unsigned char* buffer) {
  out_t out{buffer, 0};
  for (unsigned int i = 0; i != entries; ++i) {
    atom_write_entry_t const& row = atom_write_entries[i];
    if (row.source == nullptr) continue;
    emit_box(out, row.type,
             [&] { out.pos = static_cast<uint64_t>(row.writer(row.source, out.here()) - buffer); });
  }
  emit_unknown(out, unknown_atoms);
  return buffer + out.pos;
}

trak_write_t trak_write_of(trak_t const* trak) {
  trak_write_t view;
  view.trak = trak;
  if (!trak) return view;
  view.tkhd = trak->tkhd.get();
  view.unknown_atoms = trak->unknown_atoms.get();
  if (trak->mdia) view.mdhd = trak->mdia->mdhd.get();
  if (trak->edts) view.elst = trak->edts->elst.get();
  if (stbl_t const* stbl = trak_stbl(trak)) {
    view.stts = stbl->stts.get();
    view.ctts = stbl->ctts.get();
    view.stss = stbl->stss.get();
    view.stsc = stbl->stsc.get();
    view.stsz = stbl->stsz.get();
    view.stco = stbl->stco.get();
  }
  return view;
}

moov_write_t moov_write_of(moov_t const* moov) {
  moov_write_t view;
  view.moov = moov;
  view.mvhd = moov->mvhd.get();
  view.mvex = moov->mvex.get();
  for (auto const& trak : moov->traks) view.traks.push_back(trak_write_of(trak.get()));
  return view;
}

uint64_t moov_write_view(moov_write_t const& view, unsigned char* buffer) {
  out_t out{buffer, 0};
  emit_row(out, {fourcc("moov"), &view, moov_body});
  return out.pos;
}

uint64_t moov_write(moov_t* moov, unsigned char* buffer) {
  if (moov == nullptr) return 0;
  return moov_write_view(moov_write_of(moov), buffer);
}

uint64_t moov_write_size(moov_t const* moov) {
  if (moov == nullptr) return 0;
  return moov_write_view(moov_write_of(moov), nullptr);
}

void stco_shift_offsets(stco_t const* stco, int64_t shift) {
  if (stco == nullptr || stco->written_at == nullptr) return;
  unsigned char* const body = stco->written_at;
  // The type just before the body tells which form went out.
  bool const wide = read_32(body - 4) == fourcc("co64");
  uint32_t const count = read_32(body + 4);
  unsigned char* entry = body + 8;
  for (uint32_t i = 0; i != count; ++i) {
    if (wide)
      entry = write_64(entry, read_64(entry) + static_cast<uint64_t>(shift));
    else
      entry = write_32(entry, read_32(entry) + static_cast<uint32_t>(shift));
  }
}

uint64_t moof_write(moof_t const* moof, unsigned char* buffer) {
  return write_box(fourcc("moof"), moof_body, moof, buffer);
}

uint64_t mfra_write(mfra_t const* mfra, unsigned char* buffer) {
  return write_box(fourcc("mfra"), mfra_body, mfra, buffer);
}

unsigned char* mvhd_write(void const* atom, unsigned char* buffer) {
  return write_body(mvhd_body, atom, buffer);
}
unsigned char* tkhd_write(void const* atom, unsigned char* buffer) {
  return write_body(tkhd_body, atom, buffer);
}
unsigned char* mdhd_write(void const* atom, unsigned char* buffer) {
  return write_body(mdhd_body, atom, buffer);
}
unsigned char* hdlr_write(void const* atom, unsigned char* buffer) {
  return write_body(hdlr_body, atom, buffer);
}
unsigned char* vmhd_write(void const* atom, unsigned char* buffer) {
  return write_body(vmhd_body, atom, buffer);
}
unsigned char* smhd_write(void const* atom, unsigned char* buffer) {
  return write_body(smhd_body, atom, buffer);
}
unsigned char* dref_write(void const* atom, unsigned char* buffer) {
  return write_body(dref_body, atom, buffer);
}
unsigned char* elst_write(void const* atom, unsigned char* buffer) {
  return write_body(elst_body, atom, buffer);
}

unsigned char* stsd_write(void const* atom, unsigned char* buffer) {
  return write_body(stsd_body, atom, buffer);
}
unsigned char* avcc_write(void const* atom, unsigned char* buffer) {
  return write_body(avcc_body, atom, buffer);
}
unsigned char* esds_write(void const* atom, unsigned char* buffer) {
  return write_body(esds_body, atom, buffer);
}
unsigned char* stts_write(void const* atom, unsigned char* buffer) {
  return write_body(stts_body, atom, buffer);
}
unsigned char* ctts_write(void const* atom, unsigned char* buffer) {
  return write_body(ctts_body, atom, buffer);
}
unsigned char* stsc_write(void const* atom, unsigned char* buffer) {
  return write_body(stsc_body, atom, buffer);
}
unsigned char* stsz_write(void const* atom, unsigned char* buffer) {
  return write_body(stsz_body, atom, buffer);
}
unsigned char* stco_write(void const* atom, unsigned char* buffer) {
  return write_body(stco_body, atom, buffer);
}
unsigned char* stss_write(void const* atom, unsigned char* buffer) {
  return write_body(stss_body, atom, buffer);
}

unsigned char* traf_write(void const* atom, unsigned char* buffer) {
  return write_body(traf_body, atom, buffer);
}
unsigned char* mfhd_write(void const* atom, unsigned char* buffer) {
  return write_body(mfhd_body, atom, buffer);
}
unsigned char* tfhd_write(void const* atom, unsigned char* buffer) {
  return write_body(tfhd_body, atom, buffer);
}
unsigned char* trun_write(void const* atom, unsigned char* buffer) {
  return write_body(trun_body, atom, buffer);
}
unsigned char* uuid0_write(void const* atom, unsigned char* buffer) {
  return write_body(uuid0_body, atom, buffer);
}
unsigned char* uuid1_write(void const* atom, unsigned char* buffer) {
  return write_body(uuid1_body, atom, buffer);
}
unsigned char* tfra_write(void const* atom, unsigned char* buffer) {
  return write_body(tfra_body, atom, buffer);
}
unsigned char* trex_write(void const* atom, unsigned char* buffer) {
  return write_body(trex_body, atom, buffer);
}
