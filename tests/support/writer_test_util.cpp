/*
 * Box writers run inside buffers filled with one known byte, so a write outside the range they
 * claim shows as a changed guard, and the bytes they made come back as strings. boxes_in splits
 * such a string by the size fields, and the lookups by type, by position and by body all go
 * through it, so a size that does not fit fails the test in each of them. The remaining functions
 * build record trees whose tables and durations agree with each other. They return raw pointers: a
 * track or node belongs to the caller until a movie or list takes it over.
 */
#include "writer_test_util.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mp4_io.h"

namespace wt {

namespace {

// Not zero, so that stray zeros written into a guard are noticed too.
constexpr unsigned char guard_byte = 0xA5;
constexpr size_t guard_size = 64;

bool untouched(unsigned char const* from, size_t n) {
  for (size_t i = 0; i != n; ++i)
    if (from[i] != guard_byte) return false;
  return true;
}

}  // namespace

std::string body_of(box_writer_t writer, void const* record) {
  // The size does not follow the record: 1,048,576 bytes less two guards of 64 leave 1,048,448 for
  // the body. A record must fit, since the checks run only after the writer has finished.
  std::vector<unsigned char> buffer(1 << 20, guard_byte);
  unsigned char* const start = buffer.data() + guard_size;
  unsigned char* const end = writer(record, start);
  // This must precede the guard checks: the second one reads 64 bytes from end, which would leave
  // the buffer if end lay beyond this limit.
  if (end < start || end > buffer.data() + buffer.size() - guard_size) {
    ADD_FAILURE() << "writer returned a position outside its buffer";
    return "";
  }
  EXPECT_TRUE(untouched(buffer.data(), guard_size)) << "writer wrote before its start";
  // Measured from the returned end, so a writer that returns too early a position fails just like
  // one that runs on.
  EXPECT_TRUE(untouched(end, guard_size)) << "writer wrote past the end it returned";
  return std::string(reinterpret_cast<char const*>(start), static_cast<size_t>(end - start));
}

std::string framed(char const* type, box_writer_t writer, void const* record) {
  return lt::box(type, body_of(writer, record));
}

std::string moov_bytes(moov_t* moov) {
  uint64_t const measured = moov_write_size(moov);
  std::vector<unsigned char> buffer(measured + guard_size, guard_byte);
  uint64_t const written = moov_write(moov, buffer.data());
  EXPECT_EQ(written, measured) << "measured size differs from the written one";
  EXPECT_TRUE(untouched(buffer.data() + measured, guard_size)) << "moov_write wrote past the measured size";
  if (written >= 8) {
    EXPECT_EQ(read_32(buffer.data()), written) << "stored size differs from the returned one";
  }
  // When more was written than measured, the result stops at the measured size and holds no guard
  // bytes: 500 measured and 520 written give 500.
  return std::string(reinterpret_cast<char const*>(buffer.data()),
                     static_cast<size_t>(std::min(written, measured)));
}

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
    // Sizes 0 and 1, which the format reserves for open-ended and 64-bit boxes, are refused here
    // as well; a size of 0 would also keep the loop in place forever.
    if (size < 8 || size > bytes.size() - pos) {
      ADD_FAILURE() << "box size " << size << " does not fit at " << pos;
      break;
    }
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
  // Looks at one level only and does not descend into the boxes it finds.
  for (box_t const& box : boxes_in(bytes))
    if (box.type == type) return box;
  ADD_FAILURE() << "no child " << type;
  return {};
}

unknown_atom_t* unknown(std::string const& bytes) {
  unknown_atom_t* atom = unknown_atom_init();
  atom->atom.assign(bytes.begin(), bytes.end());
  return atom;
}

void add_unknown(unknown_atoms_t& list, std::string const& bytes) {
  // slot is the owning pointer itself, not a node, so an empty list and the end of a long one are
  // the same case.
  unknown_atoms_t* slot = &list;
  while (*slot) slot = &(*slot)->next;
  slot->reset(unknown(bytes));
}

// With 3 samples the track lasts 120 units, 0.12 s at a timescale of 1000, and its chunks lie at
// 1000, 1512 and 2024.
trak_t* full_trak(uint32_t track_id, uint32_t samples) {
  trak_t* trak = trak_init();
  trak->tkhd.reset(tkhd_init());
  trak->tkhd->track_id = track_id;
  trak->tkhd->duration = 40 * samples;

  trak->edts.reset(edts_init());
  trak->edts->elst.reset(elst_init());
  trak->edts->elst->entry_count = 1;
  trak->edts->elst->entries.push_back({40ull * samples, 0, 1, 0});

  trak->mdia.reset(mdia_init());
  mdia_t* mdia = trak->mdia.get();
  mdia->mdhd.reset(mdhd_init());
  mdia->mdhd->timescale = 1000;
  mdia->mdhd->duration = 40 * samples;
  mdia->hdlr.reset(hdlr_init());
  mdia->hdlr->handler_type = MP4_FOURCC('v', 'i', 'd', 'e');
  mdia->hdlr->name = "VideoHandler";
  mdia->minf.reset(minf_init());
  minf_t* minf = mdia->minf.get();
  minf->vmhd.reset(vmhd_init());
  minf->dinf.reset(dinf_init());
  minf->dinf->dref.reset(dref_init());
  minf->dinf->dref->entry_count = 1;
  minf->dinf->dref->entries.resize(1);
  minf->dinf->dref->entries[0].flags = 1;

  minf->stbl.reset(stbl_init());
  stbl_t* stbl = minf->stbl.get();
  stbl->stsd.reset(stsd_init());
  stbl->stsd->entry_count = 1;
  stbl->stsd->entries.emplace_back();
  sample_entry_t& entry = stbl->stsd->entries[0];
  entry.fourcc = MP4_FOURCC('a', 'v', 'c', '1');
  entry.len = 78;
  entry.buf.reset(new unsigned char[entry.len]);
  // Counting values make a dropped or shifted byte visible in what is written.
  for (uint32_t i = 0; i != entry.len; ++i) entry.buf[i] = static_cast<unsigned char>(i);

  stbl->stts.reset(stts_init());
  stbl->stts->entry_count = 1;
  stbl->stts->entries.push_back({samples, 40});
  stbl->ctts.reset(ctts_init());
  stbl->ctts->entry_count = 1;
  stbl->ctts->entries.push_back({samples, 80});
  stbl->stsc.reset(stsc_init());
  stbl->stsc->entry_count = 1;
  stbl->stsc->entries.push_back({0, 1, 1});
  stbl->stsz.reset(stsz_init());
  // Zero means that the sizes are listed for each sample, so entry_sizes must hold sample_count
  // values.
  stbl->stsz->sample_size = 0;
  stbl->stsz->sample_count = samples;
  stbl->stsz->entry_sizes.assign(samples, 512);
  stbl->stco.reset(stco_init());
  stbl->stco->entry_count = samples;
  for (uint32_t i = 0; i != samples; ++i) stbl->stco->chunk_offsets.push_back(1000 + 512ull * i);
  stbl->stss.reset(stss_init());
  stbl->stss->entry_count = 1;
  stbl->stss->sample_numbers.push_back(1);
  return trak;
}

moov_t* movie_with(std::vector<trak_t*> const& traks) {
  moov_t* moov = moov_init();
  moov->mvhd.reset(mvhd_init());
  // Equal to the media timescale of full_trak, so its edit and header durations mean the same time
  // in both.
  moov->mvhd->timescale = 1000;
  for (trak_t* trak : traks) moov->traks.emplace_back(trak);
  return moov;
}

}  // namespace wt
