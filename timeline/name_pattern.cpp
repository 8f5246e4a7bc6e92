/*
 * Reads a recording's start time out of its relative path, following a strftime-like pattern. A
 * time zone is loaded first and handed to compile(), which cuts the pattern into one list of
 * pieces per path level; match() then walks a path level by level and turns the collected fields
 * into UTC. Local times go through the zone's sorted table of changes, filled from a TZif file and
 * extended by the rule in its footer. A local time that occurs twice yields two readings, and
 * occurrence_by_creation chooses between them by a movie's creation time.
 */
#include "name_pattern.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "wall_time.h"

namespace {

// A zone file holds a few hundred changes; anything far larger is no zone.
constexpr size_t ZONE_FILE_MAX = 1 << 20;

// Appends to bytes, so the caller passes an empty string.
bool read_small_file(std::string const& path, std::string* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char block[4096];
  size_t got = 0;
  // Reading goes on until the limit is passed, not just reached, so that an oversized file can be
  // told from one that fits exactly.
  while ((got = fread(block, 1, sizeof block, file)) != 0 && bytes->size() <= ZONE_FILE_MAX)
    bytes->append(block, got);
  // On Linux a directory can be opened this way and fails on the first read, which ferror reports.
  bool const ok = !ferror(file) && bytes->size() <= ZONE_FILE_MAX;
  fclose(file);
  return ok;
}

// Big-endian bytes to a number; a 4-byte field is signed, so FF FF F1 F0 gives -3600.
int64_t be(unsigned char const* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  // Sign-extend what a 4-byte field holds.
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The fields stand in the order of the header's six counts, because tzif_header fills them by
// position.
struct tzif_counts_t {
  uint64_t isut, isstd, leap, time, type, chars;
  // The data block's size with times of time_bytes.
  uint64_t block(int time_bytes) const {
    // Each change takes a time and a one-byte type index, each type 6 bytes, each leap second a
    // time and 4 bytes. Two changes, two types and 8 characters take 30 bytes with 4-byte times
    // and 38 with 8-byte ones.
    return time * (time_bytes + 1) + type * 6 + chars + leap * (time_bytes + 4) + isstd + isut;
  }
};

// Checks the 44-byte header at at: magic, version, and six counts from byte 20 on. False leaves
// the outputs unfit for use.
bool tzif_header(std::string const& bytes, size_t at, tzif_counts_t* counts, char* version) {
  if (bytes.size() < at + 44 || bytes.compare(at, 4, "TZif") != 0) return false;
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
  *version = static_cast<char>(p[4]);
  uint64_t c[6];
  // The cast undoes the sign extension of be(), as counts are unsigned.
  for (int i = 0; i < 6; ++i) c[i] = static_cast<uint32_t>(be(p + 20 + 4 * i, 4));
  *counts = {c[0], c[1], c[2], c[3], c[4], c[5]};
  // At least one type is needed because load() reads type 0 unasked, and a one-byte index cannot
  // reach past 256. The size check covers 4-byte times; a caller reading 8-byte ones must check
  // block(8) itself.
  return counts->type != 0 && counts->time <= 100000 && counts->type <= 256 &&
         bytes.size() - at - 44 >= counts->block(4);
}

}  // namespace

// The rule a zone file's footer gives for the years after its last change
// (a POSIX TZ string: "CET-1CEST,M3.5.0,M10.5.0/3").
struct posix_zone_t {
  struct rule_t {
    char kind = 'M';  // 'M': month, week, weekday; 'J': day 1-365 without Feb 29; 'D': day 0-365
    int64_t month = 0, week = 0, day = 0;
    int64_t time = 7200;  // local seconds after midnight
  };
  // The sign is the opposite of the TZ string's, which counts west as positive.
  int64_t standard = 0;  // seconds east of UTC
  int64_t summer = 0;
  bool has_summer = false;
  rule_t start, end;
};

namespace {

// Takes a name of three or more letters, or anything between < and >. After a false return p may
// already be past the terminator, so parsing has to stop there.
bool take_zone_name(char const*& p) {
  if (*p == '<') {
    while (*p != '\0' && *p != '>') ++p;
    return *p++ == '>';
  }
  char const* begin = p;
  while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) ++p;
  return p - begin >= 3;
}

bool take_small(char const*& p, int64_t* value) {
  if (*p < '0' || *p > '9') return false;
  *value = 0;
  // At most four digits are taken, which keeps the value small; a fifth stays in the text and
  // fails whatever check comes next.
  for (int n = 0; *p >= '0' && *p <= '9' && n < 4; ++n) *value = *value * 10 + (*p++ - '0');
  return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool take_clock(char const*& p, int64_t* seconds) {
  // The sign is taken first and covers the whole value: -3:30 is -12600, not -3 hours plus 30
  // minutes.
  int64_t const sign = *p == '-' ? -1 : 1;
  if (*p == '-' || *p == '+') ++p;
  int64_t h = 0, m = 0, sec = 0;
  if (!take_small(p, &h)) return false;
  if (*p == ':' && !take_small(++p, &m)) return false;
  if (*p == ':' && !take_small(++p, &sec)) return false;
  *seconds = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// Week 5 stands for the last such weekday of the month, which rule_local sorts out. Without a
// /time part the rule keeps its default of 02:00.
bool take_rule(char const*& p, posix_zone_t::rule_t* rule) {
  if (*p == 'M') {
    rule->kind = 'M';
    if (!take_small(++p, &rule->month) || *p++ != '.' || !take_small(p, &rule->week) || *p++ != '.' ||
        !take_small(p, &rule->day) || rule->month < 1 || rule->month > 12 || rule->week < 1 || rule->week > 5 ||
        rule->day > 6)
      return false;
  } else {
    rule->kind = *p == 'J' ? 'J' : 'D';
    if (*p == 'J') ++p;
    if (!take_small(p, &rule->day) || rule->day > 365) return false;
  }
  return *p != '/' || take_clock(++p, &rule->time);
}

bool parse_posix_zone(char const* p, posix_zone_t* zone) {
  int64_t west = 0;
  if (!take_zone_name(p) || !take_clock(p, &west)) return false;
  // "CET-1" reads as -3600 west, hence 3600 east.
  zone->standard = -west;
  if (*p == '\0') return true;
  if (!take_zone_name(p)) return false;
  // Summer time is an hour ahead of standard unless the string gives its own offset.
  zone->summer = zone->standard + 3600;
  if (*p != ',' && *p != '\0') {
    if (!take_clock(p, &west)) return false;
    zone->summer = -west;
  }
  zone->has_summer = true;
  // A summer name must come with both rules and nothing after them; "EST5EDT" alone is refused.
  // has_summer is already set by then, so a caller looks at the result first.
  return *p++ == ',' && take_rule(p, &zone->start) && *p++ == ',' && take_rule(p, &zone->end) && *p == '\0';
}

// The local second a rule names in a year.
int64_t rule_local(posix_zone_t::rule_t const& rule, int64_t year) {
  bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int64_t day = days_from_civil(year, 1, 1);
  if (rule.kind == 'J') {
    // J days skip February 29, so J60 is March 1 in every year; in a leap year that takes one day
    // more.
    day += rule.day - 1 + (leap && rule.day >= 60 ? 1 : 0);
  } else if (rule.kind == 'D') {
    day += rule.day;
  } else {
    unsigned const month = static_cast<unsigned>(rule.month);
    int64_t const first = days_from_civil(year, month, 1);
    int64_t const next = month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
    // The second modulo keeps the weekday in 0-6 for days before 1970, where the first one can be
    // negative.
    int64_t const weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    // Goes to the month's first such weekday, then ahead by weeks, then back if that left the
    // month. M3.5.0 in 2027: March 1 is a Monday, so the first Sunday is the 7th, four weeks on is
    // April 4, and one step back gives March 28.
    day = first + (rule.day - weekday + 7) % 7 + (rule.week - 1) * 7;
    while (day >= next) day -= 7;
  }
  return day * 86400 + rule.time;
}

// Years past the file's changes up to this one follow its footer's rule.
constexpr int64_t RULE_LAST_YEAR = 2200;

}  // namespace

std::shared_ptr<time_zone_t const> time_zone_t::load(std::string const& name, std::string* error,
                                                     std::string const& zoneinfo) {
  auto zone = std::make_shared<time_zone_t>();
  // offsets_ holds one entry more than changes_: offsets_[i] applies before changes_[i], and the
  // last one after all changes. Whatever adds a change must add its offset too.
  zone->offsets_.push_back(0);
  if (name == "UTC") return zone;
  // A zone name is a path below zoneinfo; it never climbs out of it.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) {
    *error = "not a time zone name: " + name;
    return nullptr;
  }
  std::string bytes;
  tzif_counts_t counts{};
  char version = 0;
  if (!read_small_file(zoneinfo + "/" + name, &bytes) || !tzif_header(bytes, 0, &counts, &version)) {
    *error = "no time zone file " + zoneinfo + "/" + name;
    return nullptr;
  }
  size_t at = 44;
  int time_bytes = 4;
  // From version 2 on a second block with 64-bit times follows the first.
  if (version >= '2') {
    // The first block is skipped by its size with 4-byte times; the second has a header with
    // counts of its own, which replace the first ones.
    at += counts.block(4);
    if (!tzif_header(bytes, at, &counts, &version) || bytes.size() - at - 44 < counts.block(8)) {
      *error = "a damaged time zone file " + zoneinfo + "/" + name;
      return nullptr;
    }
    at += 44;
    time_bytes = 8;
  }
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
  unsigned char const* indexes = p + counts.time * time_bytes;
  unsigned char const* types = indexes + counts.time;
  // A type record is 6 bytes, of which just the leading 4, the offset from UTC, are used.
  auto type_offset = [&](uint64_t i) { return be(types + 6 * i, 4); };
  zone->offsets_[0] = type_offset(0);
  for (uint64_t i = 0; i < counts.time; ++i) {
    // An index past the types would read outside the type table.
    if (indexes[i] >= counts.type) {
      *error = "a damaged time zone file " + zoneinfo + "/" + name;
      return nullptr;
    }
    zone->changes_.push_back(be(p + i * time_bytes, time_bytes));
    zone->offsets_.push_back(type_offset(indexes[i]));
  }
  // offset_at searches by halves, which needs the changes in ascending order.
  if (!std::is_sorted(zone->changes_.begin(), zone->changes_.end())) {
    *error = "a damaged time zone file " + zoneinfo + "/" + name;
    return nullptr;
  }
  // From version 2 on the footer ("\nCET-1CEST,M3.5.0,M10.5.0/3\n") says
  // what follows the last change; a file may stop its changes early.
  size_t const footer = at + counts.block(time_bytes);
  posix_zone_t rule;
  if (version >= '2' && footer < bytes.size() && bytes[footer] == '\n') {
    // Without a closing newline the text is empty and no rule is applied. The same goes for a rule
    // that does not parse or has no summer time: the last change's offset then stays in force.
    size_t const close = bytes.find('\n', footer + 1);
    std::string const text = bytes.substr(footer + 1, close == std::string::npos ? 0 : close - footer - 1);
    if (!text.empty() && parse_posix_zone(text.c_str(), &rule) && rule.has_summer) zone->follow(rule);
  }
  return zone;
}

void time_zone_t::follow(posix_zone_t const& rule) {
  int64_t const last = changes_.empty() ? INT64_MIN : changes_.back();
  // Dividing by 365-day years can only push the year of a moment after 1970 later, so one is taken
  // off to start early enough. A last change at 2147483647 gives 1970 + 68 - 1 = 2037; rule
  // changes not after it are skipped below.
  int64_t const first_year = changes_.empty() ? 1970 : 1970 + last / (365 * 86400) - 1;
  for (int64_t year = first_year; year <= RULE_LAST_YEAR; ++year) {
    // A rule's time is on the clock in force before the change, so the start is taken back by the
    // standard offset and the end by the summer one. For CET, 02:00 - 1 h and 03:00 - 2 h both
    // come to 01:00 UTC.
    int64_t const to_summer = rule_local(rule.start, year) - rule.standard;
    int64_t const to_standard = rule_local(rule.end, year) - rule.summer;
    std::pair<int64_t, int64_t> changes[] = {{to_summer, rule.summer}, {to_standard, rule.standard}};
    // South of the equator summer time ends earlier in the year than it starts; the swap keeps
    // changes_ ascending.
    if (to_standard < to_summer) std::swap(changes[0], changes[1]);
    for (auto const& change : changes) {
      if (change.first <= last) continue;
      changes_.push_back(change.first);
      offsets_.push_back(change.second);
    }
  }
}

int64_t time_zone_t::offset_at(int64_t t) const {
  // Counts the changes at or before t, so the second of a change already has the new offset.
  auto const i = std::upper_bound(changes_.begin(), changes_.end(), t) - changes_.begin();
  return offsets_[static_cast<size_t>(i)];
}

int64_t time_zone_t::utc_of_local(int64_t local, int64_t* later) const {
  // Each offset in force near the moment is tried; the earliest UTC second
  // it fits is the first occurrence, the latest the second.
  int64_t first = 0;
  int64_t last = 0;
  bool found = false;
  // The local time is used as if it were UTC, which is off by less than a day, so looking a day to
  // either side finds the offsets before and after a nearby change.
  for (int64_t const guess : {offset_at(local - 86400), offset_at(local), offset_at(local + 86400)}) {
    int64_t const t = local - guess;
    // An offset counts only if it is in force at the moment it leads to. On 2027-10-31 in CET,
    // 02:30 fits both 2 h (00:30 UTC) and 1 h (01:30 UTC), which become first and last.
    if (offset_at(t) != guess) continue;
    first = found ? std::min(first, t) : t;
    last = found ? std::max(last, t) : t;
    found = true;
  }
  // Skipped: the offset before the change (which lies after t - offset).
  if (!found) first = last = local - offset_at(local - offset_at(local));
  if (later != nullptr) *later = last;
  return first;
}

// What the fields of one path gave; -1 where the pattern has none.
struct name_pattern_t::fields_t {
  int64_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, epoch = -1;
  int64_t zone_offset = 0;
  // Kept apart from the offset because +0000 is a valid zone.
  bool zoned = false;
};

namespace {

char const FIELDS[] = "YmdHMSsz";

// Digits at p, exactly width of them (width 0: one to 19).
bool take_number(std::string const& s, size_t* p, int width, int64_t* value) {
  size_t const begin = *p;
  size_t const limit = width != 0 ? begin + static_cast<size_t>(width) : begin + 19;
  int64_t v = 0;
  while (*p < s.size() && *p < limit && s[*p] >= '0' && s[*p] <= '9') v = v * 10 + (s[(*p)++] - '0');
  *value = v;
  return width != 0 ? *p == limit : *p != begin;
}

}  // namespace

std::shared_ptr<name_pattern_t const> name_pattern_t::compile(std::string const& pattern,
                                                              std::shared_ptr<time_zone_t const> zone,
                                                              std::string* error) {
  auto compiled = std::make_shared<name_pattern_t>();
  compiled->zone_ = std::move(zone);
  std::string seen;
  level_t level;
  // Closes a level. Adjacent literal characters share one piece, so a level without fields has its
  // whole text in level[0].
  auto end_level = [&]() {
    bool const literal_only = std::all_of(level.begin(), level.end(), [](piece_t const& p) { return !p.field; });
    std::string const text = literal_only && !level.empty() ? level[0].text : std::string();
    if (level.empty() || (literal_only && (text == "." || text == ".."))) {
      *error = "the pattern has an empty, \".\" or \"..\" level: " + pattern;
      return false;
    }
    compiled->levels_.push_back(std::move(level));
    // The vector was moved from, so it is cleared to be surely empty for the next level.
    level.clear();
    return true;
  };
  auto literal = [&](char c) {
    if (level.empty() || level.back().field) level.push_back({});
    level.back().text += c;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    char const c = pattern[i];
    if (c == '/') {
      if (!end_level()) return nullptr;
    } else if (c != '%') {
      literal(c);
    } else if (++i == pattern.size()) {
      *error = "the pattern ends inside a field: " + pattern;
      return nullptr;
    } else if (pattern[i] == '%') {
      literal('%');
    } else if (strchr(FIELDS, pattern[i]) == nullptr) {
      *error = std::string("the pattern has an unknown field %") + pattern[i] + ": " + pattern;
      return nullptr;
    } else if (seen.find(pattern[i]) != std::string::npos) {
      *error = std::string("the pattern gives the field %") + pattern[i] + " twice: " + pattern;
      return nullptr;
    } else {
      seen += pattern[i];
      level.push_back({pattern[i], {}});
    }
  }
  // The last level has no slash to close it; a pattern ending in '/' fails here, as its last level
  // is empty.
  if (!end_level()) return nullptr;
  bool const dated = seen.find('Y') != std::string::npos && seen.find('m') != std::string::npos &&
                     seen.find('d') != std::string::npos;
  if (!dated && seen.find('s') == std::string::npos) {
    *error = "the pattern names no time (it needs %s, or %Y, %m and %d): " + pattern;
    return nullptr;
  }
  return compiled;
}

// Pieces are matched from left to right with no going back: %s swallows the digits that follow it,
// so a literal digit right after %s in a pattern is not left for its own piece. On false the
// fields may be half filled.
bool name_pattern_t::match_level(level_t const& level, std::string const& name, fields_t* f) {
  // The number fields: how many digits each takes (0: one to 19) and where it goes.
  struct number_field_t {
    char field;
    int width;
    int64_t fields_t::*value;
  };
  static number_field_t const numbers[] = {
      {'Y', 4, &fields_t::year},   {'m', 2, &fields_t::month},  {'d', 2, &fields_t::day},
      {'H', 2, &fields_t::hour},   {'M', 2, &fields_t::minute}, {'S', 2, &fields_t::second},
      {'s', 0, &fields_t::epoch},
  };
  size_t p = 0;
  for (piece_t const& piece : level) {
    bool ok = false;
    if (piece.field == 0) {
      // p is at most the name's length here, since the check below leaves on anything else;
      // compare would throw beyond it.
      ok = name.compare(p, piece.text.size(), piece.text) == 0;
      p += piece.text.size();
    } else if (piece.field == 'z') {
      // +hhmm or -hhmm, as strftime writes it.
      char const sign = p < name.size() ? name[p++] : '\0';
      int64_t hh = 0, mm = 0;
      ok = (sign == '+' || sign == '-') && take_number(name, &p, 2, &hh) && take_number(name, &p, 2, &mm) &&
           hh <= 23 && mm <= 59;
      f->zone_offset = (sign == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
      f->zoned = true;
    } else {
      for (number_field_t const& number : numbers)
        if (number.field == piece.field) ok = take_number(name, &p, number.width, &(f->*number.value));
    }
    if (!ok || p > name.size()) return false;
  }
  return p == name.size();
}

// Tests the form of a single name, so a directory can be judged before its files are known; month
// 13 passes here and fails in match().
bool name_pattern_t::level_matches(size_t level, std::string const& name) const {
  fields_t fields;
  return level < levels_.size() && match_level(levels_[level], name, &fields);
}

bool name_pattern_t::match(std::string const& rel, wall_ns_t* named, wall_ns_t* later) const {
  fields_t f;
  size_t begin = 0;
  for (size_t i = 0; i < levels_.size(); ++i) {
    size_t const slash = rel.find('/', begin);
    bool const last = i + 1 == levels_.size();
    // The path must have exactly as many levels as the pattern.
    if (last != (slash == std::string::npos)) return false;
    std::string const name = rel.substr(begin, last ? std::string::npos : slash - begin);
    if (!match_level(levels_[i], name, &f)) return false;
    begin = slash + 1;
  }
  int64_t seconds = 0;
  int64_t second_reading = -1;
  // An epoch in the name outweighs any date fields beside it.
  if (f.epoch >= 0) {
    seconds = f.epoch;
  } else {
    // Reuses the request's date checks: a name is a time as a request writes it.
    char text[160];
    // Hour, minute and second missing from the pattern count as 0. The Z makes the parser return
    // the local time as if it were UTC, and the real offset is taken off afterwards.
    snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(f.year),
             static_cast<long long>(f.month), static_cast<long long>(f.day),
             static_cast<long long>(std::max<int64_t>(f.hour, 0)), static_cast<long long>(std::max<int64_t>(f.minute, 0)),
             static_cast<long long>(std::max<int64_t>(f.second, 0)));
    wall_ns_t local = 0;
    std::string reason;
    if (f.second > 59 || !parse_wall_time(text, &local, &reason)) return false;
    int64_t const local_seconds = local / WALL_NS_PER_SECOND;
    // A zone in the name replaces the configured one and leaves a single reading.
    seconds = f.zoned ? local_seconds - f.zone_offset : zone_->utc_of_local(local_seconds, &second_reading);
  }
  // Refuses moments before 1970 and those whose nanoseconds would overflow.
  if (seconds < 0 || seconds > INT64_MAX / WALL_NS_PER_SECOND) return false;
  // Without a second reading, later equals named, which is how occurrence_by_creation sees that
  // there is nothing to choose.
  if (second_reading < seconds || second_reading > INT64_MAX / WALL_NS_PER_SECOND) second_reading = seconds;
  *named = seconds * WALL_NS_PER_SECOND;
  if (later != nullptr) *later = second_reading * WALL_NS_PER_SECOND;
  return true;
}

// created is in seconds since the movie epoch; an unset 0, or a moment not after 1970, leaves the
// first reading.
wall_ns_t occurrence_by_creation(wall_ns_t first, wall_ns_t later, uint64_t created) {
  constexpr int64_t hour = 3600 * WALL_NS_PER_SECOND;
  if (later == first || created <= MOVIE_EPOCH_TO_UNIX ||
      created - MOVIE_EPOCH_TO_UNIX > static_cast<uint64_t>(INT64_MAX / WALL_NS_PER_SECOND))
    return first;
  wall_ns_t const at = static_cast<wall_ns_t>(created - MOVIE_EPOCH_TO_UNIX) * WALL_NS_PER_SECOND;
  auto const distance = [at](wall_ns_t t) { return at > t ? at - t : t - at; };
  wall_ns_t const nearer = distance(later) < distance(first) ? later : first;
  // The creation time decides only within an hour of the nearer reading. With readings at 00:30
  // and 01:30, 01:31 picks the later, while 05:00 is too far from both and falls back to the
  // first, as a tie does.
  return distance(nearer) <= hour ? nearer : first;
}
