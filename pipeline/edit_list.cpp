// Presentation timelines: requested times mapped through a track's edit
// list to its media, and the edit list of the kept part.
#include "edit_list.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "mp4_io_query.h"
#include "track_timeline.h"

namespace {

constexpr int64_t MEDIA_MAX = TIMELINE_MEDIA_MAX;

// A track's samples as the timeline sees them. Times count from the first
// sample.
struct samples_t {
  track_reader_t& r;
  uint32_t count;
  int64_t lead;  // how far before its decoding a sample may be shown (negative offsets)

  int64_t decoded(uint32_t j) const { return static_cast<int64_t>(r.time_of(j)); }
  // Composition offsets are signed: tables of version 1 hold negative ones.
  int64_t shown(uint32_t j) const { return decoded(j) + r.offset_of(j); }
  bool sync(uint32_t j) const { return r.is_sync(j); }
  int64_t end() const { return decoded(count); }
  // The first sample decoded after t (count when none).
  uint32_t first_decoded_after(int64_t t) const {
    if (t < 0) return 0;
    return std::min(count, r.sample_at(static_cast<uint64_t>(t) + 1));
  }
  // A sample past every one shown at or before t: the first decoded after
  // t, or after t and the lead where offsets may be negative.
  uint32_t past_shown_by(int64_t t) const { return first_decoded_after(t > MEDIA_MAX - lead ? t : t + lead); }
  // The first sync sample (count when there is none).
  uint32_t first_sync() const {
    if (count == 0) return 0;
    return r.is_sync(0) ? 0 : r.sync_after(0);
  }
};

samples_t samples_of(track_reader_t& r) { return {r, r.count(), -int64_t{std::min(r.least_offset(), 0)}}; }

// The latest time any sample is still shown: the end of the timeline of a
// track without edits, which shows its media as composed. Pictures are
// reordered within their group only, so the last one shown is in the last
// group: only that is read.
int64_t composed_end(samples_t const& s) {
  int64_t end = s.end();
  if (s.count == 0) return end;
  s.r.read(s.r.sync_at_or_before(s.count - 1), s.count, [&end](sample_info_t const& sample) {
    end = std::max(end, static_cast<int64_t>(sample.dts) + sample.cto + static_cast<int64_t>(sample.duration));
    return true;
  });
  return end;
}

// The track's timeline, its samples' decoding end its media's end.
track_timeline_t timeline_of(trak_t const* trak, uint32_t movie_scale, samples_t const& s) {
  return timeline_of_trak(trak, movie_scale, s.end(), [&s] { return composed_end(s); });
}

// The last sync sample shown at or before t. Samples are shown no earlier
// than the lead before they are decoded, so the search goes back from
// where decoding passes t and the lead. None shown that early: the first
// sync sample; no sync sample at all: the last sample decoded by t.
uint32_t sync_shown_by(samples_t const& s, int64_t t) {
  for (uint32_t k = s.past_shown_by(t); k-- != 0;)
    if (s.sync(k) && s.shown(k) <= t) return k;
  uint32_t const after = s.first_decoded_after(t);
  uint32_t const first = s.first_sync();
  if (first < s.count) return first;
  return after != 0 ? after - 1 : 0;
}

// The sample shown at t: of those shown at or before it (decoded by then
// or within the lead, and after the sync sample shown by then), the one
// shown last.
uint32_t picture_shown_at(samples_t const& s, int64_t t) {
  uint32_t const from = sync_shown_by(s, t);
  uint32_t best = from;
  for (uint32_t k = s.past_shown_by(t); k-- > from;)
    if (s.shown(k) <= t && s.shown(k) > s.shown(best)) best = k;
  return best;
}

// Whether pictures decoded after sync sample k are shown before it (the
// leading pictures of an open group, which need the group before it).
// Only those decoded before k is shown (and the lead) can be.
bool has_leading_pictures(samples_t const& s, uint32_t k) {
  for (uint32_t j = k + 1; j < s.count && s.decoded(j) <= s.shown(k) + s.lead; ++j)
    if (s.shown(j) < s.shown(k)) return true;
  return false;
}

// One past the last sample (in decoding order) shown before t: with it
// come the earlier samples it needs to be decoded.
uint32_t end_of_shown_before(samples_t const& s, int64_t t) {
  for (uint32_t k = s.past_shown_by(t - 1); k-- != 0;)
    if (s.shown(k) < t) return k + 1;
  return 0;
}

}  // namespace

uint64_t timeline_start(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale, uint64_t start,
                        start_on_t on, uint64_t* ticks, uint32_t* scale) {
  if (scale) *scale = 0;
  samples_t const s = samples_of(samples);
  if (s.count == 0) return start;
  track_timeline_t const t = timeline_of(trak, movie_scale, s);
  size_t edit = 0;
  int64_t const m = t.media_from(start, &edit);
  // Past the end is at or after the last picture's time and duration;
  // the composition delay shows pictures after the decoding ends.
  if (m < 0 || (m >= s.end() && m >= composed_end(s))) {
    // At or past the last media shown: the last group of pictures, shown
    // where the last edit that reaches it shows it.
    uint32_t const k = s.r.sync_at_or_before(s.count - 1);
    for (size_t i = t.edits().size(); i-- != 0;)
      if (t.edits()[i].media >= 0 && t.edits()[i].duration != 0 && s.shown(k) < t.media_end(i))
        return t.shown_at(i, s.shown(k));
    return start;
  }
  // A start inside an empty edit stays: nothing is shown there to align.
  if (on == start_on_t::asked || start < t.edits()[edit].start) return start;
  int64_t const shown = s.shown(on == start_on_t::keyframe ? sync_shown_by(s, m) : picture_shown_at(s, m));
  timeline_edit_t const& e = t.edits()[edit];
  if (ticks && scale && shown >= e.media && shown < t.media_end(edit)) {
    *ticks = timeline_add(t.media_ticks(e.start, rounding_t::down), static_cast<uint64_t>(shown - e.media));
    *scale = t.media_scale();
  }
  return t.shown_at(edit, shown);
}

std::vector<uint32_t> timeline_pictures(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                                        std::vector<uint64_t> const& at, start_on_t on) {
  samples_t const s = samples_of(samples);
  std::vector<uint32_t> shown;
  if (s.count == 0) return shown;
  track_timeline_t const t = timeline_of(trak, movie_scale, s);
  uint32_t const last_group = s.r.sync_at_or_before(s.count - 1);
  for (uint64_t position : at) {
    size_t edit = 0;
    int64_t const m = t.media_from(position, &edit);
    if (m < 0)
      shown.push_back(last_group);
    else
      shown.push_back(on == start_on_t::keyframe ? sync_shown_by(s, m) : picture_shown_at(s, m));
  }
  return shown;
}

void timeline_samples(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                      cut_window_t const& window, unsigned int* start_sample, unsigned int* end_sample) {
  *start_sample = 0;
  *end_sample = 0;
  samples_t const s = samples_of(samples);
  if (s.count == 0) return;
  track_timeline_t const t = timeline_of(trak, movie_scale, s);
  int64_t lo = MEDIA_MAX;
  int64_t hi = -1;
  t.for_each_shown(window, [&t, &lo, &hi](uint64_t, uint64_t duration, timeline_edit_t const& e, uint64_t into) {
    if (e.media < 0) return;
    lo = std::min(lo, t.media_at(e, into, rounding_t::down));
    hi = std::max(hi, t.media_at(e, into + duration, rounding_t::up));
  });
  // None of the media is shown (the last pictures are shown past the
  // decoding's end by their composition delay).
  if (hi <= lo || (lo >= s.end() && lo >= composed_end(s))) return;
  // The window's start, in movie ticks, can fall up to one tick before the
  // picture it was placed at; that picture still begins the cut. Sound and
  // text start with the sample shown at the window's very start.
  track_kind_t const kind = trak_kind(trak);
  int64_t const slack =
      kind == track_kind_t::video ? static_cast<int64_t>(t.media_ticks(1, rounding_t::up)) : 0;
  uint32_t first = sync_shown_by(s, lo + slack);
  uint32_t const last = std::max(end_of_shown_before(s, hi), first + 1);
  // An open group's leading pictures decode from the group before it (the
  // edit hides them either way); a sound starts a frame early, so that its
  // decoder's overlap is primed where the edit shows it.
  if (first != 0 && ((kind == track_kind_t::video && has_leading_pictures(s, first)) || kind == track_kind_t::sound))
    first = s.r.sync_at_or_before(first - 1);
  *start_sample = first;
  *end_sample = last;
}

uint64_t timeline_edit_list(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                            uint32_t start_sample, cut_window_t const& window, elst_t* elst) {
  samples_t const s = samples_of(samples);
  track_timeline_t const t = timeline_of(trak, movie_scale, s);
  *elst = t.header();
  int64_t const origin = start_sample < s.count ? s.decoded(start_sample) : s.end();
  uint64_t total = 0;
  bool wide = false;
  t.for_each_shown(window, [&](uint64_t at, uint64_t duration, timeline_edit_t const& e, uint64_t into) {
    elst_entry_t entry;
    entry.segment_duration = duration;
    entry.media_time = -1;
    if (e.media >= 0) {
      // Where the window starts on a picture, its own ticks place every
      // track's media at that very moment, finer than movie ticks can.
      uint64_t into_media = t.media_ticks(into, rounding_t::down);
      if (at == window.start && window.start_scale != 0) {
        uint64_t const from = std::min(rescale_time(window.start_ticks, t.media_scale(), window.start_scale),
                                       static_cast<uint64_t>(MEDIA_MAX));
        uint64_t const edit_start = t.media_ticks(e.start, rounding_t::down);
        into_media = from > edit_start ? from - edit_start : 0;
      }
      int64_t const media = std::min(MEDIA_MAX, e.media + static_cast<int64_t>(into_media));
      entry.media_time = std::max<int64_t>(media - origin, 0);
    }
    entry.media_rate_integer = e.rate;
    entry.media_rate_fraction = e.fraction;
    wide = wide || duration > UINT32_MAX || entry.media_time > INT32_MAX;
    elst->entries.push_back(entry);
    total = timeline_add(total, duration);
  });
  if (wide) elst->version = 1;
  elst->entry_count = static_cast<uint32_t>(elst->entries.size());
  return total;
}
