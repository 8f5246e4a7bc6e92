// Text, checksum, clock, disk space and interface helpers.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basicFunctionality.h"
#include "basicTypes.h"
#include "support_child.h"
#include "test_util.h"

namespace {

// Spaces and control bytes such as 0x01 and 0x1f are stripped from the ends, while a blank between
// letters stays, as in "ab c". A text of nothing but blanks becomes empty, and a null pointer
// comes back as null.
TEST(SupportTrim, RemovesBlankBytesAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  ab c \n", "ab c"},
      {" \t\r\n  ", ""},
      {"x", "x"},
      {"", ""},
      {std::string("\x01\x1f\x20") + "q\x7f\xc3\xa9" + "\x20\x00", "q\x7f\xc3\xa9"},  // 0x7f and 0x80+ kept
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    // trim edits the text where it stands, so it gets a writable copy. The terminator is added by
    // hand because the iterator range carries none, and it gives the empty case one valid byte.
    std::vector<char> buffer(c.in.begin(), c.in.end());
    buffer.push_back('\0');
    // The result is the start of the buffer even when leading blanks were removed, so the kept
    // text has to move to the front: for "  ab c \n" the 'a' ends up at index 0.
    EXPECT_EQ(trim(buffer.data()), buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.out);
  }
  EXPECT_EQ(trim(nullptr), nullptr);
}

// The sums wrap at the width of their result. 0xFF + 0x02 is 257, which leaves 1 in eight bits and
// 0x101 in sixteen; 300 times 255 is 76500, which leaves 212 modulo 256 and 10964 modulo 65536.
TEST(SupportChecksum, SumsBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t sum8;
    uint16_t sum16;
  };
  const Case cases[] = {
      {{0xFF, 0x02}, 1, 0x101},
      {{}, 0, 0},
      {std::vector<uint8_t>(300, 0xFF), 212, 10964},  // 76500 wraps both
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    // With no bytes, data() may be null, so a length of 0 must give 0 without reading anything.
    unsigned n = static_cast<unsigned>(c.bytes.size());
    EXPECT_EQ(checksum8(c.bytes.data(), n), c.sum8);
    EXPECT_EQ(checksumLGS(c.bytes.data(), n), c.sum8);
    EXPECT_EQ(checksum16(c.bytes.data(), n), c.sum16);
  }
}

// The end index is exclusive, so {1, 2} gives just "b". Equal indexes inside the list still give
// that one part, {2, 2} being "c", while an end below the start or a start past the list gives
// null.
TEST(SupportImplode, JoinsARangeOfParts) {
  char a[] = "a", b[] = "b", c[] = "c";
  std::vector<char*> parts = {a, b, c};
  struct Case {
    uint8_t first, end;
    // A null glue joins the parts with nothing between them.
    const char* glue;
    const char* expected;  // null: no result
  };
  const Case cases[] = {
      {0, 3, "-", "a-b-c"}, {1, 2, "-", "b"},   {2, 1, "-", nullptr}, {4, 4, "-", nullptr},
      {3, 3, "-", nullptr},  // starts just past the list
      {0, 200, "-", "a-b-c"},  // an end beyond the list stops at the last part
      {1, 4, ", ", "b, c"},    {2, 2, "-", "c"}, {0, 1, "-", "a"},    {0, 3, nullptr, "abc"},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(std::to_string(t.first) + ".." + std::to_string(t.end));
    char* joined = implode(parts, t.glue, t.first, t.end);
    if (!t.expected) {
      EXPECT_EQ(joined, nullptr);
    } else {
      ASSERT_NE(joined, nullptr);
      EXPECT_STREQ(joined, t.expected);
    }
    // The joined text is the caller's to free. Freeing null does nothing, so this line serves both
    // branches.
    free(joined);
  }
  EXPECT_EQ(implode({}, "-", 0, 0), nullptr);
}

// Each separator starts another piece, empty or not, so n separators give n + 1 pieces: "a,,b,"
// has three commas and four pieces, and an empty text still has one.
TEST(SupportExplode, SplitsInPlace) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {"a,,b,", {"a", "", "b", ""}},
      {"abc", {"abc"}},
      {",", {"", ""}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    std::vector<char*>* pieces = explode(',', buffer.data());
    ASSERT_NE(pieces, nullptr);
    std::vector<std::string> got;
    for (char* piece : *pieces) {
      EXPECT_GE(piece, buffer.data());  // pointers into the text itself
      // The bound includes the terminator, because a final empty piece points there: for "," the
      // second piece starts at offset 1, which is the text's size.
      EXPECT_LE(piece, buffer.data() + c.text.size());
      // Reading the piece as a C string works only if its separator has been overwritten with a
      // terminator; otherwise the first piece of "a,,b," would run on to the end.
      got.emplace_back(piece);
    }
    EXPECT_EQ(got, c.pieces);
    // The caller owns the vector but not the pieces, which live in the buffer and must not be
    // freed one by one.
    delete pieces;
  }
  EXPECT_EQ(explode(',', nullptr), nullptr);
}

// Both separators lie beyond offset 65535, where a 16-bit position would wrap. The pieces are
// 66000, 69000 - 66001 = 2999 and 70000 - 69001 = 999 characters long.
TEST(SupportExplode, SplitsTextsBeyond64KiB) {
  std::string text(70000, 'x');
  text[66000] = ';';
  text[69000] = ';';
  std::vector<char*>* pieces = explode(';', text.data());
  ASSERT_NE(pieces, nullptr);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ(strlen((*pieces)[0]), 66000u);
  EXPECT_EQ(strlen((*pieces)[1]), 2999u);
  EXPECT_EQ(strlen((*pieces)[2]), 999u);
  delete pieces;
}

TEST(SupportFrameSizes, NamesMatchTheirDimensions) {
  // The count includes the "Automatic" entry at index 0 and bounds the loop below, so a wrong
  // value ends the test before any table is indexed.
  ASSERT_EQ(g_iStandardFrameSizesCount, 9);
  struct Table {
    const int32_t* width;
    const int32_t* height;
    const char* const* names;
  };
  const Table tables[] = {
      {g_aFrameWidthStandard_16_9, g_aFrameHeightStandard_16_9, g_aFrameSizeStandardNames_16_9},
      {g_aFrameWidthStandard_4_3, g_aFrameHeightStandard_4_3, g_aFrameSizeStandardNames_4_3},
  };
  for (auto const& t : tables) {
    EXPECT_EQ(t.width[0], -1);
    EXPECT_EQ(t.height[0], -1);
    EXPECT_STREQ(t.names[0], "Automatic");
    for (int i = 1; i < g_iStandardFrameSizesCount; ++i) {
      EXPECT_EQ(std::to_string(t.width[i]) + "x" + std::to_string(t.height[i]), t.names[i]);
      // At index 5 the limit drops by one, so a repeated 720 passes as 720 > 719. At the other
      // indexes the width must strictly grow, and index 1 is measured against the -1 of
      // "Automatic".
      EXPECT_GT(t.width[i], t.width[i - 1] - (i == 5 ? 1 : 0));  // ascending (720 twice in 4:3)
    }
  }
  EXPECT_STREQ(g_aFrameSizeStandardNames_16_9[1], "176x144");
  EXPECT_STREQ(g_aFrameSizeStandardNames_4_3[5], "720x576");
}

// A directory counts as existing, and a link is judged by its target, so a dangling link counts as
// missing although the link itself is there.
TEST(SupportFileExist, FollowsTheFileSystem) {
  lt::TempDir dir;
  lt::write_file(dir.file("file"), "x");
  ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_TRUE(fileExist(dir.file("file").c_str()));
  EXPECT_TRUE(fileExist(dir.path().c_str()));
  EXPECT_TRUE(fileExist(dir.file("link").c_str()));
  EXPECT_FALSE(fileExist(dir.file("dangling").c_str()));
  EXPECT_FALSE(fileExist(dir.file("gone").c_str()));
  EXPECT_FALSE(fileExist(nullptr));
}

// Free and total space against coreutils' view of the same file system:
// "stat -f" prints free blocks (%f), total blocks (%b) and the block size (%s).
TEST(SupportDiskSpace, ReportsFullSixtyFourBitValues) {
  const char* path = "/tmp";
  auto stat = lt::run_command({"stat", "-f", "-c", "%f %b %s", path});
  ASSERT_EQ(stat.exit_code, 0) << stat.err;
  std::istringstream fields(stat.out);
  unsigned long long free_blocks = 0, total_blocks = 0, block = 0;
  fields >> free_blocks >> total_blocks >> block;
  // The factors are unsigned long long, so the products keep sizes above 4 GiB.
  unsigned long long free_bytes = free_blocks * block, total_bytes = total_blocks * block;
  // The total is compared exactly because writes by other programs do not change it, unlike the
  // free space below.
  EXPECT_EQ(getTotalSpace(path), static_cast<int64_t>(total_bytes));
  const long long tolerance = 1ll << 30;  // other programs write meanwhile
  EXPECT_NEAR(static_cast<double>(getFreeSpace(path)), static_cast<double>(free_bytes), tolerance);
  // The 5 GiB limit leaves 1 GiB of room above the 4 GiB asserted next, the same margin as the
  // tolerance, so space used up in between does not fail the test.
  if (free_bytes <= (5ull << 30)) GTEST_SKIP() << path << " has no more than 5 GiB free; the 4 GiB case is not shown";
  EXPECT_GT(getFreeSpace(path), 4ll << 30);
}

// -1 marks a failed query and stays distinct from 0, which a full disk could report.
TEST(SupportDiskSpace, FailedQueryGivesMinusOne) {
  EXPECT_EQ(getFreeSpace("/no/such/path"), -1);
  EXPECT_EQ(getTotalSpace("/no/such/path"), -1);
  EXPECT_EQ(getFreeSpace(nullptr), -1);
}

TEST(SupportTime, TimeStringIsUtc) {
  const char* old_tz = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. From here on old_tz
  // only tells whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  // This zone is 14 hours ahead of UTC, so a stamp in local time would fall far outside the range
  // from before to after.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  time_t before = time(nullptr);
  char* standard = getTStr(nullptr);
  char* custom = getTStr("[%H]");
  time_t after = time(nullptr);
  // The zone is put back before the first ASSERT, since a failing one leaves the test at once and
  // later tests would run in the wrong zone.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(custom, nullptr);
  std::string text = standard;
  long long stamped = 0;
  ASSERT_TRUE(support_test::parse_utc_stamp(text, &stamped)) << text;
  // Nineteen characters of date and time plus the four of " GMT".
  EXPECT_EQ(text.size(), 23u);
  EXPECT_EQ(text.substr(19), " GMT");
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_EQ(std::string(custom), "[" + text.substr(11, 2) + "]");
  free(standard);
  free(custom);
}

// strftime returns 0 both when the result is empty and when it does not fit, so the two formats
// must end in the same message and a null result.
TEST(SupportTime, EmptyOrOverlongTimeStringIsRefused) {
  for (std::string format : {std::string(), std::string(250, 'x')}) {
    SCOPED_TRACE(format.size());
    testing::internal::CaptureStderr();
    char* text = getTStr(format.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "strftime returned 0");
    EXPECT_EQ(text, nullptr);
    free(text);
  }
}

TEST(SupportTime, MillisecondsFollowTheSystemClock) {
  using namespace std::chrono;
  auto now = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  int64_t before = now();
  int64_t value = getMilliseconds();
  int64_t after = now();
  // Either bound may equal the value, as calls within one millisecond give the same count.
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST(SupportInterfaces, CapacityZeroFillsNothing) {
  if_info table[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(getIP4(table, 0), 0);
  EXPECT_EQ(getIP4(table, -3), 0);
  // A null table is refused even with a positive capacity.
  EXPECT_EQ(getIP4(nullptr, 4), 0);
  EXPECT_EQ(table[0].name, nullptr);
  EXPECT_EQ(table[0].ip, nullptr);
}

// Runs in a private network namespace with interfaces made for the test:
// two besides the loopback, one whose name begins with "lo" and an IPv6
// address, none of which may be reported.
TEST(SupportInterfaces, ListsNonLoopbackIPv4Interfaces) {
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    // Only the child leaves the shared network. Creating a namespace needs privileges, so a
    // refusal is handed back as a reason to skip, not as a failure.
    if (unshare(CLONE_NEWNET) != 0) {
      out["skip"] = std::string("no network namespace: ") + strerror(errno);
      return;
    }
    // Each veth command makes two interfaces. Four IPv4 addresses are assigned, but those on loB
    // and lo must be left out, and ltD has only an IPv6 one, which leaves ltA and ltC.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "ltA", "type", "veth", "peer", "name", "loB"},
        {"ip", "addr", "add", "10.9.0.1/24", "dev", "ltA"},
        {"ip", "addr", "add", "10.9.1.1/24", "dev", "loB"},
        {"ip", "link", "add", "ltC", "type", "veth", "peer", "name", "ltD"},
        {"ip", "addr", "add", "10.9.2.1/24", "dev", "ltC"},
        {"ip", "-6", "addr", "add", "fd00::1/64", "dev", "ltD"},
        {"ip", "addr", "add", "10.9.3.1/24", "dev", "lo"},
    };
    for (auto const& command : setup) {
      auto result = lt::run_command(command);
      if (result.exit_code != 0) {
        out["skip"] = "cannot make test interfaces: " + result.err;
        return;
      }
    }
    if_info table[8] = {};
    int all = getIP4(table, 8);
    std::string listed;
    for (int i = 0; i < all; ++i) {
      listed += std::string(table[i].name) + " " + table[i].ip + ";";
      // Name and address are separate heap strings that belong to the caller.
      free(table[i].name);
      free(table[i].ip);
    }
    out["all"] = std::to_string(all);
    out["listed"] = listed;
    // The table has one slot more than the capacity passed below, so a write past the limit shows
    // up in one[1].
    if_info one[2] = {};
    out["one"] = std::to_string(getIP4(one, 1));
    out["one_name"] = one[0].name ? one[0].name : "";
    out["second_untouched"] = one[1].name == nullptr ? "1" : "0";
    free(one[0].name);
    free(one[0].ip);
  });
  ASSERT_TRUE(report.exited) << report.text;
  if (report.values.count("skip")) GTEST_SKIP() << report["skip"];
  EXPECT_EQ(report["all"], "2");
  // A set is used because the order of interfaces is not fixed. The count checked above catches a
  // duplicate that the set would hide.
  std::set<std::string> listed;
  std::string text = report["listed"];
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(';', at);
    listed.insert(text.substr(at, end - at));
    // Every entry ends with ';', so find succeeds each time and the last step lands exactly on the
    // text's size.
    at = end + 1;
  }
  EXPECT_EQ(listed, (std::set<std::string>{"ltA 10.9.0.1", "ltC 10.9.2.1"}));
  EXPECT_EQ(report["one"], "1");
  EXPECT_TRUE(report["one_name"] == "ltA" || report["one_name"] == "ltC") << report["one_name"];
  EXPECT_EQ(report["second_untouched"], "1");
}

}  // namespace
