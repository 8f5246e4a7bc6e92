// A camera's files placed on the wall clock: the join rules, description
// and codec changes, a range that starts in a gap or inside a file, and
// the listings' JSON.
#include <gtest/gtest.h>

#include <cstdio>

#include "spans.h"
#include "timeline_json.h"

namespace {

// Multiplying a double by S gives nanoseconds, so the tables below can say 9.5 or 310.5 and mean
// seconds.
constexpr wall_ns_t S = WALL_NS_PER_SECOND;
constexpr uint32_t AVC1 = 0x61766331, HVC1 = 0x68766331, MP4A = 0x6d703461, VIDE = 0x76696465,
                   SOUN = 0x736f756e;

// The rows fill this by position and lean on the defaults, so a new member belongs at the end.
// {10, 10, AVC1, 320, 2} repeats codec and width only to reach the description.
struct File {
  double named;  // seconds
  double seconds;
  uint32_t codec = AVC1;
  uint32_t width = 320;
  // Only equality between neighbouring files matters here: 1 followed by 2 is a change of
  // parameter sets while codec and picture size stay the same.
  uint64_t description = 1;
  recording_t::state_t state = recording_t::state_t::ready;
};

// Files keep the order of the rows, and the rows are written in ascending time. Unreadable and
// unfinished files use up a number too, which is why the second row is f1.mp4 in the expected
// text.
recordings_t recordings(std::vector<File> const& files) {
  recordings_t out;
  int n = 0;
  for (File const& f : files) {
    auto r = std::make_shared<recording_t>();
    r->rel = "f" + std::to_string(n++) + ".mp4";
    r->named = static_cast<wall_ns_t>(f.named * S);
    r->duration_ns = static_cast<int64_t>(f.seconds * S);
    r->state = f.state;
    // Sound first: tracks meet by handler and order, not by position.
    r->tracks.push_back({SOUN, MP4A, 0, 0, 7, r->duration_ns});
    // The height follows the width, 320x180 or 480x270, while the description stays as given. The
    // picture size case therefore differs in size alone. The sound track has the same codec and
    // description in each file, so it never causes a change.
    r->tracks.push_back({VIDE, f.codec, f.width, f.width * 9 / 16, f.description, r->duration_ns});
    out.push_back(r);
  }
  return out;
}

// %g drops trailing zeros, so 10 s prints as "10" and 10.5 s as "10.5", matching the short
// expected strings.
std::string seconds(wall_ns_t t) {
  char text[32];
  snprintf(text, sizeof text, "%g", static_cast<double>(t) / S);
  return text;
}

// "[0-20: 0 10-5* ] gap 20-30": each span's range and its files' starts,
// with what was skipped of an overlapping file and * for a change.
std::string described(camera_timeline_t const& timeline) {
  std::string out;
  for (span_t const& span : timeline.spans) {
    out += "[" + seconds(span.start) + "-" + seconds(span.end) + ":";
    // f.start is the place on the joined timeline, not the time in the name. A 10 s file named 5
    // after one covering 0 to 10 prints as 10-5: it starts at 10 with 5 s skipped, and ends at 15.
    for (placed_recording_t const& f : span.files)
      out += " " + seconds(f.start) + (f.skip_ns != 0 ? "-" + seconds(f.skip_ns) : "") + (f.changes ? "*" : "");
    out += "] ";
  }
  // Gaps come after all the spans, not between them in time order. Each item ends with a space,
  // which the expected strings must carry as well.
  for (gap_t const& gap : timeline.gaps) out += "gap " + seconds(gap.start) + "-" + seconds(gap.end) + " ";
  for (auto const& f : timeline.unreadable) out += "unreadable " + f->rel + " ";
  for (auto const& f : timeline.writing) out += "writing " + f->rel + " ";
  return out;
}

// With a join distance of 1 s, a file named 9.5 or 10.5 after one ending at 10 is placed at 10
// with nothing skipped, while one named 12 leaves a gap. A new codec starts a new span even
// without a gap; a new size or description only marks the file.
TEST(Spans, JoinRules) {
  using st = recording_t::state_t;
  struct Case {
    char const* what;
    std::vector<File> files;
    // The range is half open: 10 to 20 finds neither a file ending at 10 nor one starting at 20.
    // It clips the span's ends but not the files' starts, so 5 to 15 still lists the file from 0.
    // A gap is reported only between two spans in the range.
    double from, to;
    char const* expected;
  } const cases[] = {
      {"back to back", {{0, 10}, {10, 10}}, 0, 100, "[0-20: 0 10] "},
      {"named late within the join distance", {{0, 10}, {10.5, 10}}, 0, 100, "[0-20: 0 10] "},
      {"named early within the join distance", {{0, 10}, {9.5, 10}}, 0, 100, "[0-20: 0 10] "},
      {"beyond the join distance", {{0, 10}, {12, 10}}, 0, 100, "[0-10: 0] [12-22: 12] gap 10-12 "},
      {"overlapping", {{0, 10}, {5, 10}}, 0, 100, "[0-15: 0 10-5] "},
      {"wholly covered", {{0, 10}, {2, 5}, {10, 10}}, 0, 100, "[0-20: 0 10] "},
      {"parameter sets change", {{0, 10}, {10, 10, AVC1, 320, 2}}, 0, 100, "[0-20: 0 10*] "},
      {"picture size changes", {{0, 10}, {10, 10, AVC1, 480}, {20, 10, AVC1, 480}}, 0, 100, "[0-30: 0 10* 20] "},
      {"codec changes", {{0, 10}, {10, 10, HVC1}}, 0, 100, "[0-10: 0] [10-20: 10] "},
      {"a range starting in a gap", {{0, 10}, {20, 10}}, 12, 100, "[20-30: 20] "},
      {"a range inside files", {{0, 10}, {10, 10}, {20, 10}}, 5, 15, "[5-15: 0 10] "},
      {"a range between gaps", {{0, 10}, {20, 10}, {40, 10}}, 5, 45, "[5-10: 0] [20-30: 20] [40-45: 40] gap 10-20 gap 30-40 "},
      {"a range with nothing", {{0, 10}, {20, 10}}, 10, 20, ""},
      {"unreadable and writing files named in the range",
       {{0, 10}, {5, 0, AVC1, 320, 1, st::unreadable}, {10, 10}, {20, 0, AVC1, 320, 1, st::writing},
        {200, 0, AVC1, 320, 1, st::writing}},
       0, 100, "[0-20: 0 10] unreadable f1.mp4 writing f3.mp4 "},
      {"files placed from the first, whatever the range", {{0, 10}, {9.5, 10}, {19, 10}}, 15, 100, "[15-30: 10 20] "},
  };
  for (Case const& c : cases) {
    // Placement must run from the first file, not from the range. In the last row 9.5 moves to 10
    // and ends at 20, so 19 is exactly 1 s early, still joins, and ends at 30. Starting from the
    // second file would give 29.5.
    camera_timeline_t const timeline = camera_timeline(recordings(c.files), 1 * S, static_cast<wall_ns_t>(c.from * S),
                                                       static_cast<wall_ns_t>(c.to * S));
    EXPECT_EQ(described(timeline), c.expected) << c.what;
  }
}

// The second file's new width puts its start in "changes" without splitting the span. The third,
// named 310.5, leaves a gap of 290.5 s after 20.
TEST(Spans, ListingsAsJson) {
  camera_timeline_t timeline = camera_timeline(recordings({{0, 10}, {10, 10, AVC1, 480}, {310.5, 10}}), S, 0, 1000 * S);
  auto damaged = std::make_shared<recording_t>();
  damaged->rel = "2027-01-02/09-59-00.mp4";
  // A quote, a newline and a bare control byte each need a different JSON escape. \x01 stays last
  // in the literal because a hex digit after it would be read as part of the escape.
  damaged->reason = "bad \"moov\"\n\x01";
  timeline.unreadable.push_back(damaged);
  auto writing = std::make_shared<recording_t>();
  writing->rel = "2027-01-02/10-00-00.mp4";
  timeline.writing.push_back(writing);
  EXPECT_EQ(spans_json("cam\"1", 0, 1000 * S, timeline),
            "{\"camera\":\"cam\\\"1\",\"from\":\"1970-01-01T00:00:00.000Z\",\"to\":\"1970-01-01T00:16:40.000Z\","
            "\"spans\":[{\"start\":\"1970-01-01T00:00:00.000Z\",\"end\":\"1970-01-01T00:00:20.000Z\",\"files\":2,"
            "\"changes\":[\"1970-01-01T00:00:10.000Z\"]},"
            "{\"start\":\"1970-01-01T00:05:10.500Z\",\"end\":\"1970-01-01T00:05:20.500Z\",\"files\":1,\"changes\":[]}],"
            "\"gaps\":[{\"start\":\"1970-01-01T00:00:20.000Z\",\"end\":\"1970-01-01T00:05:10.500Z\",\"seconds\":290.5}],"
            "\"unreadable\":[{\"file\":\"2027-01-02/09-59-00.mp4\",\"reason\":\"bad \\\"moov\\\"\\n\\u0001\"}],"
            "\"writing\":[{\"file\":\"2027-01-02/10-00-00.mp4\"}]}");
  // An empty timeline still writes its four arrays, so a reader finds the same keys.
  EXPECT_EQ(spans_json("cam1", 0, S, camera_timeline_t()),
            "{\"camera\":\"cam1\",\"from\":\"1970-01-01T00:00:00.000Z\",\"to\":\"1970-01-01T00:00:01.000Z\","
            "\"spans\":[],\"gaps\":[],\"unreadable\":[],\"writing\":[]}");
  // The flag decides between a time and null, not the value: 0 is a real time, printed for cam1 as
  // the start of 1970.
  EXPECT_EQ(cameras_json({{"cam1", true, 0, 20 * S}, {"empty", false, 0, 0}}),
            "{\"cameras\":[{\"name\":\"cam1\",\"first\":\"1970-01-01T00:00:00.000Z\",\"last\":"
            "\"1970-01-01T00:00:20.000Z\"},{\"name\":\"empty\",\"first\":null,\"last\":null}]}");
  EXPECT_EQ(cameras_json({}), "{\"cameras\":[]}");
}

}  // namespace
