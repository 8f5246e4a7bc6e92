// Sample tables and descriptions as the moov writes them.
#include <gtest/gtest.h>

#include <memory>

#include "mp4_io.h"
#include "mp4_writer.h"
#include "test_util.h"
#include "writer_test_util.h"

namespace {

using lt::be16;
using lt::be32;
using lt::be64;
using lt::be8;

// The box of a table record put in a movie's view (stbl, its container).
template <typename Table>
std::string table_box(Table const* trak_write_t::*slot, Table const& table, char const* type) {
  wt::one_track_t movie;
  movie.track().*slot = &table;
  return movie.box(std::string("trak/mdia/minf/stbl/") + type);
}

// The sample description box of a movie whose track holds stsd.
std::string stsd_box(stsd_t stsd) {
  wt::one_track_t movie;
  *movie.trak().mdia->minf->stbl->stsd = std::move(stsd);
  return movie.box("trak/mdia/minf/stbl/stsd");
}

// The body of the one child a rebuilt entry ends with (avcC, esds), the
// entry the only one of its description: behind the description's header,
// version, flags and count (16 bytes), the entry's header and fields, and
// the child's own header.
std::string last_child_body(sample_entry_t entry, size_t fields) {
  stsd_t stsd;
  stsd.entry_count = 1;
  stsd.entries.push_back(std::move(entry));
  return stsd_box(std::move(stsd)).substr(16 + 8 + fields + 8);
}
constexpr size_t video_fields = 78;  // reserved, data reference index, the visual fields
constexpr size_t audio_fields = 28;

// Layouts of the tables a movie holds are checked byte for byte by the
// round trip (writer_roundtrip_test); here, what no movie shows.

// A count and a table that disagree: what both hold is written, so the
// writer never reads past the table and the box stays consistent.
TEST(TimeTables, CountAndTableThatDisagreeWriteWhatBothHold) {
  stts_t above;
  above.entry_count = 5;
  above.entries = {{3, 40}};
  EXPECT_EQ(table_box(&trak_write_t::stts, above, "stts"),
            lt::full_box("stts", 0, 0, be32(1) + be32(3) + be32(40)));

  stts_t spare;
  spare.entry_count = 1;
  spare.entries = {{10, 1000}, {99, 99}};
  EXPECT_EQ(table_box(&trak_write_t::stts, spare, "stts"),
            lt::full_box("stts", 0, 0, be32(1) + be32(10) + be32(1000)));

  stsc_t stsc;  // held zero-based, written one-based
  stsc.entry_count = 1;
  stsc.entries = {{3, 7, 2}, {0, 0, 0}};
  EXPECT_EQ(table_box(&trak_write_t::stsc, stsc, "stsc"),
            lt::full_box("stsc", 0, 0, be32(1) + be32(4) + be32(7) + be32(2)));
}

TEST(StszWrite, ConstantAndPerSampleSizes) {
  stsz_t constant;
  constant.sample_size = 4096;
  constant.sample_count = 10;
  EXPECT_EQ(table_box(&trak_write_t::stsz, constant, "stsz"),
            lt::full_box("stsz", 0, 0, be32(4096) + be32(10)));

  stsz_t table;
  table.sample_count = 10;
  std::string sizes;
  for (uint32_t i = 0; i != 10; ++i) {
    table.entry_sizes.push_back(100 + i);
    sizes += be32(100 + i);
  }
  table.entry_sizes.push_back(7);  // beyond the count: not written
  std::string const bytes = table_box(&trak_write_t::stsz, table, "stsz");
  EXPECT_EQ(bytes, lt::full_box("stsz", 0, 0, be32(0) + be32(10) + sizes));
  EXPECT_EQ(bytes.size() - 8, 12u + 4 * 10);
}

TEST(StcoWrite, ThirtyTwoBitEntriesKeepTheLowBits) {
  // Read from a "co64": offsets above 4 GiB keep their low 32 bits.
  stco_t stco;
  stco.version = 0;
  stco.entry_count = 2;
  stco.chunk_offsets = {0x100000010ull, 48};
  wt::one_track_t movie;
  movie.track().stco = &stco;
  std::vector<unsigned char> buffer(moov_write_view(movie.view, nullptr));
  moov_write_view(movie.view, buffer.data());
  std::string const written(buffer.begin(), buffer.end());
  std::string const box = wt::box_at(written, "trak/mdia/minf/stbl/stco");
  EXPECT_EQ(box, lt::full_box("stco", 0, 0, be32(2) + be32(0x10) + be32(48)));
}

TEST(StcoWrite, Co64FlagWritesSixtyFourBitEntries) {
  stco_t stco;
  stco.co64 = true;
  stco.flags = 0;
  stco.entry_count = 2;
  stco.chunk_offsets = {0x100000010ull, 48};
  EXPECT_EQ(table_box(&trak_write_t::stco, stco, "co64"),
            lt::full_box("co64", 0, 0, be32(2) + be64(0x100000010ull) + be64(48)));
}

// ---------------------------------------------------------------------------
// Sample descriptions.

// Owns the bytes a sample entry's codec data points at.
struct entry_fixture {
  // The entry holds a raw pointer into this vector, so the vector must not be resized and the
  // fixture must outlive any use of the entry, even after the entry has been moved elsewhere.
  std::vector<unsigned char> config;
  sample_entry_t entry;
  explicit entry_fixture(size_t config_size) : config(config_size) {
    // Multiples of 7 modulo 256 repeat only after 256 bytes, so a shifted, lost or doubled byte
    // shows up in a comparison.
    for (size_t i = 0; i != config_size; ++i) config[i] = static_cast<unsigned char>(i * 7);
    entry.codec_private_data = config.empty() ? nullptr : config.data();
    entry.codec_private_data_length = static_cast<uint32_t>(config_size);
  }
  std::string config_bytes() const { return std::string(config.begin(), config.end()); }
};

// The avcC and esds bodies of the fixture's entry rebuilt as a video or a
// sound entry.
std::string avcc_body(entry_fixture& f) {
  f.entry.fourcc = MP4_FOURCC('a', 'v', 'c', '1');
  f.entry.video = std::make_unique<video_sample_entry_t>();
  return last_child_body(std::move(f.entry), video_fields);
}
std::string esds_body(entry_fixture& f) {
  sample_entry_t entry;
  entry.fourcc = MP4_FOURCC('m', 'p', '4', 'a');
  entry.codec_private_data = f.entry.codec_private_data;
  entry.codec_private_data_length = f.entry.codec_private_data_length;
  entry.audio = std::make_unique<audio_sample_entry_t>();
  return last_child_body(std::move(entry), audio_fields);
}

TEST(StsdWrite, RebuiltVideoEntryCarriesItsAvcc) {
  entry_fixture f(9);
  f.entry.fourcc = MP4_FOURCC('a', 'v', 'c', '1');
  f.entry.video = std::make_unique<video_sample_entry_t>();
  video_sample_entry_t& v = *f.entry.video;
  v.width = 64;
  v.height = 48;
  v.compressorname[0] = 4;
  v.compressorname[1] = 'x';
  stsd_t stsd;
  stsd.entry_count = 1;
  stsd.entries.push_back(std::move(f.entry));
  std::string const fields = be16(0) + be16(0) + be32(0) + be32(0) + be32(0) + be16(64) + be16(48) +
                             be32(0x00480000) + be32(0x00480000) + be32(0) + be16(1) +
                             std::string("\x04x", 2) + std::string(30, '\0') + be16(24) + be16(0xFFFF);
  std::string const entry =
      lt::box("avc1", std::string(6, '\0') + be16(1) + fields + lt::box("avcC", f.config_bytes()));
  EXPECT_EQ(stsd_box(std::move(stsd)), lt::full_box("stsd", 0, 0, be32(1) + entry));
}

TEST(StsdWrite, RebuiltAudioEntryCarriesItsEsds) {
  entry_fixture f(2);
  f.entry.fourcc = MP4_FOURCC('m', 'p', '4', 'a');
  f.entry.audio = std::make_unique<audio_sample_entry_t>();
  f.entry.audio->sample_rate = 44100u << 16;
  std::string const esds = lt::box("esds", esds_body(f));
  stsd_t stsd;
  stsd.entry_count = 2;
  stsd.entries.push_back(std::move(f.entry));
  stsd.entries.emplace_back();  // neither buffer nor records: the bare entry header
  stsd.entries[1].fourcc = MP4_FOURCC('t', 'e', 'x', 't');
  std::string const fields = be32(0) + be32(0) + be16(2) + be16(16) + be16(0) + be16(0) + be32(44100u << 16);
  std::string const audio = lt::box("mp4a", std::string(6, '\0') + be16(1) + fields + esds);
  std::string const bare = lt::box("text", std::string(6, '\0') + be16(1));
  EXPECT_EQ(stsd_box(std::move(stsd)), lt::full_box("stsd", 0, 0, be32(2) + audio + bare));
}

TEST(AvccWrite, IsTheCodecDataUnchanged) {
  entry_fixture f(23);
  EXPECT_EQ(avcc_body(f), f.config_bytes());
  entry_fixture none(0);
  EXPECT_EQ(avcc_body(none), "");
}

// The descriptor chain around L bytes of decoder configuration.
struct esds_case {
  size_t length;
  // Lengths are written in base 128, highest group first, with the top bit set on each byte but
  // the last: 142 = 1 * 128 + 14 gives 81 0E.
  std::string es_length;        // encoded ES descriptor length
  std::string config_length;    // encoded decoder configuration length
  std::string specific_length;  // encoded decoder specific length (L > 0)
};

class EsdsWrite : public ::testing::TestWithParam<esds_case> {};

TEST_P(EsdsWrite, DescriptorLengths) {
  esds_case const& c = GetParam();
  entry_fixture f(c.length);
  std::string const specific = c.length == 0 ? "" : be8(0x05) + c.specific_length + f.config_bytes();
  std::string const expected = be32(0) + be8(0x03) + c.es_length + be16(1) + be8(0) + be8(0x04) +
                               c.config_length + be8(0x40) + be8(0x15) + lt::be24(0) + be32(0) + be32(0) +
                               specific + be8(0x06) + be8(1) + be8(2);
  EXPECT_EQ(esds_body(f), expected);
}

// Each outer length depends on how many bytes the inner one takes. For L = 200, D = 13 + 1 + 2 +
// 200 = 216 and E = 3 + 1 + 2 + 216 + 3 = 225. 127 is the largest length that fits one byte and
// 0x4000 the smallest that needs three; its encoding ends in a zero byte, hence the explicit
// string size.
INSTANTIATE_TEST_SUITE_P(
    Lengths, EsdsWrite,
    ::testing::Values(esds_case{0, "\x15", "\x0D", ""},                    // D 13, E 21
                      esds_case{2, "\x19", "\x11", "\x02"},                // D 17, E 25
                      esds_case{127, "\x81\x17", "\x81\x0E", "\x7F"},      // D 142, E 151
                      esds_case{200, "\x81\x61", "\x81\x58", "\x81\x48"},  // D 216, E 225
                      esds_case{0x4000, "\x81\x80\x1B", "\x81\x80\x11", std::string("\x81\x80\x00", 3)}));

TEST(EsdsWrite, EmptyConfigurationIsTwentySevenBytes) {
  entry_fixture f(0);
  std::string const expected = std::string("\x00\x00\x00\x00\x03\x15\x00\x01\x00\x04\x0D\x40\x15", 13) +
                               std::string(11, '\0') + "\x06\x01\x02";
  EXPECT_EQ(esds_body(f), expected);
}

}  // namespace
