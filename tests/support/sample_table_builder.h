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

struct track_spec {
  uint32_t handler = VIDE;
  uint32_t timescale = 1000;
  std::vector<stts_entry_t> stts;
  std::optional<std::vector<stsc_entry_t>> stsc = std::vector<stsc_entry_t>{};
  std::optional<std::vector<uint64_t>> chunk_offsets = std::vector<uint64_t>{};
  // stsz: a constant size, or (when 0) one size per sample.
  bool with_stsz = true;
  uint32_t sample_size = 0;
  uint32_t stsz_sample_count = 0;  // 0: the number of sizes given
  std::vector<uint32_t> sizes;
  std::optional<std::vector<uint32_t>> stss;
  std::optional<std::vector<ctts_entry_t>> ctts;
};

inline std::unique_ptr<trak_t> make_trak(track_spec const& spec) {
  auto stbl = std::make_unique<stbl_t>();
  stbl->stsd = std::make_unique<stsd_t>();
  stbl->stts = std::make_unique<stts_t>();
  stbl->stts->entry_count = static_cast<uint32_t>(spec.stts.size());
  stbl->stts->entries = spec.stts;
  if (spec.stsc) {
    stbl->stsc = std::make_unique<stsc_t>();
    stbl->stsc->entry_count = static_cast<uint32_t>(spec.stsc->size());
    stbl->stsc->entries = *spec.stsc;
  }
  if (spec.chunk_offsets) {
    stbl->stco = std::make_unique<stco_t>();
    stbl->stco->entry_count = static_cast<uint32_t>(spec.chunk_offsets->size());
    stbl->stco->chunk_offsets = *spec.chunk_offsets;
  }
  if (spec.with_stsz) {
    stbl->stsz = std::make_unique<stsz_t>();
    stbl->stsz->sample_size = spec.sample_size;
    stbl->stsz->sample_count =
        spec.stsz_sample_count != 0 ? spec.stsz_sample_count : static_cast<uint32_t>(spec.sizes.size());
    stbl->stsz->entry_sizes = spec.sizes;
  }
  if (spec.stss) {
    stbl->stss = std::make_unique<stss_t>();
    stbl->stss->entry_count = static_cast<uint32_t>(spec.stss->size());
    stbl->stss->sample_numbers = *spec.stss;
  }
  if (spec.ctts) {
    stbl->ctts = std::make_unique<ctts_t>();
    stbl->ctts->entry_count = static_cast<uint32_t>(spec.ctts->size());
    stbl->ctts->entries = *spec.ctts;
  }

  auto trak = std::make_unique<trak_t>();
  trak->tkhd = std::make_unique<tkhd_t>();
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->mdhd = std::make_unique<mdhd_t>();
  trak->mdia->mdhd->timescale = spec.timescale;
  trak->mdia->hdlr = std::make_unique<hdlr_t>();
  trak->mdia->hdlr->handler_type = spec.handler;
  trak->mdia->minf = std::make_unique<minf_t>();
  trak->mdia->minf->stbl = std::move(stbl);
  return trak;
}

// One chunk at `offset` holding `count` samples of `size` bytes, `delta`
// ticks each.
inline track_spec one_chunk_track(uint32_t handler, uint32_t timescale, uint32_t count, uint32_t delta,
                                  uint32_t size, uint64_t offset) {
  track_spec spec;
  spec.handler = handler;
  spec.timescale = timescale;
  spec.stts = {{count, delta}};
  spec.stsc = std::vector<stsc_entry_t>{{0, count, 1}};
  spec.chunk_offsets = std::vector<uint64_t>{offset};
  spec.sample_size = size;
  return spec;
}

// 1-based numbers 1, 1 + every, 1 + 2 * every, ... up to count.
inline std::vector<uint32_t> every_nth(uint32_t count, uint32_t every) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = 1; n <= count; n += every) numbers.push_back(n);
  return numbers;
}

inline std::unique_ptr<moov_t> make_moov(uint32_t timescale, std::vector<track_spec> const& tracks) {
  auto moov = std::make_unique<moov_t>();
  moov->mvhd = std::make_unique<mvhd_t>();
  moov->mvhd->timescale = timescale;
  for (track_spec const& spec : tracks) moov->traks[moov->track_count++] = make_trak(spec);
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
    if (dot != std::string::npos && colon != std::string::npos && dot < colon &&
        line.find_first_not_of("0123456789", dot + 1) == colon && colon > dot + 1)
      line = line.substr(0, dot + 1) + "N" + line.substr(colon);
    out += line + "\n";
  }
  return out;
}

}  // namespace stb

#endif
