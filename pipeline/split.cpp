// Split point selection: turns the requested start and end seconds into a
// keyframe-aligned range of samples for every track.
#define MP4_UNIT "moov"

#include <algorithm>
#include <tuple>

#include "edit_list.h"
#include "split.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_io_query.h"
#include "track_samples.h"

namespace {

// Seconds to movie ticks, rounded half up, saturated to the range the
// timeline holds (negative and not-a-number become 0). In double
// precision: a long movie at a fine time scale has more ticks than a float
// tells apart.
uint64_t seconds_to_moov_time(float seconds, uint32_t moov_scale) {
  double const rounded = 0.5 + static_cast<double>(seconds) * moov_scale;
  if (!(rounded >= 0.0)) return 0;
  if (rounded >= 9.2e18) return CUT_WINDOW_OPEN - 1;
  return static_cast<uint64_t>(rounded);
}

// A track the split can work on: its sample table with decoding times and
// a usable media time scale (a scale of 0 would make every time meaningless).
bool trak_can_split(trak_t const* trak) {
  stbl_t const* stbl = trak_stbl(trak);
  return stbl && stbl->stts && trak->mdia->mdhd && trak->mdia->mdhd->timescale != 0;
}

// A track with samples, as the split asks it: its reader, and the track
// for its time scale and edit list.
struct trak_view_t {
  trak_t const* trak;
  track_reader_t* samples;  // null: the track has no samples
};

uint32_t sample_count(trak_view_t const& v) { return v.samples ? v.samples->count() : 0; }

// A track whose cut decides the others': a video or sound track with a
// sync sample table. Text and timecode tracks follow the others.
bool has_sync_samples(trak_view_t const& v) {
  track_kind_t const kind = trak_kind(v.trak);
  if (kind != track_kind_t::video && kind != track_kind_t::sound) return false;
  return v.samples && v.samples->has_sync_table();
}

// The track whose pictures place the cut: the first video track with a
// sync sample table, else the first track with one, else the first video
// or sound track with samples. None: nothing is placed.
int placing_track(moov_t const* moov, track_reader_t* const* tracks, uint32_t track_count) {
  int best = -1;
  int rank = 0;
  for (uint32_t i = 0; i != track_count; ++i) {
    trak_view_t const view{moov->traks[i].get(), tracks[i]};
    track_kind_t const kind = trak_kind(view.trak);
    if (sample_count(view) == 0 || (kind != track_kind_t::video && kind != track_kind_t::sound)) continue;
    int const r = has_sync_samples(view) ? (kind == track_kind_t::video ? 3 : 2) : 1;
    if (r > rank) {
      rank = r;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace

bool cut_window_t::operator<(cut_window_t const& other) const {
  return std::tie(exact, timeline, start, end, start_ticks, start_scale) <
         std::tie(other.exact, other.timeline, other.start, other.end, other.start_ticks, other.start_scale);
}

int mp4_split_check(moov_t const* moov, int verbosity, mp4_failure_t* failure) {
  if (!moov) return 0;
  // Time scales of 0 leave no way to place a time: refuse the movie before
  // anything divides by them.
  if (!moov->mvhd || moov->mvhd->timescale == 0) {
    MP4_FAIL(*failure, verbosity, "%s", "the movie's time scale is 0\n");
    return 0;
  }
  uint32_t const tracks = static_cast<uint32_t>(moov->traks.size());
  for (uint32_t i = 0; i != tracks; ++i) {
    if (!trak_can_split(moov->traks[i].get())) {
      MP4_FAIL(*failure, verbosity, "track %u has no usable sample table or time scale\n", i + 1);
      return 0;
    }
  }
  return 1;
}

int mp4_split_ranges(moov_t const* moov, track_reader_t* const* tracks, int verbosity, unsigned int* start_sample,
                     unsigned int* end_sample, cut_window_t* window, mp4_split_options_t const* options) {
  uint32_t const moov_scale = moov->mvhd->timescale;
  uint64_t const start = seconds_to_moov_time(options->start, moov_scale);
  uint64_t const end = seconds_to_moov_time(options->end, moov_scale);
  // An end before the start asks for nothing (the end never moves forward
  // past a start it does not follow).
  if (end != 0 && options->end <= options->start) return 0;
  if (start != 0 || end != 0)
    MP4_INFO(verbosity, "cut asked from %.3f s to %.3f s\n", static_cast<double>(options->start),
             static_cast<double>(options->end));
  return mp4_split_ticks(moov, tracks, verbosity, start, end, options->exact_cut != 0, start_sample, end_sample,
                         window);
}

int mp4_split_ticks(moov_t const* moov, track_reader_t* const* tracks, int verbosity, uint64_t start, uint64_t end,
                    bool exact, unsigned int* start_sample, unsigned int* end_sample, cut_window_t* window) {
  uint32_t const track_count = static_cast<uint32_t>(moov->traks.size());
  uint32_t const moov_scale = moov->mvhd->timescale;
  bool const has_end = end != 0;
  if (has_end && end < start) return 0;
  *window = cut_window_t();
  window->exact = exact;

  // Nothing cut off: every track as it is, with its own edits.
  if (start == 0 && !has_end) {
    for (uint32_t i = 0; i != track_count; ++i) {
      start_sample[i] = 0;
      end_sample[i] = sample_count({moov->traks[i].get(), tracks[i]});
    }
    return 1;
  }

  // The answer's timeline: from where the placing track shows the picture
  // at start (exact) or the keyframe before it, to the end as asked, never
  // moved back. Every track shows the same stretch: each starts with the
  // sample shown at the window's start, its lead hidden by its edit.
  window->timeline = true;
  window->start = start;
  window->end = has_end ? end : CUT_WINDOW_OPEN;
  int const placing = placing_track(moov, tracks, track_count);
  if (placing >= 0) {
    trak_view_t const view{moov->traks[placing].get(), tracks[placing]};
    // A sound alone starts where asked.
    start_on_t const on = !window->exact && has_sync_samples(view)            ? start_on_t::keyframe
                          : trak_kind(view.trak) == track_kind_t::video ? start_on_t::picture
                                                                        : start_on_t::asked;
    window->start = timeline_start(view.trak, *view.samples, moov_scale, start, on, &window->start_ticks,
                                   &window->start_scale);
  }
  // A start moved forward (to the first keyframe, or back from past the
  // end to the last group) past the asked end keeps the asked length.
  if (has_end && window->end <= window->start) window->end = window->start + (end - start);
  MP4_INFO(verbosity, "timeline window %llu..%llu (moov time)\n", static_cast<unsigned long long>(window->start),
           static_cast<unsigned long long>(window->end));

  bool kept = false;
  for (uint32_t i = 0; i != track_count; ++i) {
    trak_view_t const view{moov->traks[i].get(), tracks[i]};
    start_sample[i] = 0;
    end_sample[i] = 0;
    if (sample_count(view) == 0) continue;  // no times of its own: keeps nothing
    timeline_samples(view.trak, *view.samples, moov_scale, *window, &start_sample[i], &end_sample[i]);
    MP4_INFO(verbosity, "track %u: samples %u..%u\n", i + 1, start_sample[i], end_sample[i]);
    kept = kept || end_sample[i] > start_sample[i];
  }
  return kept ? 1 : 0;
}
