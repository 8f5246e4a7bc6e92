#include "descriptions.h"

#include <cstring>
#include <memory>
#include <string>

#include "mp4_io.h"

namespace {

// The configuration box of a picture description (avcC, hvcC): its
// payload, or null. Children of a visual sample entry follow its 78 bytes.
unsigned char const* configuration(sample_entry_t const& entry, uint32_t type, uint64_t* size) {
  if (!entry.buf || entry.len < 78) return nullptr;
  cursor_t cursor(entry.buf.get() + 78, entry.len - 78);
  while (cursor.remaining() >= 8) {
    unsigned char const* box = cursor.pos;
    uint32_t const box_size = read_32(box);
    if (box_size < 8 || !cursor.has(box_size)) return nullptr;
    if (read_32(box + 4) == type) {
      *size = box_size - 8;
      return box + 8;
    }
    cursor.skip(box_size);
  }
  return nullptr;
}

// A picture description's configuration (its parameter sets), else
// the codec data the reader found (a sound's).
std::string configuration_of(sample_entry_t const& entry) {
  uint64_t size = 0;
  unsigned char const* p = configuration(entry, MP4_FOURCC('a', 'v', 'c', 'C'), &size);
  if (!p) p = configuration(entry, MP4_FOURCC('h', 'v', 'c', 'C'), &size);
  if (!p) {
    p = entry.codec_private_data;
    size = p ? entry.codec_private_data_length : 0;
  }
  return p ? std::string(reinterpret_cast<char const*>(p), size) : std::string();
}

// Appends one NAL unit with its length in `length_size` bytes.
void append_nal(std::vector<unsigned char>* out, unsigned char const* nal, uint32_t size,
                uint32_t length_size) {
  for (uint32_t i = length_size; i-- != 0;) out->push_back(static_cast<unsigned char>(size >> (8 * i)));
  out->insert(out->end(), nal, nal + size);
}

}  // namespace

// Codecs one decoder plays through: avc1 and avc3 are one, as are hvc1
// and hev1 (they differ only in where the parameter sets travel).
uint32_t codec_family(uint32_t fourcc) {
  if (fourcc == MP4_FOURCC('a', 'v', 'c', '3')) return MP4_FOURCC('a', 'v', 'c', '1');
  if (fourcc == MP4_FOURCC('h', 'e', 'v', '1')) return MP4_FOURCC('h', 'v', 'c', '1');
  return fourcc;
}

// The description that carries its parameter sets in-band, for an export
// whose pictures change them.
uint32_t in_band_fourcc(uint32_t fourcc) {
  if (fourcc == MP4_FOURCC('a', 'v', 'c', '1')) return MP4_FOURCC('a', 'v', 'c', '3');
  if (fourcc == MP4_FOURCC('h', 'v', 'c', '1')) return MP4_FOURCC('h', 'e', 'v', '1');
  return fourcc;
}

// Descriptions that decode alike: the same codec, configuration and size
// of picture or sound. What else they hold (a bit rate box differs from
// file to file) is the first one's.
bool same_description(sample_entry_t const& a, sample_entry_t const& b) {
  if (a.fourcc != b.fourcc || configuration_of(a) != configuration_of(b)) return false;
  if (a.video && b.video && (a.video->width != b.video->width || a.video->height != b.video->height))
    return false;
  return a.sample_rate == b.sample_rate && a.channel_count == b.channel_count;
}

// The parameter sets of a description as they go in front of a sample:
// each NAL unit with its length, as the samples carry theirs. Empty when
// the description has none.
std::vector<unsigned char> in_band_parameter_sets(sample_entry_t const& entry) {
  std::vector<unsigned char> out;
  uint64_t size = 0;
  if (unsigned char const* avcc = configuration(entry, MP4_FOURCC('a', 'v', 'c', 'C'), &size)) {
    cursor_t c(avcc, size);
    c.skip(4);
    uint32_t const length_size = (c.u8() & 3) + 1;
    for (int list = 0; list != 2 && c.ok(); ++list) {
      unsigned int const count = list == 0 ? c.u8() & 0x1F : c.u8();
      for (unsigned int i = 0; i != count && c.ok(); ++i) {
        uint32_t const n = c.u16();
        if (unsigned char const* nal = c.take(n)) append_nal(&out, nal, n, length_size);
      }
    }
    if (!c.ok()) out.clear();
  } else if (unsigned char const* hvcc = configuration(entry, MP4_FOURCC('h', 'v', 'c', 'C'), &size)) {
    cursor_t c(hvcc, size);
    c.skip(21);
    uint32_t const length_size = (c.u8() & 3) + 1;
    unsigned int const arrays = c.u8();
    for (unsigned int a = 0; a != arrays && c.ok(); ++a) {
      c.u8();  // completeness and NAL unit type
      unsigned int const count = c.u16();
      for (unsigned int i = 0; i != count && c.ok(); ++i) {
        uint32_t const n = c.u16();
        if (unsigned char const* nal = c.take(n)) append_nal(&out, nal, n, length_size);
      }
    }
    if (!c.ok()) out.clear();
  }
  return out;
}

// A copy of a description, under another name; the pointers into its
// bytes point into the copy's.
sample_entry_t copy_description(sample_entry_t const& from, uint32_t fourcc) {
  sample_entry_t to;
  to.len = from.len;
  to.fourcc = fourcc;
  if (from.buf) {
    to.buf.reset(new unsigned char[from.len]);
    memcpy(to.buf.get(), from.buf.get(), from.len);
  }
  if (from.video) to.video = std::make_unique<video_sample_entry_t>(*from.video);
  if (from.audio) to.audio = std::make_unique<audio_sample_entry_t>(*from.audio);
  auto const moved = [&](unsigned char const* p) {
    return p && from.buf && p >= from.buf.get() && p < from.buf.get() + from.len
               ? to.buf.get() + (p - from.buf.get())
               : p;
  };
  to.codec_private_data_length = from.codec_private_data_length;
  to.codec_private_data = moved(from.codec_private_data);
  to.nal_unit_length = from.nal_unit_length;
  to.sps_length = from.sps_length;
  to.sps = moved(from.sps);
  to.pps_length = from.pps_length;
  to.pps = moved(from.pps);
  to.format_tag = from.format_tag;
  to.channel_count = from.channel_count;
  to.sample_rate = from.sample_rate;
  to.bytes_per_second = from.bytes_per_second;
  to.block_align = from.block_align;
  to.sample_size = from.sample_size;
  to.samplerate_hi = from.samplerate_hi;
  to.samplerate_lo = from.samplerate_lo;
  to.max_bitrate = from.max_bitrate;
  to.avg_bitrate = from.avg_bitrate;
  return to;
}
