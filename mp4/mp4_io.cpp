// Big-endian primitives, small file and string helpers, the trace channel
// and memory-mapped file windows.
#define MP4_UNIT "mp4_io"

#include "mp4_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// Big-endian primitives.

unsigned int read_8(unsigned char const* buffer) { return buffer[0]; }

unsigned int read_16(unsigned char const* buffer) {
  return (static_cast<unsigned int>(buffer[0]) << 8) | buffer[1];
}

unsigned int read_24(unsigned char const* buffer) {
  return (static_cast<unsigned int>(buffer[0]) << 16) | (static_cast<unsigned int>(buffer[1]) << 8) |
         buffer[2];
}

uint32_t read_32(unsigned char const* buffer) {
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
}

uint64_t read_64(unsigned char const* buffer) {
  return (static_cast<uint64_t>(read_32(buffer)) << 32) | read_32(buffer + 4);
}

unsigned char* write_8(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v);
  return buffer + 1;
}

unsigned char* write_16(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v >> 8);
  buffer[1] = static_cast<unsigned char>(v);
  return buffer + 2;
}

unsigned char* write_24(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v >> 16);
  buffer[1] = static_cast<unsigned char>(v >> 8);
  buffer[2] = static_cast<unsigned char>(v);
  return buffer + 3;
}

unsigned char* write_32(unsigned char* buffer, uint32_t v) {
  buffer[0] = static_cast<unsigned char>(v >> 24);
  buffer[1] = static_cast<unsigned char>(v >> 16);
  buffer[2] = static_cast<unsigned char>(v >> 8);
  buffer[3] = static_cast<unsigned char>(v);
  return buffer + 4;
}

unsigned char* write_64(unsigned char* buffer, uint64_t v) {
  buffer = write_32(buffer, static_cast<uint32_t>(v >> 32));
  return write_32(buffer, static_cast<uint32_t>(v));
}

uint32_t read_n(unsigned char const* buffer, unsigned int n) {
  switch (n) {
    case 8:
      return read_8(buffer);
    case 16:
      return read_16(buffer);
    case 24:
      return read_24(buffer);
    case 32:
      return read_32(buffer);
    default:
      return 0;
  }
}

unsigned char* write_n(unsigned char* buffer, unsigned int n, uint32_t v) {
  switch (n) {
    case 8:
      return write_8(buffer, v);
    case 16:
      return write_16(buffer, v);
    case 24:
      return write_24(buffer, v);
    case 32:
      return write_32(buffer, v);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Helpers.

namespace {

// The file helpers are not told the verbosity of the request they serve:
// their errors are shown as to a request that asks for errors.
constexpr int helper_verbosity = 1;

}  // namespace

// Decimal digits only, like atoll, but a value beyond the 64-bit range
// saturates instead of overflowing (queries are client input).
int64_t atoi64(char const* val) {
  if (val == nullptr) return 0;
  while (*val == ' ' || (*val >= '\t' && *val <= '\r')) ++val;
  bool negative = false;
  if (*val == '-' || *val == '+') negative = *val++ == '-';
  uint64_t const limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; *val >= '0' && *val <= '9'; ++val) {
    unsigned digit = static_cast<unsigned>(*val - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // -(2^63) is representable; negate in unsigned arithmetic so it does not overflow.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

uint64_t get_filesize(char const* path) {
  struct stat status;
  if (stat(path, &status) != 0) {
    MP4_ERROR(helper_verbosity, "get_filesize(%s): %s\n", path, strerror(errno));
    return 0;
  }
  return static_cast<uint64_t>(status.st_size);
}

char const* remove_path(char const* path) {
  char const* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

namespace {

thread_local mp4_log_sink_t* current_sink = nullptr;

// Without a sink a shown message goes to standard error: standard output
// may be carrying a body.
void pass_on(mp4_log_sink_t* sink, int level, bool shown, char const* text) {
  if (sink != nullptr)
    sink->message(level, shown, text);
  else if (shown)
    fputs(text, stderr);
}

}  // namespace

mp4_log_scope_t::mp4_log_scope_t(mp4_log_sink_t* sink) noexcept : previous_(current_sink) {
  current_sink = sink;
}

mp4_log_scope_t::~mp4_log_scope_t() { current_sink = previous_; }

void mp4_log_first_error_t::message(int level, bool shown, char const* text) noexcept {
  if (level == MP4_LOG_ERROR && first_[0] == '\0') {
    // The reason alone: after the "unit.line: (error) " of the macros and
    // an "Error: " of the text itself, without the line's end; cut to fit.
    char const* marker = strstr(text, ": (error) ");
    char const* reason = marker != nullptr ? marker + strlen(": (error) ") : text;
    if (strncmp(reason, "Error: ", strlen("Error: ")) == 0) reason += strlen("Error: ");
    size_t const n = std::min(strcspn(reason, "\n"), sizeof first_ - 1);
    memcpy(first_, reason, n);
    first_[n] = '\0';
  }
  pass_on(scope_.previous(), level, shown, text);
}

void mp4_log_message(int level, bool shown, char const* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  pass_on(current_sink, level, shown, text);
}

// ---------------------------------------------------------------------------
// Memory-mapped windows.

namespace {

// Look-back before the requested byte, so nearby earlier reads stay inside
// the window, and the smallest window worth a system call.
constexpr uint64_t window_look_back = 0x100000;
constexpr uint64_t window_min_size = 0x1000000;

// Largest file offset or size the system calls can take.
constexpr uint64_t max_file_offset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// A refused allocation throws, like every engine allocation, so that the
// dispatch answers it as a memory failure rather than a missing file.
mem_range_t* mem_range_new(int read_only) {
  mem_range_t* mem_range = new mem_range_t;
  mem_range->read_only = read_only;
  mem_range->filesize = 0;
  mem_range->fd = -1;
  mem_range->mmap_addr = nullptr;
  mem_range->mmap_offset = 0;
  mem_range->mmap_size = 0;
  return mem_range;
}

void mem_range_unmap(mem_range_t* mem_range) {
  if (mem_range->mmap_addr != nullptr)
    munmap(mem_range->mmap_addr, static_cast<size_t>(mem_range->mmap_size));
  mem_range->mmap_addr = nullptr;
  mem_range->mmap_offset = 0;
  mem_range->mmap_size = 0;
}

// Current window holds [offset, offset + len) with at least one byte to
// spare; written so that no sum can wrap.
bool mem_range_covers(mem_range_t const* mem_range, uint64_t offset, uint32_t len) {
  if (mem_range->mmap_addr == nullptr || offset < mem_range->mmap_offset) return false;
  uint64_t into = offset - mem_range->mmap_offset;
  return into < mem_range->mmap_size && len < mem_range->mmap_size - into;
}

}  // namespace

mem_range_t* mem_range_init_read(char const* path) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return nullptr;
  mem_range_t* mem_range = mem_range_new(1);
  mem_range->filesize = static_cast<uint64_t>(status.st_size);
  mem_range->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (mem_range->fd == -1) {
    MP4_ERROR(helper_verbosity, "cannot open %s: %s\n", path, strerror(errno));
    mem_range_exit(mem_range);
    return nullptr;
  }
  return mem_range;
}

mem_range_t* mem_range_init_write(char const* path, uint64_t offset, uint64_t len) {
  struct stat status;
  uint64_t current = stat(path, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  mem_range_t* mem_range = mem_range_new(0);
  mem_range->fd = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (mem_range->fd == -1) {
    MP4_ERROR(helper_verbosity, "cannot open %s for writing: %s\n", path, strerror(errno));
    mem_range_exit(mem_range);
    return nullptr;
  }
  // A size the file system cannot express is one the file cannot be stretched to.
  if (offset > max_file_offset || len > max_file_offset - offset) {
    MP4_ERROR(helper_verbosity, "cannot stretch %s beyond the largest file offset\n", path);
    mem_range_exit(mem_range);
    return nullptr;
  }
  uint64_t const wanted = offset + len;
  if (wanted < current) {
    if (ftruncate(mem_range->fd, static_cast<off_t>(wanted)) != 0) {
      MP4_ERROR(helper_verbosity, "cannot shrink %s: %s\n", path, strerror(errno));
      mem_range_exit(mem_range);
      return nullptr;
    }
  } else if (wanted > current) {
    unsigned char const zero = 0;
    if (lseek(mem_range->fd, static_cast<off_t>(wanted - 1), SEEK_SET) == static_cast<off_t>(-1) ||
        write(mem_range->fd, &zero, 1) != 1) {
      MP4_ERROR(helper_verbosity, "cannot stretch %s: %s\n", path, strerror(errno));
      mem_range_exit(mem_range);
      return nullptr;
    }
  }
  mem_range->filesize = wanted;
  return mem_range;
}

void* mem_range_map(mem_range_t* mem_range, uint64_t offset, uint32_t len) {
  if (mem_range == nullptr) return nullptr;
  if (mem_range_covers(mem_range, offset, len))
    return static_cast<unsigned char*>(mem_range->mmap_addr) + (offset - mem_range->mmap_offset);

  uint64_t const page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (len > mem_range->filesize || offset > mem_range->filesize - len) {
    MP4_ERROR(helper_verbosity, "window [%" PRIu64 ", +%" PRIu32 ") outside the file of %" PRIu64 " bytes\n",
              offset, len, mem_range->filesize);
    return nullptr;
  }
  uint64_t start = offset > window_look_back ? (offset - window_look_back) / page_size * page_size : 0;
  uint64_t size = (offset - start) + len;
  if (size < window_min_size) {
    uint64_t to_end = mem_range->filesize - start;
    size = to_end >= window_min_size ? window_min_size : to_end;
  }

  mem_range_unmap(mem_range);
  void* addr = MAP_FAILED;
  // A window wider than the address space (32-bit systems) cannot be mapped.
  int error = EOVERFLOW;
  if (size <= std::numeric_limits<size_t>::max() && start <= max_file_offset) {
    int protection = mem_range->read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    int sharing = mem_range->read_only ? MAP_PRIVATE : MAP_SHARED;
    addr = mmap(nullptr, static_cast<size_t>(size), protection, sharing, mem_range->fd,
                static_cast<off_t>(start));
    error = errno;
  }
  if (addr == MAP_FAILED) {
    MP4_ERROR(helper_verbosity, "cannot map %" PRIu64 " bytes at %" PRIu64 ": %s\n", size, start,
              strerror(error));
    return nullptr;
  }
  mem_range->mmap_addr = addr;
  mem_range->mmap_offset = start;
  mem_range->mmap_size = size;
  // Only a hint: a kernel that does not take it reads the window all the same.
  if (mem_range->read_only) madvise(addr, static_cast<size_t>(size), MADV_SEQUENTIAL);
  return static_cast<unsigned char*>(addr) + (offset - start);
}

void mem_range_exit(mem_range_t* mem_range) {
  if (mem_range == nullptr) return;
  mem_range_unmap(mem_range);
  if (mem_range->fd != -1) close(mem_range->fd);
  delete mem_range;
}
