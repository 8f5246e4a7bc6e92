// Sample descriptions: stsd keeps each entry's raw body; once the track is
// read its handler type says how to interpret the bodies (sound or video),
// and esds_read decodes the MPEG-4 elementary stream descriptor.
#define MP4_UNIT "mp4_reader"

#include <cstring>
#include <memory>

#include "mp4_reader_internal.h"

std::unique_ptr<stsd_t> stsd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  if (!cursor.has(8)) return nullptr;
  auto stsd = std::make_unique<stsd_t>();
  stsd->version = cursor.u8();
  stsd->flags = cursor.u24();
  stsd->entry_count = cursor.u32();
  // Every entry has at least its 8-byte header.
  if (!cursor.fits(stsd->entry_count, 8)) return nullptr;
  stsd->entries.resize(stsd->entry_count);
  for (sample_entry_t& entry : stsd->entries) {
    uint32_t const entry_size = cursor.u32();
    entry.fourcc = cursor.u32();
    // Size 1 (the 64-bit form) is below 8 as well and so refused.
    if (!cursor.ok() || entry_size < 8) return nullptr;
    entry.len = entry_size - 8;
    unsigned char const* body = cursor.take(entry.len);
    if (!body) return nullptr;
    entry.buf.reset(new unsigned char[entry.len]);
    if (entry.len != 0) std::memcpy(entry.buf.get(), body, entry.len);
  }
  return stsd;
}

namespace {

// Expandable descriptor length: 7 bits per byte, at most four bytes; the
// length must fit in what is left of the payload.
bool read_descriptor_length(cursor_t& cursor, uint32_t* length) {
  uint32_t value = 0;
  for (int i = 0; i != 4; ++i) {
    unsigned int const byte = cursor.u8();
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  *length = value;
  return cursor.ok() && cursor.has(value);
}

}  // namespace

int esds_read(mp4_context_t const* mp4_context, sample_entry_t* sample_entry, unsigned char const* buffer,
              uint64_t size) {
  int const verbosity = mp4_context->verbosity;
  if (size < 9) return 0;
  cursor_t cursor(buffer, size);
  cursor.skip(4);  // version and flags
  uint32_t length = 0;
  if (cursor.u8() == 3) {
    // ES descriptor: ES_ID and flags; the optional fields are not skipped.
    if (!read_descriptor_length(cursor, &length)) return 0;
    MP4_INFO(verbosity, "Elementary Stream Descriptor: len=%u\n", length);
    cursor.skip(2);
    cursor.skip(1);
  } else {
    MP4_INFO(verbosity, "Elementary Stream Descriptor: len=%u\n", 2u);
    cursor.skip(2);
  }

  unsigned int tag = cursor.u8();
  if (!read_descriptor_length(cursor, &length)) return 0;
  MP4_INFO(verbosity, "MPEG: tag=%u len=%u\n", tag, length);
  if (tag != 4) {
    MP4_INFO(verbosity, "Decoder Config Descriptor: len=%u\n", length);
    return 0;
  }
  unsigned int const object_type_id = cursor.u8();
  unsigned int const stream_type = cursor.u8();
  unsigned int const buffer_size_db = cursor.u24();
  uint32_t const max_bitrate = cursor.u32();
  uint32_t const avg_bitrate = cursor.u32();
  if (!cursor.ok()) return 0;
  sample_entry->max_bitrate = max_bitrate;
  sample_entry->avg_bitrate = avg_bitrate;
  MP4_INFO(verbosity, "%s", "Decoder Configuration Descriptor:\n");
  MP4_INFO(verbosity, "  object_type_id=$%02x\n", object_type_id);
  MP4_INFO(verbosity, "  stream_type=%u\n", stream_type);
  MP4_INFO(verbosity, "  buffer_size_db=%u\n", buffer_size_db);
  MP4_INFO(verbosity, "  max_bitrate=%u\n", max_bitrate);
  MP4_INFO(verbosity, "  avg_bitrate=%u\n", avg_bitrate);
  switch (object_type_id) {
    case 0x40:  // MPEG-4 AAC
    case 0x66:  // MPEG-2 AAC Main
    case 0x67:  // MPEG-2 AAC LC
    case 0x68:  // MPEG-2 AAC SSR
      sample_entry->format_tag = 0xFF;
      break;
    case 0x69:  // MPEG-2 audio
    case 0x6B:  // MPEG-1 audio
      sample_entry->format_tag = 0x55;
      break;
    default:
      break;
  }
  if (sample_entry->bytes_per_second == 0)
    sample_entry->bytes_per_second = (avg_bitrate != 0 ? avg_bitrate : max_bitrate) / 8;

  // Decoder specific info is optional; a payload that ends here has none.
  if (cursor.remaining() == 0) return 1;
  tag = cursor.u8();
  if (!read_descriptor_length(cursor, &length)) return 0;
  MP4_INFO(verbosity, "MPEG: tag=%u len=%u\n", tag, length);
  if (tag != 5) return 1;
  MP4_INFO(verbosity, "Decoder Specific Info Descriptor: len=%u\n", length);
  sample_entry->codec_private_data = cursor.take(length);
  sample_entry->codec_private_data_length = length;
  return 1;
}

namespace {

// AVC decoder configuration record: keeps the NAL length size and the last
// sequence and picture parameter sets, all of which must lie in the box.
bool avcc_read(sample_entry_t* entry, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  cursor.skip(4);  // version, profile, compatibility, level
  uint32_t const nal_unit_length = (cursor.u8() & 3) + 1;
  unsigned int const sps_count = cursor.u8() & 0x1F;
  for (unsigned int i = 0; i != sps_count && cursor.ok(); ++i) {
    entry->sps_length = cursor.u16();
    entry->sps = cursor.take(entry->sps_length);
  }
  unsigned int const pps_count = cursor.u8();
  for (unsigned int i = 0; i != pps_count && cursor.ok(); ++i) {
    entry->pps_length = cursor.u16();
    entry->pps = cursor.take(entry->pps_length);
  }
  if (!cursor.ok()) return false;
  entry->nal_unit_length = nal_unit_length;
  entry->codec_private_data = buffer;
  entry->codec_private_data_length = static_cast<uint32_t>(cursor.pos - buffer);
  return true;
}

// The boxes inside a QuickTime 'wave' child: only an esds is of interest.
bool wave_read(mp4_context_t const* mp4_context, sample_entry_t* entry, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  while (cursor.remaining() != 0) {
    mem_atom_t atom;
    unsigned char const* payload = atom_read_header(mp4_context, cursor.pos, cursor.remaining(), &atom);
    if (!payload) return false;
    if (atom.type == fourcc("esds") &&
        !esds_read(mp4_context, entry, payload, static_cast<uint64_t>(atom.end - payload)))
      return false;
    cursor.skip(atom.size);
  }
  return true;
}

enum class media_kind { sound, video };

// The child boxes of a sample entry body, from `offset` on. A child needs
// more than 8 bytes of the body left to start.
bool entry_children_read(mp4_context_t const* mp4_context, sample_entry_t* entry, uint32_t offset, media_kind kind) {
  cursor_t cursor(entry->buf.get() + offset, entry->len - offset);
  while (cursor.remaining() > 8) {
    mem_atom_t atom;
    unsigned char const* payload = atom_read_header(mp4_context, cursor.pos, cursor.remaining(), &atom);
    if (!payload) return false;
    uint64_t const payload_size = static_cast<uint64_t>(atom.end - payload);
    if (atom.type == fourcc("esds")) {
      if (!esds_read(mp4_context, entry, payload, payload_size)) return false;
    } else if (kind == media_kind::sound && atom.type == fourcc("wave")) {
      if (!wave_read(mp4_context, entry, payload, payload_size)) return false;
    } else if (kind == media_kind::video && atom.type == fourcc("avcC")) {
      if (!avcc_read(entry, payload, payload_size)) return false;
    }
    cursor.skip(atom.size);
  }
  return true;
}

bool sound_entry_read(mp4_context_t const* mp4_context, sample_entry_t* entry) {
  int const verbosity = mp4_context->verbosity;
  if (entry->len < 28) return false;
  cursor_t cursor(entry->buf.get(), entry->len);
  cursor.skip(6);  // reserved
  unsigned int const data_reference_index = cursor.u16();
  unsigned int const version = cursor.u16();
  unsigned int const revision = cursor.u16();
  uint32_t const vendor = cursor.u32();
  unsigned int const channel_count = cursor.u16();
  entry->channel_count = static_cast<uint16_t>(channel_count == 3 ? 6 : channel_count);
  entry->sample_size = static_cast<uint16_t>(cursor.u16());
  unsigned int const compression_id = cursor.u16();
  unsigned int const packet_size = cursor.u16();
  entry->samplerate_hi = cursor.u16();
  entry->samplerate_lo = cursor.u16();
  entry->sample_rate = entry->samplerate_hi;
  MP4_INFO(verbosity, "%s", "Sample Entry:\n");
  MP4_INFO(verbosity, "  data_reference_index=%u\n", data_reference_index);
  MP4_INFO(verbosity, "  version=%u\n", version);
  MP4_INFO(verbosity, "  revision=%u\n", revision);
  MP4_INFO(verbosity, "  vendor=%08x\n", vendor);
  MP4_INFO(verbosity, "  channel_count=%u\n", static_cast<unsigned int>(entry->channel_count));
  MP4_INFO(verbosity, "  sample_size=%u\n", static_cast<unsigned int>(entry->sample_size));
  MP4_INFO(verbosity, "  compression_id=%u\n", compression_id);
  MP4_INFO(verbosity, "  packet_size=%u\n", packet_size);
  MP4_INFO(verbosity, "  samplerate_hi=%u\n", entry->samplerate_hi);
  MP4_INFO(verbosity, "  samplerate_lo=%u\n", entry->samplerate_lo);

  if (entry->fourcc == fourcc("owma")) {
    entry->codec_private_data = entry->buf.get() + 28;
    entry->codec_private_data_length = entry->len - 28;
    return true;
  }
  uint32_t children = 28;
  if (version != 0) {
    // QuickTime sound description version 1 or 2.
    if (version > 2 || (version == 1 && entry->len < 44) || (version == 2 && entry->len < 64)) return false;
    uint32_t const samples_per_packet = cursor.u32();
    uint32_t const bytes_per_packet = cursor.u32();
    uint32_t const bytes_per_frame = cursor.u32();
    uint32_t const bytes_per_sample = cursor.u32();
    MP4_INFO(verbosity, "  samples_per_packet=%u\n", samples_per_packet);
    MP4_INFO(verbosity, "  bytes_per_packet=%u\n", bytes_per_packet);
    MP4_INFO(verbosity, "  bytes_per_frame=%u\n", bytes_per_frame);
    MP4_INFO(verbosity, "  bytes_per_sample=%u\n", bytes_per_sample);
    uint32_t const channels = entry->channel_count;
    if (samples_per_packet != 0) {
      entry->block_align = static_cast<uint16_t>(bytes_per_frame & 0xFFFF);
      entry->bytes_per_second =
          (bytes_per_packet * (entry->sample_rate * channels) + samples_per_packet / 2) / samples_per_packet;
    } else {
      entry->bytes_per_second = (entry->sample_rate * (uint32_t{entry->sample_size} * channels)) / 8;
    }
    children = version == 1 ? 44 : 64;
  }
  return entry_children_read(mp4_context, entry, children, media_kind::sound);
}

bool video_entry_read(mp4_context_t const* mp4_context, sample_entry_t* entry) {
  // Sample entry header (8) and visual sample entry (70).
  if (entry->len < 78) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "invalid stsd video size\n");
    return false;
  }
  if (entry->fourcc == fourcc("ovc1")) {
    if (entry->len < 190) return false;
    entry->codec_private_data = entry->buf.get() + 190;
    entry->codec_private_data_length = entry->len - 190;
    return true;
  }
  return entry_children_read(mp4_context, entry, 78, media_kind::video);
}

}  // namespace

int trak_read_sample_entries(mp4_context_t const* mp4_context, trak_t* trak) {
  uint32_t const handler_type = trak->mdia->hdlr->handler_type;
  stsd_t* stsd = trak->mdia->minf->stbl->stsd.get();
  for (uint32_t i = 0; i != stsd->entry_count; ++i) {
    sample_entry_t* entry = &stsd->entries[i];
    if (handler_type == fourcc("soun")) {
      if (!sound_entry_read(mp4_context, entry)) return 0;
    } else if (handler_type == fourcc("vide")) {
      if (!video_entry_read(mp4_context, entry)) return 0;
    } else {
      break;  // text and timecode entries are written back as read; nothing to interpret
    }
  }
  return 1;
}
