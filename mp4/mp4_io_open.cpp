// Atom headers and the top-level scan that opens a media file.
#define MP4_UNIT "mp4_io"

#include "mp4_io_open.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "mp4_io.h"
#include "mp4_reader.h"
#include "mp4_reader_fragment.h"

namespace {

constexpr uint32_t FOURCC_FTYP = MP4_FOURCC('f', 't', 'y', 'p');
constexpr uint32_t FOURCC_MOOV = MP4_FOURCC('m', 'o', 'o', 'v');
constexpr uint32_t FOURCC_MDAT = MP4_FOURCC('m', 'd', 'a', 't');
constexpr uint32_t FOURCC_MOOF = MP4_FOURCC('m', 'o', 'o', 'f');

uint64_t header_length(atom_t const& atom) { return atom.short_size == 1 ? 16 : 8; }

// Reads the complete atom (header included) into a new buffer. The caller
// has checked that the atom lies inside the file, so its size is bounded by
// what is really there; a refused allocation reads as a failed read.
std::unique_ptr<unsigned char[]> read_atom(mp4_context_t const* mp4_context, atom_t const& atom) {
  if (atom.size > SIZE_MAX) return nullptr;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<size_t>(atom.size)]);
  if (!buffer) return nullptr;
  if (fseeko(mp4_context->infile, static_cast<off_t>(atom.start), SEEK_SET) != 0) return nullptr;
  if (fread(buffer.get(), 1, static_cast<size_t>(atom.size), mp4_context->infile) != atom.size)
    return nullptr;
  return buffer;
}

// n bytes at offset, in full.
bool read_at(int fd, uint64_t offset, unsigned char* out, uint64_t n) {
  while (n != 0) {
    ssize_t const got = pread(fd, out, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool is_sample_table(uint32_t type) {
  for (uint32_t t : {MP4_FOURCC('s', 't', 't', 's'), MP4_FOURCC('c', 't', 't', 's'), MP4_FOURCC('s', 't', 's', 's'),
                     MP4_FOURCC('s', 't', 's', 'c'), MP4_FOURCC('s', 't', 's', 'z'), MP4_FOURCC('s', 't', 'c', 'o'),
                     MP4_FOURCC('c', 'o', '6', '4')})
    if (type == t) return true;
  return false;
}

// The child on the way from a moov down to its sample tables: the only
// boxes a sparse read walks into.
uint32_t container_below(uint32_t container) {
  switch (container) {
    case FOURCC_MOOV:
      return MP4_FOURCC('t', 'r', 'a', 'k');
    case MP4_FOURCC('t', 'r', 'a', 'k'):
      return MP4_FOURCC('m', 'd', 'i', 'a');
    case MP4_FOURCC('m', 'd', 'i', 'a'):
      return MP4_FOURCC('m', 'i', 'n', 'f');
    case MP4_FOURCC('m', 'i', 'n', 'f'):
      return MP4_FOURCC('s', 't', 'b', 'l');
  }
  return 0;
}

// How a sparse read went: the movie has an mvex (its tables are read
// whole, for the fragments to join), or the file could not be read.
enum sparse_result_t { SPARSE_READ, SPARSE_FRAGMENTED, SPARSE_FAILED };

// The moov's bytes, read into their places in the mapping. A box header
// and the small boxes after it lie within a few KiB of each other, so each
// read brings MOOV_READ_AHEAD bytes (never past the moov) and the asks that
// fall inside what came are served without another system call: one read
// per track's headers instead of one per box.
class moov_fill_t {
 public:
  static constexpr uint64_t MOOV_READ_AHEAD = 16 << 10;
  moov_fill_t(int fd, uint64_t start, uint64_t size, unsigned char* data)
      : fd_(fd), start_(start), size_(size), data_(data) {}
  // The bytes [at, at + n) of the file (inside the moov) into place.
  bool fill(uint64_t at, uint64_t n) {
    uint64_t const from = at - start_;
    if (from >= have_from_ && from - have_from_ <= have_to_ - have_from_ &&
        n <= have_to_ - from)
      return true;
    uint64_t const take = std::max(n, std::min(MOOV_READ_AHEAD, size_ - from));
    if (!read_at(fd_, at, data_ + from, take)) return false;
    have_from_ = from;
    have_to_ = from + take;
    return true;
  }
  unsigned char* place(uint64_t at) const { return data_ + (at - start_); }

 private:
  int fd_;
  uint64_t start_;
  uint64_t size_;
  unsigned char* data_;
  uint64_t have_from_ = 0;
  uint64_t have_to_ = 0;
};

// Reads the payload [at, at + size) of a container into place, each child
// by its header first: the containers on the way to the sample tables are
// walked, a sample table box of more than MP4_TABLE_IN_FILE_BYTES gets its
// header and the counts behind it only, every other child is read whole.
// Whatever does not parse as a child is read as it is, for the box readers
// to refuse as they would in a whole read.
sparse_result_t read_sparse(moov_fill_t& moov, uint32_t container, uint64_t at, uint64_t size) {
  uint64_t off = 0;
  while (off < size) {
    uint64_t const left = size - off;
    if (left < 16) return moov.fill(at + off, left) ? SPARSE_READ : SPARSE_FAILED;
    if (!moov.fill(at + off, 16)) return SPARSE_FAILED;
    unsigned char const* const child = moov.place(at + off);
    uint32_t const short_size = read_32(child);
    uint32_t const type = read_32(child + 4);
    uint64_t const header = short_size == 1 ? 16 : 8;
    uint64_t const box = short_size == 1 ? read_64(child + 8) : short_size;
    if (box < header || box > left) return moov.fill(at + off, left) ? SPARSE_READ : SPARSE_FAILED;
    if (container == FOURCC_MOOV && type == MP4_FOURCC('m', 'v', 'e', 'x')) return SPARSE_FRAGMENTED;
    uint64_t const payload = box - header;
    if (type == container_below(container)) {
      sparse_result_t const r = read_sparse(moov, type, at + off + header, payload);
      if (r != SPARSE_READ) return r;
    } else if (container == MP4_FOURCC('s', 't', 'b', 'l') && is_sample_table(type) &&
               payload > MP4_TABLE_IN_FILE_BYTES) {
      // Version, flags and the counts (12 bytes for an stsz).
      if (!moov.fill(at + off, header + 16)) return SPARSE_FAILED;
    } else if (!moov.fill(at + off, box)) {
      return SPARSE_FAILED;
    }
    off += box;
  }
  return SPARSE_READ;
}

// Reads one movie fragment for its effect: its samples join their tracks.
// The fragment's records are not kept.
int mp4_read_fragment(mp4_context_t* mp4_context, unsigned char const* payload, uint64_t size) {
  return moof_read(mp4_context, payload, size) ? 1 : 0;
}

// Expression Encoder writes fragments whose data offsets are relative to
// the byte after the 8-byte header of the atom that follows the moof. Its
// movies are recognised by a first track without chunk offsets.
bool is_expression_encoder_movie(moov_t const* moov) {
  if (!moov || moov->traks.size() == 0 || !moov->traks[0]) return false;
  trak_t const* trak = moov->traks[0].get();
  return trak->mdia && trak->mdia->minf && trak->mdia->minf->stbl && !trak->mdia->minf->stbl->stco;
}

// Whether the atom reaches past the end of the file; computed without
// start + size, which a damaged 64-bit size can wrap to a small value.
bool atom_past_end(atom_t const& atom, uint64_t filesize) {
  return atom.size > filesize || atom.start > filesize - atom.size;
}

// The moov read sparse into the context's mapping; false when it must be
// read whole (an mvex, or a mapping refused) or could not be read.
bool read_moov_sparse(mp4_context_t* mp4_context, atom_t const& atom, bool* failed) {
  *failed = false;
  if (atom.size > SIZE_MAX || !mp4_context->sparse_moov.allocate(atom.size)) return false;
  unsigned char* const data = mp4_context->sparse_moov.data();
  moov_fill_t moov(fileno(mp4_context->infile), atom.start, atom.size, data);
  uint64_t const header = header_length(atom);
  sparse_result_t r = moov.fill(atom.start, header) ? SPARSE_READ : SPARSE_FAILED;
  if (r == SPARSE_READ) r = read_sparse(moov, FOURCC_MOOV, atom.start + header, atom.size - header);
  if (r == SPARSE_READ) return true;
  mp4_context->sparse_moov.release();
  *failed = r == SPARSE_FAILED;
  return false;
}

// One moov or moof atom that the scan reads into memory. Returns 0
// when the open must fail.
int read_movie_atom(mp4_context_t* mp4_context, atom_t const& atom, uint64_t filesize, bool tables_in_file) {
  int verbosity = mp4_context->verbosity;
  // Sizes come from the file: never allocate for an atom the file cannot hold.
  if (atom_past_end(atom, filesize)) {
    MP4_FAIL(mp4_context->failure, verbosity, "%s", "Reached end of file prematurely\n");
    return 0;
  }
  if (atom.type == FOURCC_MOOV && tables_in_file) {
    bool failed = false;
    if (read_moov_sparse(mp4_context, atom, &failed)) {
      mp4_context->moov_atom = atom;
      unsigned char const* payload = mp4_context->sparse_moov.data() + header_length(atom);
      std::unique_ptr<moov_t> moov(moov_read(mp4_context, payload, atom.size - header_length(atom)));
      if (!moov || !moov->mvhd) {
        MP4_FAIL(mp4_context->failure, verbosity, "%s", "cannot parse the moov header\n");
        return 0;
      }
      mp4_context->moov = std::move(moov);
      return 1;
    }
    if (failed) {
      MP4_FAIL(mp4_context->failure, verbosity, "cannot read the %c%c%c%c atom\n",
               MP4_FOURCC_ARGS(atom.type));
      return 0;
    }
  }
  std::unique_ptr<unsigned char[]> buffer = read_atom(mp4_context, atom);
  if (!buffer) {
    MP4_FAIL(mp4_context->failure, verbosity, "cannot read the %c%c%c%c atom\n", MP4_FOURCC_ARGS(atom.type));
    return 0;
  }
  // The payload starts after the header, whichever form it has.
  unsigned char const* payload = buffer.get() + header_length(atom);
  uint64_t payload_size = atom.size - header_length(atom);

  switch (atom.type) {
    case FOURCC_MOOV: {
      mp4_context->moov_atom = atom;
      mp4_context->moov_data = std::move(buffer);
      std::unique_ptr<moov_t> moov(moov_read(mp4_context, payload, payload_size));
      if (!moov || !moov->mvhd) {
        MP4_FAIL(mp4_context->failure, verbosity, "%s", "cannot parse the moov header\n");
        return 0;
      }
      mp4_context->moov = std::move(moov);
      return 1;
    }
    case FOURCC_MOOF:
      mp4_context->moof_offset = atom.start;
      if (is_expression_encoder_movie(mp4_context->moov.get())) {
        MP4_WARNING(verbosity, "%s", "the fragment offsets of an Expression Encoder file are repaired\n");
        mp4_context->moof_offset = atom.start + atom.size + 8;
      }
      mp4_context->moof_bytes = payload;
      mp4_context->moof_bytes_at = atom.start + header_length(atom);
      {
        int const read = mp4_read_fragment(mp4_context, payload, payload_size);
        mp4_context->moof_bytes = nullptr;  // the buffer goes with this call
        if (!read) {
          MP4_FAIL(mp4_context->failure, verbosity, "%s", "cannot parse a moof header\n");
          return 0;
        }
      }
      return 1;
  }
  return 1;
}

// The frame number each timecode track starts at: the first 4 bytes of its
// first sample, where its first chunk begins. A track whose sample cannot
// be read keeps none, and is cut like a text track.
void read_timecode_frames(mp4_context_t const* mp4_context, moov_t* moov) {
  for (auto const& owned : moov->traks) {
    trak_t* trak = owned.get();
    stbl_t const* stbl = trak_stbl(trak);
    if (trak_kind(trak) != track_kind_t::timecode || !stbl || !stbl->stco || !stbl->stsz) continue;
    stco_t const* stco = stbl->stco.get();
    stsz_t const* stsz = stbl->stsz.get();
    uint32_t const size = stsz->sample_size != 0 || stsz->entry_sizes.empty() ? stsz->sample_size : stsz->entry_sizes[0];
    if (table_size(stco->entry_count, stco->chunk_offsets) == 0 || size < 4) continue;
    unsigned char bytes[4];
    if (fseeko(mp4_context->infile, static_cast<off_t>(stco->chunk_offsets[0]), SEEK_SET) != 0 ||
        fread(bytes, 1, 4, mp4_context->infile) != 4)
      continue;
    trak->timecode_frame = read_32(bytes);
  }
}

// The scan's record of a movie with fragments, for the end of the file
// to fall inside one.
struct recording_t {
  bool marked = false;       // the movie is read and has an mvex
  bool in_fragment = false;  // a moof has been read since the movie
  uint64_t fragment_start = 0;
  // The movie, the last mdat and the moof offset before the last moof.
  fragment_mark_t mark;
  atom_t mdat_atom;
  uint64_t moof_offset = 0;
};

// The file ends inside the atom at `at` (its header or its body cut
// short) of a movie with fragments: a recording cut off, or still being
// written. It is served as if it ended after its last complete fragment:
// every fragment read is whole, the last one too when its samples lie
// inside the file; otherwise that one is taken back. The movie's own
// samples (those of its tables, before any fragment) must lie inside the
// file, or the movie is refused as any movie cut short. An mdat of size 0
// runs to the end of the file, so it never ends here. Returns 0 when the
// open must fail.
int end_recording(mp4_context_t* mp4_context, recording_t const& recording, uint64_t at, uint64_t filesize) {
  int const verbosity = mp4_context->verbosity;
  moov_t* moov = mp4_context->moov.get();
  // Before any fragment the movie's own samples are the last ones; they
  // are checked on their index, built now rather than when prepared.
  if (!recording.in_fragment && !moov_build_index(mp4_context, moov)) return 0;
  uint64_t served = at;
  if (!fragment_samples_inside(moov, recording.mark, filesize)) {
    if (!recording.in_fragment) {
      MP4_FAIL(mp4_context->failure, verbosity, "%s", "Reached end of file prematurely\n");
      return 0;
    }
    fragment_take_back(moov, recording.mark);
    mp4_context->mdat_atom = recording.mdat_atom;
    mp4_context->moof_offset = recording.moof_offset;
    served = recording.fragment_start;
  }
  MP4_WARNING(verbosity,
              "the file ends inside the atom at byte %llu; the fragments after byte %llu were left "
              "out\n",
              static_cast<unsigned long long>(at), static_cast<unsigned long long>(served));
  return 1;
}

}  // namespace

int mp4_atom_read_header(mp4_context_t const* mp4_context, FILE* infile, uint64_t filesize, atom_t* atom,
                         bool* cut_short) {
  int verbosity = mp4_context->verbosity;
  unsigned char buffer[8];
  off_t start = ftello(infile);
  atom->start = start < 0 ? 0 : static_cast<uint64_t>(start);
  // Cut short: fewer bytes left than the header takes, by the caller's size
  // or by the file, which may be shorter by now.
  uint64_t const left = atom->start < filesize ? filesize - atom->start : 0;
  auto ends_here = [&](uint64_t header, bool read_short) {
    if (!cut_short || (left >= header && !(read_short && feof(infile)))) return false;
    *cut_short = true;
    return true;
  };
  if (ends_here(8, false)) return 0;
  if (fread(buffer, 1, 8, infile) != 8) {
    if (ends_here(8, true)) return 0;
    MP4_FAIL(mp4_context->failure, verbosity, "%s", "cannot read an atom header\n");
    return 0;
  }
  atom->short_size = read_32(buffer);
  atom->type = read_32(buffer + 4);
  if (atom->short_size == 1) {
    if (ends_here(16, false)) return 0;
    if (fread(buffer, 1, 8, infile) != 8) {
      if (ends_here(16, true)) return 0;
      MP4_FAIL(mp4_context->failure, verbosity, "%s", "cannot read an extended atom header\n");
      return 0;
    }
    atom->size = read_64(buffer);
  } else if (atom->short_size == 0 && atom->start <= filesize) {
    // Size 0: the atom runs to the end of the file (what a writer that
    // cannot seek back leaves on its media data), so it is the last one.
    atom->size = filesize - atom->start;
  } else {
    atom->size = atom->short_size;
  }
  atom->end = atom->start + atom->size;
  MP4_INFO(verbosity, "Atom(%c%c%c%c,%llu)\n", MP4_FOURCC_ARGS(atom->type),
           static_cast<unsigned long long>(atom->size));
  // An atom must at least hold its own header (16 bytes for the 64-bit form).
  if (atom->size < header_length(*atom)) {
    MP4_FAIL(mp4_context->failure, verbosity, "%s", "invalid atom size\n");
    return 0;
  }
  return 1;
}

int mp4_read_ftyp(mp4_context_t const* mp4_context, std::vector<unsigned char>* ftyp) {
  atom_t const& atom = mp4_context->ftyp_atom;
  ftyp->clear();
  if (atom.size == 0) return 1;
  if (atom.size > MP4_MAX_FTYP_SIZE) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "ftyp atom of %llu bytes, at most %llu\n",
             static_cast<unsigned long long>(atom.size), static_cast<unsigned long long>(MP4_MAX_FTYP_SIZE));
    return 0;
  }
  ftyp->resize(static_cast<size_t>(atom.size));
  if (fseeko(mp4_context->infile, static_cast<off_t>(atom.start), SEEK_SET) != 0 ||
      fread(ftyp->data(), 1, ftyp->size(), mp4_context->infile) != ftyp->size()) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "cannot read the ftyp atom\n");
    return 0;
  }
  return 1;
}

int mp4_atom_write_header(unsigned char* outbuffer, atom_t const* atom) {
  if (atom->short_size == 1) {
    outbuffer = write_32(outbuffer, 1);
    outbuffer = write_32(outbuffer, atom->type);
    write_64(outbuffer, atom->size);
    return 16;
  }
  outbuffer = write_32(outbuffer, static_cast<uint32_t>(atom->size));
  write_32(outbuffer, atom->type);
  return 8;
}

mp4_context_t* mp4_open(char const* filename, uint64_t filesize, int open_mode, int verbosity) {
  // Opened without waiting (a pipe put in its place would block the open)
  // and read only when it is a plain file.
  int const fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  mp4_context_t* mp4_context = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    mp4_context = mp4_open_descriptor(fd, filename, filesize, open_mode, verbosity);
  close(fd);
  return mp4_context;
}

bool sparse_moov_t::allocate(uint64_t size) {
  release();
  if (size == 0 || size > SIZE_MAX) return false;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<unsigned char*>(p);
  size_ = static_cast<size_t>(size);
  return true;
}

void sparse_moov_t::release() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

namespace {

// The top-level atoms of the file, from its start: the moov and moofs
// read, the ftyp and last mdat noted. False when the movie cannot be
// opened (the context's failure says why).
bool scan_atoms(mp4_context_t* mp4_context, uint64_t filesize, int open_mode, bool tables_in_file) {
  int const verbosity = mp4_context->verbosity;
  if (fseeko(mp4_context->infile, 0, SEEK_SET) != 0) {
    MP4_FAIL(mp4_context->failure, verbosity, "the movie cannot be read: %s\n", strerror(errno));
    return false;
  }
  // In a movie with fragments: where the last one began, and the movie as
  // it was before it (before the movie's own samples while none has).
  recording_t recording;
  for (;;) {
    off_t pos = ftello(mp4_context->infile);
    if (pos < 0 || static_cast<uint64_t>(pos) >= filesize) break;
    moov_t const* moov = mp4_context->moov.get();
    bool const fragmented = moov && moov->mvex;
    if (fragmented && !recording.marked) {
      fragment_mark(moov, &recording.mark);
      recording.marked = true;
    }
    atom_t atom;
    bool cut_short = false;
    if (!mp4_atom_read_header(mp4_context, mp4_context->infile, filesize, &atom,
                              fragmented ? &cut_short : nullptr)) {
      if (cut_short && !end_recording(mp4_context, recording, static_cast<uint64_t>(pos), filesize))
        return false;
      break;
    }
    if (fragmented && atom_past_end(atom, filesize)) {
      if (!end_recording(mp4_context, recording, atom.start, filesize)) return false;
      break;
    }

    switch (atom.type) {
      case FOURCC_FTYP:
        mp4_context->ftyp_atom = atom;
        break;
      case FOURCC_MDAT:
        mp4_context->mdat_atom = atom;
        break;
      case FOURCC_MOOF:
        if (fragmented) {
          fragment_mark(moov, &recording.mark);
          recording.fragment_start = atom.start;
          recording.in_fragment = true;
          recording.mdat_atom = mp4_context->mdat_atom;
          recording.moof_offset = mp4_context->moof_offset;
        }
        if (!read_movie_atom(mp4_context, atom, filesize, tables_in_file)) return false;
        break;
      case FOURCC_MOOV:
        if (!read_movie_atom(mp4_context, atom, filesize, tables_in_file)) return false;
        break;
    }
    if (atom_past_end(atom, filesize)) {
      MP4_FAIL(mp4_context->failure, verbosity, "%s", "Reached end of file prematurely\n");
      mp4_context->failure.before_moov = !mp4_context->moov && atom.type != FOURCC_MOOV;
      return false;
    }
    if (fseeko(mp4_context->infile, static_cast<off_t>(atom.end), SEEK_SET) != 0) break;

    if (open_mode == OPEN_MOVIE_ONLY && mp4_context->moov_atom.size != 0) return true;
  }

  if (!mp4_context->moov) {
    MP4_FAIL(mp4_context->failure, verbosity, "%s", "moov atom not found\n");
    mp4_context->failure.before_moov = true;
    return false;
  }
  if (mp4_context->mdat_atom.size == 0) {
    MP4_FAIL(mp4_context->failure, verbosity, "%s", "mdat atom not found\n");
    return false;
  }
  read_timecode_frames(mp4_context, mp4_context->moov.get());
  return true;
}

}  // namespace

mp4_context_t* mp4_open_descriptor(int fd, char const* filename, uint64_t filesize, int open_mode,
                                   int verbosity, bool tables_in_file, mp4_failure_t* failure) {
  mp4_failure_t unasked;
  mp4_failure_t& why = failure ? *failure : unasked;
  // Refused memory goes on to the caller: a request answers it with 500.
  std::unique_ptr<mp4_context_t> mp4_context(new mp4_context_t);
  mp4_context->filename = filename;
  mp4_context->verbosity = verbosity;
  mp4_context->runs_in_file = tables_in_file;
  // A stream of its own over the same open file: what is parsed is the
  // file the caller opened, whatever the path names by now.
  int const own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  mp4_context->infile = own < 0 ? nullptr : fdopen(own, "rb");
  if (!mp4_context->infile) {
    MP4_FAIL(why, verbosity, "the movie cannot be read: %s\n", strerror(errno));
    if (own >= 0) close(own);
    return nullptr;
  }
  if (!scan_atoms(mp4_context.get(), filesize, open_mode, tables_in_file)) {
    why = mp4_context->failure;
    return nullptr;
  }
  return mp4_context.release();
}

void mp4_close(mp4_context_t* mp4_context) {
  // The destructor closes the stream; the owned buffers and the movie go
  // with the record.
  delete mp4_context;
}
