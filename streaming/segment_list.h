// The segments of a movie: where each track's segments begin and how long
// they last, and (measured apart, only when a text names them) how many
// bytes they carry. Computed once from the movie (or a clip of it) and
// kept beside the prepared movie, so that every playlist, manifest and
// segment of it tells the same story: the same count and boundaries for
// every track, none of them empty, each video segment starting with a
// sync sample.
#ifndef LUMBREL_STREAMING_SEGMENT_LIST_H
#define LUMBREL_STREAMING_SEGMENT_LIST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "split.h"
#include "mp4_io.h"
#include "mp4_io_box.h"
#include "track_samples.h"

// One track as it is streamed.
struct stream_track_t {
  uint32_t index = 0;  // in the movie's tracks; its URLs count from 1
  uint32_t track_id = 0;
  uint32_t handler = 0;    // 'vide', 'soun' or a subtitle track's text handler
  uint32_t timescale = 0;  // media ticks a second
  std::string codecs_hls;
  std::string codecs_dash;
  std::string language;  // ISO 639-2 of the media header, "und" when unset
  uint32_t width = 0;    // video: the picture as shown (turned, pixels square)
  uint32_t height = 0;
  uint32_t channels = 0;  // sound
  uint32_t sample_rate = 0;
  // Where the list's timeline starts on the movie's, in the track's ticks:
  // 0 for a whole movie, a clip's window start.
  uint64_t base_time = 0;
  // Per segment its first sample, then the end: segments + 1 entries.
  std::vector<uint32_t> first;
  // Per segment where it starts on the list's timeline (the first at 0),
  // then where the track stops being shown: what the playlists and the
  // manifest say, the same boundaries for every track (within half a
  // frame of the track's own).
  std::vector<uint64_t> time;
  // The fragments' decoding time of sample j is its decoding time in the
  // movie plus decode_offset (never negative for a streamed sample), and
  // the init segment's edit hides the first `hidden` ticks of them (a
  // composition delay): j is shown at that time plus its composition
  // offset less hidden, as the progressive answer shows it, and no sample
  // before 0.
  int64_t decode_offset = 0;
  uint64_t hidden = 0;
  // A subtitle track (webvtt.h) has the lead's segments (its timescale,
  // base_time and time are the lead's), may have no cue in one, and
  // first[k] is its sample shown when segment k starts; sample j is shown
  // from (decoding time - cue_origin) / cue_scale seconds of the list's
  // timeline.
  uint32_t cue_scale = 0;  // 0: no subtitle track
  int64_t cue_origin = 0;

  uint32_t segment_count() const { return first.empty() ? 0 : static_cast<uint32_t>(first.size() - 1); }
  // Seconds of segment k (0-based).
  double duration(uint32_t k) const { return static_cast<double>(time[k + 1] - time[k]) / timescale; }
  bool video() const { return handler == MP4_FOURCC('v', 'i', 'd', 'e'); }
  bool subtitle() const { return cue_scale != 0; }
};

struct segment_list_t {
  // 200 when something can be streamed; otherwise the status every
  // streaming request for it gets (415) and the reason.
  int status = 200;
  std::string reason;
  std::vector<stream_track_t> tracks;  // the streamed ones, in file order
  uint32_t lead = 0;                   // in tracks: the one whose sync samples place the boundaries
  uint64_t creation_time = 0;          // the movie header's, seconds since 1904 (0: none)

  uint32_t segment_count() const { return tracks.empty() ? 0 : tracks[0].segment_count(); }
  // The streamed track with the movie's track number (1-based), or null.
  stream_track_t const* track(uint32_t number) const;
  uint64_t bytes() const;  // memory held
};

// What the list is built from: the movie's records for the headers and
// sample descriptions, and per track a reader of its samples (null: the
// track is not streamed) with the kept range [start, end) (a whole track:
// 0 and its count), and the window a clip shows (the split's): each track
// is then placed by the edit the progressive cut gives it, a whole movie's
// by its own.
struct segment_source_t {
  moov_t const* moov = nullptr;
  std::vector<track_reader_t*> readers;  // per track of the movie (missing ones: null)
  std::vector<uint32_t> start;
  std::vector<uint32_t> end;
  cut_window_t window;
};

// Cuts the kept samples into segments of about target_ms each. Never
// null; a movie with nothing to stream comes back with status 415.
// Refused memory throws std::bad_alloc. The readers' answers after a
// failed read are meaningless: the caller checks its slice reader's
// failed() before it keeps or uses the list.
std::shared_ptr<segment_list_t const> build_segment_list(segment_source_t const& source, uint32_t target_ms);

// The bytes of one track's segments.
struct track_sizes_t {
  std::vector<uint64_t> bytes;        // per segment, of its samples
  std::vector<uint32_t> first_bytes;  // per segment, of its first sample (a video segment's keyframe)
  // Of the media segments as sent (moof and mdat header with the samples),
  // over their durations in the playlists.
  uint64_t peak_bitrate = 0;     // bits a second of the fullest segment
  uint64_t average_bitrate = 0;  // bits a second over the whole track
};

// What the bit rates and the I-frame ranges need: one pass over every
// sample of the list, which neither a media playlist nor a segment asks
// for, made when the first text that names them is.
struct segment_sizes_t {
  std::vector<track_sizes_t> tracks;  // as the list's
  uint64_t bytes() const;             // memory held
};

// readers: per track of the movie, as in segment_source_t. The caller
// checks its slice reader's failed() as for build_segment_list.
std::shared_ptr<segment_sizes_t const> measure_segments(segment_list_t const& list,
                                                        std::vector<track_reader_t*> const& readers);

#endif
