// Fragment boxes as the writer writes them: movie fragments and the track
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

// A fragment of one track fragment: a test fills it, then reads back the
// box the moof writes of it.
struct one_fragment_t {
  moof_t moof;
  // The single traf_t is created up front because traf() dereferences trafs[0] without a check.
  // Its child pointers and moof.mfhd stay null until a test sets them.
  one_fragment_t() { moof.trafs.push_back(std::make_unique<traf_t>()); }
  traf_t& traf() { return *moof.trafs[0]; }
  // The whole moof is serialized again on each call, so changes made to it between two calls show
  // up in the result. The path starts below the moof: "mfhd" is a direct child, "traf/tfhd" a
  // grandchild.
  std::string box(std::string const& path) const { return wt::box_at(wt::moof_bytes(moof), path); }
};

TEST(LeafWriters, MfhdAndTrex) {
  // The four bytes of the sequence number differ, so a wrong byte order cannot pass unnoticed.
  mfhd_t mfhd;
  mfhd.sequence_number = 0x01020304;
  one_fragment_t fragment;
  fragment.moof.mfhd = std::make_unique<mfhd_t>(mfhd);
  EXPECT_EQ(fragment.box("mfhd"), lt::full_box("mfhd", 0, 0, be32(0x01020304)));

  // A trex lives under the moov, not the moof, so this half goes through a one-track movie. Each
  // field gets its own value, which makes two swapped fields visible in the comparison.
  trex_t trex;
  trex.track_id = 1;
  trex.default_sample_description_index = 2;
  trex.default_sample_duration = 3;
  trex.default_sample_size = 4;
  trex.default_sample_flags = 0x01010000;
  wt::one_track_t movie;
  mvex_t mvex;
  mvex.trexs.push_back(std::make_unique<trex_t>(trex));
  // The view holds a plain pointer to the local mvex, which therefore has to stay alive until
  // movie.box has run.
  movie.view.mvex = &mvex;
  EXPECT_EQ(movie.box("mvex/trex"),
            lt::full_box("trex", 0, 0, be32(1) + be32(2) + be32(3) + be32(4) + be32(0x01010000)));
}

// Fields of a track fragment header are present exactly when their flag is.
TEST(TfhdWrite, FieldsFollowTheFlags) {
  struct tfhd_case {
    uint32_t flags;
    // Expected bytes after the track id, which is written whatever the flags are.
    std::string fields;
  };
  // The flag bits add up: 0x28 is 0x08 (duration, 30) plus 0x20 (sample flags, 50), while 0x3B
  // also has 0x01 (base data offset), 0x02 (description index) and 0x10 (size). Fields keep their
  // fixed order, and the base data offset takes eight bytes.
  tfhd_case const cases[] = {
      {0x000000, ""},
      {0x000028, be32(30) + be32(50)},
      {0x00003B, be64(0x100000000ull) + be32(20) + be32(30) + be32(40) + be32(50)},
      {0x020000, ""},  // default-base-is-moof carries no field
  };
  for (tfhd_case const& c : cases) {
    tfhd_t tfhd;
    tfhd.flags = c.flags;
    // Every optional field is given a value in each case, so one written without its flag would
    // lengthen the box and fail the comparison.
    tfhd.track_id = 9;
    tfhd.base_data_offset = 0x100000000ull;
    tfhd.sample_description_index = 20;
    tfhd.default_sample_duration = 30;
    tfhd.default_sample_size = 40;
    tfhd.default_sample_flags = 50;
    one_fragment_t fragment;
    fragment.traf().tfhd = std::make_unique<tfhd_t>(tfhd);
    EXPECT_EQ(fragment.box("traf/tfhd"), lt::full_box("tfhd", 0, c.flags, be32(9) + c.fields))
        << std::hex << c.flags;
  }
}

TEST(TrunWrite, PerSampleFieldsFollowTheFlags) {
  struct trun_case {
    uint32_t flags;
    // Optional fields that stand once, between the sample count and the table: the data offset or
    // the first sample's flags.
    std::string head;
    std::string per_sample[2];
  };
  // An entry holds duration, size, flags and composition offset, selected by 0x100, 0x200, 0x400
  // and 0x800. With 0xA04 the size and composition offset remain, so {10, 11, 12, 13} is written
  // as 11, 13, and 0x004 puts the first sample's flags ahead of the table.
  trun_case const cases[] = {
      {0x000F01,
       be32(0xFFFFFFF8),
       {be32(10) + be32(11) + be32(12) + be32(13), be32(20) + be32(21) + be32(22) + be32(23)}},
      {0x000301, be32(0xFFFFFFF8), {be32(10) + be32(11), be32(20) + be32(21)}},
      {0x000A04, be32(0x02000000), {be32(11) + be32(13), be32(21) + be32(23)}},
      {0x000000, "", {"", ""}},
  };
  for (trun_case const& c : cases) {
    one_fragment_t fragment;
    fragment.traf().truns = std::make_unique<trun_t>();
    trun_t& trun = *fragment.traf().truns;
    trun.flags = c.flags;
    trun.sample_count = 2;
    // The offset is signed and written in two's complement: -8 becomes 0xFFFFFFF8.
    trun.data_offset = -8;
    trun.first_sample_flags = 0x02000000;
    trun.entries = {{10, 11, 12, 13}, {20, 21, 22, 23}};
    // The count is written as 2 even with flags of 0, where the two entries add no bytes at all.
    EXPECT_EQ(fragment.box("traf/trun"),
              lt::full_box("trun", 0, c.flags, be32(2) + c.head + c.per_sample[0] + c.per_sample[1]))
        << std::hex << c.flags;
  }
}

TEST(TrunWrite, BodySizeForAllSampleFields) {
  one_fragment_t fragment;
  fragment.traf().truns = std::make_unique<trun_t>();
  trun_t& trun = *fragment.traf().truns;
  trun.flags = 0x000F01;
  trun.sample_count = 5;
  // The table is grown to match sample_count; the entry values do not matter here, just the size.
  trun.entries.resize(5);
  // Subtracting 8 drops the box size and type. The 12 bytes are version and flags, sample count
  // and data offset; each sample then takes four 32-bit fields, which gives 12 + 80 = 92.
  EXPECT_EQ(fragment.box("traf/trun").size() - 8, 12u + 16 * 5);
}

TEST(UuidWrite, ExtendedTypesAndLayouts) {
  // The explicit length makes each string exactly 16 bytes long whatever the byte values are.
  // These bytes are expected at the start of the body, right after the "uuid" type.
  std::string const tfxd("\x6d\x1d\x9b\x05\x42\xd5\x44\xe6\x80\xe2\x14\x1d\xaf\xf7\x57\xb2", 16);
  std::string const tfrf("\xd4\x80\x7e\xf2\xca\x39\x46\x95\x8e\x54\x26\xcb\x9e\x46\xa7\x9f", 16);
  // The two boxes of a track fragment, in the order written.
  auto bodies = [](uuid0_t const& uuid0, uuid1_t const& uuid1) {
    one_fragment_t fragment;
    fragment.traf().uuid0 = std::make_unique<uuid0_t>(uuid0);
    fragment.traf().uuid1 = std::make_unique<uuid1_t>(uuid1);
    // Both boxes have the type "uuid", so a path cannot tell them apart; they are taken by
    // position instead.
    std::vector<wt::box_t> const boxes = wt::boxes_in(wt::body_of_box(fragment.box("traf")));
    EXPECT_EQ(boxes.size(), 2u);
    // EXPECT_EQ lets the function go on after a mismatch, so the size is tested again before
    // indexing. Empty bodies then make the caller's comparisons fail too.
    return boxes.size() == 2 ? std::make_pair(boxes[0].body, boxes[1].body)
                             : std::make_pair(std::string(), std::string());
  };
  uuid0_t uuid0;
  // A time above 32 bits shows that the field takes eight bytes.
  uuid0.time = 0x100000001ull;
  uuid0.duration = 20000000;
  uuid1_t uuid1;
  uuid1.count = 1;
  uuid1.times[0] = 7;
  uuid1.durations[0] = 8;
  auto const [body0, body1] = bodies(uuid0, uuid1);
  EXPECT_EQ(body0, tfxd + be8(1) + lt::be24(0) + be64(0x100000001ull) + be64(20000000));
  // 16 bytes of extended type, 4 of version and flags, and two 8-byte fields.
  EXPECT_EQ(body0.size(), 36u);
  EXPECT_EQ(body1, tfrf + be8(1) + lt::be24(0) + be8(1) + be64(7) + be64(8));
  // 16 + 4, one byte for the count, then 16 for the single time and duration pair.
  EXPECT_EQ(body1.size(), 37u);

  // The record holds two entries; a larger count is written as two.
  uuid1.count = 5;
  // The second entry gets known values because the clamped count of 2 now brings it into the
  // output, 16 bytes more than before.
  uuid1.times[1] = 9;
  uuid1.durations[1] = 10;
  EXPECT_EQ(bodies(uuid0, uuid1).second,
            tfrf + be8(1) + lt::be24(0) + be8(2) + be64(7) + be64(8) + be64(9) + be64(10));
}

TEST(TrafWrite, OnlyTheFirstRunAndUnknownsLast) {
  one_fragment_t fragment;
  traf_t& traf = fragment.traf();
  traf.tfhd = std::make_unique<tfhd_t>();
  traf.truns = std::make_unique<trun_t>();
  traf.truns->sample_count = 0;
  // Runs form a linked list through next. The expected list below has a single "trun", so the
  // chained one leaves no trace in the output.
  traf.truns->next = std::make_unique<trun_t>();
  traf.uuid0 = std::make_unique<uuid0_t>();
  traf.uuid1 = std::make_unique<uuid1_t>();
  // The writer has no field for this box here, so it goes in as an unknown atom and comes out
  // behind both uuid boxes.
  wt::add_unknown(traf.unknown_atoms, lt::full_box("tfdt", 1, 0, be64(0)));
  EXPECT_EQ(wt::types_in(wt::body_of_box(fragment.box("traf"))),
            (std::vector<std::string>{"tfhd", "trun", "uuid", "uuid", "tfdt"}));
}

TEST(MoofWrite, HeaderUnknownsThenFragments) {
  moof_t moof;
  moof.mfhd = std::make_unique<mfhd_t>();
  moof.mfhd->sequence_number = 3;
  wt::add_unknown(moof.unknown_atoms, lt::box("free", "x"));
  // Resizing a vector of unique_ptr fills it with null pointers, so slot 1 stays null once its
  // neighbours are set.
  moof.trafs.resize(3);
  moof.trafs[0] = std::make_unique<traf_t>();
  moof.trafs[2] = std::make_unique<traf_t>();  // the null one between is skipped
  moof.trafs[2]->tfhd = std::make_unique<tfhd_t>();
  std::string const bytes = wt::moof_bytes(moof);
  // The first fragment has no children yet is still written, as a bare 8-byte header, unlike the
  // null slot. Unknown atoms of a moof stand before its fragments, whereas those of a traf come
  // last.
  EXPECT_EQ(bytes,
            lt::box("moof", lt::full_box("mfhd", 0, 0, be32(3)) + lt::box("free", "x") + lt::box("traf", "") +
                                lt::box("traf", lt::full_box("tfhd", 0, 0, be32(0)))));
}

}  // namespace
