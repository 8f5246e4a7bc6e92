/*
 * Serves byte ranges of an answer's files as buckets that read nothing until an output filter
 * asks. The first insert for a file makes a record bucket that stands in no brigade; its ranges
 * are copies sharing one recording_file_t by reference count. A read opens and checks the file,
 * turns the first stretch into a heap bucket and leaves the remainder as another copy behind it.
 * Descriptor and memory go with the last reference, and the record holds one, so a file stays open
 * at least until its recording_ranges_t is destroyed.
 */
#include "recording_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// What the ranges of one file share: where it is, the version expected,
// and its descriptor once the first of them is read.
struct recording_file_t {
  // Must stay the first member: APR's shared bucket functions treat the bucket's data as a pointer
  // to this count.
  apr_bucket_refcount refcount;
  char* path;  // the bucket allocator's
  file_identity_t identity;
  apr_size_t read_size;
  int fd;
};

void recording_destroy(void* data) {
  auto* file = static_cast<recording_file_t*>(data);
  if (!apr_bucket_shared_destroy(file)) return;
  if (file->fd >= 0) close(file->fd);
  apr_bucket_free(file->path);
  apr_bucket_free(file);
}

// The file as the answer was made from it, or false.
bool open_expected(recording_file_t* file) {
  if (file->fd >= 0) return true;
  struct stat st;
  int const fd = open_regular(file->path, &st);
  if (fd < 0) return false;
  file_identity_t now;
  // Device and inode tell a file put in the other's place under the same path; content_unchanged
  // covers changes to the file itself.
  if (!file_identity_of(fd, &now) || now.device != file->identity.device ||
      now.inode != file->identity.inode || !content_unchanged(fd, file->identity)) {
    close(fd);
    return false;
  }
  file->fd = fd;
  return true;
}

// pread may return less than asked, hence the loop. End of file counts as failure, since the range
// was promised in full.
bool read_all(int fd, char* out, apr_size_t n, apr_off_t at) {
  while (n != 0) {
    ssize_t const got = pread(fd, out, n, at);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<apr_size_t>(got);
    at += got;
  }
  return true;
}

// The bucket's first piece, read from the file as the answer was made from it.
bool recording_fill(void* data, apr_off_t at, apr_size_t n, char* out) {
  auto* file = static_cast<recording_file_t*>(data);
  return open_expected(file) && read_all(file->fd, out, n, at) && content_unchanged(file->fd, file->identity);
}

// Reads the bucket's first piece into memory; the rest stays a range of
// the file behind it.
apr_status_t recording_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  auto const* file = static_cast<recording_file_t const*>(b->data);
  apr_size_t const n = std::min<apr_size_t>(b->length, file->read_size);
  return read_first_stretch(b, n, recording_fill, recording_destroy, str, len);
}

// Setting aside needs no work because path and shared data come from the bucket allocator, not
// from a request's pool.
apr_bucket_type_t const recording_bucket_type = {
    "LUMBREL_RECORDING",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    recording_destroy,
    recording_read,
    apr_bucket_setaside_noop,
    apr_bucket_shared_split,
    apr_bucket_shared_copy,
};

}  // namespace

// Keeps a reference to files, which must outlive this object and keep its length, as records_ is
// sized once here.
recording_ranges_t::recording_ranges_t(std::vector<answer_file_t> const& files, apr_size_t read_size,
                                       apr_bucket_alloc_t* list)
    : files_(files), read_size_(read_size), list_(list), records_(files.size(), nullptr) {}

recording_ranges_t::~recording_ranges_t() {
  for (apr_bucket* record : records_)
    if (record != nullptr) apr_bucket_destroy(record);
}

bool recording_ranges_t::insert(apr_bucket_brigade* bb, uint32_t i, uint64_t offset, uint64_t size) {
  if (i == 0 || i > files_.size()) return false;
  answer_file_t const& f = files_[i - 1];
  // Subtracts rather than adding offset and size, which could wrap. In a file of 100 bytes, offset
  // 90 with size 20 fails because 20 > 10.
  if (offset > f.identity.size || size > f.identity.size - offset) return false;
  apr_bucket*& record = records_[i - 1];
  if (record == nullptr) {
    auto* file = static_cast<recording_file_t*>(apr_bucket_alloc(sizeof(recording_file_t), list_));
    char* path = static_cast<char*>(apr_bucket_alloc(f.path.size() + 1, list_));
    auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list_));
    if (file == nullptr || path == nullptr || b == nullptr) {
      if (file) apr_bucket_free(file);
      if (path) apr_bucket_free(path);
      if (b) apr_bucket_free(b);
      return false;
    }
    memcpy(path, f.path.c_str(), f.path.size() + 1);
    *file = {{0}, path, f.identity, read_size_, -1};
    APR_BUCKET_INIT(b);
    b->free = apr_bucket_free;
    b->list = list_;
    // Start and length are 0 because the record is only a template; insert_copies sets both on
    // each copy.
    record = apr_bucket_shared_make(b, file, 0, 0);
    record->type = &recording_bucket_type;
  }
  return insert_copies(bb, record, offset, size);
}

apr_status_t read_first_stretch(apr_bucket* b, apr_size_t n,
                                bool (*fill)(void* data, apr_off_t at, apr_size_t n, char* out),
                                void (*destroy)(void* data), char const** str, apr_size_t* len) {
  char* bytes = static_cast<char*>(apr_bucket_alloc(n, b->list));
  if (bytes == nullptr) return APR_ENOMEM;
  if (!fill(b->data, b->start, n, bytes)) {
    apr_bucket_free(bytes);
    return APR_EGENERAL;
  }
  // With n of 64 KiB, a bucket of 100 KiB from 0 leaves a rest of 36 KiB starting at 64 KiB.
  if (n < b->length) {
    apr_bucket* rest = nullptr;
    if (apr_bucket_copy(b, &rest) != APR_SUCCESS) {
      apr_bucket_free(bytes);
      return APR_ENOMEM;
    }
    rest->start += static_cast<apr_off_t>(n);
    rest->length -= n;
    APR_BUCKET_INSERT_AFTER(b, rest);
  }
  // Comes after the copy, whose own reference keeps the shared data alive, and before heap_make
  // replaces b->data.
  destroy(b->data);
  apr_bucket_heap_make(b, bytes, n, apr_bucket_free);
  *str = bytes;
  *len = n;
  return APR_SUCCESS;
}

// A size of 2.5 GiB becomes buckets of 1, 1 and 0.5 GiB; size 0 appends nothing and succeeds. On
// failure the pieces already appended stay in bb.
bool insert_copies(apr_bucket_brigade* bb, apr_bucket* record, uint64_t offset, uint64_t size) {
  constexpr uint64_t piece_max = 1 << 30;
  while (size != 0) {
    apr_bucket* e = nullptr;
    if (apr_bucket_copy(record, &e) != APR_SUCCESS) return false;
    uint64_t const piece = std::min(size, piece_max);
    e->start = static_cast<apr_off_t>(offset);
    e->length = static_cast<apr_size_t>(piece);
    APR_BRIGADE_INSERT_TAIL(bb, e);
    offset += piece;
    size -= piece;
  }
  return true;
}
