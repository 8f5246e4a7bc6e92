// Shared between the box reader files: the child walk, the reader-local
// atom header parse and every read and add function of the movie tree.
#ifndef LUMBREL_MP4_READER_INTERNAL_H
#define LUMBREL_MP4_READER_INTERNAL_H

#include <cstdint>

#include "mp4_io.h"
#include "mp4_io_box.h"
#include "mp4_io_open.h"

// Four-character code from a literal: fourcc("moov").
constexpr uint32_t fourcc(char const (&code)[5]) {
  return MP4_FOURCC(code[0], code[1], code[2], code[3]);
}

// Containers nest no deeper than this; a deeper walk fails the movie
// instead of exhausting the stack.
constexpr int MAX_ATOM_DEPTH = 32;

// One row of the child reader table. The read and add functions are stored
// type-erased; the typed functions below are what the rows call.
using atom_read_fn = void* (*)(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer,
                               uint64_t size);
using atom_add_fn = int (*)(mp4_context_t const* mp4_context, void* parent, void* child);

struct atom_read_entry_t {
  uint32_t container;  // the box whose children this row reads
  uint32_t type;
  atom_add_fn destination;
  atom_read_fn reader;
};

// An atom header parsed in memory: start and end are addresses.
struct mem_atom_t {
  uint32_t type = 0;
  uint32_t short_size = 0;
  uint64_t size = 0;
  unsigned char const* start = nullptr;
  unsigned char const* end = nullptr;
};

// Parses the atom header at `buffer`, which has `available` bytes behind
// it. Returns the payload address, or null when the header does not fit or
// its size is invalid (below its header, or beyond the available bytes).
unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                      uint64_t available, mem_atom_t* atom);

// Walks the children of a container payload with the given rows, attaching
// known children to `parent` and appending every other child to `unknowns`
// (or passing over it when `unknowns` is null). 1 when the walk reached the
// end of the payload, 0 on failure.
int atom_reader(mp4_context_t const* mp4_context, atom_read_entry_t const* atom_read_entries,
                unsigned int atom_read_entry_count, void* parent, unknown_atoms_t* unknowns,
                unsigned char const* buffer, uint64_t size);

// atom_reader with the table's rows of `container`.
int atom_read_children(mp4_context_t const* mp4_context, uint32_t container, void* parent,
                       unknown_atoms_t* unknowns, unsigned char const* buffer, uint64_t size);

// ---------------------------------------------------------------------------
// Read functions of the movie tree.
trak_t* trak_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
mdia_t* mdia_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
minf_t* minf_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
dinf_t* dinf_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
edts_t* edts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stbl_t* stbl_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

mvhd_t* mvhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
tkhd_t* tkhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
mdhd_t* mdhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
hdlr_t* hdlr_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
vmhd_t* vmhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
smhd_t* smhd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
dref_t* dref_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
elst_t* elst_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

stsd_t* stsd_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stts_t* stts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
ctts_t* ctts_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stss_t* stss_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stsc_t* stsc_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stsz_t* stsz_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stco_t* stco_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);
stco_t* co64_read(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size);

// Parses an `esds` payload into the sample entry: 1 on success, 0 on failure.
int esds_read(mp4_context_t const* mp4_context, sample_entry_t* sample_entry, unsigned char const* buffer,
              uint64_t size);

// Interprets the sample entries of a track's `stsd` by its handler type
// (the second half of trak_read): 1 on success, 0 on failure.
int trak_read_sample_entries(mp4_context_t const* mp4_context, trak_t* trak);

// ---------------------------------------------------------------------------
// Add functions: 1 when the child was taken over (or consumed), 0 when it
// was refused, in which case it has been released.
int moov_add_mvhd(mp4_context_t const* mp4_context, moov_t* moov, mvhd_t* mvhd);
int moov_add_trak(mp4_context_t const* mp4_context, moov_t* moov, trak_t* trak);
int trak_add_tkhd(mp4_context_t const* mp4_context, trak_t* trak, tkhd_t* tkhd);
int trak_add_mdia(mp4_context_t const* mp4_context, trak_t* trak, mdia_t* mdia);
int trak_add_edts(mp4_context_t const* mp4_context, trak_t* trak, edts_t* edts);
int mdia_add_mdhd(mp4_context_t const* mp4_context, mdia_t* mdia, mdhd_t* mdhd);
int mdia_add_hdlr(mp4_context_t const* mp4_context, mdia_t* mdia, hdlr_t* hdlr);
int mdia_add_minf(mp4_context_t const* mp4_context, mdia_t* mdia, minf_t* minf);
int minf_add_vmhd(mp4_context_t const* mp4_context, minf_t* minf, vmhd_t* vmhd);
int minf_add_smhd(mp4_context_t const* mp4_context, minf_t* minf, smhd_t* smhd);
int minf_add_dinf(mp4_context_t const* mp4_context, minf_t* minf, dinf_t* dinf);
int minf_add_stbl(mp4_context_t const* mp4_context, minf_t* minf, stbl_t* stbl);
int dinf_add_dref(mp4_context_t const* mp4_context, dinf_t* dinf, dref_t* dref);
int edts_add_elst(mp4_context_t const* mp4_context, edts_t* edts, elst_t* elst);
int stbl_add_stsd(mp4_context_t const* mp4_context, stbl_t* stbl, stsd_t* stsd);
int stbl_add_stts(mp4_context_t const* mp4_context, stbl_t* stbl, stts_t* stts);
int stbl_add_stss(mp4_context_t const* mp4_context, stbl_t* stbl, stss_t* stss);
int stbl_add_stsc(mp4_context_t const* mp4_context, stbl_t* stbl, stsc_t* stsc);
int stbl_add_stsz(mp4_context_t const* mp4_context, stbl_t* stbl, stsz_t* stsz);
int stbl_add_stco(mp4_context_t const* mp4_context, stbl_t* stbl, stco_t* stco);
int stbl_add_ctts(mp4_context_t const* mp4_context, stbl_t* stbl, ctts_t* ctts);

// ---------------------------------------------------------------------------
// Adapters that let the typed functions above sit in table rows.
template <auto Read>
void* atom_read_erased(mp4_context_t const* mp4_context, void* parent, unsigned char const* buffer, uint64_t size) {
  return Read(mp4_context, parent, buffer, size);
}

template <auto Add>
struct atom_add_erased;
template <typename Parent, typename Child, int (*Add)(mp4_context_t const*, Parent*, Child*)>
struct atom_add_erased<Add> {
  static int call(mp4_context_t const* mp4_context, void* parent, void* child) {
    return Add(mp4_context, static_cast<Parent*>(parent), static_cast<Child*>(child));
  }
};

#endif
