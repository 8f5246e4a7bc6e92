// Box writers: serialise trees of box records into MP4 bytes.
//
// Box writer contract: a writer takes its record (as an untyped read-only
// pointer) and the position of the box body, i.e. the byte after the 8-byte
// header that its caller frames, and returns the position just past the body.
// Full boxes start with the record's version and flags, written as held;
// where a version selects the layout, any non-zero version means 64 bits.
//
// Buffer sizing: the writers never check the room left, so the caller must
// know the exact size first. `moov_write_size` runs the very same layout code
// as `moov_write` without storing a byte: the size it reports cannot drift
// from what the real pass writes, and the caller can allocate exactly that
// (a rewritten tree can outgrow the movie it was read from, e.g. when chunk
// offsets move to 64-bit entries). Every written box uses the 32-bit size
// form, so a tree whose measured size exceeds UINT32_MAX must not be written.
//
// Chunk offsets: `stco_write` records in `stco_t.written_at` where the body
// of the chunk offset box went (its version byte). The entry count is at
// written_at + 4 and the entries follow from written_at + 8: 4 bytes each
// under the type "stco", 8 bytes each under "co64" (chosen by the record's
// `co64` flag). `stco_shift_offsets` adds a shift to the written entries of
// either form in place.
#ifndef LUMBREL_MP4_WRITER_H
#define LUMBREL_MP4_WRITER_H

#include <cstdint>

#include "mp4_io_box.h"

// A box writer (see the contract above).
using box_writer_t = unsigned char* (*)(void const* atom, unsigned char* buffer);

// One child of a container: null `source` means absent, nothing is written.
struct atom_write_entry_t {
  uint32_t type;
  void const* source;
  box_writer_t writer;
};

// Writes each present row as a complete box (header back-patched), in array
// order, then copies the unknown atoms verbatim; returns the end position.
unsigned char* atom_writer(unknown_atom_t const* unknown_atoms, atom_write_entry_t const* atom_write_entries,
                           unsigned int entries, unsigned char* buffer);

// What is written for one track: its own boxes (trak_write_of), or in a
// trimmed answer rebuilt tables, headers and unknown children (references
// rewritten) in their place. The track's other boxes (sample descriptions,
// handler) are its own. A null member leaves that box out; an edit list
// comes with its "edts" even when the track had none.
struct trak_write_t {
  trak_t const* trak = nullptr;  // null: the track is left out
  tkhd_t const* tkhd = nullptr;
  mdhd_t const* mdhd = nullptr;
  elst_t const* elst = nullptr;
  stts_t const* stts = nullptr;
  ctts_t const* ctts = nullptr;
  stss_t const* stss = nullptr;
  stsc_t const* stsc = nullptr;
  stsz_t const* stsz = nullptr;
  stco_t const* stco = nullptr;
  unknown_atom_t const* unknown_atoms = nullptr;  // the track's own children kept verbatim
};

// The same for the movie: its header, its extends box, the tracks in the
// order they are written.
struct moov_write_t {
  moov_t const* moov = nullptr;
  mvhd_t const* mvhd = nullptr;
  mvex_t const* mvex = nullptr;
  unknown_atom_t const* unknown_atoms = nullptr;  // null: the movie's own children kept verbatim
  std::vector<trak_write_t> traks;
};

trak_write_t trak_write_of(trak_t const* trak);
moov_write_t moov_write_of(moov_t const* moov);
// Writes (or with a null buffer only measures) the "moov" box of the view;
// returns its size. Sets the written_at of the chunk offset records written.
uint64_t moov_write_view(moov_write_t const& view, unsigned char* buffer);

// Writes the whole "moov" box at buffer (header included) and returns its
// size, which is also stored in its first four bytes. Sets the `written_at`
// of every chunk offset record reached. A null movie writes nothing.
uint64_t moov_write(moov_t* moov, unsigned char* buffer);
// The number of bytes moov_write would write for this tree, nothing stored.
uint64_t moov_write_size(moov_t const* moov);

// Adds shift to every chunk offset that the last moov_write put in the
// output for this record ("stco": 32-bit wrap-around; "co64": 64-bit).
// Nothing happens when the record has not been written.
void stco_shift_offsets(stco_t const* stco, int64_t shift);

// Header boxes.
unsigned char* mvhd_write(void const* atom, unsigned char* buffer);
unsigned char* tkhd_write(void const* atom, unsigned char* buffer);
unsigned char* mdhd_write(void const* atom, unsigned char* buffer);
unsigned char* hdlr_write(void const* atom, unsigned char* buffer);
unsigned char* vmhd_write(void const* atom, unsigned char* buffer);
unsigned char* smhd_write(void const* atom, unsigned char* buffer);
unsigned char* dref_write(void const* atom, unsigned char* buffer);
unsigned char* elst_write(void const* atom, unsigned char* buffer);

// Sample tables and descriptions. avcc_write and esds_write take a
// sample_entry_t and fill the body of the "avcC" / "esds" child of a
// sample entry rebuilt from its records.
unsigned char* stsd_write(void const* atom, unsigned char* buffer);
unsigned char* avcc_write(void const* atom, unsigned char* buffer);
unsigned char* esds_write(void const* atom, unsigned char* buffer);
unsigned char* stts_write(void const* atom, unsigned char* buffer);
unsigned char* ctts_write(void const* atom, unsigned char* buffer);
unsigned char* stsc_write(void const* atom, unsigned char* buffer);
unsigned char* stsz_write(void const* atom, unsigned char* buffer);
unsigned char* stco_write(void const* atom, unsigned char* buffer);
unsigned char* stss_write(void const* atom, unsigned char* buffer);

// Fragments. moof_write and mfra_write write the whole box (header
// included) and return its size; mfra_write closes it with its "mfro".
uint64_t moof_write(moof_t const* moof, unsigned char* buffer);
uint64_t mfra_write(mfra_t const* mfra, unsigned char* buffer);
unsigned char* traf_write(void const* atom, unsigned char* buffer);
unsigned char* mfhd_write(void const* atom, unsigned char* buffer);
unsigned char* tfhd_write(void const* atom, unsigned char* buffer);
unsigned char* trun_write(void const* atom, unsigned char* buffer);
unsigned char* uuid0_write(void const* atom, unsigned char* buffer);
unsigned char* uuid1_write(void const* atom, unsigned char* buffer);
unsigned char* tfra_write(void const* atom, unsigned char* buffer);
unsigned char* trex_write(void const* atom, unsigned char* buffer);

#endif
