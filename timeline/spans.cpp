#include "spans.h"

#include <algorithm>

namespace {

// How the tracks of one file follow those of the file before, matched by
// handler and by order among the tracks of that handler.
enum class follow_t { same, changed, other_codec };

follow_t compare_tracks(recording_t const& before, recording_t const& after) {
  if (before.tracks.size() != after.tracks.size()) return follow_t::other_codec;
  follow_t result = follow_t::same;
  for (size_t i = 0; i != after.tracks.size(); ++i) {
    recorded_track_t const& b = before.tracks[i];
    recorded_track_t const& a = after.tracks[i];
    if (a.handler != b.handler || a.codec != b.codec) return follow_t::other_codec;
    if (a.width != b.width || a.height != b.height || a.description != b.description) result = follow_t::changed;
  }
  return result;
}

// Tracks listed per handler in order: the n-th picture track of one file
// meets the n-th of the next whatever else lies between them.
recording_t by_handler(recording_t const& file) {
  recording_t sorted;
  sorted.tracks = file.tracks;
  std::stable_sort(sorted.tracks.begin(), sorted.tracks.end(),
                   [](recorded_track_t const& a, recorded_track_t const& b) { return a.handler < b.handler; });
  return sorted;
}

wall_ns_t end_of(placed_recording_t const& placed) { return placed.start + placed.file->duration_ns - placed.skip_ns; }

// Every ready file placed, in spans, from the first file on.
std::vector<span_t> place_all(recordings_t const& files, int64_t join_ns) {
  std::vector<span_t> spans;
  recording_t before;  // the last placed file's tracks, by handler
  for (auto const& file : files) {
    if (file->state != recording_t::state_t::ready) continue;
    recording_t const tracks = by_handler(*file);
    placed_recording_t placed{file, file->named, 0, false};
    bool joins = false;
    if (!spans.empty()) {
      wall_ns_t const end = spans.back().end;
      if (file->named + file->duration_ns <= end) continue;  // shows nothing the file before did not
      if (file->named < end - join_ns) {
        placed.skip_ns = end - file->named;
        placed.start = end;
        joins = true;
      } else if (file->named <= end + join_ns) {
        placed.start = end;
        joins = true;
      }
      follow_t const follows = compare_tracks(before, tracks);
      if (follows == follow_t::other_codec) joins = false;
      placed.changes = joins && follows == follow_t::changed;
    }
    if (!joins) spans.push_back({placed.start, placed.start, {}});
    spans.back().files.push_back(placed);
    spans.back().end = end_of(placed);
    before = tracks;
  }
  return spans;
}

bool named_inside(recording_t const& file, wall_ns_t from, wall_ns_t to) {
  return file.named >= from && file.named < to;
}

}  // namespace

camera_timeline_t camera_timeline(recordings_t const& files, int64_t join_ns, wall_ns_t from, wall_ns_t to) {
  camera_timeline_t timeline;
  for (span_t& span : place_all(files, join_ns)) {
    if (span.end <= from || span.start >= to) continue;
    span_t clipped{std::max(span.start, from), std::min(span.end, to), {}};
    for (placed_recording_t& placed : span.files)
      if (end_of(placed) > from && placed.start < to) clipped.files.push_back(std::move(placed));
    if (!timeline.spans.empty()) timeline.gaps.push_back({timeline.spans.back().end, clipped.start});
    timeline.spans.push_back(std::move(clipped));
  }
  // A codec change that joins in time leaves spans without a gap between.
  timeline.gaps.erase(std::remove_if(timeline.gaps.begin(), timeline.gaps.end(),
                                     [](gap_t const& gap) { return gap.end <= gap.start; }),
                      timeline.gaps.end());
  for (auto const& file : files) {
    if (!named_inside(*file, from, to)) continue;
    if (file->state == recording_t::state_t::unreadable) timeline.unreadable.push_back(file);
    if (file->state == recording_t::state_t::writing) timeline.writing.push_back(file);
  }
  return timeline;
}
