// The bytes of the streaming segments (CMAF): an init segment holds the
// ftyp and a moov of one track without samples; a media segment the moof
// of one segment of one track and an mdat whose samples stay ranges of
// the movie's file.
#ifndef LUMBREL_STREAMING_SEGMENT_WRITER_H
#define LUMBREL_STREAMING_SEGMENT_WRITER_H

#include <cstdint>
#include <vector>

#include "mp4_io_box.h"
#include "output_bucket.h"
#include "segment_list.h"
#include "track_samples.h"

// ftyp (CMAF brands) and moov (the movie header, the track's own header,
// media header and sample descriptions, empty sample tables, mvex) of the
// track, with one edit that shows the list's timeline from its `hidden`
// ticks on. clip: the list is a clip of the movie, whose durations it gets
// instead of the movie's own.
std::vector<unsigned char> write_init_segment(moov_t const* moov, stream_track_t const& track, bool clip);

// The bytes of media segment k before its samples (moof and mdat header):
// where an I-frame playlist's range of the segment's keyframe ends, less
// the keyframe.
// payload: the bytes of its samples.
uint64_t media_segment_head_size(stream_track_t const& track, uint32_t k, uint64_t payload);

// Media segment k (0-based) of the track: moof and mdat header, then the
// samples as file ranges (contiguous ones merged into one). Its times are
// the list's (decode_offset); a picture that would be shown before 0 is
// shown at 0.
struct media_segment_t {
  struct range_t {
    uint64_t offset;
    uint64_t size;
  };
  std::vector<unsigned char> head;
  std::vector<range_t> ranges;
  uint64_t payload = 0;  // the samples' bytes
  // Many small ranges (a sound interleaved sample by sample with the
  // pictures): cheaper to send as one copy of their bytes, kept for
  // repeats, than as a system call a range.
  bool worth_copying() const;
};
// False when the samples cannot be read or one lies outside the file's
// filesize bytes.
bool make_media_segment(stream_track_t const& track, uint32_t k, track_reader_t& reader, uint64_t filesize,
                        media_segment_t* segment);
// Appends a made segment to *buckets: its head in memory, its samples as
// file ranges.
void append_media_segment(media_segment_t const& segment, bucket_t** buckets);
// Makes and appends segment k; false as make_media_segment (nothing is
// appended then).
bool append_media_segment(stream_track_t const& track, uint32_t k, track_reader_t& reader, uint64_t filesize,
                          bucket_t** buckets);

#endif
