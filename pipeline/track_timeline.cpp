// A track's edit list as a timeline of edits on the movie's clock.
#include "track_timeline.h"

#include "mp4_io_query.h"

namespace {

// Capped values fit int64_t, and the sum of two still does, so the casts and additions below
// cannot overflow.
uint64_t clamped(uint64_t t) { return std::min(t, static_cast<uint64_t>(TIMELINE_MEDIA_MAX)); }

size_t entries_of(elst_t const* elst) { return elst ? table_size(elst->entry_count, elst->entries) : 0; }

}  // namespace

uint64_t timeline_add(uint64_t a, uint64_t b) {
  // Compares against max - b because a + b would already have wrapped by the time it could be
  // tested.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Keeps the elst pointer without owning it: the list must outlive the timeline, since
// whole_edit_list() and header() read it again.
track_timeline_t::track_timeline_t(elst_t const* elst, uint32_t movie_scale, uint32_t media_scale,
                                   int64_t media_end, std::function<int64_t()> const& composed_end)
    : listed_(elst), movie_scale_(movie_scale), media_scale_(media_scale) {
  size_t const n = entries_of(elst);
  open_ = n == 0;
  uint64_t at = 0;
  for (size_t i = 0; i != n; ++i) {
    elst_entry_t const& entry = elst->entries[i];
    // Any negative media time becomes -1, so an empty edit has a single form from here on.
    int64_t const media = entry.media_time < 0 ? -1 : std::min(entry.media_time, TIMELINE_MEDIA_MAX);
    uint64_t duration = entry.segment_duration;
    // A last edit of no length runs to the end of the media (what movies
    // write whose length is not known when the edit is).
    if (duration == 0 && media >= 0 && i + 1 == n) {
      open_ = true;
      // When the media ends at or before the edit's start, the duration stays 0 and media_from()
      // passes over the edit.
      if (media_end > media) duration = movie_ticks(static_cast<uint64_t>(media_end - media));
    }
    edits_.push_back({at, duration, media, entry.media_rate_integer, entry.media_rate_fraction});
    at = timeline_add(at, duration);
  }
  if (edits_.empty()) {
    int64_t const end = composed_end ? composed_end() : media_end;
    edits_.push_back({0, movie_ticks(static_cast<uint64_t>(std::max<int64_t>(end, 0))), 0, 1, 0});
  }
}

uint64_t track_timeline_t::media_ticks(uint64_t movie_ticks, rounding_t rounding) const {
  return clamped(rescale_time(movie_ticks, media_scale_, movie_scale_, rounding));
}

uint64_t track_timeline_t::movie_ticks(uint64_t media_ticks) const {
  return clamped(rescale_time(media_ticks, movie_scale_, media_scale_));
}

uint64_t track_timeline_t::end_of(timeline_edit_t const& e) { return timeline_add(e.start, e.duration); }

uint64_t track_timeline_t::shown_at(size_t i, int64_t m) const {
  timeline_edit_t const& e = edits_[i];
  // With an edit at 1000 lasting 500, scales of 1000 (movie) and 48000 (media) and media from
  // 48000, m = 72000 is 500 ticks in and gives 1500; a later m gives 1500 too.
  uint64_t const into = m > e.media ? movie_ticks(static_cast<uint64_t>(m - e.media)) : 0;
  return e.start + std::min(into, e.duration);
}

int64_t track_timeline_t::media_end(size_t i) const {
  return media_at(edits_[i], edits_[i].duration, rounding_t::up);
}

int64_t track_timeline_t::media_at(timeline_edit_t const& e, uint64_t into, rounding_t rounding) const {
  return std::min(TIMELINE_MEDIA_MAX, e.media + static_cast<int64_t>(media_ticks(into, rounding)));
}

size_t track_timeline_t::edit_at(uint64_t at) const {
  // The end is exclusive: a position on a boundary belongs to the following edit, and an edit of
  // no length never holds one.
  for (size_t i = 0; i != edits_.size(); ++i)
    if (at < end_of(edits_[i])) return i;
  return edits_.size();
}

int64_t track_timeline_t::media_from(uint64_t at, size_t* edit) const {
  for (size_t i = edit_at(at); i < edits_.size(); ++i) {
    timeline_edit_t const& e = edits_[i];
    if (e.media < 0 || e.duration == 0) continue;
    // An edit reached by skipping others starts after at, so it is shown from its beginning.
    uint64_t const into = at > e.start ? std::min(at - e.start, e.duration) : 0;
    *edit = i;
    return media_at(e, into, rounding_t::down);
  }
  return -1;
}

int64_t track_timeline_t::first_media() const {
  for (timeline_edit_t const& e : edits_)
    if (e.media >= 0) return e.media;
  return -1;
}

timeline_stretch_t track_timeline_t::stretch() const {
  timeline_stretch_t s;
  if (!listed_) return s;
  for (timeline_edit_t const& e : edits_) {
    if (e.media < 0) continue;
    uint64_t const delay = rescale_time(e.start, media_scale_, movie_scale_, rounding_t::nearest);
    // An empty edit of 500 at movie scale 1000 is a delay of 24000 at media scale 48000; if the
    // next edit starts at media 1024, shift is -22976 and media 1024 lands at 24000.
    s.shift = e.media - static_cast<int64_t>(clamped(delay));
    s.open = open_;
    // Taken from the last edit in the list, whichever edit set the shift.
    s.end = clamped(rescale_time(end_of(edits_.back()), media_scale_, movie_scale_));
    return s;
  }
  return s;
}

uint64_t track_timeline_t::whole_edit_list(uint64_t duration, elst_t* out) const {
  if (!listed_) return duration;
  *out = *listed_;
  uint64_t shown = 0;
  for (size_t j = 0; j != entries_of(out); ++j) {
    elst_entry_t& entry = out->entries[j];
    if (entry.media_time != -1 && entry.segment_duration > duration) entry.segment_duration = duration;
    // Empty edits count too, uncapped: an empty 200 and a media edit of 5000 with duration 3000
    // return 3200.
    shown += entry.segment_duration;
  }
  return shown != 0 ? shown : duration;
}

elst_t track_timeline_t::header() const {
  elst_t elst;
  elst.version = listed_ ? listed_->version : 0;
  elst.flags = listed_ ? listed_->flags : 0;
  return elst;
}

track_timeline_t timeline_of_trak(trak_t const* trak, uint32_t movie_scale, int64_t media_end,
                                  std::function<int64_t()> const& composed_end) {
  // Without edts the list is null, which the constructor takes as a track without edits.
  elst_t const* elst = trak->edts ? trak->edts->elst.get() : nullptr;
  return track_timeline_t(elst, movie_scale, trak->mdia->mdhd->timescale, media_end, composed_end);
}
