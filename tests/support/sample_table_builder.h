// Tracks and movies built record by record, for tests of the sample index
// and the split that need exact (or deliberately damaged) tables.
#ifndef LUMBREL_SAMPLE_TABLE_BUILDER_H
#define LUMBREL_SAMPLE_TABLE_BUILDER_H

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_box.h"

namespace stb {

constexpr uint32_t VIDE = MP4_FOURCC('v', 'i', 'd', 'e');
constexpr uint32_t SOUN = MP4_FOURCC('s', 'o', 'u', 'n');

// What one track's sample tables shall hold. An optional without a value leaves its box out of the
// track, while an empty vector gives a box with no entries; tests can tell these two cases apart.
struct track_tables {
  uint32_t handler = VIDE;
  uint32_t timescale = 1000;
  std::vector<stts_entry_t> stts;
  std::optional<std::vector<stsc_entry_t>> stsc = std::vector<stsc_entry_t>{};
  std::optional<std::vector<uint64_t>> chunk_offsets = std::vector<uint64_t>{};
  // stsz: a constant size, or (when 0) one size per sample.
  bool with_stsz = true;
  uint32_t sample_size = 0;
  // A value here may contradict the number of sizes. With a constant sample_size and no sizes, the
  // count in stsz is 0 unless it is set here.
  uint32_t stsz_sample_count = 0;  // 0: the number of sizes given
  std::vector<uint32_t> sizes;
  std::optional<std::vector<uint32_t>> stss;
  std::optional<std::vector<ctts_entry_t>> ctts;
  uint32_t ctts_version = 0;  // 1: signed offsets
};

// Copies the tables as they are, without checking them against each other, so damaged ones reach
// the code under test. Entry counts are taken from the vectors and thus match them; the stsz count
// is the one that can be made to differ.
inline std::unique_ptr<trak_t> make_trak(track_tables const& tables) {
  auto stbl = std::make_unique<stbl_t>();
  stbl->stsd = std::make_unique<stsd_t>();
  // Unlike the tables below, stts is there even when it has no entries.
  stbl->stts = std::make_unique<stts_t>();
  stbl->stts->entry_count = static_cast<uint32_t>(tables.stts.size());
  stbl->stts->entries = tables.stts;
  if (tables.stsc) {
    stbl->stsc = std::make_unique<stsc_t>();
    stbl->stsc->entry_count = static_cast<uint32_t>(tables.stsc->size());
    stbl->stsc->entries = *tables.stsc;
  }
  if (tables.chunk_offsets) {
    stbl->stco = std::make_unique<stco_t>();
    stbl->stco->entry_count = static_cast<uint32_t>(tables.chunk_offsets->size());
    stbl->stco->chunk_offsets = *tables.chunk_offsets;
  }
  if (tables.with_stsz) {
    stbl->stsz = std::make_unique<stsz_t>();
    stbl->stsz->sample_size = tables.sample_size;
    stbl->stsz->sample_count =
        tables.stsz_sample_count != 0 ? tables.stsz_sample_count : static_cast<uint32_t>(tables.sizes.size());
    stbl->stsz->entry_sizes = tables.sizes;
  }
  if (tables.stss) {
    stbl->stss = std::make_unique<stss_t>();
    stbl->stss->entry_count = static_cast<uint32_t>(tables.stss->size());
    stbl->stss->sample_numbers = *tables.stss;
  }
  if (tables.ctts) {
    stbl->ctts = std::make_unique<ctts_t>();
    stbl->ctts->version = tables.ctts_version;
    stbl->ctts->entry_count = static_cast<uint32_t>(tables.ctts->size());
    stbl->ctts->entries = *tables.ctts;
  }

  auto trak = std::make_unique<trak_t>();
  trak->tkhd = std::make_unique<tkhd_t>();
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->mdhd = std::make_unique<mdhd_t>();
  trak->mdia->mdhd->timescale = tables.timescale;
  trak->mdia->hdlr = std::make_unique<hdlr_t>();
  trak->mdia->hdlr->handler_type = tables.handler;
  trak->mdia->minf = std::make_unique<minf_t>();
  // Moving leaves the local stbl empty, so its tables have to be filled in before this.
  trak->mdia->minf->stbl = std::move(stbl);
  return trak;
}

// One chunk at `offset` holding `count` samples of `size` bytes, `delta`
// ticks each.
inline track_tables one_chunk_track(uint32_t handler, uint32_t timescale, uint32_t count, uint32_t delta,
                                  uint32_t size, uint64_t offset) {
  // For example, 25 samples of 100 bytes and 40 ticks at offset 48 with timescale 1000 last one
  // second and fill the bytes from 48 up to 2548.
  track_tables tables;
  tables.handler = handler;
  tables.timescale = timescale;
  tables.stts = {{count, delta}};
  // The run starts at chunk 0 here, whereas the stsc bytes that rb_sample_tables writes start it
  // at 1.
  tables.stsc = std::vector<stsc_entry_t>{{0, count, 1}};
  tables.chunk_offsets = std::vector<uint64_t>{offset};
  tables.sample_size = size;
  return tables;
}

// 1-based numbers 1, 1 + every, 1 + 2 * every, ... up to count.
inline std::vector<uint32_t> every_nth(uint32_t count, uint32_t every) {
  // A count of 10 and an every of 4 give 1, 5, 9; a count of 0 gives none. The step has to be at
  // least 1, or n would never pass count.
  std::vector<uint32_t> numbers;
  for (uint32_t n = 1; n <= count; n += every) numbers.push_back(n);
  return numbers;
}

// The movie's timescale is separate from those of its tracks, which each table sets for itself.
// Tracks keep the order of the vector.
inline std::unique_ptr<moov_t> make_moov(uint32_t timescale, std::vector<track_tables> const& tracks) {
  auto moov = std::make_unique<moov_t>();
  moov->mvhd = std::make_unique<mvhd_t>();
  moov->mvhd->timescale = timescale;
  for (track_tables const& tables : tracks) moov->traks.push_back(make_trak(tables));
  return moov;
}

// "unit.123: ..." becomes "unit.N: ..." on every line: the numbers are the
// emitting statements' own.
inline std::string without_line_number(std::string const& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t const dot = line.find('.');
    size_t const colon = line.find(':');
    // The first dot and the first colon of the line must enclose digits and nothing else:
    // "unit.123: x" changes, "unit.c: x" does not. The last condition rules out "unit.: x", where
    // no digit stands between them.
    if (dot != std::string::npos && colon != std::string::npos && dot < colon &&
        line.find_first_not_of("0123456789", dot + 1) == colon && colon > dot + 1)
      line = line.substr(0, dot + 1) + "N" + line.substr(colon);
    // Each line gets a newline, even a last one that had none, so an expected text should pass
    // through here as well.
    out += line + "\n";
  }
  return out;
}

}  // namespace stb

#endif
