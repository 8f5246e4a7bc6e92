// Recordings' names read by the pattern: the fields, the levels, the
// refusals at configuration time, and names in local time read through a
// zone's own file (summer time's changes included).
#include <gtest/gtest.h>

#include "name_pattern.h"
#include "test_util.h"
#include "wall_time.h"

namespace {

constexpr wall_ns_t S = WALL_NS_PER_SECOND;

int64_t utc(int64_t year, unsigned month, unsigned day, int hour, int minute, int second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::shared_ptr<time_zone_t const> zone(char const* name) {
  std::string error;
  auto z = time_zone_t::load(name, &error);
  EXPECT_TRUE(z) << error;
  return z;
}

TEST(NamePattern, ReadsTheMomentANameGives) {
  struct Case {
    char const* pattern;
    char const* rel;
    int64_t expected;  // UTC seconds; -1: no match
  } const cases[] = {
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/14-05-30.mp4", utc(2027, 1, 2, 14, 5, 30)},
      {"%Y/%m/%d/%H/%M%S.mp4", "2027/01/02/14/0530.mp4", utc(2027, 1, 2, 14, 5, 30)},
      {"cam_%Y%m%d_%H%M%S.mp4", "cam_20270102_140530.mp4", utc(2027, 1, 2, 14, 5, 30)},
      {"%s.mp4", "1798898730.mp4", 1798898730},
      {"%Y-%m-%d/%H%M%S%z.mp4", "2027-01-02/150530+0100.mp4", utc(2027, 1, 2, 14, 5, 30)},
      {"%Y-%m-%d/%H%M%S%z.mp4", "2027-01-02/093530-0430.mp4", utc(2027, 1, 2, 14, 5, 30)},
      {"%Y-%m-%d.mp4", "2027-01-02.mp4", utc(2027, 1, 2, 0, 0, 0)},  // a day's file starts at midnight
      {"100%%/%Y-%m-%d.mp4", "100%/2027-01-02.mp4", utc(2027, 1, 2, 0, 0, 0)},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2024-02-29/00-00-00.mp4", utc(2024, 2, 29, 0, 0, 0)},
      // No match: another suffix, a short field, a field out of range, a
      // level more or less, a zone offset out of range.
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/14-05-30.mkv", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-1-02/14-05-30.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-13-02/14-05-30.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-02-29/14-05-30.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/24-00-00.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/14-05-60.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/14-05-30.mp4/x", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "14-05-30.mp4", -1},
      {"%Y-%m-%d/%H-%M-%S.mp4", "2027-01-02/14-05-30.mp4x", -1},
      {"%Y-%m-%d/%H%M%S%z.mp4", "2027-01-02/150530+2500.mp4", -1},
      {"%s.mp4", ".mp4", -1},
  };
  for (Case const& c : cases) {
    std::string error;
    auto const pattern = name_pattern_t::compile(c.pattern, zone("UTC"), &error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    wall_ns_t named = -1;
    bool const matched = pattern->match(c.rel, &named);
    EXPECT_EQ(matched, c.expected >= 0) << c.pattern << " " << c.rel;
    if (matched) {
      EXPECT_EQ(named, c.expected * S) << c.pattern << " " << c.rel;
    }
  }
}

TEST(NamePattern, LevelsTellWhichFoldersToEnter) {
  std::string error;
  auto const pattern = name_pattern_t::compile("%Y-%m-%d/%H-%M-%S.mp4", zone("UTC"), &error);
  ASSERT_TRUE(pattern) << error;
  EXPECT_EQ(pattern->levels(), 2u);
  EXPECT_TRUE(pattern->level_matches(0, "2027-01-02"));
  EXPECT_FALSE(pattern->level_matches(0, "thumbnails"));
  EXPECT_TRUE(pattern->level_matches(1, "14-05-30.mp4"));
  EXPECT_FALSE(pattern->level_matches(1, "notes.txt"));
  EXPECT_FALSE(pattern->level_matches(2, "14-05-30.mp4"));
}

TEST(NamePattern, RefusesABadPatternWithItsReason) {
  struct Case {
    char const* pattern;
    char const* reason;
  } const cases[] = {
      {"%Y-%m-%d/%Q.mp4", "unknown field %Q"},
      {"%Y-%m-%d/%H-%H.mp4", "%H twice"},
      {"recording.mp4", "names no time"},
      {"%H-%M-%S.mp4", "names no time"},
      {"%Y-%m-%d/../%H.mp4", "\"..\" level"},
      {"%Y-%m-%d//%H.mp4", "empty"},
      {"/%Y-%m-%d.mp4", "empty"},
      {"%Y-%m-%d%", "ends inside a field"},
  };
  for (Case const& c : cases) {
    std::string error;
    EXPECT_FALSE(name_pattern_t::compile(c.pattern, zone("UTC"), &error)) << c.pattern;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.pattern << ": " << error;
  }
}

// A zone file without changes whose footer alone gives Berlin's rule, as
// files built "slim" are.
std::string slim_berlin() {
  std::string counts = lt::be32(0) + lt::be32(0) + lt::be32(0) + lt::be32(0) + lt::be32(1) + lt::be32(4);
  std::string const header = std::string("TZif2") + std::string(15, '\0') + counts;
  std::string const data = lt::be32(3600) + std::string(2, '\0') + std::string("CET", 4);
  return header + data + header + data + "\nCET-1CEST,M3.5.0,M10.5.0/3\n";
}

TEST(TimeZone, LocalNamesReadThroughTheZoneFile) {
  lt::TempDir folder;
  lt::write_file(folder.file("Slim"), slim_berlin());
  std::string error;
  auto const slim = time_zone_t::load("Slim", &error, folder.path());
  ASSERT_TRUE(slim) << error;
  auto const berlin = zone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  struct Case {
    int64_t local;
    int64_t expected;
    char const* what;
    int64_t later = -1;  // the second occurrence of a repeated time (-1: none)
  } const cases[] = {
      {utc(2027, 1, 2, 14, 5, 30), utc(2027, 1, 2, 13, 5, 30), "winter: +01:00"},
      {utc(2027, 7, 1, 12, 0, 0), utc(2027, 7, 1, 10, 0, 0), "summer: +02:00"},
      // 2027-03-28: at 02:00 the clock skips to 03:00.
      {utc(2027, 3, 28, 1, 59, 59), utc(2027, 3, 28, 0, 59, 59), "before the skip"},
      {utc(2027, 3, 28, 2, 30, 0), utc(2027, 3, 28, 1, 30, 0), "inside the skip: the offset before it"},
      {utc(2027, 3, 28, 3, 0, 0), utc(2027, 3, 28, 1, 0, 0), "after the skip"},
      // 2027-10-31: at 03:00 the clock goes back to 02:00; the hour repeated
      // reads as its first occurrence, so names in order stay in order.
      {utc(2027, 10, 31, 1, 59, 59), utc(2027, 10, 30, 23, 59, 59), "before the repeat"},
      {utc(2027, 10, 31, 2, 0, 0), utc(2027, 10, 31, 0, 0, 0), "the repeated hour's start", utc(2027, 10, 31, 1, 0, 0)},
      {utc(2027, 10, 31, 2, 59, 59), utc(2027, 10, 31, 0, 59, 59), "the repeated hour's end",
       utc(2027, 10, 31, 1, 59, 59)},
      {utc(2050, 10, 30, 2, 30, 0), utc(2050, 10, 30, 0, 30, 0), "2050, the repeated hour",
       utc(2050, 10, 30, 1, 30, 0)},
      {utc(2027, 10, 31, 3, 0, 0), utc(2027, 10, 31, 2, 0, 0), "after the repeat"},
      // Past the changes a file lists (2037): its footer's rule.
      {utc(2050, 3, 27, 1, 59, 59), utc(2050, 3, 27, 0, 59, 59), "2050, before the skip"},
      {utc(2050, 3, 27, 3, 0, 0), utc(2050, 3, 27, 1, 0, 0), "2050, after the skip"},
      {utc(2050, 7, 1, 12, 0, 0), utc(2050, 7, 1, 10, 0, 0), "2050, summer"},
      {utc(2050, 10, 30, 3, 0, 0), utc(2050, 10, 30, 2, 0, 0), "2050, after the repeat"},
  };
  for (auto const& z : {berlin, slim}) {
    for (Case const& c : cases) {
      int64_t later = 0;
      EXPECT_EQ(z->utc_of_local(c.local, &later), c.expected) << c.what;
      EXPECT_EQ(later, c.later >= 0 ? c.later : c.expected) << c.what;
    }
    EXPECT_EQ(z->offset_at(utc(2027, 10, 31, 0, 59, 59)), 7200);
    EXPECT_EQ(z->offset_at(utc(2027, 10, 31, 1, 0, 0)), 3600);
  }

  // Through a pattern: the names of the summer time's last night.
  auto const pattern = name_pattern_t::compile("%Y-%m-%d/%H-%M-%S.mp4", berlin, &error);
  ASSERT_TRUE(pattern) << error;
  wall_ns_t named = 0;
  wall_ns_t later = 0;
  ASSERT_TRUE(pattern->match("2027-10-31/02-30-00.mp4", &named, &later));
  EXPECT_EQ(named, utc(2027, 10, 31, 0, 30, 0) * S);
  EXPECT_EQ(later, utc(2027, 10, 31, 1, 30, 0) * S);
  ASSERT_TRUE(pattern->match("2027-10-31/03-30-00.mp4", &named, &later));
  EXPECT_EQ(later, named);
  // An offset in the name wins over the zone.
  auto const zoned = name_pattern_t::compile("%Y-%m-%d/%H-%M-%S%z.mp4", berlin, &error);
  ASSERT_TRUE(zoned) << error;
  ASSERT_TRUE(zoned->match("2027-10-31/02-30-00+0100.mp4", &named));
  EXPECT_EQ(named, utc(2027, 10, 31, 1, 30, 0) * S);
}

// A name of the repeated hour means the occurrence its movie says it was
// created in, when that lies within the hour of one of the two; else the
// first, as the name alone reads.
TEST(TimeZone, TheCreationTimeTellsWhichRepeatedHourANameMeans) {
  constexpr uint64_t movie_epoch = 2082844800;  // 1970 in seconds since 1904
  wall_ns_t const first = utc(2027, 10, 31, 0, 30, 0) * S;
  wall_ns_t const later = utc(2027, 10, 31, 1, 30, 0) * S;
  auto const created = [](wall_ns_t t) { return static_cast<uint64_t>(t / S) + movie_epoch; };
  struct Case {
    char const* what;
    wall_ns_t later;
    uint64_t created;
    wall_ns_t expected;
  } const cases[] = {
      {"created in the second occurrence", later, created(later + 4 * S), later},
      {"created in the first", later, created(first + 4 * S), first},
      {"created after the second, within its hour", later, created(later + 3599 * S), later},
      {"no creation time", later, 0, first},
      {"a creation time before 1970", later, movie_epoch - 60, first},
      {"a creation time a year off", later, created(later + 365 * 86400 * S), first},
      {"a creation time two hours after the second", later, created(later + 7200 * S), first},
      {"a name outside the repeated hour", first, created(later), first},
  };
  for (Case const& c : cases) EXPECT_EQ(occurrence_by_creation(first, c.later, c.created), c.expected) << c.what;
}

TEST(TimeZone, RefusesWhatIsNoZone) {
  lt::TempDir folder;
  lt::write_file(folder.file("Fake"), "not a zone file at all, longer than a header is: 0123456789");
  struct Case {
    char const* name;
    char const* reason;
  } const cases[] = {
      {"Nowhere/City", "no time zone file"},
      {"Fake", "no time zone file"},
      {"../etc/passwd", "not a time zone name"},
      {"/etc/passwd", "not a time zone name"},
      {"", "not a time zone name"},
  };
  for (Case const& c : cases) {
    std::string error;
    EXPECT_FALSE(time_zone_t::load(c.name, &error, folder.path())) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
