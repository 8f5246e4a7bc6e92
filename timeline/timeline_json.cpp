/*
 * Writes the listings as JSON by joining strings, without building a document tree first. Each
 * document function passes its lists to json_array with a small function that turns one item into
 * text. Names, paths, reasons and formatted times go through json_string, which adds the quotes
 * and escapes, so callers must not quote them again.
 */
#include "timeline_json.h"

#include <cstdio>

#include "wall_time.h"

namespace {

std::string json_time(wall_ns_t t) { return json_string(format_wall_time(t)); }

// Seconds with milliseconds, as few digits as they need: 300.0, 1.5.
std::string json_seconds(int64_t ns) {
  // Anything below a millisecond is cut off, not rounded: 1999999 ns counts as 1 ms.
  int64_t const ms = ns / 1000000;
  char text[40];
  // The padding to three digits keeps the fraction's value: 1050 ms gives 1.050 and then 1.05,
  // where an unpadded 50 would read as 1.5.
  snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  std::string s = text;
  while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// [ item(x), ... ] of a list.
template <typename List, typename Item>
std::string json_array(List const& list, Item const& item) {
  std::string out = "[";
  for (auto const& x : list) {
    // The opening bracket is one character, so a longer text means an item came before; this
    // relies on items never being empty text. An empty list gives [].
    if (out.size() > 1) out += ',';
    out += item(x);
  }
  return out + "]";
}

}  // namespace

std::string json_string(std::string const& text) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 names, aren't taken for negative values
  // below 0x20 and pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string cameras_json(std::vector<camera_listing_t> const& cameras) {
  return "{\"cameras\":" + json_array(cameras, [](camera_listing_t const& c) {
           return "{\"name\":" + json_string(c.name) +
                  ",\"first\":" + (c.recorded ? json_time(c.first) : std::string("null")) +
                  ",\"last\":" + (c.recorded ? json_time(c.last) : std::string("null")) + "}";
         }) +
         "}";
}

std::string spans_json(std::string const& camera, wall_ns_t from, wall_ns_t to, camera_timeline_t const& timeline) {
  // Leaves the object open on purpose: the unreadable list adds a reason before closing it, the
  // writing list closes it at once.
  auto file_of = [](std::shared_ptr<recording_t const> const& f) { return "{\"file\":" + json_string(f->rel); };
  std::string out = "{\"camera\":" + json_string(camera) + ",\"from\":" + json_time(from) + ",\"to\":" + json_time(to);
  out += ",\"spans\":" + json_array(timeline.spans, [](span_t const& span) {
           std::vector<wall_ns_t> changes;
           // Only the start times of files marked as changed are listed; the files themselves
           // appear just as a count.
           for (placed_recording_t const& placed : span.files)
             if (placed.changes) changes.push_back(placed.start);
           return "{\"start\":" + json_time(span.start) + ",\"end\":" + json_time(span.end) +
                  ",\"files\":" + std::to_string(span.files.size()) + ",\"changes\":" + json_array(changes, json_time) +
                  "}";
         });
  out += ",\"gaps\":" + json_array(timeline.gaps, [](gap_t const& gap) {
           return "{\"start\":" + json_time(gap.start) + ",\"end\":" + json_time(gap.end) +
                  ",\"seconds\":" + json_seconds(gap.end - gap.start) + "}";
         });
  out += ",\"unreadable\":" + json_array(timeline.unreadable, [&](std::shared_ptr<recording_t const> const& f) {
           return file_of(f) + ",\"reason\":" + json_string(f->reason) + "}";
         });
  out += ",\"writing\":" +
         json_array(timeline.writing, [&](std::shared_ptr<recording_t const> const& f) { return file_of(f) + "}"; });
  return out + "}";
}
