// Box writers: serialise trees of box records into MP4 bytes.
//
// Each box is written from its own record type; full boxes start with the
// record's version and flags, written as held; where a version selects the
// layout, any non-zero version means 64 bits.
//
// Buffer sizing: the writers never check the room left, so the caller must
// know the exact size first. `moov_write_view` with a null buffer runs the
// very same layout code without storing a byte: the size it reports cannot
// drift from what the real pass writes, and the caller can allocate exactly
// that (a rewritten tree can outgrow the movie it was read from, e.g. when
// chunk offsets move to 64-bit entries). Every written box uses the 32-bit
// size form, so a tree whose measured size exceeds UINT32_MAX must not be
// written.
//
// Chunk offsets go out as held: 4 bytes each under the type "stco", 8
// under "co64" (the record's `co64` flag).
#ifndef LUMBREL_MP4_WRITER_H
#define LUMBREL_MP4_WRITER_H

#include <cstdint>
#include <vector>

#include "mp4_io_box.h"

// The entries of a sample table made elsewhere than in its record: a
// table of millions of entries is made again for each stretch of its box
// that is sent instead of being held (an export's moov). The record still
// gives the box's version and flags, stsz's constant size and stco's form.
class table_entries_t {
 public:
  virtual ~table_entries_t() = default;
  virtual uint32_t count() const = 0;
  // Writes the entries [first, end) at out as the box holds them; false
  // when they cannot be read.
  virtual bool write(uint32_t first, uint32_t end, unsigned char* out) const = 0;
};

enum sample_table_t { TABLE_STTS, TABLE_CTTS, TABLE_STSS, TABLE_STSC, TABLE_STSZ, TABLE_STCO, TABLE_COUNT };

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
  // Where set, that table's entries (its record's own are not written).
  table_entries_t const* entries[TABLE_COUNT] = {};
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
// Writes (or with a null buffer only measures) the "moov" box of the view;
// returns its size, 0 when a made table could not be read.
uint64_t moov_write_view(moov_write_t const& view, unsigned char* buffer);

// A moov laid out to be written a stretch at a time: its bytes except the
// entries of made tables, and where those go. The made tables must
// outlive it.
class moov_layout_t {
 public:
  struct hole_t {
    uint64_t at;     // in the moov
    uint64_t after;  // skeleton bytes before it
    uint32_t width;  // of an entry
    table_entries_t const* entries;
  };
  uint64_t size() const { return size_; }
  // Writes [offset, offset + n) of the moov to out; false when a made
  // table could not be read or the stretch is not inside.
  bool write(uint64_t offset, uint64_t n, unsigned char* out) const;
  // Memory it holds.
  uint64_t held() const { return skeleton_.size() + holes_.size() * sizeof(hole_t); }

 private:
  friend bool moov_lay_out(moov_write_t const& view, moov_layout_t* layout);
  std::vector<unsigned char> skeleton_;
  std::vector<hole_t> holes_;
  uint64_t size_ = 0;
};

// Lays the view's moov out; false when a box would not fit 32 bits.
bool moov_lay_out(moov_write_t const& view, moov_layout_t* layout);

// Writes (or with a null buffer only measures) the whole "moof" box, header
// included; returns its size. Only the first run of each track fragment is
// written.
uint64_t moof_write(moof_t const* moof, unsigned char* buffer);

#endif
