// Readers of the fragment boxes: the movie's defaults (mvex, trex) and movie
// fragments (moof, mfhd, traf, tfhd, trun) whose runs join their track:
// as its runs (trak_t::runs, read with runs_in_file) or into its sample
// index.
#ifndef LUMBREL_MP4_READER_FRAGMENT_H
#define LUMBREL_MP4_READER_FRAGMENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mp4_io_box.h"
#include "mp4_io_open.h"

std::unique_ptr<mvex_t> mvex_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<trex_t> trex_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<mfhd_t> mfhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
// Also adds the fragment's samples to its track in the context's movie.
std::unique_ptr<traf_t> traf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
// Defaults come from the movie's trex of the same track; the base offset,
// when the box carries none, is the context's moof_offset.
std::unique_ptr<tfhd_t> tfhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<tfdt_t> tfdt_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
// traf is the track fragment being read: its tfhd supplies the defaults.
std::unique_ptr<trun_t> trun_read(mp4_context_t const* mp4_context, traf_t const* traf,
                                  unsigned char const* buffer, uint64_t size);

// Appends every run of the track fragment to its track (its runs, or its
// sample index): 1 on success, 0 when the movie has no such track or the
// runs cannot be held.
int add_fragmented_samples(mp4_context_t const* mp4_context, traf_t const* traf);

// Bytes of one entry of a run with these trun flags.
unsigned int trun_entry_size(uint32_t flags);
// The entry of a run laid out as layout says from its bytes (its
// trun_entry_size, which must be there); first: the run's first entry.
trun_entry_t trun_entry_of(trun_layout_t const& layout, unsigned char const* bytes, bool first);
bool trun_entry_is_sync(trun_entry_t const& entry);

// A movie read with runs_in_file: its own samples indexed (as
// moov_build_index) and each track's made its first runs, so that the
// fragments' runs follow them. 0 when the index cannot be built.
int moov_index_as_runs(mp4_context_t const* mp4_context, moov_t* moov);
// Whether the run's samples lie inside a file of filesize bytes.
bool run_inside(trak_run_t const& run, uint64_t filesize);

// What reading movie fragments changes in a movie, noted before one is
// read so that it can be taken back when the file proves to end inside
// it: each track's chunks and samples (the fragment appends to them and
// overwrites the sentinel) or its runs and their marks, its running
// duration and fragment time origin,
// and whether the movie's own samples were indexed (the first run indexes
// them).
struct fragment_mark_t {
  struct track_t {
    size_t chunks = 0;
    uint32_t chunk_count = 0;
    uint32_t sample_count = 0;
    size_t samples = 0;  // index entries, the sentinel included; 0: no index
    trak_sample_t sentinel{};
    size_t runs = 0;
    size_t run_marks = 0;
    uint64_t runs_end = 0;
    uint64_t duration = 0;
    std::optional<int64_t> time_origin;
  };
  std::vector<track_t> tracks;  // one a track of the movie, as moov->traks
  int indexed = 0;
};

// The movie's state now, into mark.
void fragment_mark(moov_t const* moov, fragment_mark_t* mark);
// Whether every sample indexed since the mark lies inside a file of
// filesize bytes.
bool fragment_samples_inside(moov_t const* moov, fragment_mark_t const& mark, uint64_t filesize);
// The movie as it was at the mark: what the fragments read since then
// added is gone, as if they had never been read.
void fragment_take_back(moov_t* moov, fragment_mark_t const& mark);

int mvex_add_trex(mp4_context_t const* mp4_context, mvex_t* mvex, std::unique_ptr<trex_t> trex);
int moof_add_traf(mp4_context_t const* mp4_context, moof_t* moof, std::unique_ptr<traf_t> traf);
int traf_add_trun(mp4_context_t const* mp4_context, traf_t* traf, std::unique_ptr<trun_t> trun);

#endif
