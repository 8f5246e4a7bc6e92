// The directories behind track_samples_t, built with the prepared movie:
//   from the tables: the sample tables as the movie stores them, small
//     ones in memory, large ones where they lie in the file, with a mark
//     every TABLE_MARK_ENTRIES entries so that a request reads at most that
//     many entries a table to find its samples;
//   from the runs: a fragmented movie's runs as the scan kept them (the
//     movie's own samples first, from their index), each run's entries
//     where they lie in the file, with a mark every RUN_MARK_ENTRIES
//     entries of a run.
// (The tests' plain road reads a third, its sample index:
// tests/support/index_samples.h.)
#ifndef LUMBREL_PIPELINE_TRACK_DIRECTORY_H
#define LUMBREL_PIPELINE_TRACK_DIRECTORY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4_io_box.h"
#include "track_samples.h"

// Entries of a table between two marks: what a request reads at most to
// find one sample in it.
constexpr uint32_t TABLE_MARK_ENTRIES = 256;

// The track's samples as its tables describe them: the smallest count that
// its sizes, chunk runs and decoding times agree on, chunk runs applied the
// way a chunk table of them would be (later runs over earlier ones, chunks
// before the first run empty), a sync table out of order sorted once.
// Tables left in the file are scanned once through file (the preparing
// descriptor) for their marks; the directory points into trak's records,
// which must outlive it. Null for a track without samples, or when the
// file could not be read (file.failed()), or when a constant sample size
// puts the samples past the file's filesize bytes (then *outside_file).
std::unique_ptr<track_samples_t const> samples_from_tables(trak_t const* trak, slice_reader_t& file,
                                                           uint64_t filesize, bool* outside_file = nullptr);

// The track's samples as its runs hold them (trak->runs, read with
// runs_in_file): its tables' facts as a progressive movie of them has
// them (a constant size when every sample has the same one, offsets when
// one is not 0, signed when one is negative, a sync table when some sample
// is not a sync sample, runs that continue each other's bytes one chunk).
// The directory points into trak's records, which must outlive it. Null
// for a track without samples, or when a run lies outside the file's
// filesize bytes (then *outside_file).
std::unique_ptr<track_samples_t const> samples_from_runs(trak_t const* trak, uint64_t filesize,
                                                         bool* outside_file);

// One request's readers of a movie's tracks, in the movie's order (null
// where a track has no samples).
class track_readers_t {
 public:
  track_readers_t(std::vector<track_samples_t const*> const& tracks, slice_reader_t& file);
  track_reader_t* const* get() const { return readers_.data(); }

 private:
  std::vector<std::unique_ptr<track_reader_t>> owned_;
  std::vector<track_reader_t*> readers_;
};

#endif
