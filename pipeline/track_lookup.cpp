/*
 * Keeps running totals of the run-length sample tables, so that a sample, time or chunk is found
 * by binary search and then by arithmetic inside the run found. build_track_lookup computes the
 * totals, and the lookup functions read them beside the track's own tables. The time and keyframe
 * lookups go back to the walking functions when the lookup is null or not built. The chunk lookups
 * and sample_reader_t have no such way back: with samples_in_tables set they dereference the
 * lookup, so it must be built first. The reader searches once for its starting point and then
 * steps forward by counting down what is left of each run.
 */
#include "track_lookup.h"

#include <algorithm>

#include "mp4_io_query.h"

namespace {

// Index of the run holding sample j: the last run starting at or before it
// (runs of no samples start where the next one does, so never that one).
size_t run_of(std::vector<uint64_t> const& first_sample, uint64_t j) {
  // With starts {0, 10, 10, 25}, sample 10 gives 3 - 1 = 2, passing over the empty run 1. The
  // first start is 0, so the subtraction cannot wrap. A j at or past the closing total would yield
  // the index of that total, which is no run, so callers keep j below it.
  return static_cast<size_t>(std::upper_bound(first_sample.begin(), first_sample.end(), j) -
                             first_sample.begin()) -
         1;
}

bool aided(track_lookup_t const* lookup) { return lookup != nullptr && lookup->built; }

}  // namespace

// A lookup returned early keeps built false, which sends the time and keyframe lookups to the walk
// instead of to half-filled totals.
track_lookup_t build_track_lookup(trak_t const* trak) {
  track_lookup_t lookup;
  stbl_t const* stbl = trak_stbl(trak);
  if (!stbl || !stbl->stts) return lookup;
  // The walk counts samples in 32 bits and times in 64; where either would
  // wrap, the aids could disagree with it, so there are none.
  stts_t const* stts = stbl->stts.get();
  size_t const entries = table_size(stts->entry_count, stts->entries);
  lookup.stts_first_sample.reserve(entries + 1);
  lookup.stts_first_time.reserve(entries + 1);
  uint64_t sample = 0;
  uint64_t time = 0;
  for (size_t i = 0; i != entries; ++i) {
    lookup.stts_first_sample.push_back(sample);
    lookup.stts_first_time.push_back(time);
    stts_entry_t const& entry = stts->entries[i];
    // Widened before multiplying, since a run's duration can exceed 32 bits even when its count
    // and delta do not.
    uint64_t const span = uint64_t{entry.sample_count} * entry.sample_delta;
    if (__builtin_add_overflow(time, span, &time)) return track_lookup_t{};
    sample += entry.sample_count;
  }
  if (sample > UINT32_MAX) return track_lookup_t{};
  // The closing totals give the last run an end like any other: entry i + 1 minus a sample is what
  // remains of run i, and back() is the track's sample count or duration.
  lookup.stts_first_sample.push_back(sample);
  lookup.stts_first_time.push_back(time);

  if (ctts_t const* ctts = stbl->ctts.get()) {
    size_t const count = table_size(ctts->entry_count, ctts->entries);
    lookup.ctts_first_sample.reserve(count + 1);
    uint64_t first = 0;
    for (size_t i = 0; i != count; ++i) {
      lookup.ctts_first_sample.push_back(first);
      first += ctts->entries[i].sample_count;
    }
    lookup.ctts_first_sample.push_back(first);
  }
  if (trak->samples_in_tables) {
    stsc_t const* stsc = stbl->stsc.get();
    size_t const runs = table_size(stsc->entry_count, stsc->entries);
    uint64_t const chunks = trak->chunk_count;
    lookup.stsc_first_sample.reserve(runs + 1);
    uint64_t first = 0;
    for (size_t i = 0; i != runs; ++i) {
      lookup.stsc_first_sample.push_back(first);
      // A run reaches up to the next run's first chunk, the last one up to the chunk count. Runs
      // starting at chunks 0 and 3 with 5 and 2 samples per chunk, in a track of 5 chunks, give
      // the starts 0, 15 and the total 19.
      uint64_t const end = i + 1 != runs ? stsc->entries[i + 1].first_chunk : chunks;
      first += (end - stsc->entries[i].first_chunk) * stsc->entries[i].samples_per_chunk;
    }
    lookup.stsc_first_sample.push_back(first);
  }
  if (stss_t const* stss = stbl->stss.get()) {
    size_t const count = table_size(stss->entry_count, stss->sample_numbers);
    auto const& numbers = stss->sample_numbers;
    // A number 0, a duplicate or a step backwards clears the flag, and keyframes are then found by
    // the walk. An empty table counts as sorted.
    lookup.stss_sorted = count == 0 || numbers[0] != 0;
    for (size_t i = 1; i < count && lookup.stss_sorted; ++i) lookup.stss_sorted = numbers[i - 1] < numbers[i];
  }
  lookup.built = true;
  return lookup;
}

uint64_t track_lookup_bytes(track_lookup_t const& lookup) {
  return sizeof lookup + table_bytes(lookup.stts_first_sample) + table_bytes(lookup.stts_first_time) +
         table_bytes(lookup.ctts_first_sample) + table_bytes(lookup.stsc_first_sample);
}

// Rounds up to the first sample that starts at or after the time; a time past the end gives the
// total sample count. With 10 samples of delta 100 and then 5 of delta 200, time 1250 falls in run
// 1 (base 1000): (250 + 199) / 200 = 2, so sample 12, which starts at 1400.
uint32_t lookup_sample_at(trak_t const* trak, track_lookup_t const* lookup, uint64_t time) {
  stts_t const* stts = trak_stbl(trak)->stts.get();
  if (!aided(lookup)) return stts_get_sample(stts, time);
  // The first run that ends at or after the time.
  auto const& ends = lookup->stts_first_time;
  // The search skips element 0, the start of run 0, so that each element compared is the end of a
  // run; hence the 1 taken off to get the run's index.
  auto const it = std::lower_bound(ends.begin() + 1, ends.end(), time);
  if (it == ends.end()) return static_cast<uint32_t>(lookup->stts_first_sample.back());
  size_t const i = static_cast<size_t>(it - ends.begin()) - 1;
  uint64_t const base = ends[i];
  uint32_t const before = static_cast<uint32_t>(lookup->stts_first_sample[i]);
  stts_entry_t const& entry = stts->entries[i];
  // Returning here also keeps a zero delta out of the division below.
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

// Works on sample numbers counted from 1, as stss stores them. The result is the last sync sample
// at or before the given one, or the first sync sample when none precedes it: with {5, 31, 61}, 45
// gives 31, 70 gives 61 and 2 gives 5.
uint32_t lookup_nearest_keyframe(trak_t const* trak, track_lookup_t const* lookup, uint32_t sample) {
  stbl_t const* stbl = trak_stbl(trak);
  if (!stbl->stss || !aided(lookup) || !lookup->stss_sorted) return stbl_get_nearest_keyframe(stbl, sample);
  stss_t const* stss = stbl->stss.get();
  auto const first = stss->sample_numbers.begin();
  auto const last = first + static_cast<std::ptrdiff_t>(table_size(stss->entry_count, stss->sample_numbers));
  if (first == last) return sample;
  auto const it = std::lower_bound(first, last, sample);
  if (it == last) return *(last - 1);
  if (*it == sample) return sample;
  return it != first ? *(it - 1) : *it;
}

trak_chunk_t lookup_chunk(trak_t const* trak, track_lookup_t const* lookup, uint32_t k) {
  if (!trak->samples_in_tables) return trak->chunks[k];
  stbl_t const* stbl = trak_stbl(trak);
  auto const& runs = stbl->stsc->entries;
  // Taken from the totals and not from runs.size(), because the entries may end in a spare one
  // that must not be searched.
  size_t const held_runs = lookup->stsc_first_sample.size() - 1;
  // The last run starting at or before the chunk.
  size_t const r = static_cast<size_t>(std::upper_bound(runs.begin(), runs.begin() + held_runs, k,
                                                        [](uint32_t c, stsc_entry_t const& run) {
                                                          return c < run.first_chunk;
                                                        }) -
                                       runs.begin()) -
                   1;
  stsc_entry_t const& run = runs[r];
  trak_chunk_t chunk;
  // In the run that starts at chunk 3 with sample 15 and 2 samples per chunk, chunk 4 begins at 15
  // + 1 * 2 = 17.
  chunk.first_sample = static_cast<uint32_t>(lookup->stsc_first_sample[r] +
                                             uint64_t{k - run.first_chunk} * run.samples_per_chunk);
  chunk.sample_count = run.samples_per_chunk;
  chunk.sample_description_index = run.sample_description_index;
  chunk.offset = stbl->stco->chunk_offsets[k];
  return chunk;
}

uint32_t lookup_chunk_of(trak_t const* trak, track_lookup_t const* lookup, uint32_t s) {
  if (!trak->samples_in_tables) {
    // The first chunk that reaches past s.
    auto const held_end = trak->chunks.begin() + trak->chunk_count;
    // Chunks without samples end at or before s like the ones ahead of them, so the search passes
    // over them too.
    return static_cast<uint32_t>(std::partition_point(trak->chunks.begin(), held_end,
                                                      [s](trak_chunk_t const& k) {
                                                        return uint64_t{k.first_sample} + k.sample_count <= s;
                                                      }) -
                                 trak->chunks.begin());
  }
  size_t const r = run_of(lookup->stsc_first_sample, s);
  stsc_entry_t const& run = trak_stbl(trak)->stsc->entries[r];
  // The run found holds samples, so samples_per_chunk is not 0 here. Sample 18 in a run starting
  // at chunk 3 with sample 15 and 2 per chunk lies in chunk 3 + 3 / 2 = 4.
  return static_cast<uint32_t>(run.first_chunk + (s - lookup->stsc_first_sample[r]) / run.samples_per_chunk);
}

sample_reader_t::sample_reader_t(trak_t const* trak, track_lookup_t const* lookup, uint32_t first)
    : trak_(trak), stbl_(trak_stbl(trak)), j_(first), lookup_(lookup) {
  if (!trak->samples_in_tables) {
    if (first < trak->samples.size()) pos_ = trak->samples[first].pos;
    return;
  }
  if (first >= trak->sample_count) return;  // read nothing
  // The runs holding the first sample.
  stts_ = run_of(lookup->stts_first_sample, first);
  // The count includes the current sample: starting at 12 in a run that ends before 15 leaves 3.
  stts_left_ = lookup->stts_first_sample[stts_ + 1] - first;
  if (stbl_->ctts) {
    ctts_ = run_of(lookup->ctts_first_sample, first);
    ctts_left_ = lookup->ctts_first_sample[ctts_ + 1] - first;
  }
  chunk_ = lookup_chunk_of(trak, lookup, first);
  trak_chunk_t const chunk = lookup_chunk(trak, lookup, chunk_);
  chunk_end_ = uint64_t{chunk.first_sample} + chunk.sample_count;
  pos_ = chunk.offset;
  stsz_t const* stsz = stbl_->stsz.get();
  // The table holds offsets of chunks, not of samples, so the sizes of the samples ahead of the
  // first one in its chunk are added up.
  for (uint32_t k = chunk.first_sample; k != first; ++k)
    pos_ += stsz->sample_size != 0 ? stsz->sample_size : stsz->entry_sizes[k];
}

uint64_t sample_reader_t::delta() const {
  // The last sample takes its duration from the sentinel entry that follows it in the index.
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
  // Must come before the increment, because size() reads the sample at j_.
  pos_ += size();
  ++j_;
  // Past the last sample there is no further run or chunk, so the steps below would read beyond
  // the tables. pos_ is left at the end of the last sample.
  if (j_ >= trak_->sample_count) return;
  // Runs of no samples are passed over.
  if (--stts_left_ == 0) {
    do ++stts_;
    while (stbl_->stts->entries[stts_].sample_count == 0);
    stts_left_ = stbl_->stts->entries[stts_].sample_count;
  }
  // Counted apart from stts, as the two tables split the same samples into runs of their own.
  if (stbl_->ctts && --ctts_left_ == 0) {
    do ++ctts_;
    while (stbl_->ctts->entries[ctts_].sample_count == 0);
    ctts_left_ = stbl_->ctts->entries[ctts_].sample_count;
  }
  // Every chunk of ordered runs holds samples: the next one begins here.
  if (j_ == chunk_end_) {
    // Chunks need not follow one another in the file, so the position summed from sizes gives way
    // to the new chunk's own offset.
    trak_chunk_t const chunk = lookup_chunk(trak_, lookup_, ++chunk_);
    chunk_end_ = uint64_t{chunk.first_sample} + chunk.sample_count;
    pos_ = chunk.offset;
  }
}
