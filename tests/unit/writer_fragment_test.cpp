// Fragment writers: movie fragments, random access tables and the track
// extends defaults.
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

using wt::framed;

// A whole top-level box written by one of the size-returning writers.
template <typename Record>
std::string top_level(uint64_t (*writer)(Record const*, unsigned char*), Record const* record) {
  // The buffer is filled with a marker byte so that a write past the end can be noticed. A record
  // must take fewer than 65536 bytes, because the byte just after it is read as well.
  std::vector<unsigned char> buffer(1 << 16, 0xA5);
  uint64_t const size = writer(record, buffer.data());
  // The size in the box header and the returned size are separate results of the writer: readers
  // of the file rely on the first, callers on the second.
  EXPECT_EQ(read_32(buffer.data()), size) << "stored size differs from the returned one";
  EXPECT_EQ(buffer[size], 0xA5) << "wrote past the returned size";
  return std::string(reinterpret_cast<char const*>(buffer.data()), size);
}

TEST(LeafWriters, MfhdAndTrex) {
  mfhd_t mfhd;
  // Four different bytes, so a wrong byte order cannot go unnoticed. The trex fields below
  // likewise hold different values, so two swapped fields would show.
  mfhd.sequence_number = 0x01020304;
  EXPECT_EQ(framed("mfhd", mfhd_write, &mfhd), lt::full_box("mfhd", 0, 0, be32(0x01020304)));

  trex_t trex;
  trex.track_id = 1;
  trex.default_sample_description_index = 2;
  trex.default_sample_duration = 3;
  trex.default_sample_size = 4;
  trex.default_sample_flags = 0x01010000;
  EXPECT_EQ(framed("trex", trex_write, &trex),
            lt::full_box("trex", 0, 0, be32(1) + be32(2) + be32(3) + be32(4) + be32(0x01010000)));
}

// Fields of a track fragment header are present exactly when their flag is.
TEST(TfhdWrite, FieldsFollowTheFlags) {
  struct tfhd_case {
    uint32_t flags;
    std::string fields;
  };
  // The flags add up bit by bit: 0x28 is 0x08 (duration) plus 0x20 (sample flags), so 30 and 50
  // follow. 0x3B adds 0x01, 0x02 and 0x10, which brings in the 8-byte base offset, the description
  // index and the size. The track id is written whatever the flags are.
  tfhd_case const cases[] = {
      {0x000000, ""},
      {0x000028, be32(30) + be32(50)},
      {0x00003B, be64(0x100000000ull) + be32(20) + be32(30) + be32(40) + be32(50)},
      {0x020000, ""},  // default-base-is-moof carries no field
  };
  for (tfhd_case const& c : cases) {
    tfhd_t tfhd;
    tfhd.flags = c.flags;
    tfhd.track_id = 9;
    // Set in each case along with the other fields, so a field missing from the output is missing
    // because of the flags and not because it was empty. The value needs more than 32 bits, so a
    // shortened write would show.
    tfhd.base_data_offset = 0x100000000ull;
    tfhd.sample_description_index = 20;
    tfhd.default_sample_duration = 30;
    tfhd.default_sample_size = 40;
    tfhd.default_sample_flags = 50;
    EXPECT_EQ(framed("tfhd", tfhd_write, &tfhd), lt::full_box("tfhd", 0, c.flags, be32(9) + c.fields))
        << std::hex << c.flags;
  }
}

TEST(TrunWrite, PerSampleFieldsFollowTheFlags) {
  // The head holds the optional fields that come once, between the sample count and the entries;
  // per_sample holds what remains of each entry.
  struct trun_case {
    uint32_t flags;
    std::string head;
    std::string per_sample[2];
  };
  // Bits 0x01 and 0x04 choose the data offset and the first sample's flags in the head. Bits
  // 0x100, 0x200, 0x400 and 0x800 choose the four entry fields in order, so 0xA04 keeps the second
  // and fourth: 11 and 13, then 21 and 23. With no flags only the count of 2 is left.
  trun_case const cases[] = {
      {0x000F01,
       be32(0xFFFFFFF8),
       {be32(10) + be32(11) + be32(12) + be32(13), be32(20) + be32(21) + be32(22) + be32(23)}},
      {0x000301, be32(0xFFFFFFF8), {be32(10) + be32(11), be32(20) + be32(21)}},
      {0x000A04, be32(0x02000000), {be32(11) + be32(13), be32(21) + be32(23)}},
      {0x000000, "", {"", ""}},
  };
  for (trun_case const& c : cases) {
    trun_t trun;
    trun.flags = c.flags;
    trun.sample_count = 2;
    // The offset is signed and stored in two's complement, so -8 becomes 0xFFFFFFF8.
    trun.data_offset = -8;
    trun.first_sample_flags = 0x02000000;
    trun.entries = {{10, 11, 12, 13}, {20, 21, 22, 23}};
    EXPECT_EQ(framed("trun", trun_write, &trun),
              lt::full_box("trun", 0, c.flags, be32(2) + c.head + c.per_sample[0] + c.per_sample[1]))
        << std::hex << c.flags;
  }
}

TEST(TrunWrite, BodySizeForAllSampleFields) {
  trun_t trun;
  trun.flags = 0x000F01;
  trun.sample_count = 5;
  trun.entries.resize(5);
  // The 12 bytes are version and flags, sample count and data offset, 4 each; every sample adds
  // four 32-bit fields. Five samples make 92 bytes, without the box header.
  EXPECT_EQ(wt::body_of(trun_write, &trun).size(), 12u + 16 * 5);
}

TEST(UuidWrite, ExtendedTypesAndLayouts) {
  std::string const tfxd("\x6d\x1d\x9b\x05\x42\xd5\x44\xe6\x80\xe2\x14\x1d\xaf\xf7\x57\xb2", 16);
  std::string const tfrf("\xd4\x80\x7e\xf2\xca\x39\x46\x95\x8e\x54\x26\xcb\x9e\x46\xa7\x9f", 16);
  uuid0_t uuid0;
  // A time above 32 bits checks that it is stored in 8 bytes, as version 1 of the layout expects.
  // The body is 16 bytes of extended type, 4 of version and flags, and two 8-byte values: 36.
  uuid0.time = 0x100000001ull;
  uuid0.duration = 20000000;
  std::string const body0 = wt::body_of(uuid0_write, &uuid0);
  EXPECT_EQ(body0, tfxd + be8(1) + lt::be24(0) + be64(0x100000001ull) + be64(20000000));
  EXPECT_EQ(body0.size(), 36u);

  uuid1_t uuid1;
  // Unlike the record above, this one carries a count byte before its time and duration pairs,
  // which gives 37 bytes for one pair.
  uuid1.count = 1;
  uuid1.times[0] = 7;
  uuid1.durations[0] = 8;
  std::string const body1 = wt::body_of(uuid1_write, &uuid1);
  EXPECT_EQ(body1, tfrf + be8(1) + lt::be24(0) + be8(1) + be64(7) + be64(8));
  EXPECT_EQ(body1.size(), 37u);

  // The record holds two entries; a larger count is written as two.
  uuid1.count = 5;
  // Only the second pair is set here; the first still holds 7 and 8 from above. The count byte has
  // to be lowered too, otherwise a reader would expect five pairs where two follow.
  uuid1.times[1] = 9;
  uuid1.durations[1] = 10;
  EXPECT_EQ(wt::body_of(uuid1_write, &uuid1),
            tfrf + be8(1) + lt::be24(0) + be8(2) + be64(7) + be64(8) + be64(9) + be64(10));
}

TEST(TfraWrite, LengthSizesAndVersions) {
  struct tfra_case {
    uint32_t version;
    uint32_t sizes[3];
    std::string word;
    std::string entry;
  };
  // The word packs the three widths, each less one, into two bits apiece. Widths 4, 3, 1 give 3,
  // 2, 0, or binary 111000, which is 0x38. Widths 0, 9, 2 are first brought to 1, 4, 2 and give 0,
  // 3, 1, or binary 001101, which is 0x0D.
  tfra_case const cases[] = {
      {0, {1, 1, 2}, be32(1), be32(0x10) + be32(0x20) + be8(1) + be8(3) + be16(6)},
      {1, {1, 1, 2}, be32(1), be64(0x100000010ull) + be64(0x200000020ull) + be8(1) + be8(3) + be16(6)},
      {0, {4, 3, 1}, be32(0x38), be32(0x10) + be32(0x20) + be32(1) + lt::be24(3) + be8(6)},
      // Outside 1 to 4 bytes a width cannot be described: written as the nearest.
      {0, {0, 9, 2}, be32(0x0D), be32(0x10) + be32(0x20) + be8(1) + be32(3) + be16(6)},
  };
  for (tfra_case const& c : cases) {
    tfra_t tfra;
    tfra.version = c.version;
    tfra.track_id = 2;
    tfra.length_size_of_traf_num = c.sizes[0];
    tfra.length_size_of_trun_num = c.sizes[1];
    tfra.length_size_of_sample_num = c.sizes[2];
    tfra.number_of_entry = 1;
    // Written one higher, so 0, 2 and 5 come out as 1, 3 and 6. Version 0 has 32-bit time and
    // offset fields and keeps the low half, 0x10 and 0x20; version 1 keeps the full values.
    tfra.entries = {{0x100000010ull, 0x200000020ull, 0, 2, 5}};  // numbers held zero-based
    EXPECT_EQ(framed("tfra", tfra_write, &tfra),
              lt::full_box("tfra", c.version, 0, be32(2) + c.word + be32(1) + c.entry))
        << c.version << " " << c.sizes[0] << c.sizes[1] << c.sizes[2];
  }
}

TEST(TrafWrite, OnlyTheFirstRunAndUnknownsLast) {
  traf_t traf;
  traf.tfhd.reset(tfhd_init());
  traf.truns.reset(trun_init());
  traf.truns->sample_count = 0;
  // Runs form a chain through next. This second one must not appear in the output, so the expected
  // list names trun once.
  traf.truns->next.reset(trun_init());
  traf.uuid0.reset(uuid0_init());
  traf.uuid1.reset(uuid1_init());
  // The box is carried as finished bytes and copied after the known children, so its place among
  // the siblings it was read with is not kept.
  wt::add_unknown(traf.unknown_atoms, lt::full_box("tfdt", 1, 0, be64(0)));
  EXPECT_EQ(wt::types_in(wt::body_of(traf_write, &traf)),
            (std::vector<std::string>{"tfhd", "trun", "uuid", "uuid", "tfdt"}));
}

TEST(MoofWrite, HeaderUnknownsThenFragments) {
  moof_t moof;
  moof.mfhd.reset(mfhd_init());
  moof.mfhd->sequence_number = 3;
  wt::add_unknown(moof.unknown_atoms, lt::box("free", "x"));
  // The new slots are null. The first gets a fragment without a header, which is still written as
  // an empty traf box; only a null slot leaves no box at all.
  moof.trafs.resize(3);
  moof.trafs[0].reset(traf_init());
  moof.trafs[2].reset(traf_init());  // the null one between is skipped
  moof.trafs[2]->tfhd.reset(tfhd_init());
  std::string const bytes = top_level(moof_write, &moof);
  EXPECT_EQ(bytes,
            lt::box("moof", lt::full_box("mfhd", 0, 0, be32(3)) + lt::box("free", "x") + lt::box("traf", "") +
                                lt::box("traf", lt::full_box("tfhd", 0, 0, be32(0)))));
}

TEST(MfraWrite, ClosingMfroHoldsTheWholeSize) {
  mfra_t mfra;
  // The table has no entries, so the widths set below affect only its packed word.
  mfra.tfras.emplace_back(tfra_init());
  mfra.tfras[0]->length_size_of_traf_num = 1;
  mfra.tfras[0]->length_size_of_trun_num = 1;
  mfra.tfras[0]->length_size_of_sample_num = 1;
  std::string const bytes = top_level(mfra_write, &mfra);
  std::string const body = wt::body_of_box(bytes);
  ASSERT_EQ(wt::types_in(body), (std::vector<std::string>{"tfra", "mfro"}));
  // The closing box counts itself in the size it stores, so the value is the length of the
  // complete mfra and not of what precedes it.
  EXPECT_EQ(wt::child(body, "mfro").whole,
            lt::full_box("mfro", 0, 0, be32(static_cast<uint32_t>(bytes.size()))));
}

TEST(MfraWrite, UnknownsComeFirst) {
  mfra_t mfra;
  wt::add_unknown(mfra.unknown_atoms, lt::box("free", ""));
  // Slot 0 stays null and must be skipped, so a single tfra is expected.
  mfra.tfras.resize(2);
  mfra.tfras[1].reset(tfra_init());
  std::string const bytes = top_level(mfra_write, &mfra);
  EXPECT_EQ(wt::types_in(wt::body_of_box(bytes)), (std::vector<std::string>{"free", "tfra", "mfro"}));
  // The size is the very last field, which lets a reader starting at the end of a file step back
  // to the beginning of the mfra box. The unknown box in front has to be included in it.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), be32(static_cast<uint32_t>(bytes.size())));
}

}  // namespace
