// How a recorder names its files: the pattern of LumbrelTimeline compiled
// once, and the time zone a name written in local time is read in.
#ifndef LUMBREL_TIMELINE_NAME_PATTERN_H
#define LUMBREL_TIMELINE_NAME_PATTERN_H

#include <memory>
#include <string>
#include <vector>

#include "recording.h"

struct posix_zone_t;

// A zone's offsets from UTC and when they changed, read from its TZif file
// once per configuration (never through TZ and localtime, which a threaded
// server cannot switch per location); past its last change the file's
// footer rule gives the changes up to the year 2200.
class time_zone_t {
 public:
  // "UTC" needs no file; any other name is read below zoneinfo. Null, with
  // *error set, when the file is missing or not a zone.
  static std::shared_ptr<time_zone_t const> load(std::string const& name, std::string* error,
                                                 std::string const& zoneinfo = "/usr/share/zoneinfo");
  // The offset in seconds at UTC second t.
  int64_t offset_at(int64_t t) const;
  // The UTC second of a local one. A local time the clock passed twice
  // (the hour repeated when summer time ends) is its first occurrence, so
  // that names in order stay in order, and *later (when given) its second
  // (else the same second); one it skipped reads with the offset before
  // the change.
  int64_t utc_of_local(int64_t local, int64_t* later = nullptr) const;

 private:
  // Appends the changes the rule makes after the last one of the file.
  void follow(posix_zone_t const& rule);

  std::vector<int64_t> changes_;  // UTC seconds, ascending
  std::vector<int64_t> offsets_;  // offsets_[i] from changes_[i - 1] on; offsets_[0] before the first
};

class name_pattern_t {
 public:
  // Null, with *error set, for a pattern with an unknown field, a field
  // given twice, no time in it, or a level that is empty or "..".
  static std::shared_ptr<name_pattern_t const> compile(std::string const& pattern,
                                                       std::shared_ptr<time_zone_t const> zone, std::string* error);

  // How many directory levels a recording lies below its camera's folder.
  size_t levels() const { return levels_.size(); }
  // Whether a name could be level i of a matching path (a folder name for
  // the levels before the last).
  bool level_matches(size_t level, std::string const& name) const;
  // The moment a path below the camera (levels joined by '/') names; false
  // when it does not match or names no valid time. A local time of the
  // repeated hour names its first occurrence, and *later (when given) its
  // second; any other name the same moment in both.
  bool match(std::string const& rel, wall_ns_t* named, wall_ns_t* later = nullptr) const;

 private:
  struct piece_t {
    char field = 0;    // 0: literal text
    std::string text;  // the literal
  };
  using level_t = std::vector<piece_t>;
  struct fields_t;
  static bool match_level(level_t const& level, std::string const& name, fields_t* fields);

  std::vector<level_t> levels_;
  std::shared_ptr<time_zone_t const> zone_;
};

// Which occurrence a name of the repeated hour means (first and later, as
// match gives them), by the movie header's creation time (seconds since
// 1904; 0: none): the one the file was created nearer to, when that lies
// within the hour of it; else the first, as the name alone reads.
wall_ns_t occurrence_by_creation(wall_ns_t first, wall_ns_t later, uint64_t created);

#endif
