#define MP4_UNIT "mp4_writer"

#include "mp4_writer.h"

#include <algorithm>
#include <cstring>

#include "mp4_io.h"

namespace {

// Where the box code puts its bytes. With a null base nothing is stored and
// only the position moves: that is the measuring pass, which runs the same
// layout code as the real one and so reports exactly what it would write.
// With holes set, the entries of made tables are not written but noted
// where they go, and the other bytes close up behind them (a layout).
struct out_t {
  unsigned char* base;
  uint64_t pos;
  std::vector<moov_layout_t::hole_t>* holes = nullptr;
  uint64_t skipped = 0;  // bytes of holes so far
  bool failed = false;   // a made table could not be read

  bool measuring() const { return base == nullptr; }
  unsigned char* here() const { return base + (pos - skipped); }  // only when writing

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
  // at: a place written earlier, as here() gave it.
  void u32_at(unsigned char* at, uint32_t v) {
    if (!measuring()) write_32(at, v);
  }
  // The entries of a made table, width bytes each.
  void entries(table_entries_t const& made, uint32_t width) {
    uint64_t const n = uint64_t{made.count()} * width;
    if (holes) {
      holes->push_back({pos, pos - skipped, width, &made});
      skipped += n;
    } else if (!measuring() && !made.write(0, made.count(), here())) {
      failed = true;
    }
    pos += n;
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

// The one way a box is framed: reserve the 8-byte header, write the type,
// let the body run, then patch the size, which is known only now.
template <typename Body>
void emit_box(out_t& out, uint32_t type, Body&& body) {
  uint64_t const start = out.pos;
  unsigned char* const header = out.measuring() ? nullptr : out.here();
  out.pos += 8;
  if (header) write_32(header + 4, type);
  body();
  out.u32_at(header, static_cast<uint32_t>(out.pos - start));
}

// One child of a container: its type, its record (null: absent, nothing
// is written) and the body that writes that record.
template <typename T>
struct row_t {
  uint32_t type;
  T const* source;
  void (*body)(T const* record, out_t& out);
};

template <typename T>
row_t<T> row(uint32_t type, T const* source, void (*body)(T const*, out_t&)) {
  return {type, source, body};
}

template <typename T>
void emit_row(out_t& out, row_t<T> const& row) {
  if (row.source == nullptr) return;
  emit_box(out, row.type, [&] { row.body(row.source, out); });
}

// The children in the order given.
template <typename... T>
void emit_rows(out_t& out, row_t<T> const&... rows) {
  (emit_row(out, rows), ...);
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

void mvhd_body(mvhd_t const* mvhd, out_t& out) {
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

void tkhd_body(tkhd_t const* tkhd, out_t& out) {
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

void mdhd_body(mdhd_t const* mdhd, out_t& out) {
  out.version_flags(mdhd->version, mdhd->flags);
  times_and_duration(out, mdhd->version, mdhd->creation_time, mdhd->modification_time, mdhd->timescale,
                     mdhd->duration);
  out.u16(pack_language(mdhd->language));
  out.u16(mdhd->pre_defined);
}

void hdlr_body(hdlr_t const* hdlr, out_t& out) {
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

void vmhd_body(vmhd_t const* vmhd, out_t& out) {
  out.version_flags(vmhd->version, vmhd->flags);
  out.u16(vmhd->graphics_mode);
  for (uint16_t v : vmhd->opcolor) out.u16(v);
}

void smhd_body(smhd_t const* smhd, out_t& out) {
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

void dref_body(dref_t const* dref, out_t& out) {
  uint32_t const count = held(dref->entry_count, dref->entries);
  out.version_flags(dref->version, dref->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) dref_entry(out, dref->entries[i]);
}

void elst_body(elst_t const* elst, out_t& out) {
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

void avcc_body(sample_entry_t const* entry, out_t& out) {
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

void esds_body(sample_entry_t const* entry, out_t& out) {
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
    emit_row(out, row(fourcc("avcC"), &entry, avcc_body));
  } else if (entry.audio) {
    audio_entry_fields(out, *entry.audio);
    emit_row(out, row(fourcc("esds"), &entry, esds_body));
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

void stsd_body(stsd_t const* stsd, out_t& out) {
  uint32_t const count = held(stsd->entry_count, stsd->entries);
  out.version_flags(stsd->version, stsd->flags);
  out.u32(count);
  for (uint32_t i = 0; i != count; ++i) sample_entry_body(stsd->entries[i], out);
}

// ---------------------------------------------------------------------------
// Sample tables.

// The entries of a table: the made ones its view names, else its record's.
template <typename Record>
void table_entries(out_t& out, table_entries_t const* made, uint32_t width, Record&& record) {
  if (made) {
    out.u32(made->count());
    out.entries(*made, width);
  } else {
    record();
  }
}

void stts_body(trak_write_t const* view, out_t& out) {
  stts_t const* stts = view->stts;
  out.version_flags(stts->version, stts->flags);
  table_entries(out, view->entries[TABLE_STTS], 8, [&] {
    uint32_t const count = held(stts->entry_count, stts->entries);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) {
      out.u32(stts->entries[i].sample_count);
      out.u32(stts->entries[i].sample_delta);
    }
  });
}

void ctts_body(trak_write_t const* view, out_t& out) {
  ctts_t const* ctts = view->ctts;
  out.version_flags(ctts->version, ctts->flags);
  table_entries(out, view->entries[TABLE_CTTS], 8, [&] {
    uint32_t const count = held(ctts->entry_count, ctts->entries);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) {
      out.u32(ctts->entries[i].sample_count);
      out.u32(ctts->entries[i].sample_offset);
    }
  });
}

void stss_body(trak_write_t const* view, out_t& out) {
  stss_t const* stss = view->stss;
  out.version_flags(stss->version, stss->flags);
  table_entries(out, view->entries[TABLE_STSS], 4, [&] {
    uint32_t const count = held(stss->entry_count, stss->sample_numbers);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) out.u32(stss->sample_numbers[i]);
  });
}

void stsc_body(trak_write_t const* view, out_t& out) {
  stsc_t const* stsc = view->stsc;
  out.version_flags(stsc->version, stsc->flags);
  table_entries(out, view->entries[TABLE_STSC], 12, [&] {
    uint32_t const count = held(stsc->entry_count, stsc->entries);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) {
      out.u32(stsc->entries[i].first_chunk + 1);  // held zero-based
      out.u32(stsc->entries[i].samples_per_chunk);
      out.u32(stsc->entries[i].sample_description_index);
    }
  });
}

void stsz_body(trak_write_t const* view, out_t& out) {
  stsz_t const* stsz = view->stsz;
  out.version_flags(stsz->version, stsz->flags);
  out.u32(stsz->sample_size);
  if (stsz->sample_size != 0) {
    out.u32(stsz->sample_count);
    return;
  }
  table_entries(out, view->entries[TABLE_STSZ], 4, [&] {
    uint32_t const count = held(stsz->sample_count, stsz->entry_sizes);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) out.u32(stsz->entry_sizes[i]);
  });
}

uint32_t stco_type(stco_t const* stco) { return stco->co64 ? fourcc("co64") : fourcc("stco"); }

void stco_body(trak_write_t const* view, out_t& out) {
  stco_t const* stco = view->stco;
  out.version_flags(stco->version, stco->flags);
  table_entries(out, view->entries[TABLE_STCO], stco->co64 ? 8 : 4, [&] {
    uint32_t const count = held(stco->entry_count, stco->chunk_offsets);
    out.u32(count);
    for (uint32_t i = 0; i != count; ++i) {
      if (stco->co64)
        out.u64(stco->chunk_offsets[i]);
      else
        out.u32(static_cast<uint32_t>(stco->chunk_offsets[i]));
    }
  });
}

// ---------------------------------------------------------------------------
// Fragments.

void trex_body(trex_t const* trex, out_t& out) {
  out.version_flags(trex->version, trex->flags);
  out.u32(trex->track_id);
  out.u32(trex->default_sample_description_index);
  out.u32(trex->default_sample_duration);
  out.u32(trex->default_sample_size);
  out.u32(trex->default_sample_flags);
}

void mfhd_body(mfhd_t const* mfhd, out_t& out) {
  out.version_flags(mfhd->version, mfhd->flags);
  out.u32(mfhd->sequence_number);
}

void tfhd_body(tfhd_t const* tfhd, out_t& out) {
  out.version_flags(tfhd->version, tfhd->flags);
  out.u32(tfhd->track_id);
  if (tfhd->flags & 0x01) out.u64(tfhd->base_data_offset);
  if (tfhd->flags & 0x02) out.u32(tfhd->sample_description_index);
  if (tfhd->flags & 0x08) out.u32(tfhd->default_sample_duration);
  if (tfhd->flags & 0x10) out.u32(tfhd->default_sample_size);
  if (tfhd->flags & 0x20) out.u32(tfhd->default_sample_flags);
}

void tfdt_body(tfdt_t const* tfdt, out_t& out) {
  out.version_flags(tfdt->version, tfdt->flags);
  if (tfdt->version != 0)
    out.u64(tfdt->base_media_decode_time);
  else
    out.u32(static_cast<uint32_t>(tfdt->base_media_decode_time));
}

void trun_body(trun_t const* trun, out_t& out) {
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

void uuid0_body(uuid0_t const* uuid0, out_t& out) {
  out.bytes(uuid0_type, sizeof uuid0_type);
  out.version_flags(1, 0);
  out.u64(uuid0->time);
  out.u64(uuid0->duration);
}

void uuid1_body(uuid1_t const* uuid1, out_t& out) {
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

void traf_body(traf_t const* traf, out_t& out) {
  // Only the first run of the fragment is written.
  emit_rows(
      out, row(fourcc("tfhd"), traf->tfhd.get(), tfhd_body), row(fourcc("tfdt"), traf->tfdt.get(), tfdt_body),
      row(fourcc("trun"), traf->truns.get(), trun_body), row(fourcc("uuid"), traf->uuid0.get(), uuid0_body),
      row(fourcc("uuid"), traf->uuid1.get(), uuid1_body));
  emit_unknown(out, traf->unknown_atoms.get());
}

void moof_body(moof_t const* moof, out_t& out) {
  emit_row(out, row(fourcc("mfhd"), moof->mfhd.get(), mfhd_body));
  emit_unknown(out, moof->unknown_atoms.get());
  for (unsigned int i = 0; i != moof->trafs.size(); ++i)
    emit_row(out, row(fourcc("traf"), moof->trafs[i].get(), traf_body));
}

// ---------------------------------------------------------------------------
// Movie containers.

void mvex_body(mvex_t const* mvex, out_t& out) {
  emit_unknown(out, mvex->unknown_atoms.get());
  for (unsigned int i = 0; i != mvex->trexs.size(); ++i)
    emit_row(out, row(fourcc("trex"), mvex->trexs[i].get(), trex_body));
}

// The containers of a track are written from its view, so that a trimmed
// answer can put rebuilt tables and headers in place of the track's own
// without copying or changing the track.
void stbl_body(trak_write_t const* view, out_t& out) {
  stbl_t const* stbl = trak_stbl(view->trak);
  stco_t const* stco = view->stco;
  auto const table = [&](void const* record) { return record ? view : nullptr; };
  emit_rows(out, row(fourcc("stsd"), stbl->stsd.get(), stsd_body),
            row(fourcc("stts"), table(view->stts), stts_body), row(fourcc("ctts"), table(view->ctts), ctts_body),
            row(fourcc("stsc"), table(view->stsc), stsc_body), row(fourcc("stsz"), table(view->stsz), stsz_body),
            row(stco ? stco_type(stco) : fourcc("stco"), table(stco), stco_body),
            row(fourcc("stss"), table(view->stss), stss_body));
  emit_unknown(out, stbl->unknown_atoms.get());
}

void dinf_body(dinf_t const* dinf, out_t& out) {
  emit_row(out, row(fourcc("dref"), dinf->dref.get(), dref_body));
}

void minf_body(trak_write_t const* view, out_t& out) {
  minf_t const* minf = view->trak->mdia->minf.get();
  emit_rows(out, row(fourcc("vmhd"), minf->vmhd.get(), vmhd_body),
            row(fourcc("smhd"), minf->smhd.get(), smhd_body),
            row(fourcc("dinf"), minf->dinf.get(), dinf_body),
            row(fourcc("stbl"), minf->stbl ? view : nullptr, stbl_body));
  emit_unknown(out, minf->unknown_atoms.get());
}

void mdia_body(trak_write_t const* view, out_t& out) {
  mdia_t const* mdia = view->trak->mdia.get();
  emit_rows(out, row(fourcc("mdhd"), view->mdhd, mdhd_body), row(fourcc("hdlr"), mdia->hdlr.get(), hdlr_body),
            row(fourcc("minf"), mdia->minf ? view : nullptr, minf_body));
  emit_unknown(out, mdia->unknown_atoms.get());
}

void edts_body(trak_write_t const* view, out_t& out) {
  emit_row(out, row(fourcc("elst"), view->elst, elst_body));
  if (view->trak->edts) emit_unknown(out, view->trak->edts->unknown_atoms.get());
}

void trak_body(trak_write_t const* view, out_t& out) {
  trak_t const* trak = view->trak;
  emit_rows(out, row(fourcc("tkhd"), view->tkhd, tkhd_body),
            row(fourcc("mdia"), trak->mdia ? view : nullptr, mdia_body),
            row(fourcc("edts"), trak->edts || view->elst ? view : nullptr, edts_body));
  emit_unknown(out, view->unknown_atoms);
}

void moov_body(moov_write_t const* view, out_t& out) {
  moov_t const* moov = view->moov;
  emit_rows(out, row(fourcc("mvhd"), view->mvhd, mvhd_body), row(fourcc("mvex"), view->mvex, mvex_body));
  emit_unknown(out, view->unknown_atoms ? view->unknown_atoms : moov->unknown_atoms.get());
  for (unsigned int i = 0; i != view->traks.size(); ++i)
    emit_row(out, row(fourcc("trak"), view->traks[i].trak ? &view->traks[i] : nullptr, trak_body));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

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

uint64_t moov_write_view(moov_write_t const& view, unsigned char* buffer) {
  out_t out{buffer, 0};
  emit_row(out, row(fourcc("moov"), &view, moov_body));
  return out.failed ? 0 : out.pos;
}

bool moov_lay_out(moov_write_t const& view, moov_layout_t* layout) {
  out_t measure{nullptr, 0};
  std::vector<moov_layout_t::hole_t> holes;
  measure.holes = &holes;
  emit_row(measure, row(fourcc("moov"), &view, moov_body));
  if (measure.pos > UINT32_MAX) return false;
  layout->skeleton_.assign(measure.pos - measure.skipped, 0);
  holes.clear();
  out_t out{layout->skeleton_.data(), 0};
  out.holes = &holes;
  emit_row(out, row(fourcc("moov"), &view, moov_body));
  layout->holes_ = std::move(holes);
  layout->size_ = out.pos;
  return true;
}

bool moov_layout_t::write(uint64_t offset, uint64_t n, unsigned char* out) const {
  if (offset > size_ || n > size_ - offset) return false;
  uint64_t const end = offset + n;
  uint64_t at = 0;     // where the stretch below starts in the moov
  uint64_t after = 0;  // and in the skeleton
  std::vector<unsigned char> scratch;
  for (size_t i = 0; i <= holes_.size() && offset < end; ++i) {
    // The skeleton's bytes up to the next hole, then the hole's entries.
    uint64_t const until = i < holes_.size() ? holes_[i].at : size_;
    if (offset < until) {
      uint64_t const k = std::min(end, until) - offset;
      std::memcpy(out, skeleton_.data() + after + (offset - at), k);
      out += k;
      offset += k;
    }
    if (i == holes_.size()) break;
    hole_t const& hole = holes_[i];
    uint64_t const bytes = uint64_t{hole.entries->count()} * hole.width;
    if (offset < hole.at + bytes && offset < end) {
      uint64_t const lo = offset - hole.at;
      uint64_t const hi = std::min(end - hole.at, bytes);
      auto const first = static_cast<uint32_t>(lo / hole.width);
      auto const last = static_cast<uint32_t>((hi + hole.width - 1) / hole.width);
      scratch.resize(uint64_t{last - first} * hole.width);
      if (!hole.entries->write(first, last, scratch.data())) return false;
      std::memcpy(out, scratch.data() + (lo - uint64_t{first} * hole.width), hi - lo);
      out += hi - lo;
      offset += hi - lo;
    }
    at = hole.at + bytes;
    after = hole.after;
  }
  return true;
}

uint64_t moof_write(moof_t const* moof, unsigned char* buffer) {
  out_t out{buffer, 0};
  emit_row(out, row(fourcc("moof"), moof, moof_body));
  return out.pos;
}
