// Byte primitives, helpers and trace lines.
#define MP4_UNIT "mp4_io_test"

#include "mp4_io.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using bytes = std::vector<unsigned char>;

// Being 64 bits wide, it carries products such as 5 * 1024 * MiB, which is 5368709120, past the
// range of a 32-bit type.
constexpr uint64_t MiB = 0x100000;

// ---------------------------------------------------------------------------
// Primitives.

struct read_case {
  bytes input;
  unsigned width;  // bits
  uint64_t expected;
};

// Picks the reader for a width given in bits, so one table can drive all five. Any width not
// listed falls to the 64-bit reader, so a mistyped width in a case would read eight bytes from a
// shorter input.
uint64_t read_by_width(unsigned char const* p, unsigned width) {
  switch (width) {
    case 8: return read_8(p);
    case 16: return read_16(p);
    case 24: return read_24(p);
    case 32: return read_32(p);
    default: return read_64(p);
  }
}

// Inputs with the top bit set show zero extension: FF FE must give 0xFFFE, where a sign-extended
// 16-bit value would come back as 0xFFFFFFFFFFFFFFFE in the uint64_t.
TEST(Primitives, ReadsAreBigEndianAndZeroExtended) {
  std::vector<read_case> const cases = {
      {{0xFF}, 8, 0xFF},
      {{0x12, 0x34}, 16, 0x1234},
      {{0xFF, 0xFE}, 16, 0xFFFE},
      {{0x01, 0x02, 0x03}, 24, 0x010203},
      {{0xFF, 0xFF, 0xFF}, 24, 0xFFFFFF},
      {{0xDE, 0xAD, 0xBE, 0xEF}, 32, 0xDEADBEEF},
      {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, 64, 0x0000000100000002ull},
      {{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}, 64, 0xFFEEDDCCBBAA9988ull},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(read_by_width(c.input.data(), c.width), c.expected);
  }
}

struct write_case {
  unsigned width;
  uint64_t value;
  bytes expected;
};

// The casts narrow to the argument type, not to the field, so the surplus high bits still reach
// the writer: 0x1FF arrives at write_8 whole, and dropping the 1 is the writer's work.
unsigned char* write_by_width(unsigned char* p, unsigned width, uint64_t v) {
  switch (width) {
    case 8: return write_8(p, static_cast<unsigned>(v));
    case 16: return write_16(p, static_cast<unsigned>(v));
    case 24: return write_24(p, static_cast<unsigned>(v));
    case 32: return write_32(p, static_cast<uint32_t>(v));
    default: return write_64(p, v);
  }
}

TEST(Primitives, WritesStoreLowBitsMostSignificantFirstAndReturnTheEnd) {
  std::vector<write_case> const cases = {
      {8, 0x1FF, {0xFF}},
      {16, 0x12345, {0x23, 0x45}},
      {24, 0x12345678, {0x34, 0x56, 0x78}},
      {32, 0x89ABCDEF, {0x89, 0xAB, 0xCD, 0xEF}},
      {64, 0x0102030405060708ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.width);
    // A guard byte after the field shows that nothing beyond it is touched.
    bytes buffer(c.expected.size() + 1, 0xAA);
    unsigned char* end = write_by_width(buffer.data(), c.width, c.value);
    EXPECT_EQ(end, buffer.data() + c.expected.size());
    EXPECT_EQ(bytes(buffer.begin(), buffer.end() - 1), c.expected);
    EXPECT_EQ(buffer.back(), 0xAA);
    // write_n takes its value as 32 bits, so the 64-bit case is left out. Comparing whole buffers
    // covers the guard byte as well as the field.
    if (c.width <= 32) {
      bytes again(c.expected.size() + 1, 0xAA);
      EXPECT_EQ(write_n(again.data(), c.width, static_cast<uint32_t>(c.value)), again.data() + c.expected.size());
      EXPECT_EQ(again, buffer);
    }
  }
}

TEST(Primitives, UnsupportedWidthsWriteNothing) {
  // The set holds zero, widths that are not whole bytes, both neighbours of 32, and 64, which has
  // a writer of its own but is refused by write_n.
  for (unsigned width : {0u, 1u, 12u, 31u, 33u, 64u}) {
    SCOPED_TRACE(width);
    bytes buffer(8, 0x55);
    EXPECT_EQ(write_n(buffer.data(), width, 0x12345678), nullptr);
    EXPECT_EQ(buffer, bytes(8, 0x55));
  }
}

TEST(Cursor, ShortReadFailsStickilyAndReadsNothing) {
  bytes const data = {0x00, 0x00, 0x00, 0x07, 0x01, 0x02};
  cursor_t cursor(data.data(), data.size());
  EXPECT_EQ(cursor.u32(), 7u);
  EXPECT_TRUE(cursor.ok());
  EXPECT_EQ(cursor.u32(), 0u);  // only two bytes left
  EXPECT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.u8(), 0u);  // sticky: even a fitting read gives nothing now
  // The failed u32 had two bytes in front of it, yet none count as remaining, so a loop that runs
  // while bytes remain ends after a failure.
  EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(Cursor, FitsChecksCountsByDivision) {
  bytes const data(16);
  cursor_t cursor(data.data(), data.size());
  // 16 bytes divided by 8 give room for two items, so a count of 2 fits and 3 does not.
  EXPECT_TRUE(cursor.fits(2, 8));
  EXPECT_FALSE(cursor.fits(3, 8));
  // count * 8 wraps to 0 in 64 bits; the division does not.
  EXPECT_FALSE(cursor.fits(uint64_t{1} << 61, 8));
  // An item size of zero is answered with false, so it never becomes a divisor.
  EXPECT_FALSE(cursor.fits(1, 0));
  // A refused count is only an answer: unlike a short read, it leaves the cursor usable.
  EXPECT_TRUE(cursor.ok());
}

// ---------------------------------------------------------------------------
// Helpers.

TEST(Atoi64, ParsesSignedDecimalPrefixAndSaturates) {
  struct atoi_case {
    char const* text;
    int64_t expected;
  };
  // A sign must touch its digits, so "- 5" gives 0, and parsing stops at the first other
  // character, so "1e5" gives 1. 4294967301 is 2^32 + 5 and would come back as 5 from a 32-bit
  // accumulator. The values next to each limit separate an exact result from a saturated one.
  std::vector<atoi_case> const cases = {
      {"-42abc", -42},
      {"", 0},
      {"abc", 0},
      {"  \t\n+17", 17},
      {"12.9", 12},
      {"1e5", 1},
      {"- 5", 0},
      {"0000000000000000000000000000123", 123},
      {"4294967301", 4294967301ll},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(atoi64(c.text), c.expected);
  }
}

TEST(RemovePath, ReturnsTheTextAfterTheLastSlashWithoutCopying) {
  char const* with_dirs = "a/b/c.txt";
  // Pointers are compared, not text: offset 4 is the 'c' after "a/b/", inside the caller's own
  // string, so the result lives only as long as the argument.
  EXPECT_EQ(remove_path(with_dirs), with_dirs + 4);
  char const* plain = "mp4_reader";
  EXPECT_EQ(remove_path(plain), plain);
  EXPECT_STREQ(remove_path("dir/"), "");
  EXPECT_STREQ(remove_path("/abs/unit.cpp"), "unit.cpp");
}

TEST(GetFilesize, ReportsTheSizeOrZeroWithAMessage) {
  lt::TempDir dir;
  lt::write_file(dir.file("f"), std::string(1234, 'x'));
  EXPECT_EQ(get_filesize(dir.file("f").c_str()), 1234u);

  std::string const missing = dir.file("missing");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_filesize(missing.c_str()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string const err = testing::internal::GetCapturedStderr();
  // The search starts after the unit and line number, so the message may move within its source
  // file without breaking this test.
  EXPECT_NE(err.find(": (warning) the size of " + missing + " cannot be read: " + strerror(ENOENT) + "\n"),
            std::string::npos)
      << err;
}

TEST(GetFilesize, HandlesSizesBeyond4GiB) {
  lt::TempDir dir;
  std::string const path = dir.file("sparse");
  lt::write_file(path, "");
  // Extending an empty file sets its size without writing data. 5 GiB cut to 32 bits would read as
  // 1 GiB, so a narrowed size cannot pass.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(5 * 1024 * MiB)), 0);
  EXPECT_EQ(get_filesize(path.c_str()), 5 * 1024 * MiB);
}

TEST(Trace, LinesCarryUnitAndLineAndAreGatedByVerbosity) {
  struct trace_case {
    int verbosity;
    bool error, warning, info;
  };
  std::vector<trace_case> const cases = {
      {0, false, false, false}, {1, true, false, false}, {2, true, true, false}, {3, true, true, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.verbosity);
    testing::internal::CaptureStderr();
    // This holds the number of the declaration just below, and the three macros are expected at
    // line + 1, + 2 and + 3. Keep these lines adjacent: a line inserted among them breaks the
    // expected text.
    int const line = __LINE__ + 1;
    mp4_failure_t failure;
    MP4_FAIL(failure, c.verbosity, "%s\n", "bad box");
    MP4_WARNING(c.verbosity, "count %u\n", 3u);
    MP4_INFO(c.verbosity, "type %c%c%c%c\n", MP4_FOURCC_ARGS(MP4_FOURCC('m', 'o', 'o', 'v')));
    std::string expected;
    if (c.error) expected += "mp4_io_test." + std::to_string(line + 1) + ": (error) bad box\n";
    if (c.warning) expected += "mp4_io_test." + std::to_string(line + 2) + ": (warning) count 3\n";
    if (c.info) expected += "mp4_io_test." + std::to_string(line + 3) + ": (info) type moov\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // Noted whatever the trace shows.
    EXPECT_STREQ(failure.reason, "bad box");
  }
}

// What a sink was handed: level and text.
struct recorded_sink : mp4_log_sink_t {
  struct entry {
    int level;
    std::string text;
    // EXPECT_EQ on the vectors of entries below needs this comparison.
    bool operator==(entry const& o) const { return level == o.level && text == o.text; }
  };
  std::vector<entry> entries;
  // The text is copied, so an entry does not depend on the caller's buffer. As the function is
  // noexcept, a failed allocation here ends the program.
  void message(int level, char const* text) noexcept override { entries.push_back({level, text}); }
};

// GoogleTest finds this by argument-dependent lookup and uses it to show entries when a comparison
// fails, so it must stay in the namespace of recorded_sink.
void PrintTo(recorded_sink::entry const& e, std::ostream* out) {
  *out << "{" << e.level << ", " << e.text << "}";
}

TEST(Trace, MessagesGoToTheInstalledSinkElseToStandardErrorNeverToStandardOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Both sinks are declared outside the scopes that install them, so they outlive their
  // installation and can be inspected afterwards.
  recorded_sink outer;
  recorded_sink inner;
  {
    mp4_log_scope_t scope(&outer);
    mp4_log_message(MP4_LOG_INFO, "info\n");
    {
      mp4_log_scope_t nested(&inner);
      mp4_log_message(MP4_LOG_WARNING, "warning\n");
    }
    // The nested scope has ended, and its end puts the outer sink back rather than removing sinks
    // altogether.
    mp4_log_message(MP4_LOG_ERROR, "back in the outer scope\n");
  }
  mp4_log_message(MP4_LOG_ERROR, "no sink\n");
  std::string const out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();

  using e = recorded_sink::entry;
  EXPECT_EQ(outer.entries,
            std::vector<e>({{MP4_LOG_INFO, "info\n"}, {MP4_LOG_ERROR, "back in the outer scope\n"}}));
  EXPECT_EQ(inner.entries, std::vector<e>({{MP4_LOG_WARNING, "warning\n"}}));
  // A direct message is passed on as it stands, without the unit, line and level that the MP4_
  // macros put in front.
  EXPECT_EQ(err, "no sink\n");
  EXPECT_EQ(out, "");
}

TEST(Failure, TheFirstReasonIsKeptAloneAndNothingOfItReachesAHiddenTrace) {
  testing::internal::CaptureStderr();
  mp4_failure_t failure;
  EXPECT_FALSE(failure.failed());
  // Verbosity 0 hides the trace but the reason is still formatted and noted, with 7 filled in. It
  // is kept only up to the first newline, so "second line" is dropped.
  MP4_FAIL(failure, 0, "the file has no moov atom (%d)\nsecond line\n", 7);
  // A later failure is usually a consequence of the first, so it must not replace the reason
  // already noted.
  MP4_FAIL(failure, 0, "%s", "what it caused\n");
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failure.failed());
  EXPECT_STREQ(failure.reason, "the file has no moov atom (7)");
  EXPECT_EQ(err, "");

  // A reason longer than the record is cut, never written past it.
  mp4_failure_t long_one;
  long_one.note("%s", std::string(1000, 'x').c_str());
  // The cut text fills the array up to its terminator. This expects 1000 characters to be enough
  // to fill reason, so a much larger array would need a longer input here.
  EXPECT_EQ(strlen(long_one.reason), sizeof long_one.reason - 1);
}

}  // namespace
