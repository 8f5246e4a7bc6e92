// Lowest layer of the MP4 engine: big-endian bytes, the bounds-checked
// cursor every box reader goes through and the trace channel.
#ifndef LUMBREL_MP4_IO_H
#define LUMBREL_MP4_IO_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Big-endian primitives. They do not check bounds: callers go through
// cursor_t (readers) or a buffer whose size they computed (writers).
// Inline: the sample layer decodes table entries with them, one call each.
inline unsigned int read_8(unsigned char const* buffer) { return buffer[0]; }

inline unsigned int read_16(unsigned char const* buffer) {
  return (static_cast<unsigned int>(buffer[0]) << 8) | buffer[1];
}

inline unsigned int read_24(unsigned char const* buffer) {
  return (static_cast<unsigned int>(buffer[0]) << 16) | (static_cast<unsigned int>(buffer[1]) << 8) |
         buffer[2];
}

inline uint32_t read_32(unsigned char const* buffer) {
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
}

inline uint64_t read_64(unsigned char const* buffer) {
  return (static_cast<uint64_t>(read_32(buffer)) << 32) | read_32(buffer + 4);
}

inline unsigned char* write_8(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v);
  return buffer + 1;
}

inline unsigned char* write_16(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v >> 8);
  buffer[1] = static_cast<unsigned char>(v);
  return buffer + 2;
}

inline unsigned char* write_24(unsigned char* buffer, unsigned int v) {
  buffer[0] = static_cast<unsigned char>(v >> 16);
  buffer[1] = static_cast<unsigned char>(v >> 8);
  buffer[2] = static_cast<unsigned char>(v);
  return buffer + 3;
}

inline unsigned char* write_32(unsigned char* buffer, uint32_t v) {
  buffer[0] = static_cast<unsigned char>(v >> 24);
  buffer[1] = static_cast<unsigned char>(v >> 16);
  buffer[2] = static_cast<unsigned char>(v >> 8);
  buffer[3] = static_cast<unsigned char>(v);
  return buffer + 4;
}

inline unsigned char* write_64(unsigned char* buffer, uint64_t v) {
  buffer = write_32(buffer, static_cast<uint32_t>(v >> 32));
  return write_32(buffer, static_cast<uint32_t>(v));
}

// Width in bits: 8, 16, 24 or 32; anything else writes nothing and returns
// null.
unsigned char* write_n(unsigned char* buffer, unsigned int n, uint32_t v);

// ---------------------------------------------------------------------------
// The one way box readers look at bytes. Every read checks the bytes left;
// a read that does not fit returns 0, reads nothing and sets the sticky
// failure flag, so a reader can read a whole header and test ok() once.
struct cursor_t {
  unsigned char const* pos;
  unsigned char const* end;
  bool failed;

  cursor_t(unsigned char const* buffer, uint64_t size) : pos(buffer), end(buffer + size), failed(false) {}

  bool ok() const { return !failed; }
  uint64_t remaining() const { return failed ? 0 : static_cast<uint64_t>(end - pos); }
  // True when n more bytes are there (does not fail the cursor).
  bool has(uint64_t n) const { return n <= remaining(); }
  // True when count entries of entry_size bytes fit in what is left;
  // checked by division so that no product can wrap.
  bool fits(uint64_t count, uint64_t entry_size) const {
    return entry_size != 0 && count <= remaining() / entry_size;
  }
  // Pointer to the next n bytes, advancing past them; null (and failed)
  // when they are not all there.
  unsigned char const* take(uint64_t n) {
    if (!has(n)) {
      failed = true;
      return nullptr;
    }
    unsigned char const* p = pos;
    pos += n;
    return p;
  }
  bool skip(uint64_t n) { return take(n) != nullptr || n == 0; }
  unsigned int u8() {
    auto p = take(1);
    return p ? read_8(p) : 0;
  }
  unsigned int u16() {
    auto p = take(2);
    return p ? read_16(p) : 0;
  }
  unsigned int u24() {
    auto p = take(3);
    return p ? read_24(p) : 0;
  }
  uint32_t u32() {
    auto p = take(4);
    return p ? read_32(p) : 0;
  }
  uint64_t u64() {
    auto p = take(8);
    return p ? read_64(p) : 0;
  }
};

// ---------------------------------------------------------------------------
// Helpers.
int64_t atoi64(char const* val);
uint64_t get_filesize(char const* path);
char const* remove_path(char const* path);

// The engine's messages. The request being answered on a thread installs
// its sink there (mp4_log_scope_t); the shown messages of a thread without
// one go to standard error (nothing of the engine writes to standard
// output, which may be carrying a body). The log is a trace only: why a
// request is refused travels as a value (mp4_failure_t, refusal_t).
enum { MP4_LOG_ERROR = 0, MP4_LOG_WARNING = 1, MP4_LOG_INFO = 2 };

struct mp4_log_sink_t {
  virtual ~mp4_log_sink_t() = default;
  // One formatted message the request's verbosity shows.
  virtual void message(int level, char const* text) noexcept = 0;
};

// Routes this thread's messages to sink while it lives (scopes nest).
class mp4_log_scope_t {
 public:
  explicit mp4_log_scope_t(mp4_log_sink_t* sink) noexcept;
  ~mp4_log_scope_t();
  mp4_log_scope_t(mp4_log_scope_t const&) = delete;
  mp4_log_scope_t& operator=(mp4_log_scope_t const&) = delete;

 private:
  mp4_log_sink_t* previous_;
};

void mp4_log_message(int level, char const* fmt, ...) __attribute__((format(printf, 2, 3)));

// Why a step of the engine failed, written where it failed. The first
// failure is kept: what fails first explains the failures it causes on
// the way out (a table that does not fit fails its box, the box the moov).
struct mp4_failure_t {
  char reason[200] = {};
  // The file ended before any moov began: a recording still being written,
  // not a damaged one.
  bool before_moov = false;
  bool failed() const { return reason[0] != '\0'; }
  // The reason, or what the caller knows failed when none was noted.
  char const* reason_or(char const* otherwise) const { return failed() ? reason : otherwise; }
  // Notes the reason unless one is noted already; the text ends at its
  // first line end, cut to fit.
  void note(char const* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
};

// Gated trace lines. Each source file defines MP4_UNIT (its unit name, e.g.
// "mp4_reader") before using them; the line number is the statement's own.
#define MP4_TRACE_AT(verbosity, gate, kind, level, fmt, ...)                                            \
  do {                                                                                                  \
    if ((verbosity) > (gate))                                                                           \
      mp4_log_message(level, "%s.%d: (" kind ") " fmt, remove_path(MP4_UNIT), __LINE__, ##__VA_ARGS__); \
  } while (0)
// A failure: noted in its record (an mp4_failure_t) as the reason, and
// traced.
#define MP4_FAIL(failure, verbosity, fmt, ...)                              \
  do {                                                                      \
    (failure).note(fmt, ##__VA_ARGS__);                                     \
    MP4_TRACE_AT(verbosity, 0, "error", MP4_LOG_ERROR, fmt, ##__VA_ARGS__); \
  } while (0)
#define MP4_WARNING(verbosity, fmt, ...) \
  MP4_TRACE_AT(verbosity, 1, "warning", MP4_LOG_WARNING, fmt, ##__VA_ARGS__)
#define MP4_INFO(verbosity, fmt, ...) MP4_TRACE_AT(verbosity, 2, "info", MP4_LOG_INFO, fmt, ##__VA_ARGS__)

// Four-character code as the four arguments of "%c%c%c%c".
#define MP4_FOURCC_ARGS(t)                                                                 \
  static_cast<char>((t) >> 24), static_cast<char>((t) >> 16), static_cast<char>((t) >> 8), \
      static_cast<char>(t)
constexpr uint32_t MP4_FOURCC(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d));
}

#endif
