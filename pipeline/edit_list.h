// Presentation timelines: where a track's edit list shows its media. The
// split maps requested times through them to samples, the writer gives the
// kept part an edit list that shows it on the same timeline. All times on
// the timeline are movie ticks, media times are the track's own ticks. Samples are asked
// of the track's reader (pipeline/track_samples.h).
#ifndef LUMBREL_PIPELINE_EDIT_LIST_H
#define LUMBREL_PIPELINE_EDIT_LIST_H

#include <cstdint>
#include <vector>

#include "split.h"
#include "mp4_io_box.h"
#include "track_samples.h"

// Where the answer's timeline starts for a cut asked from start (movie
// ticks), as this track places it: where the sync sample shown at or
// before start is shown (keyframe), where the picture shown at start
// begins to be shown (picture), or start itself (asked). A start at or
// past the last media the track shows gives the place of its last sync
// sample (the last group of pictures) whatever is asked; a start inside an
// empty edit stays where it is. A start placed on a picture (a keyframe
// or the picture shown at start) also gives its place in the track's own
// ticks (*ticks in *scale; scale 0 otherwise): the movie ticks round it
// down.
enum class start_on_t { asked, picture, keyframe };
uint64_t timeline_start(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale, uint64_t start,
                        start_on_t on, uint64_t* ticks = nullptr, uint32_t* scale = nullptr);

// The sample shown at each position of at (movie ticks) as a picture of
// the movie is made from it: the sync sample shown at or before it
// (keyframe), or the picture shown there (picture; asked is taken as
// picture). A position past the media the track shows gives its last sync
// sample; one the track shows nothing at, the first media shown after it.
std::vector<uint32_t> timeline_pictures(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                                        std::vector<uint64_t> const& at, start_on_t on);

// The samples [*start_sample, *end_sample) a track needs to show the
// window: from the sync sample at or before the first media shown (the
// group before it for an open group's leading pictures, one sample more
// for a sound), to the last sample (in decoding order) shown before the
// window's end. Nothing (both 0) when the window shows none of its media.
void timeline_samples(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale, cut_window_t const& window,
                      unsigned int* start_sample, unsigned int* end_sample);

// The edit list that shows the window from the samples kept from
// start_sample on: the track's edits clipped to the window (an empty edit
// shortened, edits outside it gone), media times counted from the first
// kept sample. Returns the segments' total, the track's new duration.
uint64_t timeline_edit_list(trak_t const* trak, track_reader_t& samples, uint32_t movie_scale,
                            uint32_t start_sample, cut_window_t const& window, elst_t* elst);

#endif
