// A track's presentation timeline: its edit list read once into edits on
// the movie's clock, with the media each shows in the track's own ticks.
// Every question of timing asked of an edit list (the split, the writer's
// edits, the segment list, WebVTT cues) is asked of it; nothing else reads
// elst entries. Immutable once made.
#ifndef LUMBREL_PIPELINE_TRACK_TIMELINE_H
#define LUMBREL_PIPELINE_TRACK_TIMELINE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "split.h"
#include "mp4_io_box.h"
#include "mp4_io_query.h"

// The media times' range: far enough from the limits that a sum of two
// never wraps.
constexpr int64_t TIMELINE_MEDIA_MAX = std::numeric_limits<int64_t>::max() / 4;

// a + b, saturated: positions on a timeline of absurd edits stay ordered.
uint64_t timeline_add(uint64_t a, uint64_t b);

// One edit: where it starts on the timeline, how long it lasts (movie
// ticks), the media time it starts at (-1: an empty edit).
struct timeline_edit_t {
  uint64_t start;
  uint64_t duration;
  int64_t media;
  int16_t rate;
  int16_t fraction;
};

// Where a stream that shows one stretch of the media places it: media
// time m at m - shift (media ticks, the empty edits before the first that
// shows media included), until end (media ticks on the timeline) unless
// it runs to the media's end.
struct timeline_stretch_t {
  int64_t shift = 0;
  bool open = true;
  uint64_t end = 0;
};

class track_timeline_t {
 public:
  // The timeline of edit list elst (null: none) of a track whose media
  // decodes until media_end. A track without edits shows its media as
  // composed, until composed_end() (asked only then; none given: until
  // media_end). A last edit of no length runs to the end of the media.
  track_timeline_t(elst_t const* elst, uint32_t movie_scale, uint32_t media_scale, int64_t media_end,
                   std::function<int64_t()> const& composed_end = {});

  std::vector<timeline_edit_t> const& edits() const { return edits_; }
  uint32_t media_scale() const { return media_scale_; }
  // Movie ticks as media ticks and back, within the media times' range.
  uint64_t media_ticks(uint64_t movie_ticks, rounding_t rounding) const;
  uint64_t movie_ticks(uint64_t media_ticks) const;
  // The media time edit e shows `into` movie ticks after it starts.
  int64_t media_at(timeline_edit_t const& e, uint64_t into, rounding_t rounding) const;
  // Where media time m is shown in edit i: its start when the edit begins
  // later in the media, its end when it stops before m.
  uint64_t shown_at(size_t i, int64_t m) const;
  // The media time edit i stops showing.
  int64_t media_end(size_t i) const;
  // The edit holding timeline position at (edits().size() past the last).
  size_t edit_at(uint64_t at) const;
  // The media shown first at or after position at, in the edit *edit: the
  // one holding at, or the next that shows media; -1 when none does.
  int64_t media_from(uint64_t at, size_t* edit) const;
  // The media time the first edit that shows media starts at; -1 when
  // none does.
  int64_t first_media() const;
  // The stretch a stream shows: the first edit that shows media places
  // it, the empty edits before it delay it (at the nearest media tick, as
  // players place them); later edits that show other media are not
  // followed.
  timeline_stretch_t stretch() const;
  // The track's own edits for an answer that keeps every sample: those
  // that show media last at most duration (movie ticks). Returns what
  // they show, or duration when there are none or they show nothing.
  uint64_t whole_edit_list(uint64_t duration, elst_t* out) const;

  // An edit list of the track's own version and flags, without entries.
  elst_t header() const;

  // Calls visit(position, duration, edit, into) for every part of an edit
  // inside the window: the part's place on the timeline, its length and
  // how far into the edit it starts.
  template <class Visit>
  void for_each_shown(cut_window_t const& window, Visit visit) const {
    for (timeline_edit_t const& e : edits_) {
      uint64_t const lo = std::max(e.start, window.start);
      uint64_t const hi = std::min(end_of(e), window.end);
      if (lo < hi) visit(lo, hi - lo, e, lo - e.start);
    }
  }

 private:
  static uint64_t end_of(timeline_edit_t const& e);

  elst_t const* listed_;
  uint32_t movie_scale_;
  uint32_t media_scale_;
  bool open_;  // the last edit runs to the media's end (or there are none)
  std::vector<timeline_edit_t> edits_;
};

// A track's timeline from its own edit list.
track_timeline_t timeline_of_trak(trak_t const* trak, uint32_t movie_scale, int64_t media_end,
                                  std::function<int64_t()> const& composed_end = {});

#endif
