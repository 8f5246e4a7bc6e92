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

// Bytes written once and then only read, shared by every answer that
// sends them (a written moov). Large ones live in a sealed memory file
// (memfd: it can neither shrink, grow nor change), so that the server sends
// them the way it sends a movie's bytes: as a file, set aside without a
// copy while a slow client reads, and given back to the system as soon as
// the last descriptor goes. Small ones, or where no memory file can be
// made, stay in the heap. Either way data() reads them.
class sealed_bytes_t {
 public:
  // Below this a moov is smaller than what the server keeps in memory for
  // a slow client anyway.
  static constexpr size_t MEMORY_FILE_MIN = 64 << 10;

  sealed_bytes_t() = default;
  ~sealed_bytes_t();
  sealed_bytes_t(sealed_bytes_t const&) = delete;
  sealed_bytes_t& operator=(sealed_bytes_t const&) = delete;

  // Room for size bytes, written through writable() before seal(); throws
  // std::bad_alloc when neither the heap nor a memory file has it.
  void allocate(size_t size);
  unsigned char* writable() { return data_; }
  // No byte changes after this; false when the memory file refused it.
  bool seal();

  unsigned char const* data() const { return data_; }
  size_t size() const { return size_; }
  // The sealed memory file, -1 for bytes in the heap.
  int fd() const { return fd_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
};

// Bytes that several answers share (a written moov kept for repeats).
using shared_bytes_t = std::shared_ptr<sealed_bytes_t const>;

struct bucket_t {
  int type;
  // File bucket: 0 for the request's movie, i for the answer's file i - 1
  // (answer_t::files: an answer made from several files).
  uint32_t file;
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
bucket_t* bucket_init_file(uint64_t offset, uint64_t size, uint32_t file = 0);
void bucket_exit(bucket_t* bucket);
void bucket_insert_tail(bucket_t** head, bucket_t* bucket);
void buckets_exit(bucket_t* head);

#endif
