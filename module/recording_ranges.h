// The ranges of an answer's other files (an export's recordings, named by
// file index). Each file is opened when its first range is read, checked
// then against the version the answer was made from, and closed once its
// last range is gone: an answer of hundreds of files holds one or two
// descriptors at a time, never more than EXPORT_OPEN_FILES. A range read
// short, or of a file whose size or modification time moved, fails the
// read, so the answer ends short of its announced length.
#ifndef LUMBREL_MODULE_RECORDING_RANGES_H
#define LUMBREL_MODULE_RECORDING_RANGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "answer.h"
#include "apr_buckets.h"

// Appends copies of record (a file bucket, or a range of one) covering
// [offset, offset + size), in buckets of at most a GiB as the server's own
// file buckets are; false when no bucket could be had.
bool insert_copies(apr_bucket_brigade* bb, apr_bucket* record, uint64_t offset, uint64_t size);

// Reads a bucket whose bytes are made when read: its first n bytes by
// fill(b->data, b->start, n, out) into memory (false: the read fails), the
// rest of it left as a copy after it; the bucket becomes a heap bucket of
// those bytes and lets its own data go by destroy.
apr_status_t read_first_stretch(apr_bucket* b, apr_size_t n,
                                bool (*fill)(void* data, apr_off_t at, apr_size_t n, char* out),
                                void (*destroy)(void* data), char const** str, apr_size_t* len);

class recording_ranges_t {
 public:
  // read_size: the most a read takes at once (the bytes go through memory).
  recording_ranges_t(std::vector<answer_file_t> const& files, apr_size_t read_size, apr_bucket_alloc_t* list);
  ~recording_ranges_t();
  recording_ranges_t(recording_ranges_t const&) = delete;
  recording_ranges_t& operator=(recording_ranges_t const&) = delete;

  // Appends [offset, offset + size) of the answer's file i (1-based, as
  // bucket_t::file names it); false when it lies outside that file or no
  // memory could be had.
  bool insert(apr_bucket_brigade* bb, uint32_t i, uint64_t offset, uint64_t size);

 private:
  std::vector<answer_file_t> const& files_;
  apr_size_t read_size_;
  apr_bucket_alloc_t* list_;
  std::vector<apr_bucket*> records_;  // per file, the record its ranges copy (none of the brigade)
};

#endif
