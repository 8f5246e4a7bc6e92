#include "track_lookup.h"

#include <algorithm>

#include "mp4_io_query.h"

namespace {

template <typename T>
size_t held(uint32_t count, std::vector<T> const& entries) {
  return std::min<size_t>(count, entries.size());
}

template <typename T>
uint64_t vector_bytes(std::vector<T> const& v) {
  return v.capacity() * sizeof(T);
}

// Index of the run holding sample j: the last run starting at or before it
// (runs of no samples start where the next one does, so never that one).
size_t run_of(std::vector<uint64_t> const& first_sample, uint64_t j) {
  return static_cast<size_t>(std::upper_bound(first_sample.begin(), first_sample.end(), j) -
                             first_sample.begin()) -
         1;
}

bool aided(track_lookup_t const* lookup) { return lookup != nullptr && lookup->built; }

}  // namespace

track_lookup_t build_track_lookup(trak_t const* trak) {
  track_lookup_t lookup;
  stbl_t const* stbl = trak_stbl(trak);
  if (!stbl || !stbl->stts) return lookup;
  // The walk counts samples in 32 bits and times in 64; where either would
  // wrap, the aids could disagree with it, so there are none.
  stts_t const* stts = stbl->stts.get();
  size_t const entries = held(stts->entry_count, stts->entries);
  lookup.stts_first_sample.reserve(entries + 1);
  lookup.stts_first_time.reserve(entries + 1);
  uint64_t sample = 0;
  uint64_t time = 0;
  for (size_t i = 0; i != entries; ++i) {
    lookup.stts_first_sample.push_back(sample);
    lookup.stts_first_time.push_back(time);
    stts_entry_t const& entry = stts->entries[i];
    uint64_t const span = uint64_t{entry.sample_count} * entry.sample_delta;
    if (__builtin_add_overflow(time, span, &time)) return track_lookup_t{};
    sample += entry.sample_count;
  }
  if (sample > UINT32_MAX) return track_lookup_t{};
  lookup.stts_first_sample.push_back(sample);
  lookup.stts_first_time.push_back(time);

  if (ctts_t const* ctts = stbl->ctts.get()) {
    size_t const count = held(ctts->entry_count, ctts->entries);
    lookup.ctts_first_sample.reserve(count + 1);
    uint64_t first = 0;
    for (size_t i = 0; i != count; ++i) {
      lookup.ctts_first_sample.push_back(first);
      first += ctts->entries[i].sample_count;
    }
    lookup.ctts_first_sample.push_back(first);
  }
  if (stss_t const* stss = stbl->stss.get()) {
    size_t const count = held(stss->entry_count, stss->sample_numbers);
    auto const& numbers = stss->sample_numbers;
    lookup.stss_sorted = count == 0 || numbers[0] != 0;
    for (size_t i = 1; i < count && lookup.stss_sorted; ++i) lookup.stss_sorted = numbers[i - 1] < numbers[i];
  }
  lookup.built = true;
  return lookup;
}

uint64_t track_lookup_bytes(track_lookup_t const& lookup) {
  return sizeof lookup + vector_bytes(lookup.stts_first_sample) + vector_bytes(lookup.stts_first_time) +
         vector_bytes(lookup.ctts_first_sample);
}

uint32_t lookup_sample_at(trak_t const* trak, track_lookup_t const* lookup, uint64_t time) {
  stts_t const* stts = trak_stbl(trak)->stts.get();
  if (!aided(lookup)) return stts_get_sample(stts, time);
  // The first run that ends at or after the time.
  auto const& ends = lookup->stts_first_time;
  auto const it = std::lower_bound(ends.begin() + 1, ends.end(), time);
  if (it == ends.end()) return static_cast<uint32_t>(lookup->stts_first_sample.back());
  size_t const i = static_cast<size_t>(it - ends.begin()) - 1;
  uint64_t const base = ends[i];
  uint32_t const before = static_cast<uint32_t>(lookup->stts_first_sample[i]);
  stts_entry_t const& entry = stts->entries[i];
  if (time <= base || entry.sample_delta == 0) return before;
  uint64_t const delta = entry.sample_delta;
  uint64_t const within = std::min<uint64_t>((time - base + delta - 1) / delta, entry.sample_count);
  return before + static_cast<uint32_t>(within);
}

uint64_t lookup_time_of(trak_t const* trak, track_lookup_t const* lookup, uint32_t sample) {
  stts_t const* stts = trak_stbl(trak)->stts.get();
  if (!aided(lookup)) return stts_get_time(stts, sample);
  auto const& firsts = lookup->stts_first_sample;
  if (sample >= firsts.back()) return lookup->stts_first_time.back();  // the end of the track
  size_t const i = run_of(firsts, sample);
  return lookup->stts_first_time[i] + uint64_t{stts->entries[i].sample_delta} * (sample - firsts[i]);
}

uint32_t lookup_nearest_keyframe(trak_t const* trak, track_lookup_t const* lookup, uint32_t sample) {
  stbl_t const* stbl = trak_stbl(trak);
  if (!stbl->stss || !aided(lookup) || !lookup->stss_sorted) return stbl_get_nearest_keyframe(stbl, sample);
  stss_t const* stss = stbl->stss.get();
  auto const first = stss->sample_numbers.begin();
  auto const last = first + static_cast<std::ptrdiff_t>(held(stss->entry_count, stss->sample_numbers));
  if (first == last) return sample;
  auto const it = std::lower_bound(first, last, sample);
  if (it == last) return *(last - 1);
  if (*it == sample) return sample;
  return it != first ? *(it - 1) : *it;
}

sample_reader_t::sample_reader_t(trak_t const* trak, track_lookup_t const* lookup, uint32_t first)
    : trak_(trak), stbl_(trak_stbl(trak)), j_(first) {
  if (!trak->samples_in_tables) {
    if (first < trak->samples.size()) pos_ = trak->samples[first].pos;
    return;
  }
  if (first >= trak->sample_count) return;  // read nothing
  // The runs holding the first sample: found, or walked to.
  stts_t const* stts = stbl_->stts.get();
  ctts_t const* ctts = stbl_->ctts.get();
  if (aided(lookup)) {
    stts_ = run_of(lookup->stts_first_sample, first);
    stts_left_ = lookup->stts_first_sample[stts_ + 1] - first;
    if (ctts) {
      ctts_ = run_of(lookup->ctts_first_sample, first);
      ctts_left_ = lookup->ctts_first_sample[ctts_ + 1] - first;
    }
  } else {
    uint64_t before = 0;
    while (before + stts->entries[stts_].sample_count <= first) before += stts->entries[stts_++].sample_count;
    stts_left_ = before + stts->entries[stts_].sample_count - first;
    before = 0;
    if (ctts) {
      while (before + ctts->entries[ctts_].sample_count <= first) before += ctts->entries[ctts_++].sample_count;
      ctts_left_ = before + ctts->entries[ctts_].sample_count - first;
    }
  }
  auto const& chunks = trak->chunks;
  auto const after = std::upper_bound(chunks.begin(), chunks.begin() + trak->chunk_count, first,
                                      [](uint32_t j, trak_chunk_t const& c) { return j < c.first_sample; });
  chunk_ = static_cast<size_t>(after - chunks.begin()) - 1;
  pos_ = chunks[chunk_].offset;
  stsz_t const* stsz = stbl_->stsz.get();
  for (uint32_t k = chunks[chunk_].first_sample; k != first; ++k)
    pos_ += stsz->sample_size != 0 ? stsz->sample_size : stsz->entry_sizes[k];
}

uint64_t sample_reader_t::delta() const {
  if (!trak_->samples_in_tables) return trak_->samples[j_ + 1].pts - trak_->samples[j_].pts;
  return stbl_->stts->entries[stts_].sample_delta;
}

uint32_t sample_reader_t::cto() const {
  if (!trak_->samples_in_tables) return trak_->samples[j_].cto;
  return stbl_->ctts ? stbl_->ctts->entries[ctts_].sample_offset : 0;
}

uint32_t sample_reader_t::size() const {
  if (!trak_->samples_in_tables) return trak_->samples[j_].size;
  stsz_t const* stsz = stbl_->stsz.get();
  return stsz->sample_size != 0 ? stsz->sample_size : stsz->entry_sizes[j_];
}

void sample_reader_t::next() {
  if (!trak_->samples_in_tables) {
    ++j_;
    if (j_ < trak_->samples.size()) pos_ = trak_->samples[j_].pos;
    return;
  }
  pos_ += size();
  ++j_;
  if (j_ >= trak_->sample_count) return;
  // Runs of no samples are passed over, as are chunks that hold none.
  if (--stts_left_ == 0) {
    do ++stts_;
    while (stbl_->stts->entries[stts_].sample_count == 0);
    stts_left_ = stbl_->stts->entries[stts_].sample_count;
  }
  if (stbl_->ctts && --ctts_left_ == 0) {
    do ++ctts_;
    while (stbl_->ctts->entries[ctts_].sample_count == 0);
    ctts_left_ = stbl_->ctts->entries[ctts_].sample_count;
  }
  auto const& chunks = trak_->chunks;
  if (j_ >= uint64_t{chunks[chunk_].first_sample} + chunks[chunk_].sample_count) {
    do ++chunk_;
    while (chunks[chunk_].sample_count == 0);
    pos_ = chunks[chunk_].offset;
  }
}
