// The gathered bucket: its ranges and a descriptor of its own until the
// server reads it; the bytes read once, then handed out as often as the
// server asks (split halves and copies share them).
#include "gathered_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct gathered_t {
  apr_bucket_refcount refcount;
  int fd;
  file_identity_t identity;
  file_range_t* ranges;  // malloc'd
  size_t count;
  apr_size_t total;  // the ranges' bytes
  char* bytes;       // malloc'd by the first read
};

// The ranges from i on that one pread reads, [i, end): each follows the
// one before after a gap of at most GATHER_MAX_GAP, all within
// GATHER_MAX_SPAN of the first. *to: where the stretch ends in the file.
size_t stretch(gathered_t const& g, size_t i, uint64_t* to) {
  file_range_t const* r = g.ranges;
  uint64_t const from = r[i].offset;
  *to = from + r[i].size;
  size_t end = i + 1;
  for (; end != g.count; ++end) {
    file_range_t const& next = r[end];
    if (next.offset < *to || next.offset - *to > GATHER_MAX_GAP || next.offset + next.size - from > GATHER_MAX_SPAN)
      break;
    *to = next.offset + next.size;
  }
  return end;
}

// Each stretch of several ranges read with one pread into scratch, then
// each range copied to its place; a range alone is read in place.
bool read_ranges(gathered_t const& g, char* out, char* scratch) {
  slice_reader_t file(g.fd);
  file_range_t const* r = g.ranges;
  for (size_t i = 0, end = 0; i != g.count; i = end) {
    uint64_t to = 0;
    end = stretch(g, i, &to);
    uint64_t const from = r[i].offset;
    if (end == i + 1) {
      if (!file.read(from, out, static_cast<size_t>(r[i].size))) return false;
      out += r[i].size;
      continue;
    }
    if (!file.read(from, scratch, static_cast<size_t>(to - from))) return false;
    for (size_t k = i; k != end; ++k) {
      std::memcpy(out, scratch + (r[k].offset - from), static_cast<size_t>(r[k].size));
      out += r[k].size;
    }
  }
  return true;
}

// The scratch read_ranges needs: its longest stretch of several ranges.
uint64_t scratch_size(gathered_t const& g) {
  uint64_t longest = 0;
  for (size_t i = 0, end = 0; i != g.count; i = end) {
    uint64_t to = 0;
    end = stretch(g, i, &to);
    if (end != i + 1) longest = std::max(longest, to - g.ranges[i].offset);
  }
  return longest;
}

apr_status_t fill(gathered_t* g) {
  auto* bytes = static_cast<char*>(std::malloc(g->total != 0 ? g->total : 1));
  uint64_t const needed = scratch_size(*g);
  auto* scratch = needed != 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(needed))) : nullptr;
  // A read racing with a truncation in place can bring zeros where the
  // file was cut; the file's identity after the reads tells.
  bool const ok = bytes != nullptr && (needed == 0 || scratch != nullptr) && read_ranges(*g, bytes, scratch) &&
                  content_unchanged(g->fd, g->identity);
  std::free(scratch);
  if (!ok) {
    apr_status_t const why = bytes == nullptr ? APR_ENOMEM : APR_EGENERAL;
    std::free(bytes);
    return why;
  }
  g->bytes = bytes;
  return APR_SUCCESS;
}

void gathered_destroy(void* data) {
  auto* g = static_cast<gathered_t*>(data);
  if (!apr_bucket_shared_destroy(g)) return;
  close(g->fd);
  std::free(g->ranges);
  std::free(g->bytes);
  apr_bucket_free(g);
}

apr_status_t gathered_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  auto* g = static_cast<gathered_t*>(b->data);
  if (g->bytes == nullptr) {
    apr_status_t const rv = fill(g);
    if (rv != APR_SUCCESS) return rv;
  }
  *str = g->bytes + b->start;
  *len = b->length;
  return APR_SUCCESS;
}

// Its own descriptor and memory: setting it aside needs nothing.
apr_bucket_type_t const gathered_type = {
    "LUMBREL_GATHERED",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    gathered_destroy,
    gathered_read,
    apr_bucket_setaside_noop,
    apr_bucket_shared_split,
    apr_bucket_shared_copy,
};

}  // namespace

bool insert_gathered(apr_bucket_brigade* bb, int fd, file_identity_t const& identity,
                     file_range_t const* ranges, size_t count) {
  apr_size_t total = 0;
  for (size_t i = 0; i != count; ++i) total += static_cast<apr_size_t>(ranges[i].size);
  if (count == 0 || total > GATHER_MAX_BYTES) return false;
  auto* copy = static_cast<file_range_t*>(std::malloc(count * sizeof *ranges));
  if (copy == nullptr) return false;
  std::memcpy(copy, ranges, count * sizeof *ranges);
  int const own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    std::free(copy);
    return false;
  }
  apr_bucket_alloc_t* list = bb->bucket_alloc;
  auto* g = static_cast<gathered_t*>(apr_bucket_alloc(sizeof(gathered_t), list));
  *g = {{0}, own, identity, copy, count, total, nullptr};
  auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list));
  APR_BUCKET_INIT(b);
  b->free = apr_bucket_free;
  b->list = list;
  b = apr_bucket_shared_make(b, g, 0, total);
  b->type = &gathered_type;
  APR_BRIGADE_INSERT_TAIL(bb, b);
  return true;
}
