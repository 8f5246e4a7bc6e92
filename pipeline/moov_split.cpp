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
#include "track_directory.h"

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
  uint32_t const count = sample_count(view);

  // A track without samples has no times of its own to offer: it keeps
  // nothing and leaves the cut to the other tracks.
  if (count == 0) {
    *start_sample = 0;
    *end_sample = 0;
    return;
  }

  track_reader_t& samples = *view.samples;
  if (times->start == 0) {
    *start_sample = 0;
  } else {
    uint32_t const s = samples.sample_at(moov_time_to_trak_time(times->start, moov_scale, trak_scale));
    MP4_INFO(verbosity, "start=%u (trac time)\n", s);
    MP4_INFO(verbosity, "start=%.2f (seconds)\n", seconds_of(samples.time_of(s), trak_scale));
    uint32_t const k = samples.sync_at_or_before(s);
    MP4_INFO(verbosity, "start=%u (zero based keyframe)\n", k);
    *start_sample = k;
    times->start = static_cast<uint32_t>(trak_time_to_moov_time(samples.time_of(k), moov_scale, trak_scale));
    MP4_INFO(verbosity, "start=%u (moov time)\n", times->start);
    MP4_INFO(verbosity, "start=%.2f (seconds)\n", seconds_of(times->start, moov_scale));
  }

  if (!times->has_end) {
    *end_sample = count;
  } else {
    uint32_t const s = samples.sample_at(moov_time_to_trak_time(times->end, moov_scale, trak_scale));
    MP4_INFO(verbosity, "end=%u (trac time)\n", s);
    MP4_INFO(verbosity, "end=%.2f (seconds)\n", seconds_of(samples.time_of(s), trak_scale));
    uint32_t e = s < count ? samples.sync_at_or_before(s) : count;
    // No keyframe after the start's before the end: the end moves forward
    // to the next one instead of back, so that the answer holds the start.
    if (e <= *start_sample) e = samples.sync_after(*start_sample);
    MP4_INFO(verbosity, "end=%u (zero based keyframe)\n", e);
    *end_sample = e;
    times->end = static_cast<uint32_t>(trak_time_to_moov_time(samples.time_of(e), moov_scale, trak_scale));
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
          timeline_keyframe_window(trak, *view.samples, times->moov_scale, times->start, end);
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
  timeline_samples(trak, *view.samples, times->moov_scale, *window, start_sample, end_sample);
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
  uint32_t const tracks = static_cast<uint32_t>(moov->traks.size());
  for (uint32_t i = 0; i != tracks; ++i) {
    if (!trak_can_split(moov->traks[i].get())) {
      MP4_ERROR(verbosity, "mp4_split: track %u has no usable sample table or time scale\n", i + 1);
      return 0;
    }
  }
  return 1;
}

int mp4_split_ranges(moov_t const* moov, track_reader_t* const* tracks, int verbosity, unsigned int* start_sample,
                     unsigned int* end_sample, cut_window_t* window, mp4_split_options_t const* options) {
  uint32_t const track_count = static_cast<uint32_t>(moov->traks.size());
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
    for (uint32_t i = 0; i != track_count; ++i) {
      trak_view_t const view{moov->traks[i].get(), tracks[i]};
      if (has_sync_samples(view) != want_sync) continue;
      if (view.samples && cut_on_timeline(view.trak, *view.samples, times.moov_scale, window->exact))
        split_on_timeline(verbosity, view, placed, &times, window, &start_sample[i], &end_sample[i]);
      else
        split_trak(verbosity, view, &times, &start_sample[i], &end_sample[i]);
      // Where the first track placed the cut is where the answer's
      // timeline begins, also when no track is cut on it (chapters follow).
      if (!placed && !window->timeline && sample_count(view) != 0) {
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
  // The plain road: every track read from its sample index.
  index_tracks_t const tracks(moov, moov->mvex != nullptr);
  return mp4_split_ranges(moov, tracks.readers(), mp4_context->verbosity, start_sample, end_sample, window,
                          options);
}
