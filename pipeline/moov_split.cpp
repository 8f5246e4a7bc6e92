// Split point selection: turns the requested start and end seconds into a
// keyframe-aligned range of samples for every track.
#define MP4_UNIT "moov"

#include <algorithm>
#include <tuple>

#include "edit_list.h"
#include "moov.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_io_query.h"
#include "mp4_reader.h"
#include "track_lookup.h"

namespace {

// Seconds to movie ticks in single precision, rounded half up, saturated to
// the unsigned 32-bit range (negative and not-a-number become 0).
uint32_t seconds_to_moov_time(float seconds, float moov_scale) {
  float const ticks = seconds * moov_scale;
  float const rounded = 0.5f + ticks;
  if (!(rounded >= 0.0f)) return 0;
  if (rounded >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(rounded);
}

float seconds_of(uint64_t time, uint32_t scale) {
  return static_cast<float>(time) / static_cast<float>(static_cast<int32_t>(scale));
}

// A track the split can work on: its sample table with decoding times and
// a usable media time scale (a scale of 0 would make every time meaningless).
bool trak_can_split(trak_t const* trak) {
  stbl_t const* stbl = trak_stbl(trak);
  return stbl && stbl->stts && trak->mdia->mdhd && trak->mdia->mdhd->timescale != 0;
}

// Where a track's times and sync samples are looked up: its sample tables,
// or, in a fragmented movie, its sample index (the tables describe at most
// the movie's own part; the fragments' samples are only in the index).
struct trak_view_t {
  trak_t const* trak;
  stbl_t const* stbl;
  bool from_index;
  track_lookup_t const* lookup;  // null: the tables are walked
};

// A track whose cut decides the others': a video or sound track with a
// sync sample table, or one whose index marks not every sample as a sync
// sample. Text and timecode tracks follow the others.
bool has_sync_samples(trak_view_t const& v) {
  track_kind_t const kind = trak_kind(v.trak);
  if (kind != track_kind_t::video && kind != track_kind_t::sound) return false;
  if (!v.from_index) return v.stbl->stss != nullptr;
  for (uint32_t k = 0; k != v.trak->sample_count; ++k)
    if (!(v.trak->samples[k].flags & SAMPLE_FLAG_SYNC)) return true;
  return false;
}

// Decoding time of 0-based sample s (the track's end for s at or past its
// last sample). Index times count from the track's first sample, as the
// tables' do.
uint64_t time_of_sample(trak_view_t const& v, uint32_t s) {
  if (!v.from_index) return lookup_time_of(v.trak, v.lookup, s);
  auto const& samples = v.trak->samples;
  return samples[std::min(s, v.trak->sample_count)].pts - samples[0].pts;
}

// First 0-based sample whose decoding time is at or after t.
uint32_t sample_at_or_after(trak_view_t const& v, uint64_t t) {
  if (!v.from_index) return lookup_sample_at(v.trak, v.lookup, t);
  auto const& samples = v.trak->samples;
  uint64_t const origin = samples[0].pts;
  auto const end = samples.begin() + v.trak->sample_count;
  auto const it = std::partition_point(
      samples.begin(), end, [origin, t](trak_sample_t const& sample) { return sample.pts - origin < t; });
  return static_cast<uint32_t>(it - samples.begin());
}

// Last sync sample at or before 0-based sample s (the first sync sample
// when none lies before it, s itself when there is none at all), as a
// 0-based index that never lies past the track's index (damaged sync
// tables can name more).
uint32_t keyframe_at_or_before(trak_view_t const& v, uint32_t s) {
  trak_t const* trak = v.trak;
  if (!v.from_index) {
    uint32_t const number = lookup_nearest_keyframe(trak, v.lookup, std::min(s, trak->sample_count) + 1);
    uint32_t const k = number == 0 ? 0 : number - 1;
    return std::min(k, trak->sample_count);
  }
  auto is_sync = [trak](uint32_t k) { return (trak->samples[k].flags & SAMPLE_FLAG_SYNC) != 0; };
  uint32_t const last = std::min(s, trak->sample_count - 1);
  for (uint32_t k = last + 1; k-- != 0;)
    if (is_sync(k)) return k;
  for (uint32_t k = last + 1; k < trak->sample_count; ++k)
    if (is_sync(k)) return k;
  return std::min(s, trak->sample_count);
}

// First sync sample after 0-based sample k, the track's end when none
// follows (the index marks sync samples for tables and fragments alike).
uint32_t keyframe_after(trak_view_t const& v, uint32_t k) {
  trak_t const* trak = v.trak;
  uint32_t const count = trak->sample_count;
  if (!v.from_index) {
    if (!v.stbl->stss) return std::min(k + 1, count);
    // The smallest sample number above k + 1 (the table may be out of order).
    stss_t const* stss = v.stbl->stss.get();
    uint64_t next = uint64_t{count} + 1;
    size_t const held = table_size(stss->entry_count, stss->sample_numbers);
    for (size_t i = 0; i != held; ++i)
      if (stss->sample_numbers[i] > uint64_t{k} + 1) next = std::min<uint64_t>(next, stss->sample_numbers[i]);
    return static_cast<uint32_t>(std::min<uint64_t>(next - 1, count));
  }
  for (uint32_t j = k + 1; j < count; ++j)
    if (trak->samples[j].flags & SAMPLE_FLAG_SYNC) return j;
  return count;
}

struct working_times_t {
  uint32_t moov_scale;
  uint32_t start;
  uint32_t end;
  // Whether an end was asked for. An end that snaps back to time 0 is still
  // an end: the later tracks must not take it for "to the end of the track".
  bool has_end;
};

void split_trak(int verbosity, trak_view_t const& view, working_times_t* times, unsigned int* start_sample,
                unsigned int* end_sample) {
  trak_t const* trak = view.trak;
  uint32_t const moov_scale = times->moov_scale;
  uint32_t const trak_scale = trak->mdia->mdhd->timescale;

  // A track without samples has no times of its own to offer: it keeps
  // nothing and leaves the cut to the other tracks.
  if (trak->sample_count == 0) {
    *start_sample = 0;
    *end_sample = 0;
    return;
  }

  if (times->start == 0) {
    *start_sample = 0;
  } else {
    uint32_t const s = sample_at_or_after(view, moov_time_to_trak_time(times->start, moov_scale, trak_scale));
    MP4_INFO(verbosity, "start=%u (trac time)\n", s);
    MP4_INFO(verbosity, "start=%.2f (seconds)\n", seconds_of(time_of_sample(view, s), trak_scale));
    uint32_t const k = keyframe_at_or_before(view, s);
    MP4_INFO(verbosity, "start=%u (zero based keyframe)\n", k);
    *start_sample = k;
    times->start =
        static_cast<uint32_t>(trak_time_to_moov_time(time_of_sample(view, k), moov_scale, trak_scale));
    MP4_INFO(verbosity, "start=%u (moov time)\n", times->start);
    MP4_INFO(verbosity, "start=%.2f (seconds)\n", seconds_of(times->start, moov_scale));
  }

  if (!times->has_end) {
    *end_sample = trak->sample_count;
  } else {
    uint32_t const s = sample_at_or_after(view, moov_time_to_trak_time(times->end, moov_scale, trak_scale));
    MP4_INFO(verbosity, "end=%u (trac time)\n", s);
    MP4_INFO(verbosity, "end=%.2f (seconds)\n", seconds_of(time_of_sample(view, s), trak_scale));
    uint32_t e = s < trak->sample_count ? keyframe_at_or_before(view, s) : trak->sample_count;
    // No keyframe after the start's before the end: the end moves forward
    // to the next one instead of back, so that the answer holds the start.
    if (e <= *start_sample) e = keyframe_after(view, *start_sample);
    MP4_INFO(verbosity, "end=%u (zero based keyframe)\n", e);
    *end_sample = e;
    times->end =
        static_cast<uint32_t>(trak_time_to_moov_time(time_of_sample(view, e), moov_scale, trak_scale));
    MP4_INFO(verbosity, "end=%u (moov time)\n", times->end);
    MP4_INFO(verbosity, "end=%.2f (seconds)\n", seconds_of(times->end, moov_scale));
  }

  // Damaged sync tables (out of order) must not give a range that ends
  // before it begins.
  if (*end_sample < *start_sample) *end_sample = *start_sample;
}

uint32_t to_moov_ticks(uint64_t t) { return static_cast<uint32_t>(std::min<uint64_t>(t, UINT32_MAX)); }

// A track cut on its presentation timeline. The first such track fixes the
// window every other one shows: as asked in an exact cut or by a track
// without sync samples, moved to keyframes by one with them, or where an
// earlier track cut on its decoding times placed it (placed). The tracks
// cut on decoding times that come later start from the window.
void split_on_timeline(int verbosity, trak_view_t const& view, bool placed, working_times_t* times,
                       cut_window_t* window, unsigned int* start_sample, unsigned int* end_sample) {
  trak_t const* trak = view.trak;
  if (!window->timeline) {
    uint64_t const end = times->has_end ? times->end : CUT_WINDOW_OPEN;
    if (placed) {
      // An earlier track cut on its decoding times placed the window.
    } else if (!window->exact && has_sync_samples(view)) {
      cut_window_t const keyframes =
          timeline_keyframe_window(trak, view.lookup, times->moov_scale, times->start, end);
      window->start = keyframes.start;
      window->end = keyframes.end;
    } else {
      window->start = times->start;
      window->end = end;
    }
    window->timeline = true;
    times->start = to_moov_ticks(window->start);
    times->has_end = window->end != CUT_WINDOW_OPEN;
    if (times->has_end) times->end = to_moov_ticks(window->end);
  }
  timeline_samples(trak, view.lookup, times->moov_scale, *window, start_sample, end_sample);
  MP4_INFO(verbosity, "timeline window %llu..%llu (moov time): samples %u..%u\n",
           static_cast<unsigned long long>(window->start), static_cast<unsigned long long>(window->end),
           *start_sample, *end_sample);
}

}  // namespace

bool cut_window_t::operator<(cut_window_t const& other) const {
  return std::tie(exact, timeline, start, end) <
         std::tie(other.exact, other.timeline, other.start, other.end);
}

int mp4_split_check(moov_t const* moov, int verbosity) {
  if (!moov) return 0;
  // Time scales of 0 leave no way to place a time: refuse the movie before
  // anything divides by them.
  if (!moov->mvhd || moov->mvhd->timescale == 0) {
    MP4_ERROR(verbosity, "mp4_split: movie time scale is 0\n");
    return 0;
  }
  uint32_t const tracks = std::min(moov->track_count, MAX_TRACKS);
  for (uint32_t i = 0; i != tracks; ++i) {
    if (!trak_can_split(moov->traks[i].get())) {
      MP4_ERROR(verbosity, "mp4_split: track %u has no usable sample table or time scale\n", i + 1);
      return 0;
    }
  }
  return 1;
}

int mp4_split_ranges(moov_t const* moov, bool from_index, track_lookup_t const* lookups, int verbosity,
                     unsigned int* start_sample, unsigned int* end_sample, cut_window_t* window,
                     mp4_split_options_t const* options) {
  uint32_t const tracks = std::min(moov->track_count, MAX_TRACKS);
  working_times_t times;
  times.moov_scale = moov->mvhd->timescale;
  float const moov_scale = static_cast<float>(static_cast<int32_t>(times.moov_scale));
  times.start = seconds_to_moov_time(options->start, moov_scale);
  times.end = seconds_to_moov_time(options->end, moov_scale);
  times.has_end = times.end != 0;
  // An end before the start asks for nothing (the end never moves forward
  // past a start it does not follow).
  if (times.has_end && options->end <= options->start) return 0;
  *window = cut_window_t();
  window->exact = options->exact_cut != 0;

  // Tracks with sync samples decide the cut; the others follow them.
  bool placed = false;
  for (int pass = 0; pass != 2; ++pass) {
    bool const want_sync = pass == 0;
    for (uint32_t i = 0; i != tracks; ++i) {
      trak_t const* trak = moov->traks[i].get();
      trak_view_t const view{trak, trak_stbl(trak), from_index, lookups ? &lookups[i] : nullptr};
      if (has_sync_samples(view) != want_sync) continue;
      if (cut_on_timeline(view.trak, view.lookup, times.moov_scale, window->exact))
        split_on_timeline(verbosity, view, placed, &times, window, &start_sample[i], &end_sample[i]);
      else
        split_trak(verbosity, view, &times, &start_sample[i], &end_sample[i]);
      // Where the first track placed the cut is where the answer's
      // timeline begins, also when no track is cut on it (chapters follow).
      if (!placed && !window->timeline && trak->sample_count != 0) {
        window->start = times.start;
        window->end = times.has_end ? times.end : CUT_WINDOW_OPEN;
        placed = true;
      }
    }
  }

  MP4_INFO(verbosity, "start=%u\n", times.start);
  MP4_INFO(verbosity, "end=%u\n", times.end);
  return !times.has_end || times.start < times.end ? 1 : 0;
}

int mp4_split(mp4_context_t* mp4_context, unsigned int* start_sample, unsigned int* end_sample,
              cut_window_t* window, mp4_split_options_t const* options) {
  moov_t* moov = mp4_context->moov.get();
  if (!mp4_split_check(moov, mp4_context->verbosity)) return 0;
  if (!moov_build_index(mp4_context, moov)) return 0;
  return mp4_split_ranges(moov, moov->mvex != nullptr, nullptr, mp4_context->verbosity, start_sample,
                          end_sample, window, options);
}
