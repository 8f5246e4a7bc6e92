// Codec strings from the configuration boxes inside a sample description.
// The reader already decoded avcC and the esds; the others are found here
// among the description's children and read through cursor_t, each field
// checked before use.
#include "codec_string.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "mp4_io.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// Where a sample description's child boxes begin: after the visual
// fields, or the sound fields of version 0, 1 or 2 (QuickTime).
uint64_t children_offset(uint32_t handler_type, sample_entry_t const& entry) {
  if (handler_type == fourcc("vide")) return 78;
  if (entry.len < 28) return entry.len;
  unsigned int const version = read_16(entry.buf.get() + 8);
  return version == 1 ? 44 : version == 2 ? 64 : 28;
}

// A cursor over nothing that has failed: what a missing box reads as.
cursor_t missing() {
  cursor_t none(nullptr, 0);
  none.take(1);
  return none;
}

}  // namespace

cursor_t sample_entry_child(uint32_t handler_type, sample_entry_t const& entry, uint32_t type) {
  uint64_t const offset = children_offset(handler_type, entry);
  if (!entry.buf || offset >= entry.len) return missing();
  cursor_t children(entry.buf.get() + offset, entry.len - offset);
  while (children.remaining() >= 8) {
    uint32_t const size = children.u32();
    uint32_t const child = children.u32();
    // Only the plain 32-bit size form: configuration boxes are small.
    if (size < 8 || !children.has(size - 8)) break;
    unsigned char const* payload = children.take(size - 8);
    if (child == type) return cursor_t(payload, size - 8);
  }
  return missing();
}

namespace {

std::string format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(char const* fmt, ...) {
  char text[96];
  va_list args;
  va_start(args, fmt);
  int const n = vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

std::string fourcc_text(uint32_t type) {
  char const text[4] = {MP4_FOURCC_ARGS(type)};
  return std::string(text, 4);
}

// avc1.PPCCLL: profile, constraint flags and level of the AVC
// configuration the reader kept.
std::string avc_string(sample_entry_t const& entry) {
  if (entry.codec_private_data == nullptr || entry.codec_private_data_length < 4) return "";
  unsigned char const* avcc = entry.codec_private_data;
  return format("%s.%02x%02x%02x", fourcc_text(entry.fourcc).c_str(), avcc[1], avcc[2], avcc[3]);
}

// hvc1.[A-C]P.C.TL.B...: profile space and profile, the compatibility
// flags in reverse bit order, tier and level, and the constraint bytes
// without trailing zeros.
std::string hevc_string(uint32_t handler_type, sample_entry_t const& entry) {
  cursor_t hvcc = sample_entry_child(handler_type, entry, fourcc("hvcC"));
  hvcc.skip(1);  // configuration version
  unsigned int const byte = hvcc.u8();
  uint32_t const compatibility = hvcc.u32();
  unsigned char const* constraints = hvcc.take(6);
  unsigned int const level = hvcc.u8();
  if (!hvcc.ok()) return "";
  uint32_t reversed = 0;
  for (int i = 0; i != 32; ++i) reversed |= ((compatibility >> i) & 1u) << (31 - i);
  static char const* const spaces[] = {"", "A", "B", "C"};
  std::string text = format("%s.%s%u.%x.%c%u", fourcc_text(entry.fourcc).c_str(), spaces[byte >> 6],
                            byte & 0x1F, reversed, (byte & 0x20) ? 'H' : 'L', level);
  int last = 5;
  while (last >= 0 && constraints[last] == 0) --last;
  for (int i = 0; i <= last; ++i) text += format(".%02X", constraints[i]);
  return text;
}

// av01.P.LLT.DD: profile, level and tier, bit depth.
std::string av1_string(uint32_t handler_type, sample_entry_t const& entry) {
  cursor_t av1c = sample_entry_child(handler_type, entry, fourcc("av1C"));
  unsigned int const marker = av1c.u8();
  unsigned int const profile_level = av1c.u8();
  unsigned int const flags = av1c.u8();
  if (!av1c.ok() || (marker & 0x80) == 0) return "";
  unsigned int const depth = (flags & 0x40) ? ((flags & 0x20) ? 12 : 10) : 8;
  return format("av01.%u.%02u%c.%02u", profile_level >> 5, profile_level & 0x1F, (flags & 0x80) ? 'H' : 'M',
                depth);
}

// vp09.PP.LL.DD: profile, level, bit depth.
std::string vp9_string(uint32_t handler_type, sample_entry_t const& entry) {
  cursor_t vpcc = sample_entry_child(handler_type, entry, fourcc("vpcC"));
  unsigned int const version = vpcc.u8();
  vpcc.skip(3);  // flags
  unsigned int const profile = vpcc.u8();
  unsigned int const level = vpcc.u8();
  unsigned int const depth = vpcc.u8() >> 4;
  if (!vpcc.ok() || version != 1) return "";
  return format("vp09.%02u.%02u.%02u", profile, level, depth);
}

// mp4a.40.N: the audio object type of the decoder configuration (five
// bits, or 32 plus six more after the escape value 31); MPEG audio layers
// as object type 34.
std::string aac_string(sample_entry_t const& entry) {
  if (entry.format_tag == 0x55) return "mp4a.40.34";
  if (entry.format_tag != 0xFF || entry.codec_private_data == nullptr || entry.codec_private_data_length < 1)
    return "";
  unsigned char const* dsi = entry.codec_private_data;
  unsigned int object_type = dsi[0] >> 3;
  if (object_type == 31) {
    if (entry.codec_private_data_length < 2) return "";
    object_type = 32 + (((dsi[0] & 7u) << 3) | (dsi[1] >> 5));
  }
  if (object_type == 0) return "";
  return format("mp4a.40.%u", object_type);
}

// The channel configuration of an AAC decoder configuration (after the
// object type and the sampling frequency, each with its escape), as a
// count; 0 when it names none (0: a program configuration element says),
// or the configuration is cut short.
uint32_t aac_channels(unsigned char const* dsi, uint32_t length) {
  uint64_t at = 0;  // in bits
  auto bits = [&](unsigned int n) -> uint32_t {
    uint32_t v = 0;
    for (unsigned int i = 0; i != n; ++i, ++at) {
      if (at / 8 >= length) return UINT32_MAX;
      v = (v << 1) | ((dsi[at / 8] >> (7 - at % 8)) & 1u);
    }
    return v;
  };
  if (bits(5) == 31) bits(6);
  if (bits(4) == 15) bits(24);
  uint32_t const configuration = bits(4);
  static uint32_t const counts[] = {0, 1, 2, 3, 4, 5, 6, 8};
  return configuration < 8 ? counts[configuration] : 0;
}

// The channels of an AC-3 coding mode (acmod: 1+1, 1/0, 2/0, 3/0, 2/1,
// 3/1, 2/2, 3/2), before the LFE.
constexpr uint32_t ac3_mode_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// dac3: fscod (2 bits), bsid (5), bsmod (3), acmod (3), lfeon (1), then
// the bit rate. 0 when the box is missing or short.
uint32_t ac3_channels(cursor_t dac3) {
  dac3.skip(1);  // fscod, bsid, the first bit of bsmod
  unsigned int const second = dac3.u8();
  if (!dac3.ok()) return 0;
  return ac3_mode_channels[(second >> 3) & 7] + ((second >> 2) & 1);
}

// dec3: data_rate (13 bits), num_ind_sub (3), then per independent
// substream fscod (2), bsid (5), reserved (1), asvc (1), bsmod (3), acmod
// (3), lfeon (1), reserved (3), num_dep_sub (4) and, with dependent
// substreams, chan_loc (9): the channels they add to it. The first
// independent substream is the main programme a player decodes; the
// others are further programmes (commentary, another mix), not more
// channels of it.
uint32_t eac3_channels(cursor_t dec3) {
  dec3.skip(3);  // data_rate, num_ind_sub; fscod, bsid, reserved
  unsigned int const b = dec3.u8();
  unsigned int const c = dec3.u8();
  if (!dec3.ok()) return 0;
  uint32_t channels = ac3_mode_channels[(b >> 1) & 7] + (b & 1);
  unsigned int const dependents = (c >> 1) & 0xF;
  if (dependents == 0) return channels;
  unsigned int const d = dec3.u8();
  if (!dec3.ok()) return channels;
  unsigned int const locations = ((c & 1u) << 8) | d;
  // From the first bit: Lc/Rc, Lrs/Rrs, Cs, Ts, Lsd/Rsd, Lw/Rw, Vhl/Vhr,
  // Vhc, LFE2; the pairs are two channels each.
  static uint32_t const widths[9] = {2, 2, 1, 1, 2, 2, 2, 1, 1};
  for (unsigned int bit = 0; bit != 9; ++bit)
    if (locations & (0x100u >> bit)) channels += widths[bit];
  return channels;
}

}  // namespace

uint32_t sound_channels(sample_entry_t const& entry) {
  uint32_t channels = 0;
  if (entry.fourcc == fourcc("mp4a") && entry.format_tag == 0xFF && entry.codec_private_data != nullptr)
    channels = aac_channels(entry.codec_private_data, entry.codec_private_data_length);
  if (entry.fourcc == fourcc("Opus")) {
    cursor_t dops = sample_entry_child(fourcc("soun"), entry, fourcc("dOps"));
    dops.skip(1);  // version
    unsigned int const count = dops.u8();
    if (dops.ok()) channels = count;
  }
  // The descriptions of both say 2 whatever the sound has.
  if (entry.fourcc == fourcc("ac-3"))
    channels = ac3_channels(sample_entry_child(fourcc("soun"), entry, fourcc("dac3")));
  if (entry.fourcc == fourcc("ec-3"))
    channels = eac3_channels(sample_entry_child(fourcc("soun"), entry, fourcc("dec3")));
  return channels != 0 ? channels : entry.channel_count;
}

picture_size_t coded_picture(sample_entry_t const& entry) {
  if (!entry.buf || entry.len < 28) return {0, 0};
  return {read_16(entry.buf.get() + 24), read_16(entry.buf.get() + 26)};
}

picture_size_t shown_picture(tkhd_t const* tkhd, uint32_t coded_width, uint32_t coded_height) {
  picture_size_t size{coded_width, coded_height};
  if (tkhd == nullptr) return size;
  // 16.16 fixed point, rounded.
  uint32_t const width = static_cast<uint32_t>((uint64_t{tkhd->width} + 0x8000) >> 16);
  uint32_t const height = static_cast<uint32_t>((uint64_t{tkhd->height} + 0x8000) >> 16);
  if (width != 0 && height != 0) size = {width, height};
  // The matrix's a, b, c, d: a quarter turn (either way, mirrored or
  // not) leaves a and d 0; other matrices keep the picture's sides.
  uint32_t const* m = tkhd->matrix;
  if (m[0] == 0 && m[4] == 0 && m[1] != 0 && m[3] != 0) std::swap(size.width, size.height);
  return size;
}

std::string codec_string(uint32_t handler_type, sample_entry_t const& entry, codec_dialect_t dialect) {
  bool const hls = dialect == codec_dialect_t::hls;
  switch (entry.fourcc) {
    case fourcc("avc1"):
    case fourcc("avc3"):
      return handler_type == fourcc("vide") ? avc_string(entry) : "";
    case fourcc("hvc1"):
    case fourcc("hev1"):
      return hevc_string(handler_type, entry);
    case fourcc("av01"):
      return av1_string(handler_type, entry);
    case fourcc("vp09"):
      return vp9_string(handler_type, entry);
    case fourcc("mp4a"):
      return handler_type == fourcc("soun") ? aac_string(entry) : "";
    case fourcc("ac-3"):
      return sample_entry_child(handler_type, entry, fourcc("dac3")).ok() ? "ac-3" : "";
    case fourcc("ec-3"):
      return sample_entry_child(handler_type, entry, fourcc("dec3")).ok() ? "ec-3" : "";
    case fourcc("Opus"):
      return sample_entry_child(handler_type, entry, fourcc("dOps")).ok() ? (hls ? "Opus" : "opus") : "";
    case fourcc("fLaC"):
      return sample_entry_child(handler_type, entry, fourcc("dfLa")).ok() ? (hls ? "fLaC" : "flac") : "";
    case fourcc("alac"):
      return sample_entry_child(handler_type, entry, fourcc("alac")).ok() ? "alac" : "";
    default:
      return "";
  }
}
