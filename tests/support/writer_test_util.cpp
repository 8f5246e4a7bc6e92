/*
 * Serializes movie and fragment headers for the writer tests and takes the resulting bytes apart
 * again. Each serialization calls the writer twice, first with a null destination to measure and
 * then into a guarded buffer, so every test that asks for bytes also checks that both passes
 * agree. The reading helpers build on boxes_in, which splits a run of sibling boxes, and they
 * report malformed input as test failures rather than throwing. A ready-made track supplies
 * consistent tables to write.
 */
#include "writer_test_util.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mp4_io.h"

namespace wt {

namespace {

// A nonzero pattern, so that stray zeros written past the end show up as well.
constexpr unsigned char guard_byte = 0xA5;
constexpr size_t guard_size = 64;

bool untouched(unsigned char const* from, size_t n) {
  for (size_t i = 0; i != n; ++i)
    if (from[i] != guard_byte) return false;
  return true;
}

}  // namespace

// Runs write into a guarded buffer of the measured size; fails the test
// when the sizes disagree or the guard is touched.
template <typename Write>
std::string guarded(uint64_t measured, Write write) {
  // The guard lies directly behind the measured bytes, so an overrun of up to 64 bytes lands in
  // memory the buffer owns and is reported instead of corrupting the heap.
  std::vector<unsigned char> buffer(measured + guard_size, guard_byte);
  uint64_t const written = write(buffer.data());
  EXPECT_EQ(written, measured) << "measured size differs from the written one";
  EXPECT_TRUE(untouched(buffer.data() + measured, guard_size)) << "the writer wrote past the measured size";
  // A box starts with its own 32-bit size, which must match what the writer returned; shorter
  // output has no complete header to compare.
  if (written >= 8) {
    EXPECT_EQ(read_32(buffer.data()), written) << "stored size differs from the returned one";
  }
  // Taking the smaller size keeps the guard bytes out of the result when the two sizes disagree.
  return std::string(reinterpret_cast<char const*>(buffer.data()),
                     static_cast<size_t>(std::min(written, measured)));
}

std::string moov_bytes(moov_write_t const& view) {
  return guarded(moov_write_view(view, nullptr),
                 [&](unsigned char* at) { return moov_write_view(view, at); });
}

// The view borrows plain pointers into moov, so moov must outlive it. Tracks keep the order they
// have in the movie.
moov_write_t view_of(moov_t const* moov) {
  moov_write_t view;
  view.moov = moov;
  view.mvhd = moov->mvhd.get();
  view.mvex = moov->mvex.get();
  for (auto const& trak : moov->traks) view.traks.push_back(trak_write_of(trak.get()));
  return view;
}

std::string moov_bytes(moov_t const* moov) { return moov_bytes(view_of(moov)); }

std::string moof_bytes(moof_t const& moof) {
  return guarded(moof_write(&moof, nullptr), [&](unsigned char* at) { return moof_write(&moof, at); });
}

// Splits siblings without descending into them. On a malformed box it fails the test and returns
// the boxes found so far.
std::vector<box_t> boxes_in(std::string const& bytes) {
  std::vector<box_t> result;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 8) {
      ADD_FAILURE() << "trailing bytes after the last box at " << pos;
      break;
    }
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + pos);
    uint32_t const size = read_32(p);
    // The size includes the 8-byte header, so 8 is an empty box. The special sizes 0 and 1 are
    // therefore rejected here as well.
    if (size < 8 || size > bytes.size() - pos) {
      ADD_FAILURE() << "box size " << size << " does not fit at " << pos;
      break;
    }
    // For a 20-byte box at 0, the type is bytes 4 to 7, the body the 12 bytes from 8, and whole
    // all 20.
    result.push_back({bytes.substr(pos + 4, 4), bytes.substr(pos + 8, size - 8), bytes.substr(pos, size)});
    pos += size;
  }
  return result;
}

std::vector<std::string> types_in(std::string const& bytes) {
  std::vector<std::string> types;
  for (box_t const& box : boxes_in(bytes)) types.push_back(box.type);
  return types;
}

std::string body_of_box(std::string const& bytes) {
  std::vector<box_t> const boxes = boxes_in(bytes);
  if (boxes.size() != 1) {
    ADD_FAILURE() << "expected one box, found " << boxes.size();
    return "";
  }
  return boxes[0].body;
}

box_t child(std::string const& bytes, std::string const& type) {
  // The first match wins when several siblings share a type.
  for (box_t const& box : boxes_in(bytes))
    if (box.type == type) return box;
  ADD_FAILURE() << "no child " << type;
  return {};
}

// bytes must be exactly one box, which path does not name: for a moov, "trak/tkhd" first looks for
// trak in its body, then for tkhd in that one. Every step but the last must name a box whose body
// holds nothing but boxes, since boxes_in splits it. The result includes the header of the box
// found; a step that finds nothing fails the test and leads to "".
std::string box_at(std::string const& bytes, std::string const& path) {
  std::string whole = bytes;
  std::string body = body_of_box(bytes);
  for (size_t from = 0; from <= path.size();) {
    // Without a further slash, find gives npos and min turns it into the path's length; from then
    // becomes length + 1, which ends the loop.
    size_t const slash = std::min(path.find('/', from), path.size());
    box_t const found = child(body, path.substr(from, slash - from));
    whole = found.whole;
    body = found.body;
    from = slash + 1;
  }
  return whole;
}

std::unique_ptr<unknown_atom_t> unknown(std::string const& bytes) {
  auto atom = std::make_unique<unknown_atom_t>();
  atom->atom.assign(bytes.begin(), bytes.end());
  return atom;
}

void add_unknown(unknown_atoms_t& list, std::string const& bytes) {
  // slot points at the owning pointer itself, so an empty list and the end of a longer one are
  // handled alike, and atoms keep the order in which they were added.
  unknown_atoms_t* slot = &list;
  while (*slot) slot = &(*slot)->next;
  *slot = unknown(bytes);
}

// Builds a video track whose tables agree with each other: every sample lasts 40 units at a
// timescale of 1000, so 25 samples last 1000 units, or one second. Track header, edit and media
// header all carry that same duration.
std::unique_ptr<trak_t> full_trak(uint32_t track_id, uint32_t samples) {
  auto trak = std::make_unique<trak_t>();
  trak->tkhd = std::make_unique<tkhd_t>();
  trak->tkhd->version = 1;
  trak->tkhd->flags = 7;  // enabled, in the movie and its preview
  trak->tkhd->track_id = track_id;
  trak->tkhd->duration = 40 * samples;

  trak->edts = std::make_unique<edts_t>();
  trak->edts->elst = std::make_unique<elst_t>();
  trak->edts->elst->entry_count = 1;
  trak->edts->elst->entries.push_back({40ull * samples, 0, 1, 0});

  trak->mdia = std::make_unique<mdia_t>();
  mdia_t* mdia = trak->mdia.get();
  mdia->mdhd = std::make_unique<mdhd_t>();
  mdia->mdhd->timescale = 1000;
  mdia->mdhd->duration = 40 * samples;
  mdia->hdlr = std::make_unique<hdlr_t>();
  mdia->hdlr->handler_type = MP4_FOURCC('v', 'i', 'd', 'e');
  mdia->hdlr->name = "VideoHandler";
  mdia->minf = std::make_unique<minf_t>();
  minf_t* minf = mdia->minf.get();
  minf->vmhd = std::make_unique<vmhd_t>();
  minf->vmhd->flags = 1;
  minf->dinf = std::make_unique<dinf_t>();
  minf->dinf->dref = std::make_unique<dref_t>();
  minf->dinf->dref->entry_count = 1;
  minf->dinf->dref->entries.resize(1);
  minf->dinf->dref->entries[0].flags = 1;

  minf->stbl = std::make_unique<stbl_t>();
  stbl_t* stbl = minf->stbl.get();
  stbl->stsd = std::make_unique<stsd_t>();
  stbl->stsd->entry_count = 1;
  stbl->stsd->entries.emplace_back();
  sample_entry_t& entry = stbl->stsd->entries[0];
  entry.fourcc = MP4_FOURCC('a', 'v', 'c', '1');
  entry.len = 78;
  entry.buf.reset(new unsigned char[entry.len]);
  // Ascending bytes make a shifted or shortened copy of the entry visible in a comparison.
  for (uint32_t i = 0; i != entry.len; ++i) entry.buf[i] = static_cast<unsigned char>(i);

  stbl->stts = std::make_unique<stts_t>();
  stbl->stts->entry_count = 1;
  stbl->stts->entries.push_back({samples, 40});
  stbl->ctts = std::make_unique<ctts_t>();
  stbl->ctts->entry_count = 1;
  // Every sample is shown 80 units, two sample durations, after its decoding time.
  stbl->ctts->entries.push_back({samples, 80});
  stbl->stsc = std::make_unique<stsc_t>();
  stbl->stsc->entry_count = 1;
  // One sample per chunk, which is why the chunk offset table below needs as many entries as there
  // are samples.
  stbl->stsc->entries.push_back({0, 1, 1});
  stbl->stsz = std::make_unique<stsz_t>();
  // A common size of 0 means that each sample's size is listed in the table.
  stbl->stsz->sample_size = 0;
  stbl->stsz->sample_count = samples;
  stbl->stsz->entry_sizes.assign(samples, 512);
  stbl->stco = std::make_unique<stco_t>();
  stbl->stco->entry_count = samples;
  // Chunks lie back to back at the 512-byte sample size: 1000, 1512, 2024 and so on.
  for (uint32_t i = 0; i != samples; ++i) stbl->stco->chunk_offsets.push_back(1000 + 512ull * i);
  stbl->stss = std::make_unique<stss_t>();
  stbl->stss->entry_count = 1;
  // Sample numbers count from 1, so only the first sample is a keyframe.
  stbl->stss->sample_numbers.push_back(1);
  return trak;
}

}  // namespace wt
