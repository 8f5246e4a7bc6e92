// Big-endian primitives, small file and string helpers and the trace
// channel.
#define MP4_UNIT "mp4_io"

#include "mp4_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// Big-endian primitives (the fixed widths are inline in the header).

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
// their warnings are shown as to a request that asks for warnings.
constexpr int helper_verbosity = 2;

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
    MP4_WARNING(helper_verbosity, "the size of %s cannot be read: %s\n", path, strerror(errno));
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

}  // namespace

mp4_log_scope_t::mp4_log_scope_t(mp4_log_sink_t* sink) noexcept : previous_(current_sink) {
  current_sink = sink;
}

mp4_log_scope_t::~mp4_log_scope_t() { current_sink = previous_; }

// Without a sink a message goes to standard error: standard output may be
// carrying a body.
void mp4_log_message(int level, char const* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (current_sink != nullptr)
    current_sink->message(level, text);
  else
    fputs(text, stderr);
}

void mp4_failure_t::note(char const* fmt, ...) noexcept {
  if (failed()) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(reason, sizeof reason, fmt, args);
  va_end(args);
  reason[strcspn(reason, "\n")] = '\0';
}
