// The header box readers: both layouts of the versioned boxes, minimum
// payloads, the handler name forms, data references and edit lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mp4_reader_internal.h"
#include "reader_boxes.h"
#include "test_util.h"

using namespace lt;

namespace {

// Runs a leaf reader on an exactly sized copy of a payload.
template <typename T>
std::unique_ptr<T> run(std::unique_ptr<T> (*reader)(mp4_context_t const*, unsigned char const*, uint64_t),
                       std::string const& payload) {
  // Both the context and the payload copy die when this helper returns, so a test can only look at
  // what the reader copied into its result. A reader that kept a pointer into the payload would
  // leave it dangling here.
  mp4_context_t context;
  context.verbosity = 3;
  exact_bytes const bytes(payload);
  return reader(&context, bytes.data(), bytes.size());
}

// The four bytes that start a versioned box: one of version, then three of flags.
std::string vf(uint32_t version, uint32_t flags = 0) { return be8(version) + be24(flags); }

// Builds 100 bytes for version 0 and 112 for any other version. Nearly every field gets its own
// value, so a reader that takes one from the wrong offset fails the comparison instead of matching
// by chance.
std::string mvhd_body(uint32_t version, uint64_t duration) {
  // Only the two times and the duration widen to 64 bits; the timescale stays at 32. The longer
  // layout therefore adds 12 bytes and shifts all that follows. For version 0 the cast keeps just
  // the low 32 bits of the duration.
  std::string times = version == 0 ? be32(11) + be32(22) + be32(600) + be32(static_cast<uint32_t>(duration))
                                   : be64(11) + be64(22) + be32(600) + be64(duration);
  std::string matrix;
  for (uint32_t i = 0; i != 9; ++i) matrix += be32(i + 1);
  std::string pre_defined;
  for (uint32_t i = 0; i != 6; ++i) pre_defined += be32(100 + i);
  return vf(version, 5) + times + be32(0x00010000) + be16(0x0100) + be16(7) + be32(8) + be32(9) + matrix +
         pre_defined + be32(3);
}

// Builds 84 bytes for version 0 and 96 otherwise. The track id and a reserved word sit between the
// times and the duration, so a wrong width for the times spoils them first.
std::string tkhd_body(uint32_t version, uint64_t duration) {
  std::string head = version == 0 ? be32(11) + be32(22) + be32(4) + be32(0xAA) + be32(static_cast<uint32_t>(duration))
                                  : be64(11) + be64(22) + be32(4) + be32(0xAA) + be64(duration);
  std::string matrix;
  for (uint32_t i = 0; i != 9; ++i) matrix += be32(i + 1);
  // Width and height are 16.16 fixed point, hence the shift: 320 is stored as 320 * 65536.
  return vf(version, 3) + head + be32(1) + be32(2) + be16(1) + be16(2) + be16(0x0100) + be16(5) + matrix +
         be32(320u << 16) + be32(240u << 16);
}

// Builds 24 bytes for version 0 and 36 otherwise. The language is passed as the packed 16-bit
// code, not as letters.
std::string mdhd_body(uint32_t version, uint64_t duration, uint32_t language) {
  std::string times = version == 0 ? be32(11) + be32(22) + be32(48000) + be32(static_cast<uint32_t>(duration))
                                   : be64(11) + be64(22) + be32(48000) + be64(duration);
  return vf(version) + times + be16(language) + be16(9);
}

}  // namespace

TEST(ReaderHeader, MvhdBothLayouts) {
  auto v0 = run(mvhd_read, mvhd_body(0, 0xFFFFFFFFu));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
  EXPECT_EQ(v0->flags, 5u);
  EXPECT_EQ(v0->creation_time, 11u);
  EXPECT_EQ(v0->modification_time, 22u);
  EXPECT_EQ(v0->timescale, 600u);
  EXPECT_EQ(v0->duration, 0xFFFFFFFFull);  // widened without sign
  EXPECT_EQ(v0->rate, 0x00010000u);
  EXPECT_EQ(v0->volume, 0x0100u);
  EXPECT_EQ(v0->reserved1, 7u);
  EXPECT_EQ(v0->reserved2[1], 9u);
  EXPECT_EQ(v0->matrix[0], 1u);
  EXPECT_EQ(v0->matrix[8], 9u);
  EXPECT_EQ(v0->pre_defined[5], 105u);
  EXPECT_EQ(v0->next_track_id, 3u);

  // This duration needs 33 bits, so losing its upper half would show. The fields checked below lie
  // behind the widened times and prove that the reader moved on by the extra 12 bytes.
  auto v1 = run(mvhd_read, mvhd_body(1, 0x123456789ull));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->duration, 0x123456789ull);
  EXPECT_EQ(v1->timescale, 600u);
  EXPECT_EQ(v1->matrix[8], 9u);
  EXPECT_EQ(v1->next_track_id, 3u);
}

TEST(ReaderHeader, TkhdBothLayouts) {
  auto v0 = run(tkhd_read, tkhd_body(0, 5000));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->flags, 3u);
  EXPECT_EQ(v0->track_id, 4u);
  EXPECT_EQ(v0->reserved, 0xAAu);
  EXPECT_EQ(v0->duration, 5000u);
  EXPECT_EQ(v0->reserved2[1], 2u);
  EXPECT_EQ(v0->layer, 1u);
  EXPECT_EQ(v0->alternate_group, 2u);
  EXPECT_EQ(v0->volume, 0x0100u);
  EXPECT_EQ(v0->reserved3, 5u);
  EXPECT_EQ(v0->matrix[4], 5u);
  EXPECT_EQ(v0->width, 320u << 16);
  EXPECT_EQ(v0->height, 240u << 16);

  // Every version but 0 has the 64-bit layout.
  auto v2 = run(tkhd_read, tkhd_body(2, 0x1000000002ull));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2u);
  EXPECT_EQ(v2->duration, 0x1000000002ull);
  EXPECT_EQ(v2->track_id, 4u);
  EXPECT_EQ(v2->height, 240u << 16);
}

TEST(ReaderHeader, MdhdBothLayoutsAndLanguage) {
  // 0x55C4 holds three 5-bit groups below the pad bit: 21, 14 and 4. Adding 0x60 to each gives
  // 0x75, 0x6E and 0x64, the letters of "und".
  auto v0 = run(mdhd_read, mdhd_body(0, 96000, 0x55C4));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->timescale, 48000u);
  EXPECT_EQ(v0->duration, 96000u);
  EXPECT_EQ(std::string({char(v0->language[0]), char(v0->language[1]), char(v0->language[2])}), "und");
  EXPECT_EQ(v0->pre_defined, 9u);

  // The pad bit is dropped; a code of 0 gives 0x60.
  auto v1 = run(mdhd_read, mdhd_body(1, 0x200000000ull, 0x8000));
  // 0x8000 sets the pad bit alone, so all three groups are 0 and each letter becomes 0 + 0x60.
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->duration, 0x200000000ull);
  EXPECT_EQ(v1->language[0], 0x60u);
  EXPECT_EQ(v1->language[2], 0x60u);
}

// Each reader needs the whole layout of its version: one byte less is refused.
TEST(ReaderHeader, MinimumPayloads) {
  // The readers return different types, so each is wrapped in a lambda that reports only whether
  // it produced a box. The lambdas capture nothing, which lets them convert to the plain function
  // pointer stored here.
  struct minimum_case {
    char const* name;
    std::string payload;  // exactly the minimum
    bool (*read)(std::string const&);
  };
  auto mvhd = [](std::string const& p) { return run(mvhd_read, p) != nullptr; };
  auto tkhd = [](std::string const& p) { return run(tkhd_read, p) != nullptr; };
  auto mdhd = [](std::string const& p) { return run(mdhd_read, p) != nullptr; };
  auto hdlr = [](std::string const& p) { return run(hdlr_read, p) != nullptr; };
  auto vmhd = [](std::string const& p) { return run(vmhd_read, p) != nullptr; };
  auto smhd = [](std::string const& p) { return run(smhd_read, p) != nullptr; };
  auto dref = [](std::string const& p) { return run(dref_read, p) != nullptr; };
  auto elst = [](std::string const& p) { return run(elst_read, p) != nullptr; };
  // The number in each name is the payload size in bytes. The dref minimum is 8 bytes of header
  // and count plus one 12-byte entry, while elst gets by with the 8 bytes alone because its count
  // is 0.
  minimum_case const cases[] = {
      {"mvhd v0 100", mvhd_body(0, 1), mvhd},
      {"mvhd v1 112", mvhd_body(1, 1), mvhd},
      {"tkhd v0 84", tkhd_body(0, 1), tkhd},
      {"tkhd v1 96", tkhd_body(1, 1), tkhd},
      {"mdhd v0 24", mdhd_body(0, 1, 0), mdhd},
      {"mdhd v1 36", mdhd_body(1, 1, 0), mdhd},
      {"hdlr 24", vf(0) + be32(0) + "vide" + std::string(12, '\0'), hdlr},
      {"vmhd 12", vf(0, 1) + std::string(8, '\0'), vmhd},
      {"smhd 8", vf(0) + be32(0), smhd},
      {"dref 20", vf(0) + be32(1) + be32(12) + "url " + be32(1), dref},
      {"elst 8", vf(0) + be32(0), elst},
  };
  for (minimum_case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.read(c.payload));
    // The payload is copied into a buffer of its exact size, so the shortened form really ends one
    // byte early. For dref the cut leaves an entry whose size field reaches one byte past the
    // payload.
    EXPECT_FALSE(c.read(c.payload.substr(0, c.payload.size() - 1)));
    EXPECT_FALSE(c.read(""));
  }
  // A version 1 header cut to the version 0 length is refused as well.
  EXPECT_FALSE(tkhd(vf(1) + tkhd_body(0, 1).substr(4)));
  // Replacing the first four bytes turns a 100-byte version 0 body into one that claims version 1,
  // which needs 112. The size check therefore has to depend on the version read.
  EXPECT_FALSE(mvhd(vf(1) + mvhd_body(0, 1).substr(4)));
}

// Follows one short box up the tree: the refused tkhd leaves its trak without one, that trak is
// dropped, and as it was the only one the movie fails too.
TEST(ReaderHeader, TkhdOf83BytesFailsTheMovie) {
  reader_track track("vide");
  std::string const tkhd = rb_tkhd();
  // The size field is lowered by one and the last byte removed, so the box still agrees with its
  // own size and the boxes after it stay aligned. Only the payload, 83 bytes, is too short.
  track.tkhd = be32(static_cast<uint32_t>(tkhd.size() - 1)) + tkhd.substr(4, tkhd.size() - 5);
  read_result r = read_moov(rb_moov_payload({track}));
  EXPECT_FALSE(r.moov);
  EXPECT_NE(r.out.find("trak: missing tkhd\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("moov: missing trak\n"), std::string::npos) << r.out;
}

// The name is whatever follows the 24 fixed bytes. No bytes at all give no name, which differs
// from a counted name of length 0: that one is present and empty.
TEST(ReaderHeader, HandlerNameForms) {
  struct name_case {
    char const* name;
    std::string pre_defined;
    std::string tail;  // bytes after the reserved words
    bool has_name;
    std::string expected;
  };
  // A counted string: one length byte, then that many characters.
  std::string const counted = be8(5) + "Sound";
  name_case const cases[] = {
      {"none", std::string(4, '\0'), "", false, ""},
      {"terminated", std::string(4, '\0'), std::string("VideoHandler") + '\0', true, "VideoHandler"},
      {"unterminated", std::string(4, '\0'), "Video", true, "Video"},
      {"counted under mhlr", "mhlr", counted, true, "Sound"},
      // The same bytes under another component type keep the length byte.
      {"counted bytes under dhlr", "dhlr", counted, true, std::string("\x05") + "Sound"},
      // A count beyond the box takes what there is.
      {"count past the box", "mhlr", be8(200) + "abc", true, "abc"},
      {"empty counted name", "mhlr", be8(0), true, ""},
  };
  for (name_case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed part is 4 bytes of version and flags, 4 of pre_defined, 4 of handler type and 12
    // reserved, so the tail begins at offset 24.
    auto hdlr = run(hdlr_read, vf(0) + c.pre_defined + "soun" + be32(1) + be32(2) + be32(3) + c.tail);
    ASSERT_TRUE(hdlr);
    EXPECT_EQ(hdlr->pre_defined, read_32(reinterpret_cast<unsigned char const*>(c.pre_defined.data())));
    EXPECT_EQ(hdlr->handler_type, fourcc("soun"));
    EXPECT_EQ(hdlr->reserved3, 3u);
    // Stops the case here on a mismatch, so the dereference below never meets a missing name.
    ASSERT_EQ(hdlr->name.has_value(), c.has_name);
    if (c.has_name) {
      EXPECT_EQ(*hdlr->name, c.expected);
    }
  }
}

TEST(ReaderHeader, VideoAndSoundMediaHeaders) {
  auto vmhd = run(vmhd_read, vf(0, 1) + be16(64) + be16(1) + be16(2) + be16(3));
  ASSERT_TRUE(vmhd);
  EXPECT_EQ(vmhd->flags, 1u);
  EXPECT_EQ(vmhd->graphics_mode, 64u);
  EXPECT_EQ(vmhd->opcolor[0], 1u);
  EXPECT_EQ(vmhd->opcolor[2], 3u);
  auto smhd = run(smhd_read, vf(0) + be16(0xFF00) + be16(7));
  ASSERT_TRUE(smhd);
  // The balance is kept as its unsigned bit pattern; widening it with a sign would not compare
  // equal to 0xFF00.
  EXPECT_EQ(smhd->balance, 0xFF00u);
  EXPECT_EQ(smhd->reserved, 7u);
}

TEST(ReaderHeader, DataReferences) {
  // The smallest entry: size, type, and version with flags make 12 bytes.
  std::string const self = be32(12) + "url " + be32(1);
  std::string const external = be32(21) + "url " + be32(0) + std::string("http://x") + '\0';

  auto one = run(dref_read, vf(0) + be32(1) + self);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->entry_count, 1u);
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].flags, 1u);
  EXPECT_FALSE(one->entries[0].name);
  EXPECT_FALSE(one->entries[0].location);

  // The 21-byte entry comes first on purpose. The second one is found only if the reader steps by
  // the size stored in the entry, not by a fixed 12 bytes.
  auto two = run(dref_read, vf(0) + be32(2) + external + self);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->entries.size(), 2u);
  EXPECT_EQ(two->entries[0].flags, 0u);
  EXPECT_EQ(two->entries[1].flags, 1u);

  // With a count of 0 the entry that follows is ignored, and leftover bytes are no reason to
  // refuse the box.
  auto none = run(dref_read, vf(0) + be32(0) + self);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());

  struct bad_case {
    char const* name;
    std::string payload;
  };
  // In the last case the payload has room for two 12-byte entries, so the total size gives nothing
  // away; the entry's own size of 4 must be what refuses it.
  bad_case const bad[] = {
      {"count beyond the entries", vf(0) + be32(2) + self},
      {"huge count", vf(0) + be32(0xFFFFFFFF) + self},
      {"entry past the payload", vf(0) + be32(1) + be32(40) + "url " + be32(1)},
      {"entry smaller than its header", vf(0) + be32(2) + be32(4) + "url " + be32(1) + self},
  };
  for (bad_case const& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(run(dref_read, c.payload));
  }
}

TEST(ReaderHeader, EditLists) {
  // A version 0 entry takes 12 bytes: a 32-bit duration, a 32-bit media time and two 16-bit rate
  // parts. The duration is unsigned, but the media time is extended with its sign, so 0xFFFFFFFF
  // becomes -1 and not 4294967295.
  auto v0 = run(elst_read, vf(0) + be32(2) + be32(1000) + be32(0xFFFFFFFF) + be16(1) + be16(0) + be32(500) +
                               be32(0x10) + be16(0xFFFF) + be16(0x8000));
  ASSERT_TRUE(v0);
  ASSERT_EQ(v0->entry_count, 2u);
  EXPECT_EQ(v0->entries[0].segment_duration, 1000u);
  EXPECT_EQ(v0->entries[0].media_time, -1);  // an empty edit
  EXPECT_EQ(v0->entries[0].media_rate_integer, 1);
  EXPECT_EQ(v0->entries[1].media_time, 0x10);
  EXPECT_EQ(v0->entries[1].media_rate_integer, -1);
  EXPECT_EQ(v0->entries[1].media_rate_fraction, -32768);

  // In version 1 the duration and media time are 64 bits wide, which makes an entry 20 bytes long.
  auto v1 = run(elst_read, vf(1) + be32(1) + be64(0x300000000ull) + be64(0xFFFFFFFFFFFFFFFFull) + be16(1) + be16(0));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->entries[0].segment_duration, 0x300000000ull);
  EXPECT_EQ(v1->entries[0].media_time, -1);

  // Counts that do not fit, including one whose product would wrap.
  EXPECT_FALSE(run(elst_read, vf(0) + be32(2) + std::string(12, '\0')));
  // Twelve bytes would hold one version 0 entry but not the 20 bytes of a version 1 entry, so the
  // check must use the size for the version.
  EXPECT_FALSE(run(elst_read, vf(1) + be32(1) + std::string(12, '\0')));
  // 0x15555556 * 12 is 2^32 + 8. In 32 bits that wraps to 8, which would seem to fit the 16 bytes
  // present.
  EXPECT_FALSE(run(elst_read, vf(0) + be32(0x15555556) + std::string(16, '\0')));
}
