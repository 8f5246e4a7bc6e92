// Presentation timelines: where a track's edit list shows its media. The
// split maps requested times through them to samples, the writer gives the
// kept part an edit list that shows it on the same timeline. Both ask
// cut_on_timeline which tracks this is for; all times on the timeline are
// movie ticks, media times are the track's own ticks. Samples are asked
// of the track's reader (pipeline/track_samples.h).
#ifndef LUMBREL_PIPELINE_EDIT_LIST_H
#define LUMBREL_PIPELINE_EDIT_LIST_H

#include <cstdint>

#include "moov.h"
#include "mp4_io_box.h"
#include "track_samples.h"

// Whether a track with samples is cut on its timeline: in an exact cut
// every one is, and so is every text and timecode track; otherwise a
// video or sound track whose edit list does more than hide its
// composition delay or its audio priming. That is a single edit at normal
// rate from media time 0 up to the larger of the first sample's
// composition offset and duration, reaching to within a sample of the
// media's end, or no edit list at all. Those tracks keep being cut on
// their decoding times, as they always were.
bool cut_on_timeline(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale, bool exact);

// The keyframe cut of [start, end) (end CUT_WINDOW_OPEN: none) as a track
// with sync samples decides it: the window runs from where the keyframe
// shown at or before start is shown (or from the edit holding start, when
// that edit hides the keyframe) to where the keyframe shown at or before
// end is shown. When that keyframe is no later than the start's, the end
// moves forward to the next keyframe instead (or the track's end).
cut_window_t timeline_keyframe_window(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                                      uint64_t start, uint64_t end);

// The samples [*start_sample, *end_sample) a track needs to show the
// window: from the sync sample at or before the first media shown, to the
// last sample (in decoding order) shown before the window's end. Nothing
// (both 0) when the window shows none of its media.
void timeline_samples(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale, cut_window_t const& window,
                      unsigned int* start_sample, unsigned int* end_sample);

// The edit list that shows the window from the samples kept from
// start_sample on: the track's edits clipped to the window (an empty edit
// shortened, edits outside it gone), media times counted from the first
// kept sample. Returns the segments' total, the track's new duration.
uint64_t timeline_edit_list(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                            uint32_t start_sample, cut_window_t const& window, elst_t* elst);

#endif
