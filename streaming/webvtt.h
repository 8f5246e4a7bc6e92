// Subtitles streamed as WebVTT: a movie's text tracks of 3GPP timed text
// ('tx3g', what ffmpeg calls mov_text) or of WebVTT in MP4 ('wvtt') become
// subtitle renditions, cut on the lead track's boundaries; each segment is
// a WebVTT document of the cues shown during it. A chapter track (one that
// another track's 'tref' names as its 'chap') holds chapter titles, no
// subtitles, and is not offered.
#ifndef LUMBREL_STREAMING_WEBVTT_H
#define LUMBREL_STREAMING_WEBVTT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mp4_io_box.h"
#include "segment_list.h"
#include "track_samples.h"

// Whether samples of a description of that format become cues.
bool subtitle_format(uint32_t fourcc);

// One cue as a sample carries it, ready for a WebVTT document: text is
// cue text (never empty, no blank line, no "-->"), id and settings one
// line each ("" when the sample gives none).
struct webvtt_cue_t {
  std::string id;
  std::string settings;
  std::string text;
};

// The cues of one sample of a description of that format: a tx3g sample's
// text (UTF-8, or UTF-16 after its byte order mark) escaped for WebVTT,
// its style boxes left out; a wvtt sample's 'vttc' boxes, whose payload
// is cue text already. None for an empty sample (a gap), a 'vtte', or
// bytes that do not hold what they claim.
std::vector<webvtt_cue_t> sample_cues(uint32_t format, unsigned char const* data, size_t size);

// A cue placed on the list's timeline, in milliseconds.
struct timed_cue_t {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  webvtt_cue_t cue;
};

// A WebVTT segment: the header, whose X-TIMESTAMP-MAP puts cue time 0 at
// media time 0 (the fragments' times count from the list's start, as the
// cues' do; not MPEG-TS's customary 10 s), then the cues in order.
std::string webvtt_document(std::vector<timed_cue_t> const& cues);

// hh:mm:ss.ttt (the hours as wide as they need).
std::string webvtt_time(uint64_t ms);

// Adds to a list built for the movie's other tracks its subtitle tracks
// (in file order, the lead kept), with the kept samples of source. The
// first reads of the readers may fail like the list's own: the caller
// checks its slice reader as for build_segment_list.
void add_subtitle_tracks(segment_source_t const& source, segment_list_t* list);

// The WebVTT text of segment k (0-based) of a subtitle track: every cue
// shown during the segment with its whole span (a cue across a boundary
// is in both segments, as players expect; they keep one). The samples'
// bytes are read through file; trak is the track's, for its descriptions.
// False when a read fails, a sample lies outside the file's filesize
// bytes or is larger than any cue.
bool write_webvtt_segment(trak_t const& trak, stream_track_t const& track, uint32_t k, track_reader_t& reader,
                          slice_reader_t& file, uint64_t filesize, std::string* out);

// The sizes of a subtitle track's segments as written, and its bit rates
// from them, into *sizes (the list's measure of that track); false as for
// write_webvtt_segment.
bool measure_webvtt(trak_t const& trak, stream_track_t const& track, track_reader_t& reader,
                    slice_reader_t& file, uint64_t filesize, track_sizes_t* sizes);

#endif
