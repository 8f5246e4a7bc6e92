// Header boxes as the moov writes them: byte layouts of both versions,
// language packing, handler names, data references and edit lists.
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

// Builds a run of consecutive values: repeat32(10, 9) is 10 to 18, each as four bytes. Since no
// two elements are equal, an array written in the wrong order is noticed.
std::string repeat32(uint32_t first, int n) {
  std::string s;
  for (int i = 0; i != n; ++i) s += be32(first + i);
  return s;
}

// A time field in the layout the version selects.
std::string time_field(uint32_t version, uint64_t v) {
  // Version 0 keeps the low 32 bits, so 0x1000000001 is expected as 1. The tests use times above
  // 32 bits to make the two layouts differ in value as well as in length.
  return version != 0 ? be64(v) : be32(static_cast<uint32_t>(v));
}

// The parameter is the box version; every layout test of this fixture runs once for each value in
// the list further down.
class VersionedHeaders : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VersionedHeaders, MvhdLayout) {
  uint32_t const version = GetParam();
  mvhd_t mvhd;
  mvhd.version = version;
  mvhd.flags = 0x000102;
  mvhd.creation_time = 0x1000000001ull;
  mvhd.modification_time = 0x2000000002ull;
  mvhd.timescale = 600;
  mvhd.duration = 0x100000005ull;
  mvhd.rate = 0x10000;
  mvhd.volume = 0x100;
  // Reserved and pre-defined fields get non-zero values too, because the writer must put out what
  // the record holds rather than zeros.
  mvhd.reserved1 = 3;
  mvhd.reserved2[0] = 4;
  mvhd.reserved2[1] = 5;
  for (uint32_t i = 0; i != 9; ++i) mvhd.matrix[i] = 10 + i;
  for (uint32_t i = 0; i != 6; ++i) mvhd.pre_defined[i] = 20 + i;
  mvhd.next_track_id = 7;
  std::string const payload = time_field(version, mvhd.creation_time) +
                              time_field(version, mvhd.modification_time) + be32(600) +
                              time_field(version, mvhd.duration) + be32(0x10000) + be16(0x100) + be16(3) +
                              be32(4) + be32(5) + repeat32(10, 9) + repeat32(20, 6) + be32(7);
  wt::one_track_t movie;
  // The view points at the local mvhd instead of a copy, so the record has to outlive the call to
  // movie.box.
  movie.view.mvhd = &mvhd;
  std::string const bytes = movie.box("mvhd");
  EXPECT_EQ(bytes, lt::full_box("mvhd", version, 0x102, payload));
  // Three time fields grow by four bytes each between the versions, hence 100 + 12.
  EXPECT_EQ(bytes.size() - 8, version != 0 ? 112u : 100u);
}

TEST_P(VersionedHeaders, TkhdLayout) {
  uint32_t const version = GetParam();
  tkhd_t tkhd;
  tkhd.version = version;
  tkhd.flags = 7;
  tkhd.creation_time = 0x1000000001ull;
  tkhd.modification_time = 0x2000000002ull;
  tkhd.track_id = 2;
  tkhd.reserved = 9;
  tkhd.duration = 0x300000003ull;
  tkhd.reserved2[0] = 4;
  tkhd.reserved2[1] = 5;
  tkhd.layer = 1;
  tkhd.alternate_group = 2;
  tkhd.volume = 0x100;
  tkhd.reserved3 = 6;
  for (uint32_t i = 0; i != 9; ++i) tkhd.matrix[i] = 30 + i;
  // Width and height are 16.16 fixed point, so 64 pixels are held as 64 << 16 and written
  // unchanged.
  tkhd.width = 64 << 16;
  tkhd.height = 48 << 16;
  // The reserved word sits between the track id and the duration, so the duration starts at a
  // different offset in each version.
  std::string const payload = time_field(version, tkhd.creation_time) +
                              time_field(version, tkhd.modification_time) + be32(2) + be32(9) +
                              time_field(version, tkhd.duration) + be32(4) + be32(5) + be16(1) + be16(2) +
                              be16(0x100) + be16(6) + repeat32(30, 9) + be32(64 << 16) + be32(48 << 16);
  wt::one_track_t movie;
  movie.track().tkhd = &tkhd;
  std::string const bytes = movie.box("trak/tkhd");
  EXPECT_EQ(bytes, lt::full_box("tkhd", version, 7, payload));
  // As in the mvhd, two times and the duration account for the 12 bytes of difference.
  EXPECT_EQ(bytes.size() - 8, version != 0 ? 96u : 84u);
}

TEST_P(VersionedHeaders, MdhdLayout) {
  uint32_t const version = GetParam();
  mdhd_t mdhd;
  mdhd.version = version;
  mdhd.creation_time = 0x1000000001ull;
  mdhd.modification_time = 0x2000000002ull;
  mdhd.timescale = 44100;
  mdhd.duration = 0x100000005ull;
  mdhd.language[0] = 'u';
  mdhd.language[1] = 'n';
  mdhd.language[2] = 'd';
  mdhd.pre_defined = 0x1234;
  // The language "und" packs to 0x55C4: each letter less 0x60 gives 21, 14 and 4, and (21 << 10) +
  // (14 << 5) + 4 is 0x55C4.
  std::string const payload = time_field(version, mdhd.creation_time) +
                              time_field(version, mdhd.modification_time) + be32(44100) +
                              time_field(version, mdhd.duration) + be16(0x55C4) + be16(0x1234);
  wt::one_track_t movie;
  movie.track().mdhd = &mdhd;
  std::string const bytes = movie.box("trak/mdia/mdhd");
  EXPECT_EQ(bytes, lt::full_box("mdhd", version, 0, payload));
  EXPECT_EQ(bytes.size() - 8, version != 0 ? 36u : 24u);
}

TEST_P(VersionedHeaders, ElstLayout) {
  uint32_t const version = GetParam();
  elst_t elst;
  elst.version = version;
  elst.entry_count = 2;
  // The members are duration, media time, and the integer and fraction parts of the rate. In
  // version 0 this duration is cut to 0x10.
  elst.entries.push_back({0x100000010ull, -1, 1, 0});  // an empty edit
  // A negative rate checks the sign in 16 bits: -2 is written as 0xFFFE.
  elst.entries.push_back({500, 0x200000020ll, -2, 3});
  // A media time of -1 has all bits set in both widths, so an empty edit is still recognizable
  // after the cut to 32 bits.
  std::string const minus_one = version != 0 ? be64(~0ull) : be32(0xFFFFFFFF);
  std::string const payload = be32(2) + time_field(version, 0x100000010ull) + minus_one + be16(1) + be16(0) +
                              time_field(version, 500) + time_field(version, 0x200000020ull) + be16(0xFFFE) +
                              be16(3);
  wt::one_track_t movie;
  movie.track().elst = &elst;
  EXPECT_EQ(movie.box("trak/edts/elst"), lt::full_box("elst", version, 0, payload));
}

// Any non-zero version selects the 64-bit layout and is written as held.
INSTANTIATE_TEST_SUITE_P(Versions, VersionedHeaders, ::testing::Values(0u, 1u, 2u));

struct language_case {
  // One letter per element, unpacked, as mdhd_t holds them.
  uint32_t letters[3];
  uint32_t packed;
};

class MdhdLanguage : public ::testing::TestWithParam<language_case> {};

TEST_P(MdhdLanguage, PacksThreeFiveBitLetters) {
  mdhd_t mdhd;
  for (int i = 0; i != 3; ++i) mdhd.language[i] = GetParam().letters[i];
  wt::one_track_t movie;
  movie.track().mdhd = &mdhd;
  // Drops the box size and type, so offsets below count from the version byte.
  std::string const body = movie.box("trak/mdia/mdhd").substr(8);
  // Guards the substr that follows, which throws if its start lies beyond the end. 24 is the
  // version 0 size, the version a default mdhd_t has here.
  ASSERT_EQ(body.size(), 24u);
  // The language follows 4 bytes of version and flags and four 32-bit fields: two times, the
  // timescale and the duration.
  EXPECT_EQ(body.substr(20, 2), be16(GetParam().packed));
}

// "eng" gives 5, 14 and 7, so (5 << 10) + (14 << 5) + 7 = 0x15C7. The last two rows are the ends
// of the range: 127 - 0x60 is 31, which sets all fifteen bits, and 0x60 gives 0.
INSTANTIATE_TEST_SUITE_P(Codes, MdhdLanguage,
                         ::testing::Values(language_case{{'u', 'n', 'd'}, 0x55C4},
                                           language_case{{'e', 'n', 'g'}, 0x15C7},
                                           language_case{{127, 127, 127}, 0x7FFF},  // no language
                                           language_case{{0x60, 0x60, 0x60}, 0}));

TEST(HdlrWrite, BothNameForms) {
  struct hdlr_case {
    char const* what;
    uint32_t pre_defined;
    // An absent name and an empty one differ: the empty string still writes its terminator, the
    // absent one writes nothing.
    std::optional<std::string> name;
    // Expected bytes after the three reserved words, that is, the name in the form that
    // pre_defined selects.
    std::string tail;
  };
  uint32_t const mhlr = MP4_FOURCC('m', 'h', 'l', 'r');
  std::string const long_name(300, 'n');
  // Longer than a one-byte length can express. The counted form then writes 255 and the first 255
  // letters, so length and text agree.
  hdlr_case const cases[] = {
      {"counted", mhlr, std::string("Video"), lt::be8(5) + "Video"},
      {"null-terminated", 0, std::string("Video"), std::string("Video") + '\0'},
      {"empty null-terminated", 0, std::string(), std::string(1, '\0')},
      {"no name", 0, std::nullopt, ""},
      {"no counted name", mhlr, std::nullopt, ""},
      // One length byte can count 255 bytes; more would contradict it.
      {"long counted", mhlr, long_name, lt::be8(255) + long_name.substr(0, 255)},
  };
  for (hdlr_case const& c : cases) {
    hdlr_t hdlr;
    hdlr.pre_defined = c.pre_defined;
    hdlr.handler_type = MP4_FOURCC('v', 'i', 'd', 'e');
    hdlr.reserved1 = 1;
    hdlr.reserved2 = 2;
    hdlr.reserved3 = 3;
    hdlr.name = c.name;
    // The handler type can be spelled as text because a four-character code is written with its
    // first letter first.
    std::string const payload = be32(c.pre_defined) + "vide" + be32(1) + be32(2) + be32(3) + c.tail;
    wt::one_track_t movie;
    // The handler is replaced in the owned track tree, so a heap copy is handed over and the local
    // record need not outlive it.
    movie.trak().mdia->hdlr = std::make_unique<hdlr_t>(hdlr);
    EXPECT_EQ(movie.box("trak/mdia/hdlr"), lt::full_box("hdlr", 0, 0, payload)) << c.what;
  }
}

TEST(MediaHeaders, VmhdAndSmhdLayouts) {
  vmhd_t vmhd;
  vmhd.flags = 1;
  vmhd.graphics_mode = 0x40;
  vmhd.opcolor[0] = 1;
  vmhd.opcolor[1] = 2;
  // The top bit is set to show that the full 16 bits of a colour component are kept.
  vmhd.opcolor[2] = 0x8003;
  smhd_t smhd;
  smhd.balance = 0xFF00;
  smhd.reserved = 5;
  wt::one_track_t movie;
  movie.trak().mdia->minf->vmhd = std::make_unique<vmhd_t>(vmhd);
  // Both headers are put into the same minf, so each must be written whether or not the other is
  // there.
  movie.trak().mdia->minf->smhd = std::make_unique<smhd_t>(smhd);
  EXPECT_EQ(movie.box("trak/mdia/minf/vmhd"),
            lt::full_box("vmhd", 0, 1, be16(0x40) + be16(1) + be16(2) + be16(0x8003)));
  EXPECT_EQ(movie.box("trak/mdia/minf/smhd"), lt::full_box("smhd", 0, 0, be16(0xFF00) + be16(5)));
}

TEST(DrefWrite, EntryLayouts) {
  struct dref_case {
    char const* what;
    std::vector<dref_table_t> entries;
    // Kept apart from the table size so that a case can make the two disagree.
    uint32_t entry_count;
    std::string expected;
  };
  auto entry = [](uint32_t flags, std::optional<std::string> name, std::optional<std::string> location) {
    dref_table_t e;
    e.flags = flags;
    e.name = std::move(name);
    e.location = std::move(location);
    return e;
  };
  // A "url " box with flag 1 and no payload: the data is in the same file, so there is no location
  // to give.
  std::string const self = lt::full_box("url ", 0, 1, "");
  // Flag 1 decides first and drops any strings. Without it, an entry with a name becomes a "urn "
  // box holding name and location, and one without a name becomes a "url " box holding the
  // location. Each string ends in a zero byte, and a missing location is written as the terminator
  // alone.
  dref_case const cases[] = {
      {"self-contained", {entry(1, std::nullopt, std::nullopt)}, 1, be32(1) + self},
      // A self-contained entry never carries strings.
      {"self-contained with strings", {entry(1, std::string("n"), std::string("l"))}, 1, be32(1) + self},
      // Other entries keep their place, so data reference indexes still hold.
      {"external url",
       {entry(0, std::nullopt, std::string("http://x/a.mp4")), entry(1, std::nullopt, std::nullopt)},
       2,
       be32(2) + lt::full_box("url ", 0, 0, std::string("http://x/a.mp4") + '\0') + self},
      {"external without location",
       {entry(0, std::nullopt, std::nullopt)},
       1,
       be32(1) + lt::full_box("url ", 0, 0, std::string(1, '\0'))},
      {"urn",
       {entry(0, std::string("urn:x"), std::string("loc"))},
       1,
       be32(1) + lt::full_box("urn ", 0, 0, std::string("urn:x") + '\0' + "loc" + '\0')},
      {"no entries", {}, 0, be32(0)},
      // A count above the table is written as the entries really held.
      {"count above table", {entry(1, std::nullopt, std::nullopt)}, 3, be32(1) + self},
  };
  for (dref_case const& c : cases) {
    wt::one_track_t movie;
    // A reference into the movie's own tree: the assignments below change the dref that movie.box
    // then writes.
    dref_t& dref = *movie.trak().mdia->minf->dinf->dref;
    dref.entry_count = c.entry_count;
    dref.entries = c.entries;
    EXPECT_EQ(movie.box("trak/mdia/minf/dinf/dref"), lt::full_box("dref", 0, 0, c.expected)) << c.what;
  }
}

}  // namespace
