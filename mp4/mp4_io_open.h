// Atom headers and the open media file.
#ifndef LUMBREL_MP4_IO_OPEN_H
#define LUMBREL_MP4_IO_OPEN_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_box.h"

struct atom_t {
  uint32_t type = 0;
  uint32_t short_size = 0;  // as stored; 1: a 64-bit size follows, 0: to the end of the file
  uint64_t size = 0;        // whole atom, header included
  uint64_t start = 0;       // file offset of the first byte
  uint64_t end = 0;         // start + size
};

// How far the top-level scan goes: up to the moov, or through the file.
enum mp4_open_flags {
  OPEN_MOVIE_ONLY = 1,
  OPEN_ALL = 15,
};

// A moov read without the entries of its large sample tables: an anonymous
// mapping of the moov's size (never of the file) of which only the pages
// read into are ever touched, and given back whole when released.
class sparse_moov_t {
 public:
  sparse_moov_t() = default;
  sparse_moov_t(sparse_moov_t const&) = delete;
  sparse_moov_t& operator=(sparse_moov_t const&) = delete;
  ~sparse_moov_t() { release(); }
  // size bytes of fresh memory; false when refused.
  bool allocate(uint64_t size);
  void release();
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// One open media file; belongs to the request that opened it.
struct mp4_context_t {
  std::string filename;
  FILE* infile = nullptr;
  int verbosity = 0;
  atom_t ftyp_atom;
  atom_t moov_atom;
  atom_t mdat_atom;  // the last one seen
  std::unique_ptr<unsigned char[]> moov_data;
  // Set when the moov was read sparse (mp4_open_descriptor's
  // tables_in_file): its bytes, whose first is the file's moov_atom.start;
  // a sample table box of more than MP4_TABLE_IN_FILE_BYTES in it holds
  // its header only, and its reader records where the entries lie.
  sparse_moov_t sparse_moov;
  std::unique_ptr<moov_t> moov;
  uint64_t moof_offset = 0;
  // Fragments are read as runs whose entries stay in the file
  // (trak_t::runs), not into the sample index; the moof being read, and
  // the file offset of its first byte there.
  bool runs_in_file = false;
  unsigned char const* moof_bytes = nullptr;
  uint64_t moof_bytes_at = 0;
  // Nesting of the box readers' child walk now running; bounds the
  // recursion on a context that is otherwise read only while parsing.
  mutable int atom_depth = 0;
  // Why parsing failed, noted where it failed by readers that see the
  // context as read only (as the depth, written only while parsing).
  mutable mp4_failure_t failure;

  mp4_context_t() = default;
  mp4_context_t(mp4_context_t const&) = delete;
  mp4_context_t& operator=(mp4_context_t const&) = delete;
  ~mp4_context_t() {
    if (infile) fclose(infile);
  }
};

// An ftyp larger than this is refused rather than copied into memory: it
// holds a few brands, and its size comes from the file.
constexpr uint64_t MP4_MAX_FTYP_SIZE = 4096;
// The file's ftyp atom, header included (empty when the file has none); 0
// when it cannot be read or is larger than MP4_MAX_FTYP_SIZE.
int mp4_read_ftyp(mp4_context_t const* mp4_context, std::vector<unsigned char>* ftyp);

// Reads the header of the top-level atom at the stream's position in a file
// of filesize bytes; an atom of size 0 runs to filesize. With cut_short
// given, a header that the end of the file cuts short sets it and is not
// reported: the caller says what that end means.
int mp4_atom_read_header(mp4_context_t const* mp4_context, FILE* infile, uint64_t filesize, atom_t* atom,
                         bool* cut_short = nullptr);
int mp4_atom_write_header(unsigned char* outbuffer, atom_t const* atom);
mp4_context_t* mp4_open(char const* filename, uint64_t filesize, int open_mode, int verbosity);
// The same over a file the caller has open (its descriptor stays the
// caller's); filename only names it in messages. tables_in_file: a movie
// without an mvex keeps the entries of its large sample tables in the file
// (their records say where, entries_at), for readers that read them there;
// a movie with one keeps its fragments' entries there (runs_in_file).
// Null when the movie cannot be opened; *failure (when given) says why.
// Refused memory throws std::bad_alloc.
mp4_context_t* mp4_open_descriptor(int fd, char const* filename, uint64_t filesize, int open_mode,
                                   int verbosity, bool tables_in_file = false,
                                   mp4_failure_t* failure = nullptr);
void mp4_close(mp4_context_t* mp4_context);

#endif
