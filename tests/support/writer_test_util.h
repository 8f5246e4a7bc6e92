// Helpers for the writer tests: run the writer's entry points into guarded
// buffers, read the boxes they wrote back, and build small record trees.
#ifndef LUMBREL_WRITER_TEST_UTIL_H
#define LUMBREL_WRITER_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4_io_box.h"
#include "mp4_writer.h"

namespace wt {

// The view of the whole movie as it is: every track with its own boxes.
moov_write_t view_of(moov_t const* moov);

// The whole "moov" box of the view, written into a buffer of exactly the
// measured size (plus a guard); fails the test when the measured size, the
// returned size and the stored size disagree or the guard is touched.
std::string moov_bytes(moov_write_t const& view);
// The same for the whole movie as it is.
std::string moov_bytes(moov_t const* moov);
// The whole "moof" box, checked the same way against a guard.
std::string moof_bytes(moof_t const& moof);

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
// The whole box at path (child types joined by '/') inside the body of the
// one box in bytes: box_at(moov, "trak/mdia/mdhd").
std::string box_at(std::string const& bytes, std::string const& path);

// A node of an unknown-atom list holding exactly these bytes.
std::unique_ptr<unknown_atom_t> unknown(std::string const& bytes);
// Appends a node at the list's end.
void add_unknown(unknown_atoms_t& list, std::string const& bytes);

// A track with every known box present and small tables: the sample
// tables describe `samples` samples of 512 bytes, one chunk each.
std::unique_ptr<trak_t> full_trak(uint32_t track_id, uint32_t samples);
// A movie with an mvhd and the given tracks taken over.
template <typename... Traks>
std::unique_ptr<moov_t> movie_with(Traks... traks) {
  auto moov = std::make_unique<moov_t>();
  moov->mvhd = std::make_unique<mvhd_t>();
  moov->mvhd->timescale = 1000;
  (moov->traks.push_back(std::move(traks)), ...);
  return moov;
}

// A movie of one full_trak and its view: a test puts a record of its own
// in the view (or the track) and reads back the box the moov writes of it.
struct one_track_t {
  std::unique_ptr<moov_t> moov = movie_with(full_trak(1, 3));
  moov_write_t view = view_of(moov.get());
  trak_t& trak() { return *moov->traks[0]; }
  trak_write_t& track() { return view.traks[0]; }
  std::string box(std::string const& path) const { return box_at(moov_bytes(view), path); }
};

}  // namespace wt

#endif
