// The response body as a ring of memory blocks and media file ranges.
#ifndef LUMBREL_PIPELINE_OUTPUT_BUCKET_H
#define LUMBREL_PIPELINE_OUTPUT_BUCKET_H

#include <cstdint>
#include <memory>
#include <vector>

enum {
  BUCKET_TYPE_MEMORY = 0,
  BUCKET_TYPE_FILE = 1,
};

// Bytes that several answers share (a written moov kept for repeats).
using shared_bytes_t = std::shared_ptr<std::vector<unsigned char> const>;

struct bucket_t {
  int type;
  unsigned char* buf;     // memory bucket: its own copy, or the shared bytes' own
  shared_bytes_t shared;  // set when buf belongs to shared bytes
  uint64_t offset;        // file bucket: first byte in the media file
  uint64_t size;
  bucket_t* prev;
  bucket_t* next;
};

bucket_t* bucket_init(int type);
bucket_t* bucket_init_memory(void const* buf, uint64_t size);
// A memory bucket over shared bytes: they are referred to, not copied.
bucket_t* bucket_init_shared(shared_bytes_t bytes);
bucket_t* bucket_init_file(uint64_t offset, uint64_t size);
void bucket_exit(bucket_t* bucket);
void bucket_insert_tail(bucket_t** head, bucket_t* bucket);
void buckets_exit(bucket_t* head);

#endif
