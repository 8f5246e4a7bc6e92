// The one answer to "which sample, where, how long" for a track of a
// prepared movie. The split, the edit-list mapping, the writer and the
// segmenter ask only this; none of them looks at a table or an index.
//
// A track_samples_t is built once with the prepared movie and never
// changes; it is shared by every request. A request opens a
// track_reader_t on it with its own slice_reader_t (the descriptor whose
// identity matched the prepared movie): whatever the directory left in
// the file is read from there, slice by slice, and any read-ahead state
// belongs to the reader, never to the shared directory.
//
// Sample numbers are 0-based. Times are the track's media ticks counted
// from its first sample's decoding time (the first sample is at 0).
#ifndef LUMBREL_PIPELINE_TRACK_SAMPLES_H
#define LUMBREL_PIPELINE_TRACK_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Where a request reads slices of the file. A read that cannot be had in
// full fails the request: the failure is sticky, every later read fails
// too, and whoever built an answer from the reads checks failed() before
// the answer leaves (a truncated file gives a refusal, never a body built
// from a partial table).
class slice_reader_t {
 public:
  explicit slice_reader_t(int fd) : fd_(fd) {}
  // n bytes at offset into out; false, and failed() from then on, when
  // fewer arrive.
  bool read(uint64_t offset, void* out, size_t n);
  bool failed() const { return failed_; }
  // Reads from now on through fd: the same file opened anew (a request
  // that keeps only some of its files open at once).
  void rebind(int fd) { fd_ = fd; }
  // Bytes and reads so far: what a request's work on its slices cost.
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t reads() const { return reads_; }

 private:
  int fd_;
  bool failed_ = false;
  uint64_t bytes_read_ = 0;
  uint64_t reads_ = 0;
};

// One sample as the movie stores it.
struct sample_info_t {
  uint32_t number = 0;       // 0-based
  uint64_t dts = 0;          // decoding time, from the track's first sample
  uint64_t duration = 0;     // to the next sample's decoding time
  int32_t cto = 0;           // composition offset; version 1 tables hold negative ones
  uint32_t size = 0;         // bytes
  uint64_t pos = 0;          // offset in the file
  uint32_t description = 0;  // 1-based sample description index
  bool sync = false;         // a sync sample (every one without a sync table)
};

// One chunk: a run of samples stored back to back.
struct chunk_info_t {
  uint32_t first_sample = 0;
  uint32_t sample_count = 0;
  uint32_t description = 0;  // 1-based sample description index
  uint64_t offset = 0;
};

// A request's questions to one track. Answers follow the reads made for
// them; after a failed read (slice_reader_t::failed) they are 0 and
// meaningless, never out of the track's bounds.
class track_reader_t {
 public:
  virtual ~track_reader_t() = default;

  virtual uint32_t count() const = 0;
  virtual uint32_t chunk_count() const = 0;
  // False: the track has no sync sample table, every sample is a sync sample.
  virtual bool has_sync_table() const = 0;
  // How the track's tables are written, besides its samples: the answer's
  // tables take the source's form so that a cut keeps its bytes.
  // Every sample's size when one size holds for all (0: a size per sample).
  virtual uint32_t constant_size() const = 0;
  // Whether composition offsets are written (a ctts), and whether as
  // signed ones (version 1).
  virtual bool has_offsets() const = 0;
  virtual bool signed_offsets() const = 0;

  // Decoding time of sample j; the track's end (the sum of all durations)
  // for j at or past count().
  virtual uint64_t time_of(uint32_t j) = 0;
  // The first sample whose decoding time is at or after t (count() when none).
  virtual uint32_t sample_at(uint64_t t) = 0;
  // Composition offset of sample j (0 past the table; of a table that
  // ends before the track does, the first sample past it takes the last
  // entry's offset, as the movies' sample indexes always had it).
  virtual int32_t offset_of(uint32_t j) = 0;
  // The most negative composition offset of the track (0 when none is):
  // a sample is shown at most that far before it is decoded.
  virtual int32_t least_offset() const = 0;
  virtual bool is_sync(uint32_t j) = 0;
  // The last sync sample at or before j; the first sync sample when none
  // lies before it; j itself when the track has no sync sample at all, or
  // no sync table (every sample is one). Never past count().
  virtual uint32_t sync_at_or_before(uint32_t j) = 0;
  // The first sync sample after j; count() when none follows (j + 1,
  // bounded by count(), without a sync table).
  virtual uint32_t sync_after(uint32_t j) = 0;

  // The chunk that holds sample j (j below count()), and chunk k.
  virtual uint32_t chunk_of(uint32_t j) = 0;
  virtual chunk_info_t chunk(uint32_t k) = 0;

  // Calls each(sample) for the samples [first, end) in order, as long as it
  // returns true. False when a slice could not be read.
  using each_t = std::function<bool(sample_info_t const&)>;
  virtual bool read(uint32_t first, uint32_t end, each_t const& each) = 0;
};

// Where sample j lies in the file (0 when it cannot be read).
uint64_t sample_position(track_reader_t& reader, uint32_t j);

// The directory of one track, kept in the prepared movie.
class track_samples_t {
 public:
  virtual ~track_samples_t() = default;
  virtual uint32_t count() const = 0;
  // Memory the directory holds, what the cache counts.
  virtual uint64_t bytes() const = 0;
  // A reader for one request; file must outlive it.
  virtual std::unique_ptr<track_reader_t> open(slice_reader_t& file) const = 0;
};

#endif
