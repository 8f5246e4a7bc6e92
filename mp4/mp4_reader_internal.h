// Shared between the box reader files: the child walk, the reader-local
// atom header parse and every read and add function of the movie tree.
#ifndef LUMBREL_MP4_READER_INTERNAL_H
#define LUMBREL_MP4_READER_INTERNAL_H

#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>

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

// The records whose children the child table reads, each by its own type.
using atom_parent_t =
    std::variant<moov_t*, trak_t*, mdia_t*, minf_t*, dinf_t*, edts_t*, stbl_t*, mvex_t*, moof_t*, traf_t*>;

// Reads one child from its payload and hands it to its parent: 1 when the
// parent took it, 0 when it could not be read or was refused.
using atom_attach_fn = int (*)(mp4_context_t const* mp4_context, atom_parent_t parent,
                               unsigned char const* buffer, uint64_t size);

// One row of the child reader table: a child type of a container and the
// typed call that reads and attaches it (atom_child, below).
struct atom_read_entry_t {
  uint32_t container;  // the box whose children this row reads
  uint32_t type;
  atom_attach_fn attach;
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
                unsigned int atom_read_entry_count, atom_parent_t parent, unknown_atoms_t* unknowns,
                unsigned char const* buffer, uint64_t size);

// atom_reader with the table's rows of `container`.
int atom_read_children(mp4_context_t const* mp4_context, uint32_t container, atom_parent_t parent,
                       unknown_atoms_t* unknowns, unsigned char const* buffer, uint64_t size);

// ---------------------------------------------------------------------------
// Read functions of the movie tree.
std::unique_ptr<trak_t> trak_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<mdia_t> mdia_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<minf_t> minf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<dinf_t> dinf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<edts_t> edts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stbl_t> stbl_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);

std::unique_ptr<mvhd_t> mvhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<tkhd_t> tkhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<mdhd_t> mdhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<hdlr_t> hdlr_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<vmhd_t> vmhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<smhd_t> smhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<dref_t> dref_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<elst_t> elst_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);

std::unique_ptr<stsd_t> stsd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stts_t> stts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<ctts_t> ctts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stss_t> stss_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stsc_t> stsc_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stsz_t> stsz_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stco_t> stco_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
std::unique_ptr<stco_t> co64_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);

// Parses an `esds` payload into the sample entry: 1 on success, 0 on failure.
int esds_read(mp4_context_t const* mp4_context, sample_entry_t* sample_entry, unsigned char const* buffer,
              uint64_t size);

// Interprets the sample entries of a track's `stsd` by its handler type
// (the second half of trak_read): 1 on success, 0 on failure.
int trak_read_sample_entries(mp4_context_t const* mp4_context, trak_t* trak);

// ---------------------------------------------------------------------------
// Add functions of the children that are more than a slot of their parent:
// 1 when the child was taken over (or consumed), 0 when it was refused (and
// so released).
int moov_add_trak(mp4_context_t const* mp4_context, moov_t* moov, std::unique_ptr<trak_t> trak);

// ---------------------------------------------------------------------------
// The typed call of one row: Read makes the child (given the parent when it
// asks for it, as a run asks for its fragment's header), Add attaches it.
// The row's container names the parent's type, so the variant holds it.
template <typename Parent, typename Child, auto Read,
          int (*Add)(mp4_context_t const*, Parent*, std::unique_ptr<Child>)>
int atom_attach(mp4_context_t const* mp4_context, atom_parent_t parent, unsigned char const* buffer,
                uint64_t size) {
  Parent* const* held = std::get_if<Parent*>(&parent);
  if (!held) return 0;
  std::unique_ptr<Child> child;
  if constexpr (std::is_invocable_v<decltype(Read), mp4_context_t const*, Parent const*, unsigned char const*,
                                    uint64_t>)
    child = Read(mp4_context, *held, buffer, size);
  else
    child = Read(mp4_context, buffer, size);
  return child && Add(mp4_context, *held, std::move(child));
}

// A row's call from its reader and either an add function or the parent's
// slot for the child (a later child of the same kind replaces the earlier).
template <auto Read, auto Add>
struct atom_child;
template <auto Read, typename Parent, typename Child,
          int (*Add)(mp4_context_t const*, Parent*, std::unique_ptr<Child>)>
struct atom_child<Read, Add> {
  static constexpr atom_attach_fn attach = &atom_attach<Parent, Child, Read, Add>;
};
template <auto Read, typename Parent, typename Child, std::unique_ptr<Child> Parent::*Slot>
struct atom_child<Read, Slot> {
  static int store(mp4_context_t const*, Parent* parent, std::unique_ptr<Child> child) {
    parent->*Slot = std::move(child);
    return 1;
  }
  static constexpr atom_attach_fn attach = &atom_attach<Parent, Child, Read, &store>;
};

#endif
