// Sample descriptions: the raw entries of stsd, and what the track's handler
// type makes of them (sound descriptions in the ISO and QuickTime forms,
// esds, avcC and the two fixed-offset codec data forms).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mp4_reader_internal.h"
#include "reader_boxes.h"
#include "test_util.h"

using namespace lt;

namespace {

bool contains(std::string const& haystack, std::string const& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A sound sample entry body: the 28 bytes of the sound description, the
// version's extension fields and the children.
std::string sound_entry(char const* type, uint32_t version, uint32_t channels, uint32_t sample_size, uint32_t rate,
                        std::string const& extension, std::string const& children) {
  // These fields add up to 28 bytes, so the extension starts at offset 28 and the children come
  // after it. The rate fills only the integer half of a 16.16 value, which limits it to 65535.
  std::string const body = std::string(6, '\0') + be16(1) + be16(version) + be16(0) + be32(0x6170706C) +
                           be16(channels) + be16(sample_size) + be16(0xFFFE) + be16(0) + be16(rate) + be16(0) +
                           extension + children;
  return box(type, body);
}

// Four 32-bit fields, 16 bytes in all, that bring a version 1 sound description from 28 to 44
// bytes. Version 2 entries in these tests add 20 more to reach 64.
std::string v1_extension(uint32_t samples_per_packet, uint32_t bytes_per_packet, uint32_t bytes_per_frame,
                         uint32_t bytes_per_sample) {
  return be32(samples_per_packet) + be32(bytes_per_packet) + be32(bytes_per_frame) + be32(bytes_per_sample);
}

// A complete esds box with two bytes of decoder specific info; those two bytes are what the tests
// expect as codec private data.
std::string aac_esds(uint32_t max_bitrate = 128000, uint32_t avg_bitrate = 128000) {
  return box("esds", rb_esds_payload(0x40, max_bitrate, avg_bitrate, "\x12\x10"));
}

// The entry pointer leads into the movie held by `read`, so it is valid only as long as that
// result is kept. It stays null when the movie was refused, and tests assert on it before using
// it.
struct entry_result {
  read_result read;
  sample_entry_t const* entry = nullptr;
};

// Reads a one-track movie whose stsd holds `entry`.
entry_result read_entry(std::string const& handler, std::string const& entry, int verbosity = 1) {
  // The handler type chosen here decides whether the entry is later treated as sound, as video or
  // not at all.
  reader_track track(handler);
  track.stsd = rb_stsd({entry});
  entry_result r;
  r.read = read_moov(rb_moov_payload({track}), verbosity);
  if (r.read.moov) r.entry = &r.read.moov->traks[0]->mdia->minf->stbl->stsd->entries[0];
  return r;
}

std::string span(unsigned char const* p, uint32_t n) { return std::string(reinterpret_cast<char const*>(p), n); }

// Codec data is not a separate allocation but a range inside the entry's own buffer. It must lie
// wholly within the `len` bytes and lives no longer than the entry.
bool inside_buf(sample_entry_t const& e, unsigned char const* p, uint32_t n) {
  return p >= e.buf.get() && p + n <= e.buf.get() + e.len;
}

}  // namespace

// Calls the stsd reader by itself, without a track. No handler type is known at this point, so the
// body is copied but not interpreted.
TEST(ReaderStsd, EntriesAreKeptRaw) {
  std::string const first = box("mp4a", std::string(28, '\x01'));
  std::string const second = box("abcd", "xyz");
  mp4_context_t context;
  // The reader expects a payload, so the 8 bytes of box header are cut off first.
  exact_bytes const bytes(rb_stsd({first, second}).substr(8));
  std::unique_ptr<stsd_t> stsd(stsd_read(&context, bytes.data(), bytes.size()));
  ASSERT_TRUE(stsd);
  ASSERT_EQ(stsd->entry_count, 2u);
  sample_entry_t const& e = stsd->entries[1];
  EXPECT_EQ(e.fourcc, fourcc("abcd"));
  // The length counts the body only, without the entry's 8-byte size and type.
  EXPECT_EQ(e.len, 3u);
  EXPECT_EQ(span(e.buf.get(), e.len), "xyz");
  // Defaults until a sound or video step sets them.
  EXPECT_EQ(e.channel_count, 2u);
  // These are preset values, not values read from the entry, whose body is just "xyz".
  EXPECT_EQ(e.sample_rate, 44100u);
  EXPECT_EQ(e.sample_size, 16u);
  EXPECT_EQ(e.codec_private_data, nullptr);
  EXPECT_EQ(stsd->entries[0].len, 28u);
}

TEST(ReaderStsd, MalformedEntryTablesAreRefused) {
  std::string const entry = box("mp4a", std::string(28, '\0'));
  struct bad_case {
    char const* name;
    std::string payload;
  };
  // An entry's size must cover its own 8-byte header and end within the payload. The third case
  // claims 36 bytes where 35 are left, and the fourth runs out of data after the first entry.
  bad_case const cases[] = {
      {"payload below 8", be32(0) + be24(0)},
      {"entry size below 8", be32(0) + be32(1) + be32(7) + "mp4a"},
      {"entry past the payload", be32(0) + be32(1) + entry.substr(0, entry.size() - 1)},
      {"count beyond the entries", be32(0) + be32(2) + entry},
      {"huge count", be32(0) + be32(0xFFFFFFFF) + entry},
      {"64-bit entry size", be32(0) + be32(1) + box64("mp4a", std::string(28, '\0'))},
  };
  for (bad_case const& c : cases) {
    SCOPED_TRACE(c.name);
    mp4_context_t context;
    exact_bytes const bytes(c.payload);
    std::unique_ptr<stsd_t> stsd(stsd_read(&context, bytes.data(), bytes.size()));
    EXPECT_FALSE(stsd);
  }
}

// The full path for sound: the track's handler selects the sound step, which reads the description
// and then the esds child.
TEST(ReaderStsd, AacEntryWithEsds) {
  entry_result r = read_entry("soun", rb_mp4a_entry(aac_esds()));
  ASSERT_TRUE(r.entry) << r.read.out;
  sample_entry_t const& e = *r.entry;
  EXPECT_EQ(e.fourcc, fourcc("mp4a"));
  EXPECT_EQ(e.format_tag, 0xFFu);
  EXPECT_EQ(e.max_bitrate, 128000u);
  EXPECT_EQ(e.avg_bitrate, 128000u);
  // Average bit rate divided by 8: 128000 / 8.
  EXPECT_EQ(e.bytes_per_second, 16000u);
  EXPECT_EQ(e.channel_count, 2u);
  EXPECT_EQ(e.sample_size, 16u);
  EXPECT_EQ(e.sample_rate, 44100u);
  EXPECT_EQ(e.samplerate_hi, 44100u);
  EXPECT_EQ(e.samplerate_lo, 0u);
  ASSERT_EQ(e.codec_private_data_length, 2u);
  // Asserted before the bytes are read below, so a stray pointer ends the test instead of being
  // followed.
  ASSERT_TRUE(inside_buf(e, e.codec_private_data, 2));
  EXPECT_EQ(span(e.codec_private_data, 2), "\x12\x10");
}

TEST(ReaderStsd, EsdsBitRatesAndObjectTypes) {
  struct esds_case {
    char const* name;
    uint32_t object_type_id, max_bitrate, avg_bitrate;
    uint16_t format_tag;
    uint32_t bytes_per_second;
  };
  // The byte rate comes from the average bit rate, or from the maximum if the average is 0: 192000
  // / 8 = 24000. An object type outside the known ones is accepted and gets format tag 0.
  esds_case const cases[] = {
      {"avg bit rate", 0x40, 192000, 128000, 0xFF, 16000},
      {"max bit rate when avg is 0", 0x40, 192000, 0, 0xFF, 24000},
      {"MPEG-2 AAC LC", 0x67, 0, 64000, 0xFF, 8000},
      {"MPEG-1 audio", 0x6B, 0, 128000, 0x55, 16000},
      {"MPEG-2 audio", 0x69, 0, 128000, 0x55, 16000},
      {"other object type", 0x20, 0, 8000, 0, 1000},
  };
  for (esds_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const esds = box("esds", rb_esds_payload(c.object_type_id, c.max_bitrate, c.avg_bitrate, "\x11"));
    entry_result r = read_entry("soun", rb_mp4a_entry(esds));
    ASSERT_TRUE(r.entry) << r.read.out;
    EXPECT_EQ(r.entry->format_tag, c.format_tag);
    EXPECT_EQ(r.entry->bytes_per_second, c.bytes_per_second);
  }
}

TEST(ReaderStsd, EsdsInfoLines) {
  entry_result r = read_entry("soun", rb_mp4a_entry(aac_esds(192000, 128000)), 3);
  ASSERT_TRUE(r.entry) << r.read.out;
  // Level 3 prints every field as it is parsed. The object type appears in hexadecimal after a
  // dollar sign, the stream type in decimal. The config length of 17 is its 13 fixed bytes plus a
  // tag byte, a length byte and 2 bytes of specific info.
  std::vector<std::string> const expected = {
      "(info) Sample Entry:\n",
      "(info)   data_reference_index=1\n",
      "(info)   version=0\n",
      "(info)   revision=0\n",
      "(info)   vendor=00000000\n",
      "(info)   channel_count=2\n",
      "(info)   sample_size=16\n",
      "(info)   compression_id=0\n",
      "(info)   packet_size=0\n",
      "(info)   samplerate_hi=44100\n",
      "(info)   samplerate_lo=0\n",
      "(info) Atom(esds,",
      "(info) Elementary Stream Descriptor: len=",
      "(info) MPEG: tag=4 len=17\n",
      "(info) Decoder Configuration Descriptor:\n",
      "(info)   object_type_id=$40\n",
      "(info)   stream_type=21\n",
      "(info)   buffer_size_db=0\n",
      "(info)   max_bitrate=192000\n",
      "(info)   avg_bitrate=128000\n",
      "(info) MPEG: tag=5 len=2\n",
      "(info) Decoder Specific Info Descriptor: len=2\n",
  };
  // Each search starts where the last match ended, so the lines must come in this order, though
  // others may stand between them.
  size_t pos = 0;
  for (std::string const& line : expected) {
    size_t const found = r.read.out.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << " after position " << pos << " in\n" << r.read.out;
    pos = found + line.size();
  }
}

TEST(ReaderStsd, EsdsWithoutDecoderConfigFailsTheTrack) {
  // An ES descriptor followed by an SL config descriptor only.
  std::string const esds = box("esds", be32(0) + be8(3) + be8(6) + be16(1) + be8(0) + be8(6) + be8(1) + be8(2));
  entry_result r = read_entry("soun", rb_mp4a_entry(esds), 3);
  EXPECT_FALSE(r.read.moov);
  // The descriptor after the ES header is read and logged whatever its tag. Finding 6 where the
  // decoder config's 4 is needed then fails the esds, and with it the track.
  EXPECT_TRUE(contains(r.read.out, "(info) MPEG: tag=6 len=1\n")) << r.read.out;
  EXPECT_TRUE(contains(r.read.out, "(info) Decoder Config Descriptor: len=1\n")) << r.read.out;
  EXPECT_TRUE(contains(r.read.out, "(error) trak: error parsing stsd\n")) << r.read.out;
}

TEST(ReaderStsd, EsdsWithoutDecoderSpecificInfo) {
  // The fixed part of a decoder config is 13 bytes: object type, stream type, 3 bytes of buffer
  // size and two 32-bit bit rates.
  std::string const config = be8(4) + be8(13) + be8(0x40) + be8(0x15) + be24(0) + be32(0) + be32(96000);
  // The ES length sums 3 bytes of id and flags, 15 for the config with its tag and length, and 3
  // for the closing descriptor.
  std::string const with_sl = be32(0) + be8(3) + be8(3 + 15 + 3) + be16(1) + be8(0) + config + be8(6) + be8(1) + be8(2);
  // Here the data ends exactly with the config. The missing specific info has to be read as absent
  // and not as an error.
  std::string const bare = be32(0) + be8(3) + be8(3 + 15) + be16(1) + be8(0) + config;
  for (std::string const& payload : {with_sl, bare}) {
    entry_result r = read_entry("soun", rb_mp4a_entry(box("esds", payload)));
    ASSERT_TRUE(r.entry) << r.read.out;
    EXPECT_EQ(r.entry->codec_private_data, nullptr);
    EXPECT_EQ(r.entry->codec_private_data_length, 0u);
    // The bit rates still count without specific info: 96000 / 8.
    EXPECT_EQ(r.entry->bytes_per_second, 12000u);
  }
}

// The first descriptor without tag 3: a 16-bit ES_ID, then the config.
TEST(ReaderStsd, EsdsWithoutEsDescriptorTag) {
  // The length is 13 fixed bytes plus 3 for the specific info: tag, length and one byte of data.
  std::string const config = be8(4) + be8(13 + 3) + be8(0x40) + be8(0x15) + be24(0) + be32(0) + be32(64000) +
                             be8(5) + be8(1) + "\x77";
  // The first tag is 9, so the two bytes behind it are taken as the id, with no length or flags
  // byte, and the config tag must come right after them.
  entry_result r = read_entry("soun", rb_mp4a_entry(box("esds", be32(0) + be8(9) + be16(1) + config)), 3);
  ASSERT_TRUE(r.entry) << r.read.out;
  EXPECT_TRUE(contains(r.read.out, "(info) Elementary Stream Descriptor: len=2\n")) << r.read.out;
  EXPECT_EQ(r.entry->bytes_per_second, 8000u);
  ASSERT_EQ(r.entry->codec_private_data_length, 1u);
  EXPECT_EQ(*r.entry->codec_private_data, 0x77);
}

TEST(ReaderStsd, EsdsLongDescriptorLengths) {
  // Four length bytes each (0x80 0x80 0x80 n), as some muxers write them.
  std::string const dsi = be8(5) + be32(0x80808002) + "\x12\x10";
  // The inner descriptor takes 7 bytes: one tag, four length bytes and two of data. Together with
  // the 13 fixed bytes the length is 20.
  std::string const config = be8(4) + be32(0x80808000 | (13 + 7)) + be8(0x40) + be8(0x15) + be24(0) + be32(0) +
                             be32(128000) + dsi;
  // The 5 stands for the config's own tag and four length bytes; with short lengths it would be 2.
  std::string const es = be8(3) + be32(0x80808000 | (3 + 5 + 20)) + be16(1) + be8(0) + config;
  entry_result r = read_entry("soun", rb_mp4a_entry(box("esds", be32(0) + es)));
  ASSERT_TRUE(r.entry) << r.read.out;
  ASSERT_EQ(r.entry->codec_private_data_length, 2u);
  EXPECT_EQ(span(r.entry->codec_private_data, 2), "\x12\x10");
}

TEST(ReaderStsd, ChannelCountThreeMeansSix) {
  entry_result r = read_entry("soun", sound_entry("mp4a", 0, 3, 16, 48000, "", aac_esds()), 3);
  ASSERT_TRUE(r.entry) << r.read.out;
  // The mapped count is both stored and logged, as the info line checked below shows.
  EXPECT_EQ(r.entry->channel_count, 6u);
  EXPECT_EQ(r.entry->sample_rate, 48000u);
  EXPECT_TRUE(contains(r.read.out, "(info)   channel_count=6\n")) << r.read.out;
}

TEST(ReaderStsd, QuickTimeSoundDescriptions) {
  // Nests the esds one level down and closes the wave with an 8-byte box of type 0, which must be
  // accepted. The explicit length keeps the zero bytes in the string, which would otherwise end at
  // the first one.
  std::string const wave = box("wave", box("frma", "mp4a") + box("mp4a", be32(0)) + aac_esds(0, 64000) +
                                           std::string("\0\0\0\x08\0\0\0\0", 8));
  struct qt_case {
    char const* name;
    std::string entry;
    uint32_t bytes_per_second;
    uint16_t block_align;
    bool has_esds;
  };
  // In the first case 96512 / 1024 is cut to 94, and block_align takes the 6 bytes per frame. With
  // 0 samples per packet, 44100 frames of 4 bytes give 176400 and block_align stays 0, which also
  // avoids a division by zero. The third case has a rate of 1 and one sample per packet: 4 * (1 *
  // 2) / 1 = 8.
  qt_case const cases[] = {
      // (1 * (48000 * 2) + 512) / 1024, the esds inside wave leaves it alone.
      {"version 1 with packets", sound_entry("mp4a", 1, 2, 16, 48000, v1_extension(1024, 1, 6, 2), wave), 94, 6,
       true},
      {"version 1 without packets", sound_entry("twos", 1, 2, 16, 44100, v1_extension(0, 0, 4, 2), ""), 176400, 0,
       false},
      // Version 2 reads the same four fields; its children start at 64.
      {"version 2", sound_entry("lpcm", 2, 2, 16, 1, v1_extension(1, 4, 4, 2) + std::string(20, '\0'), wave), 8, 4,
       true},
  };
  for (qt_case const& c : cases) {
    SCOPED_TRACE(c.name);
    entry_result r = read_entry("soun", c.entry);
    ASSERT_TRUE(r.entry) << r.read.out;
    EXPECT_EQ(r.entry->bytes_per_second, c.bytes_per_second);
    EXPECT_EQ(r.entry->block_align, c.block_align);
    // The esds inside the wave supplies codec data and bit rates even though the byte rate from
    // the extension is kept.
    EXPECT_EQ(r.entry->codec_private_data_length, c.has_esds ? 2u : 0u);
    EXPECT_EQ(r.entry->avg_bitrate, c.has_esds ? 64000u : 0u);
  }
}

// All cases end in the same message, so it does not tell which check refused the entry. Each entry
// is therefore built to be wrong in a single place.
TEST(ReaderStsd, SoundEntriesThatFailTheTrack) {
  struct bad_case {
    char const* name;
    std::string entry;
  };
  std::string const ext = v1_extension(1024, 1, 6, 2);
  // Descriptor lengths that agree, except the decoder specific info's 10.
  std::string const short_dsi = be32(0) + be8(3) + be8(3 + 19) + be16(1) + be8(0) + be8(4) + be8(13 + 4) +
                                be8(0x40) + be8(0x15) + be24(0) + be32(0) + be32(128000) + be8(5) + be8(10) +
                                "\x12\x10";
  // The short extensions miss their limits by one byte: 28 + 15 = 43 and 28 + 16 + 19 = 63. The
  // child of size 4 is followed by a spare word because a remainder of 8 bytes or less is not
  // examined. Inside a wave the two stray bytes are refused.
  bad_case const cases[] = {
      {"body below 28", box("mp4a", std::string(27, '\0'))},
      {"version 3", sound_entry("mp4a", 3, 2, 16, 48000, ext + std::string(20, '\0'), "")},
      {"version 1 below 44", sound_entry("mp4a", 1, 2, 16, 48000, ext.substr(0, 15), "")},
      {"version 2 below 64", sound_entry("mp4a", 2, 2, 16, 48000, ext + std::string(19, '\0'), "")},
      {"child below 8", sound_entry("mp4a", 0, 2, 16, 48000, "", be32(4) + "free" + be32(0))},
      {"child past the entry", sound_entry("mp4a", 0, 2, 16, 48000, "", be32(40) + "free" + be32(0) + be32(0))},
      {"wave child past the wave",
       sound_entry("mp4a", 0, 2, 16, 48000, "", box("wave", be32(30) + "frma" + "mp4a"))},
      {"wave child below 8", sound_entry("mp4a", 0, 2, 16, 48000, "", box("wave", be32(0) + "frma" + "mp4a"))},
      {"wave ending inside a header", sound_entry("mp4a", 0, 2, 16, 48000, "", box("wave", box("frma", "mp4a") + "ab"))},
      {"esds inside wave too short", sound_entry("mp4a", 0, 2, 16, 48000, "", box("wave", box("esds", be32(0))))},
      {"decoder specific info past the esds", rb_mp4a_entry(box("esds", short_dsi))},
      {"ES descriptor longer than the esds",
       rb_mp4a_entry(box("esds", be32(0) + be8(3) + be8(100) + be16(1) + be8(0) + be8(4) + be8(13) +
                                     std::string(13, '\0')))},
  };
  for (bad_case const& c : cases) {
    SCOPED_TRACE(c.name);
    entry_result r = read_entry("soun", c.entry);
    EXPECT_FALSE(r.read.moov);
    EXPECT_TRUE(contains(r.read.out, "(error) trak: error parsing stsd\n")) << r.read.out;
  }
}

TEST(ReaderStsd, OwmaCodecDataAtFixedOffset) {
  // The prefix is 6 + 2 + 20 = 28 bytes, a plain sound description, and the 22 characters behind
  // it are the codec data.
  std::string const body = std::string(6, '\0') + be16(1) + std::string(20, '\0') + "0123456789abcdefghijkl";
  ASSERT_EQ(body.size(), 50u);
  entry_result r = read_entry("soun", box("owma", body));
  ASSERT_TRUE(r.entry) << r.read.out;
  ASSERT_EQ(r.entry->codec_private_data_length, 22u);
  // The data is found by its offset alone, with no box header around it, and points into the
  // entry's buffer instead of being copied.
  EXPECT_EQ(r.entry->codec_private_data, r.entry->buf.get() + 28);
  EXPECT_EQ(span(r.entry->codec_private_data, 22), "0123456789abcdefghijkl");
}

TEST(ReaderStsd, AvcDecoderConfiguration) {
  std::string const sps(20, '\x67');
  std::string const pps = "\x68\xEE\x3C\x80";
  // The last argument is the stored length size less one, so 3 is read back as a nal_unit_length
  // of 4.
  std::string const avcc = rb_avcc_payload(sps, pps, 3);
  entry_result r = read_entry("vide", rb_avc1_entry(avcc));
  ASSERT_TRUE(r.entry) << r.read.out;
  sample_entry_t const& e = *r.entry;
  EXPECT_EQ(e.nal_unit_length, 4u);
  ASSERT_EQ(e.sps_length, 20u);
  ASSERT_EQ(e.pps_length, 4u);
  // The codec data is the whole avcC payload: 6 bytes up to the sps count, 2 + 20 for the sps, 1
  // for the pps count and 2 + 4 for the pps.
  EXPECT_EQ(e.codec_private_data_length, 35u);
  ASSERT_TRUE(inside_buf(e, e.codec_private_data, 35));
  EXPECT_EQ(span(e.codec_private_data, 35), avcc);
  EXPECT_EQ(span(e.sps, 20), sps);
  EXPECT_EQ(span(e.pps, 4), pps);
}

TEST(ReaderStsd, AvcLastParameterSetsWinAndTrailingBytesAreNotCovered) {
  // The low two bits of 0xFD are 1, giving NAL lengths of 2 bytes, and the low five bits of 0xE2
  // announce two sps. Every set is stepped over by its own 16-bit length, and the fields keep the
  // last of each kind.
  std::string const avcc = be8(1) + be8(0x42) + be8(0) + be8(0x1E) + be8(0xFD) + be8(0xE2) + be16(2) + "S1" +
                           be16(3) + "S22" + be8(2) + be16(1) + "P" + be16(2) + "PP" + std::string(4, '\xAA');
  entry_result r = read_entry("vide", rb_avc1_entry(avcc));
  ASSERT_TRUE(r.entry) << r.read.out;
  EXPECT_EQ(r.entry->nal_unit_length, 2u);
  EXPECT_EQ(span(r.entry->sps, r.entry->sps_length), "S22");
  EXPECT_EQ(span(r.entry->pps, r.entry->pps_length), "PP");
  // The length stops at the end of the last pps, so the four filler bytes stay outside the codec
  // data.
  EXPECT_EQ(r.entry->codec_private_data_length, avcc.size() - 4);
}

TEST(ReaderStsd, EsdsAfterAvcCWins) {
  std::string const avc1 = rb_avc1_entry();
  // Append an esds (MPEG-4 visual) after the avcC inside the same entry.
  std::string const esds = box("esds", rb_esds_payload(0x20, 0, 800000, std::string("\x00\x00\x01\xB0", 4)));
  // The entry's size is raised by the size of the esds, which makes the added box a child of the
  // entry and not a second entry in the table.
  std::string const entry = be32(static_cast<uint32_t>(avc1.size() + esds.size())) + avc1.substr(4) + esds;
  entry_result r = read_entry("vide", entry);
  ASSERT_TRUE(r.entry) << r.read.out;
  // Children are handled in order and share one codec data field, so the later box replaces the
  // pointer and length set by the avcC.
  ASSERT_EQ(r.entry->codec_private_data_length, 4u);
  EXPECT_EQ(span(r.entry->codec_private_data, 4), std::string("\x00\x00\x01\xB0", 4));
  EXPECT_EQ(r.entry->nal_unit_length, 4u);  // the avcC was read all the same
}

TEST(ReaderStsd, VideoEntriesThatFailTheTrack) {
  // Skips the 8-byte box header and takes the 78 fixed bytes of the visual description, leaving
  // out the avcC child.
  std::string const visual = rb_avc1_entry().substr(8, 78);
  struct bad_case {
    char const* name;
    std::string entry;
    bool size_message;
  };
  // The full avcC made from "abcd" and "ef" is 17 bytes. Cutting it at 9 leaves one of four sps
  // bytes, at 16 it lacks the last pps byte, and at 12 it ends right before the pps count. The
  // ovc1 body has 178 bytes where its codec data would start at 190.
  bad_case const cases[] = {
      {"body of 77 bytes", box("avc1", visual.substr(0, 77)), true},
      {"sps past the avcC", box("avc1", visual + box("avcC", rb_avcc_payload("abcd", "ef").substr(0, 9))), false},
      {"pps past the avcC", box("avc1", visual + box("avcC", rb_avcc_payload("abcd", "ef").substr(0, 16))), false},
      {"avcC without pps count", box("avc1", visual + box("avcC", rb_avcc_payload("abcd", "ef").substr(0, 12))),
       false},
      {"child past the entry", box("avc1", visual + be32(64) + "avcC" + std::string(8, '\0')), false},
      {"ovc1 below 190", box("ovc1", visual + std::string(100, '\0')), false},
  };
  for (bad_case const& c : cases) {
    SCOPED_TRACE(c.name);
    entry_result r = read_entry("vide", c.entry);
    EXPECT_FALSE(r.read.moov);
    // Compares both ways: the size message must appear for the short body and must be absent in
    // the other cases.
    EXPECT_EQ(contains(r.read.out, "(error) invalid stsd video size\n"), c.size_message) << r.read.out;
    EXPECT_TRUE(contains(r.read.out, "(error) trak: error parsing stsd\n")) << r.read.out;
  }
  // Control: 78 bytes and no children is a valid entry.
  entry_result plain = read_entry("vide", box("avc1", visual));
  ASSERT_TRUE(plain.entry) << plain.read.out;
  EXPECT_EQ(plain.entry->codec_private_data, nullptr);
}

TEST(ReaderStsd, Ovc1CodecDataAtFixedOffset) {
  // The codec data begins at offset 190 of the body and here runs to its end, 8 bytes later.
  std::string const body = std::string(190, '\0') + "VC1-PRIV";
  entry_result r = read_entry("vide", box("ovc1", body));
  ASSERT_TRUE(r.entry) << r.read.out;
  ASSERT_EQ(r.entry->codec_private_data_length, 8u);
  EXPECT_EQ(span(r.entry->codec_private_data, 8), "VC1-PRIV");
}

// A child needs more than 8 bytes of the body left to be looked at.
TEST(ReaderStsd, TrailingBoxOfEightBytesIsNotExamined) {
  std::string const visual = rb_avc1_entry().substr(8, 78);
  // The 8 trailing bytes would be a child of size 0, which is refused when examined. The entry is
  // accepted because the loop over the children has already stopped.
  entry_result r = read_entry("vide", box("avc1", visual + be32(0) + "junk"));
  ASSERT_TRUE(r.entry) << r.read.out;
}

TEST(ReaderStsd, EntriesOfOtherHandlersAreNotInterpreted) {
  reader_track text("text");
  // The "avc1" body is only 4 bytes long and would fail a video track, which needs 78. Under the
  // text handler its content is not checked, so the movie loads.
  text.stsd = rb_stsd({box("tx3g", "x"), box("avc1", "tiny")});
  read_result r = read_moov(rb_moov_payload({text, reader_track("vide")}));
  ASSERT_TRUE(r.moov) << r.out;
  ASSERT_EQ(r.moov->traks.size(), 2u);
  // Kept as they are, to be written back: neither is read as a picture.
  for (sample_entry_t const& entry : r.moov->traks[0]->mdia->minf->stbl->stsd->entries)
    EXPECT_FALSE(entry.video) << entry.fourcc;
}

TEST(ReaderStsd, FailureInALaterEntryFailsTheTrack) {
  reader_track track("soun");
  // The first entry is valid, and the second has 10 bytes where a sound description needs 28.
  // Every entry has to pass, and since this is the only track the movie is lost as well.
  track.stsd = rb_stsd({rb_mp4a_entry(aac_esds()), box("mp4a", std::string(10, '\0'))});
  read_result r = read_moov(rb_moov_payload({track}));
  EXPECT_FALSE(r.moov);
  EXPECT_TRUE(contains(r.out, "trak: error parsing stsd\n")) << r.out;
}
