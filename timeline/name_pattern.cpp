#include "name_pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wall_time.h"

namespace {

// A zone file holds a few hundred changes; anything far larger is no zone.
constexpr size_t ZONE_FILE_MAX = 1 << 20;

bool read_small_file(std::string const& path, std::string* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char block[4096];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof block, file)) != 0 && bytes->size() <= ZONE_FILE_MAX)
    bytes->append(block, got);
  bool const ok = !ferror(file) && bytes->size() <= ZONE_FILE_MAX;
  fclose(file);
  return ok;
}

int64_t be(unsigned char const* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  // Sign-extend what a 4-byte field holds.
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

struct tzif_counts_t {
  uint64_t isut, isstd, leap, time, type, chars;
  // The data block's size with times of time_bytes.
  uint64_t block(int time_bytes) const {
    return time * (time_bytes + 1) + type * 6 + chars + leap * (time_bytes + 4) + isstd + isut;
  }
};

bool tzif_header(std::string const& bytes, size_t at, tzif_counts_t* counts, char* version) {
  if (bytes.size() < at + 44 || bytes.compare(at, 4, "TZif") != 0) return false;
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
  *version = static_cast<char>(p[4]);
  uint64_t c[6];
  for (int i = 0; i < 6; ++i) c[i] = static_cast<uint32_t>(be(p + 20 + 4 * i, 4));
  *counts = {c[0], c[1], c[2], c[3], c[4], c[5]};
  return counts->type != 0 && counts->time <= 100000 && counts->type <= 256 &&
         bytes.size() - at - 44 >= counts->block(4);
}

}  // namespace

std::shared_ptr<time_zone_t const> time_zone_t::load(std::string const& name, std::string* error,
                                                     std::string const& zoneinfo) {
  auto zone = std::make_shared<time_zone_t>();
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
  auto type_offset = [&](uint64_t i) { return be(types + 6 * i, 4); };
  zone->offsets_[0] = type_offset(0);
  for (uint64_t i = 0; i < counts.time; ++i) {
    if (indexes[i] >= counts.type) {
      *error = "a damaged time zone file " + zoneinfo + "/" + name;
      return nullptr;
    }
    zone->changes_.push_back(be(p + i * time_bytes, time_bytes));
    zone->offsets_.push_back(type_offset(indexes[i]));
  }
  if (!std::is_sorted(zone->changes_.begin(), zone->changes_.end())) {
    *error = "a damaged time zone file " + zoneinfo + "/" + name;
    return nullptr;
  }
  return zone;
}

int64_t time_zone_t::offset_at(int64_t t) const {
  auto const i = std::upper_bound(changes_.begin(), changes_.end(), t) - changes_.begin();
  return offsets_[static_cast<size_t>(i)];
}

int64_t time_zone_t::utc_of_local(int64_t local) const {
  // Each offset in force near the moment is tried; the earliest UTC second
  // it fits is the first occurrence.
  int64_t best = 0;
  bool found = false;
  for (int64_t const guess : {offset_at(local - 86400), offset_at(local), offset_at(local + 86400)}) {
    int64_t const t = local - guess;
    if (offset_at(t) == guess && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  // Skipped: the offset before the change (which lies after t - offset).
  return found ? best : local - offset_at(local - offset_at(local));
}

// What the fields of one path gave; -1 where the pattern has none.
struct name_pattern_t::fields_t {
  int64_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, epoch = -1;
  int64_t zone_offset = 0;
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
  auto end_level = [&]() {
    bool const literal_only = std::all_of(level.begin(), level.end(), [](piece_t const& p) { return !p.field; });
    std::string const text = literal_only && !level.empty() ? level[0].text : std::string();
    if (level.empty() || (literal_only && (text == "." || text == ".."))) {
      *error = "the pattern has an empty, \".\" or \"..\" level: " + pattern;
      return false;
    }
    compiled->levels_.push_back(std::move(level));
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
  if (!end_level()) return nullptr;
  bool const dated = seen.find('Y') != std::string::npos && seen.find('m') != std::string::npos &&
                     seen.find('d') != std::string::npos;
  if (!dated && seen.find('s') == std::string::npos) {
    *error = "the pattern names no time (it needs %s, or %Y, %m and %d): " + pattern;
    return nullptr;
  }
  return compiled;
}

bool name_pattern_t::match_level(level_t const& level, std::string const& name, fields_t* f) {
  size_t p = 0;
  for (piece_t const& piece : level) {
    bool ok = true;
    switch (piece.field) {
      case 0:
        ok = name.compare(p, piece.text.size(), piece.text) == 0;
        p += piece.text.size();
        break;
      case 'Y':
        ok = take_number(name, &p, 4, &f->year);
        break;
      case 'm':
        ok = take_number(name, &p, 2, &f->month);
        break;
      case 'd':
        ok = take_number(name, &p, 2, &f->day);
        break;
      case 'H':
        ok = take_number(name, &p, 2, &f->hour);
        break;
      case 'M':
        ok = take_number(name, &p, 2, &f->minute);
        break;
      case 'S':
        ok = take_number(name, &p, 2, &f->second);
        break;
      case 's':
        ok = take_number(name, &p, 0, &f->epoch);
        break;
      case 'z': {
        // +hhmm or -hhmm, as strftime writes it.
        char const sign = p < name.size() ? name[p++] : '\0';
        int64_t hh = 0, mm = 0;
        ok = (sign == '+' || sign == '-') && take_number(name, &p, 2, &hh) && take_number(name, &p, 2, &mm) &&
             hh <= 23 && mm <= 59;
        f->zone_offset = (sign == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
        f->zoned = true;
        break;
      }
    }
    if (!ok || p > name.size()) return false;
  }
  return p == name.size();
}

bool name_pattern_t::level_matches(size_t level, std::string const& name) const {
  fields_t fields;
  return level < levels_.size() && match_level(levels_[level], name, &fields);
}

bool name_pattern_t::match(std::string const& rel, wall_ns_t* named) const {
  fields_t f;
  size_t begin = 0;
  for (size_t i = 0; i < levels_.size(); ++i) {
    size_t const slash = rel.find('/', begin);
    bool const last = i + 1 == levels_.size();
    if (last != (slash == std::string::npos)) return false;
    std::string const name = rel.substr(begin, last ? std::string::npos : slash - begin);
    if (!match_level(levels_[i], name, &f)) return false;
    begin = slash + 1;
  }
  int64_t seconds = 0;
  if (f.epoch >= 0) {
    seconds = f.epoch;
  } else {
    // Reuses the request's date checks: a name is a time as a request writes it.
    char text[160];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(f.year),
             static_cast<long long>(f.month), static_cast<long long>(f.day),
             static_cast<long long>(std::max<int64_t>(f.hour, 0)), static_cast<long long>(std::max<int64_t>(f.minute, 0)),
             static_cast<long long>(std::max<int64_t>(f.second, 0)));
    wall_ns_t local = 0;
    std::string reason;
    if (f.second > 59 || !parse_wall_time(text, &local, &reason)) return false;
    int64_t const local_seconds = local / WALL_NS_PER_SECOND;
    seconds = f.zoned ? local_seconds - f.zone_offset : zone_->utc_of_local(local_seconds);
  }
  if (seconds < 0 || seconds > INT64_MAX / WALL_NS_PER_SECOND) return false;
  *named = seconds * WALL_NS_PER_SECOND;
  return true;
}
