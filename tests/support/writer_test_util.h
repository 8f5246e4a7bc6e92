// Helpers for the writer tests: run a writer into a guarded buffer, read the
// boxes it wrote back, and build small record trees.
#ifndef LUMBREL_WRITER_TEST_UTIL_H
#define LUMBREL_WRITER_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "mp4_io_box.h"
#include "mp4_writer.h"

namespace wt {

// The body a box writer produces. Fails the test when it touches a byte
// outside what it claims (before its start or past the returned end).
std::string body_of(box_writer_t writer, void const* record);
// The same body behind a box header of the given type.
std::string framed(char const* type, box_writer_t writer, void const* record);

// The whole "moov" box, written into a buffer of exactly moov_write_size
// bytes (plus a guard); fails the test when the measured size, the returned
// size and the stored size disagree or the guard is touched.
std::string moov_bytes(moov_t* moov);

// One box of a sequence laid end to end (32-bit sizes only).
struct box_t {
  std::string type;
  std::string body;   // after the 8-byte header
  std::string whole;  // header included
};
// The boxes in bytes; fails the test when a size does not fit.
std::vector<box_t> boxes_in(std::string const& bytes);
std::vector<std::string> types_in(std::string const& bytes);
// The body of the only box in bytes (the output of moov_write etc.).
std::string body_of_box(std::string const& bytes);
// The first child of the given type among bytes; fails the test when absent.
box_t child(std::string const& bytes, std::string const& type);

// A node of an unknown-atom list holding exactly these bytes.
unknown_atom_t* unknown(std::string const& bytes);
// Appends a node at the list's end.
void add_unknown(unknown_atoms_t& list, std::string const& bytes);

// A track with every known box present and small tables: the sample
// tables describe `samples` samples of 512 bytes, one chunk each.
trak_t* full_trak(uint32_t track_id, uint32_t samples);
// A movie with an mvhd and the given tracks taken over.
moov_t* movie_with(std::vector<trak_t*> const& traks);

}  // namespace wt

#endif
