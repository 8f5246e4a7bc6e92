// The response body as a circular doubly linked ring of buckets; the head's
// prev is the tail.
#include "output_bucket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

sealed_bytes_t::~sealed_bytes_t() {
  if (fd_ < 0) {
    delete[] data_;
    return;
  }
  munmap(data_, size_);
  close(fd_);
}

void sealed_bytes_t::allocate(size_t size) {
  if (size >= MEMORY_FILE_MIN) {
    // The pages are taken now (fallocate), so that no write into the
    // mapping can fault for want of memory; any failure leaves the heap.
    int const fd = memfd_create("lumbrel-moov", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* mapped = MAP_FAILED;
    if (fd >= 0 && fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
      mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      data_ = static_cast<unsigned char*>(mapped);
      size_ = size;
      fd_ = fd;
      return;
    }
    if (fd >= 0) close(fd);
  }
  data_ = new unsigned char[size];
  size_ = size;
}

bool sealed_bytes_t::seal() {
  if (fd_ < 0) return true;
  // A writable shared mapping forbids the write seal: the bytes are mapped
  // again, read-only, once sealed.
  munmap(data_, size_);
  data_ = nullptr;
  void* mapped = MAP_FAILED;
  if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0)
    mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) {
    close(fd_);
    fd_ = -1;
    size_ = 0;
    return false;
  }
  data_ = static_cast<unsigned char*>(mapped);
  return true;
}

namespace {

// Nodes of finished answers kept per thread for the next ones: a media
// segment of a movie interleaved sample by sample is a hundred ranges and
// more, and a node from the allocator each cost a fifth of building it.
// Not under the sanitizers, which must see each node's own life.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMBREL_NODE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LUMBREL_NODE_POOL 0
#endif
#endif
#ifndef LUMBREL_NODE_POOL
#define LUMBREL_NODE_POOL 1
#endif

#if LUMBREL_NODE_POOL
class node_pool_t {
 public:
  ~node_pool_t() {
    while (count_ != 0) ::operator delete(nodes_[--count_]);
  }
  void* take() { return count_ != 0 ? nodes_[--count_] : ::operator new(sizeof(bucket_t)); }
  void give(void* node) {
    if (count_ == MAX) return ::operator delete(node);
    nodes_[count_++] = node;
  }

 private:
  static constexpr size_t MAX = 256;  // 20 KB a thread at most
  void* nodes_[MAX];
  size_t count_ = 0;
};
thread_local node_pool_t node_pool;
void* take_node() { return node_pool.take(); }
void give_node(void* node) { node_pool.give(node); }
#else
void* take_node() { return ::operator new(sizeof(bucket_t)); }
void give_node(void* node) { ::operator delete(node); }
#endif

}  // namespace

bucket_t* bucket_init(int type) {
  bucket_t* bucket = new (take_node()) bucket_t;
  bucket->type = type;
  bucket->buf = nullptr;
  bucket->offset = 0;
  bucket->size = 0;
  bucket->file = 0;
  bucket->prev = bucket;
  bucket->next = bucket;
  return bucket;
}

bucket_t* bucket_init_memory(void const* buf, uint64_t size) {
  // A block larger than the address space can never be allocated; say so
  // the same way a refused allocation does.
  if (size > SIZE_MAX) throw std::bad_alloc();
  unsigned char* copy = new unsigned char[static_cast<size_t>(size)];
  if (size != 0) memcpy(copy, buf, static_cast<size_t>(size));
  bucket_t* bucket;
  try {
    bucket = bucket_init(BUCKET_TYPE_MEMORY);
  } catch (...) {
    delete[] copy;
    throw;
  }
  bucket->buf = copy;
  bucket->size = size;
  return bucket;
}

bucket_t* bucket_init_shared(shared_bytes_t bytes) {
  bucket_t* bucket = bucket_init(BUCKET_TYPE_MEMORY);
  // The bytes stay unchanged while shared; buf is only read through.
  bucket->buf = const_cast<unsigned char*>(bytes->data());
  bucket->size = bytes->size();
  bucket->shared = std::move(bytes);
  return bucket;
}

bucket_t* bucket_init_file(uint64_t offset, uint64_t size, uint32_t file) {
  bucket_t* bucket = bucket_init(BUCKET_TYPE_FILE);
  bucket->offset = offset;
  bucket->size = size;
  bucket->file = file;
  return bucket;
}

bucket_t* bucket_init_generated(generated_t bytes, uint64_t offset, uint64_t size) {
  bucket_t* bucket = bucket_init(BUCKET_TYPE_GENERATED);
  bucket->generated = std::move(bytes);
  bucket->offset = offset;
  bucket->size = size;
  return bucket;
}

void bucket_exit(bucket_t* bucket) {
  if (!bucket->shared) delete[] bucket->buf;
  bucket->~bucket_t();
  give_node(bucket);
}

void bucket_insert_tail(bucket_t** head, bucket_t* bucket) {
  if (*head == nullptr) {
    *head = bucket;
    return;
  }
  bucket_t* tail = (*head)->prev;
  bucket->prev = tail;
  bucket->next = *head;
  tail->next = bucket;
  (*head)->prev = bucket;
}

void buckets_exit(bucket_t* head) {
  if (head == nullptr) return;
  bucket_t* bucket = head;
  do {
    bucket_t* next = bucket->next;
    bucket_exit(bucket);
    bucket = next;
  } while (bucket != head);
}
