// Where a track's samples are found without walking its tables from the
// start: where each run of the run-length tables begins, built once with
// the prepared movie, so that a request finds its samples by binary search
// and its work follows the kept range, not the movie's length. Without the
// aids (a context of one's own) the same answers come from a walk.
#ifndef LUMBREL_PIPELINE_TRACK_LOOKUP_H
#define LUMBREL_PIPELINE_TRACK_LOOKUP_H

#include <cstdint>
#include <vector>

#include "mp4_io_box.h"

struct track_lookup_t {
  // Per stts entry (and one past the last): its first sample and time.
  std::vector<uint64_t> stts_first_sample;
  std::vector<uint64_t> stts_first_time;
  // Per ctts entry (and one past the last): its first sample.
  std::vector<uint64_t> ctts_first_sample;
  // Per stsc run (and one past the last) of a track whose samples are read
  // from its tables: the run's first sample (its runs are in order).
  std::vector<uint64_t> stsc_first_sample;
  // stss numbers strictly increase from 1: a binary search finds what the
  // walk would.
  bool stss_sorted = false;
  bool built = false;
};

track_lookup_t build_track_lookup(trak_t const* trak);
uint64_t track_lookup_bytes(track_lookup_t const& lookup);

// stts_get_sample, stts_get_time and stbl_get_nearest_keyframe of the
// track's tables, through the aids when built.
uint32_t lookup_sample_at(trak_t const* trak, track_lookup_t const* lookup, uint64_t time);
uint64_t lookup_time_of(trak_t const* trak, track_lookup_t const* lookup, uint32_t sample);
uint32_t lookup_nearest_keyframe(trak_t const* trak, track_lookup_t const* lookup, uint32_t sample);

// Chunk k of a track: from its chunk table, or from its runs and chunk
// offsets when its samples are read from the tables.
trak_chunk_t lookup_chunk(trak_t const* trak, track_lookup_t const* lookup, uint32_t k);
// The chunk that holds sample s (s below the sample count).
uint32_t lookup_chunk_of(trak_t const* trak, track_lookup_t const* lookup, uint32_t s);

// Reads a track's samples in order from a first one on: from its sample
// index, or from its tables when they agree (trak->samples_in_tables,
// which needs the lookup built).
class sample_reader_t {
 public:
  sample_reader_t(trak_t const* trak, track_lookup_t const* lookup, uint32_t first);
  uint32_t index() const { return j_; }
  uint64_t delta() const;  // decoding time to the next sample
  uint32_t cto() const;
  uint32_t size() const;
  uint64_t pos() const { return pos_; }
  void next();

 private:
  trak_t const* trak_;
  stbl_t const* stbl_;
  uint32_t j_;
  uint64_t pos_ = 0;
  // Table reading: the runs and the chunk sample j lies in.
  size_t stts_ = 0;
  uint64_t stts_left_ = 0;
  size_t ctts_ = 0;
  uint64_t ctts_left_ = 0;
  uint32_t chunk_ = 0;
  uint64_t chunk_end_ = 0;  // first sample after the chunk
  track_lookup_t const* lookup_;
};

#endif
