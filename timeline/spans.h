// A camera's recordings placed on the wall clock: which files join into a
// span that plays straight through, where each starts, and the gaps.
#ifndef LUMBREL_TIMELINE_SPANS_H
#define LUMBREL_TIMELINE_SPANS_H

#include "camera_index.h"
#include "recording.h"

// The timeline of a camera's files (in the index's order) in [from, to).
// Every ready file is placed once, from the first on, whatever the range,
// so that a moment is at the same place in every answer:
// - a file named within join_ns of the end of the file before starts
//   exactly where that one's longest track ends;
// - a file that overlaps the one before starts at that one's end (skip_ns
//   says how much of it is left out; one wholly covered is left out);
// - a file named later than that starts a new span, after a gap;
// - a codec change (or a track more or less) starts a new span too;
// - changes marks a file whose pictures' size or descriptions differ from
//   the file's before it.
// Spans and gaps are clipped to the range; the files listed are those
// that show something inside it; unreadable and writing files are those
// named inside it.
camera_timeline_t camera_timeline(recordings_t const& files, int64_t join_ns, wall_ns_t from, wall_ns_t to);

#endif
