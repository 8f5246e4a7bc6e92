// Box readers: movie and fragment trees, and the per-track sample index.
#ifndef LUMBREL_MP4_READER_H
#define LUMBREL_MP4_READER_H

#include <cstdint>
#include <memory>

#include "mp4_io_box.h"
#include "mp4_io_open.h"

// Read functions: payload is the byte after the atom's header, inside bytes
// held in memory; the result is a new record, or null.
std::unique_ptr<moov_t> moov_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<moof_t> moof_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);

// Builds every track's chunk table and sample index once per movie. 0 (with
// an error line) when the index would exceed MP4_MAX_SAMPLE_INDEX_BYTES.
int moov_build_index(mp4_context_t const* mp4_context, moov_t* moov);
// Samples of all tracks that have an index (the sentinels excluded).
uint64_t moov_indexed_samples(moov_t const* moov);

#endif
