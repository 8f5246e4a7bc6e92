// Small ranges of the movie sent as one bucket. A media segment of a movie
// whose tracks are interleaved sample by sample is hundreds of ranges of a
// few dozen bytes; as file buckets the server seeks and reads each one on
// its own (it sends none under 256 bytes with sendfile, and none at all
// with EnableSendfile Off), and those system calls cost far more than the
// bytes. A gathered bucket holds a run of such ranges and, when the server
// reads it (where it would have read the file buckets, never before),
// reads them with as few preads as their gaps allow.
#ifndef LUMBREL_MODULE_GATHERED_RANGES_H
#define LUMBREL_MODULE_GATHERED_RANGES_H

#include <cstddef>
#include <cstdint>

#include "apr_buckets.h"
#include "prepared_movie.h"

struct file_range_t {
  uint64_t offset;
  uint64_t size;
};

// A range of at most this many bytes is gathered where the server would
// send it with sendfile: below a page, a system call of its own costs more
// than copying it. Where it would read it anyway, every range is.
constexpr uint64_t GATHER_SENDFILE_BELOW = 4096;
// The bytes one gathered bucket holds once read: what the server keeps in
// memory for a slow client before it stops reading ahead.
constexpr uint64_t GATHER_MAX_BYTES = 64 << 10;
// Two ranges are read by one pread when at most this many bytes lie
// between them, and the read spans at most GATHER_MAX_SPAN.
constexpr uint64_t GATHER_MAX_GAP = 4096;
constexpr uint64_t GATHER_MAX_SPAN = 128 << 10;

// Appends one bucket of the ranges (in order, together at most
// GATHER_MAX_BYTES) of the movie open on fd. The bucket reads through a
// descriptor of its own, so it lives in whatever pool the server sets it
// aside into; its read fails (the body then ends short of its announced
// length) when a range cannot be read in full or the file's size or
// modification time is no longer identity's. False when no descriptor or
// memory could be had.
bool insert_gathered(apr_bucket_brigade* bb, int fd, file_identity_t const& identity,
                     file_range_t const* ranges, size_t count);

#endif
