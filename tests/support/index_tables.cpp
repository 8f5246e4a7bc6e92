// Sample tables of a fragmented movie, rebuilt from the sample index so
// that the output assembly can trim and write it like any other movie.
#define MP4_UNIT "output_mp4"

#include "index_tables.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "mp4_io.h"
#include "output_mp4.h"

namespace {

// Samples of the index that consumers may read (the sentinel excluded).
uint32_t indexed_samples(trak_t const* trak) {
  return trak->samples.size() > trak->sample_count ? trak->sample_count : 0;
}

template <typename T>
T* fresh(std::unique_ptr<T>& slot) {
  slot = std::make_unique<T>();
  return slot.get();
}

// Consecutive samples with equal values share one entry {count, value}.
template <class Entry, class ValueOf>
void runs_of(trak_t const* trak, std::vector<Entry>* entries, uint32_t Entry::*value, ValueOf value_of) {
  entries->clear();
  for (uint32_t j = 0; j != trak->sample_count; ++j) {
    uint32_t const v = value_of(j);
    if (!entries->empty() && entries->back().*value == v) {
      ++entries->back().sample_count;
      continue;
    }
    Entry entry;
    entry.sample_count = 1;
    entry.*value = v;
    entries->push_back(entry);
  }
}

void build_stts(trak_t const* trak, stbl_t* stbl) {
  stts_t* stts = fresh(stbl->stts);
  auto const& samples = trak->samples;
  runs_of(trak, &stts->entries, &stts_entry_t::sample_delta,
          [&samples](uint32_t j) { return static_cast<uint32_t>(samples[j + 1].pts - samples[j].pts); });
  stts->entry_count = static_cast<uint32_t>(stts->entries.size());
}

// Only when some sample is displayed at another time than it is decoded.
void build_ctts(trak_t const* trak, stbl_t* stbl) {
  auto const& samples = trak->samples;
  auto const first = samples.begin();
  auto const last = first + trak->sample_count;
  if (std::all_of(first, last, [](trak_sample_t const& s) { return s.cto == 0; })) {
    stbl->ctts.reset();
    return;
  }
  ctts_t* ctts = fresh(stbl->ctts);
  runs_of(trak, &ctts->entries, &ctts_entry_t::sample_offset, [&samples](uint32_t j) { return samples[j].cto; });
  ctts->entry_count = static_cast<uint32_t>(ctts->entries.size());
  // Signed offsets, as the fragments' version 1 runs carry them.
  bool const negative =
      std::any_of(first, last, [](trak_sample_t const& s) { return static_cast<int32_t>(s.cto) < 0; });
  ctts->version = negative ? 1 : 0;
}

// Only when not every sample is a sync sample: without the table, every
// sample is one.
void build_stss(trak_t const* trak, stbl_t* stbl) {
  auto const& samples = trak->samples;
  std::vector<uint32_t> numbers;
  for (uint32_t j = 0; j != trak->sample_count; ++j)
    if (samples[j].flags & SAMPLE_FLAG_SYNC) numbers.push_back(j + 1);
  if (numbers.size() == trak->sample_count) {
    stbl->stss.reset();
    return;
  }
  stss_t* stss = fresh(stbl->stss);
  stss->entry_count = static_cast<uint32_t>(numbers.size());
  stss->sample_numbers = std::move(numbers);
}

void build_stsz(trak_t const* trak, stbl_t* stbl) {
  stsz_t* stsz = fresh(stbl->stsz);
  auto const& samples = trak->samples;
  stsz->sample_count = trak->sample_count;
  uint32_t const size = samples[0].size;
  bool const constant = size != 0 && std::all_of(samples.begin(), samples.begin() + trak->sample_count,
                                                 [size](trak_sample_t const& s) { return s.size == size; });
  if (constant) {
    stsz->sample_size = size;
    return;
  }
  stsz->entry_sizes.resize(trak->sample_count);
  for (uint32_t j = 0; j != trak->sample_count; ++j) stsz->entry_sizes[j] = samples[j].size;
}

// Consecutive samples, each starting where the one before it ends, form a
// chunk. Every sample keeps the sample description of the chunk it came in
// (a chunk of the movie's own tables, or a fragment's run); the first where
// none is known.
void build_chunks(trak_t* trak, stbl_t* stbl) {
  std::vector<trak_chunk_t> const old_chunks(
      trak->chunks.begin(), trak->chunks.begin() + std::min<size_t>(trak->chunk_count, trak->chunks.size()));
  auto const& samples = trak->samples;
  std::vector<trak_chunk_t> chunks;
  size_t c = 0;
  for (uint32_t j = 0; j != trak->sample_count; ++j) {
    while (c != old_chunks.size() && uint64_t{old_chunks[c].first_sample} + old_chunks[c].sample_count <= j)
      ++c;
    uint32_t const description = c != old_chunks.size() && old_chunks[c].first_sample <= j
                                     ? old_chunks[c].sample_description_index
                                     : 1;
    bool const joins = j != 0 && samples[j].pos == samples[j - 1].pos + samples[j - 1].size &&
                       chunks.back().sample_description_index == description;
    if (joins) {
      ++chunks.back().sample_count;
    } else {
      chunks.push_back({j, 1, description, samples[j].pos});
    }
  }

  stsc_t* stsc = fresh(stbl->stsc);
  stco_t* stco = fresh(stbl->stco);
  for (size_t k = 0; k != chunks.size(); ++k) {
    trak_chunk_t const& chunk = chunks[k];
    stco->chunk_offsets.push_back(chunk.offset);
    if (k != 0 && chunk.sample_count == chunks[k - 1].sample_count &&
        chunk.sample_description_index == chunks[k - 1].sample_description_index)
      continue;
    stsc->entries.push_back({static_cast<uint32_t>(k), chunk.sample_count, chunk.sample_description_index});
  }
  stsc->entry_count = static_cast<uint32_t>(stsc->entries.size());
  stsc->entries.emplace_back();  // the spare entry that the reader also leaves
  stco->entry_count = static_cast<uint32_t>(stco->chunk_offsets.size());
  trak->chunk_count = static_cast<uint32_t>(chunks.size());
  trak->chunks = std::move(chunks);
}

// Every sample lies inside the file; a fragment that points elsewhere
// (or whose offsets wrap around) cannot be served.
bool samples_in_file(trak_t const* trak, uint64_t file_size) {
  for (uint32_t j = 0; j != trak->sample_count; ++j) {
    trak_sample_t const& sample = trak->samples[j];
    if (sample.pos > file_size || sample.size > file_size - sample.pos) return false;
  }
  return true;
}

}  // namespace

bool moov_is_fragmented(moov_t const* moov) { return moov && moov->mvex; }

int moov_tables_from_index(mp4_context_t const* mp4_context, moov_t* moov, uint64_t file_size) {
  uint32_t const tracks = static_cast<uint32_t>(moov->traks.size());
  for (uint32_t i = 0; i != tracks; ++i) {
    trak_t* trak = moov->traks[i].get();
    stbl_t* stbl = trak ? trak_stbl(trak) : nullptr;
    if (!stbl || indexed_samples(trak) == 0) continue;  // left out by the assembly
    if (!samples_in_file(trak, file_size)) {
      MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "the samples of track %u lie outside the file\n",
               i + 1);
      return 0;
    }
    build_stts(trak, stbl);
    build_ctts(trak, stbl);
    build_stss(trak, stbl);
    build_stsz(trak, stbl);
    build_chunks(trak, stbl);
  }
  moov->mvex.reset();
  return 1;
}
