// A track made of other tracks' samples, one part after another: an
// export's track is its files' tracks joined. Each part is a stretch of a
// directory [first, end), its decoding times placed at a time of the
// joined track, its sample description indexes renumbered into one list,
// and its positions in the joined address space of its file (so that the
// writer lays the samples of many files out as those of one movie). The
// last sample of a part lasts to where the next part starts: a shorter
// track is lengthened there, never moved, so the tracks stay together.
#ifndef LUMBREL_PIPELINE_JOINED_SAMPLES_H
#define LUMBREL_PIPELINE_JOINED_SAMPLES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "track_samples.h"

// Where one file's bytes [lo, hi) lie in a joined address space (from
// base on), with the bytes put in front of some of its samples (an
// answer's in-band parameter sets): a sample at an insert's offset grows
// by its size, everything after it moves on by it.
struct joined_file_t {
  struct insert_t {
    uint64_t at;  // the file offset of the sample it goes in front of
    uint32_t size;
  };
  uint64_t base = 0;
  uint64_t lo = 0;
  uint64_t hi = 0;
  std::vector<insert_t> inserts;  // by offset

  // The joined address of file offset pos; JOINED_OUTSIDE for a byte
  // outside [lo, hi) (which no answer carries: the writer refuses it).
  uint64_t place(uint64_t pos) const;
  // The bytes put in front of the sample at pos.
  uint32_t inserted_at(uint64_t pos) const;
  // Addresses the file takes.
  uint64_t size() const;
};
constexpr uint64_t JOINED_OUTSIDE = UINT64_MAX / 2;

// Files whose descriptors a request opens only while it reads them (an
// export of hundreds of files keeps a bounded number open): told before
// each part's reader reads its file's slices.
class joined_files_t {
 public:
  virtual ~joined_files_t() = default;
  virtual void reach(uint32_t file) = 0;
};

// Part time that follows where the previous part ends.
constexpr uint64_t JOINED_FOLLOWS = UINT64_MAX;

struct joined_part_t {
  track_samples_t const* samples = nullptr;  // must outlive the joined directory
  slice_reader_t* reads = nullptr;           // its file's; null: the one open() is given
  joined_file_t const* file = nullptr;       // null: positions as they are
  uint32_t file_index = 0;                   // what joined_files_t::reach is told
  uint32_t first = 0;
  uint32_t end = UINT32_MAX;       // bounded by the directory's count
  uint64_t time = JOINED_FOLLOWS;  // of its first sample, in the joined track's ticks
  uint32_t scale = 0;              // its media ticks a second, when other than the joined track's
  // The joined index of each of its sample descriptions (entry i for
  // index i + 1); empty: as they are.
  std::vector<uint32_t> descriptions;
};

class joined_samples_t : public track_samples_t {
 public:
  // scale: the joined track's ticks a second (parts with another scale
  // are rescaled to it, times to the nearest tick counted from the
  // part's start, so that no rounding adds up); files: null when every
  // part's file is open anyway.
  joined_samples_t(std::vector<joined_part_t> parts, uint32_t scale, joined_files_t* files = nullptr);
  uint32_t count() const override;
  uint64_t bytes() const override;
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;
  std::vector<joined_part_t> const& parts() const { return parts_; }

 private:
  std::vector<joined_part_t> parts_;
  uint32_t scale_;
  joined_files_t* files_;
};

#endif
