// The directory of a track read from its sample index: the plain road's,
// every sample in memory, which the tests hold the prepared directories to.
#include "index_samples.h"

#include <algorithm>
#include <vector>

namespace {

// The sync samples of an index, 0-based and in order: the only per-sample
// list the directory keeps beside the index.
std::vector<uint32_t> sync_samples(trak_t const* trak) {
  // Ascending order comes from the walk itself, and the reader's binary searches depend on it.
  std::vector<uint32_t> syncs;
  for (uint32_t j = 0; j != trak->sample_count; ++j)
    if (trak->samples[j].flags & SAMPLE_FLAG_SYNC) syncs.push_back(j);
  return syncs;
}

// How an index's tables are written (see track_reader_t).
struct table_form_t {
  // False means that every sample is a sync sample, not that none is.
  bool sync_table = false;
  // 0 means that the sizes differ and must be asked for sample by sample.
  uint32_t constant_size = 0;
  bool offsets = false;
  bool signed_offsets = false;
};

// A fragmented track's form is its samples' own, as tables rebuilt from
// them would be: a size table unless one non-zero size holds for all,
// offsets when some is not 0 (signed when some is negative), a sync table
// when some sample is not a sync sample. One pass, with the least offset.
table_form_t form_of_samples(trak_t const* trak, int32_t* least_offset) {
  table_form_t form;
  auto const& samples = trak->samples;
  // Needs at least one sample, which samples_from_index makes sure of.
  form.constant_size = samples[0].size;
  for (uint32_t j = 0; j != trak->sample_count; ++j) {
    trak_sample_t const& s = samples[j];
    // The index keeps the offset's bits unsigned: 0xFFFFFC00 is -1024.
    int32_t const cto = static_cast<int32_t>(s.cto);
    *least_offset = std::min(*least_offset, cto);
    form.offsets = form.offsets || cto != 0;
    form.sync_table = form.sync_table || !(s.flags & SAMPLE_FLAG_SYNC);
    // Once 0, it stays 0: sizes 100, 100, 90, 100 leave 100, 100, 0, 0.
    if (s.size != form.constant_size) form.constant_size = 0;
  }
  // The least offset starts from 0, so it never rises above 0: offsets that are all 512 still give
  // 0, and unsigned.
  form.signed_offsets = *least_offset < 0;
  return form;
}

// Any other track's form is its tables'.
table_form_t form_of_tables(trak_t const* trak, int32_t* least_offset) {
  // The tables' presence decides, not their content: a ctts full of zeros still counts as offsets,
  // and version 1 as signed even when no offset is negative.
  stbl_t const* stbl = trak_stbl(trak);
  table_form_t form;
  form.sync_table = stbl && stbl->stss;
  form.constant_size = stbl && stbl->stsz ? stbl->stsz->sample_size : 0;
  form.offsets = stbl && stbl->ctts;
  form.signed_offsets = form.offsets && stbl->ctts->version == 1;
  for (uint32_t j = 0; j != trak->sample_count; ++j)
    *least_offset = std::min(*least_offset, static_cast<int32_t>(trak->samples[j].cto));
  return form;
}

// Holds a pointer to the track, not a copy of its samples, so the track must outlive the directory
// and stay unchanged.
class index_samples_t final : public track_samples_t {
 public:
  index_samples_t(trak_t const* trak, bool fragmented) : trak_(trak) {
    // Done in the body, after the members' initializers have run. In the initializer list,
    // least_offset_, declared later, would be set back to 0 after the form had been worked out.
    form_ = fragmented ? form_of_samples(trak, &least_offset_) : form_of_tables(trak, &least_offset_);
    if (form_.sync_table) syncs_ = sync_samples(trak);
    // The smaller of the declared count and the entries present, so that chunk lookups stay inside
    // the vector.
    chunks_ = static_cast<uint32_t>(std::min<size_t>(trak->chunk_count, trak->chunks.size()));
  }
  uint32_t count() const override { return trak_->sample_count; }
  // The track's own index is not included in the sum.
  uint64_t bytes() const override { return sizeof *this + table_bytes(syncs_); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  trak_t const* trak_;
  table_form_t form_;
  std::vector<uint32_t> syncs_;
  uint32_t chunks_ = 0;
  int32_t least_offset_ = 0;
};

// Answers from the directory's memory by reference, so the directory must outlive each reader it
// opens.
class index_reader_t final : public track_reader_t {
 public:
  explicit index_reader_t(index_samples_t const& d) : d_(d), samples_(d.trak_->samples) {}

  uint32_t count() const override { return d_.count(); }
  uint32_t chunk_count() const override { return d_.chunks_; }
  bool has_sync_table() const override { return d_.form_.sync_table; }
  uint32_t constant_size() const override { return d_.form_.constant_size; }
  bool has_offsets() const override { return d_.form_.offsets; }
  bool signed_offsets() const override { return d_.form_.signed_offsets; }

  // Times count from the first sample. For j at or beyond the count, the extra entry behind the
  // last sample gives the end of the track.
  uint64_t time_of(uint32_t j) override { return samples_[std::min(j, count())].pts - samples_[0].pts; }
  // The first sample that starts at or after t, or the count when none does. With starts 0, 40,
  // 80, t = 40 gives 1 and t = 41 gives 2. The search needs times that never decrease.
  uint32_t sample_at(uint64_t t) override {
    uint64_t const origin = samples_[0].pts;
    auto const end = samples_.begin() + count();
    return static_cast<uint32_t>(std::partition_point(samples_.begin(), end,
                                                      [origin, t](trak_sample_t const& sample) {
                                                        return sample.pts - origin < t;
                                                      }) -
                                 samples_.begin());
  }
  int32_t offset_of(uint32_t j) override { return j < count() ? static_cast<int32_t>(samples_[j].cto) : 0; }
  int32_t least_offset() const override { return d_.least_offset_; }
  bool is_sync(uint32_t j) override { return j < count() && (samples_[j].flags & SAMPLE_FLAG_SYNC) != 0; }
  uint32_t sync_at_or_before(uint32_t j) override {
    uint32_t const n = count();
    // Without a table each sample is its own sync sample; a table that lists none gives j back
    // too, so callers that need a real one check is_sync.
    if (!d_.form_.sync_table || d_.syncs_.empty() || n == 0) return std::min(j, n);
    auto const& syncs = d_.syncs_;
    auto const it = std::upper_bound(syncs.begin(), syncs.end(), std::min(j, n - 1));
    // With syncs 50 and 100, j = 60 gives 50, but j = 20 gives 50 as well: ahead of the first sync
    // sample the answer lies after j.
    return it == syncs.begin() ? syncs.front() : *(it - 1);
  }
  uint32_t sync_after(uint32_t j) override {
    uint32_t const n = count();
    if (!d_.form_.sync_table) return j < n ? j + 1 : n;
    // Strictly after j: with syncs 0, 50, 100, j = 50 gives 100, and j = 100 gives the count,
    // meaning none.
    auto const it = std::upper_bound(d_.syncs_.begin(), d_.syncs_.end(), j);
    return it == d_.syncs_.end() ? n : *it;
  }

  uint32_t chunk_of(uint32_t j) override {
    auto const& chunks = d_.trak_->chunks;
    auto const end = chunks.begin() + d_.chunks_;
    // Finds the first chunk that ends beyond j. With two chunks of 10, sample 10 is in chunk 1, as
    // chunk 0 ends at 10. The sum is 64-bit so that it cannot wrap, and a sample past all chunks
    // gives the chunk count.
    return static_cast<uint32_t>(std::partition_point(chunks.begin(), end,
                                                      [j](trak_chunk_t const& k) {
                                                        return uint64_t{k.first_sample} + k.sample_count <= j;
                                                      }) -
                                 chunks.begin());
  }
  chunk_info_t chunk(uint32_t k) override {
    if (k >= d_.chunks_) return {};
    trak_chunk_t const& c = d_.trak_->chunks[k];
    return {c.first_sample, c.sample_count, c.sample_description_index, c.offset};
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    end = std::min(end, count());
    // One search finds the starting chunk; from there k only moves forward along with j.
    uint32_t k = first < end ? chunk_of(first) : 0;
    for (uint32_t j = first; j < end; ++j) {
      // A loop rather than a single step, to pass over empty chunks; it stops at the last chunk.
      while (k + 1 < d_.chunks_ && uint64_t{d_.trak_->chunks[k].first_sample} + d_.trak_->chunks[k].sample_count <= j)
        ++k;
      trak_sample_t const& s = samples_[j];
      sample_info_t info;
      info.number = j;
      info.dts = s.pts - samples_[0].pts;
      // For the last sample, j + 1 is the extra entry that holds the track's end.
      info.duration = samples_[j + 1].pts - s.pts;
      info.cto = static_cast<int32_t>(s.cto);
      info.size = s.size;
      info.pos = s.pos;
      // 0 when no chunk was found for the first sample.
      info.description = k < d_.chunks_ ? d_.trak_->chunks[k].sample_description_index : 0;
      info.sync = (s.flags & SAMPLE_FLAG_SYNC) != 0;
      // A callback that returns false ends the reading early, which is no failure: the result is
      // still true.
      if (!each(info)) break;
    }
    return true;
  }

 private:
  index_samples_t const& d_;
  std::vector<trak_sample_t> const& samples_;
};

std::unique_ptr<track_reader_t> index_samples_t::open(slice_reader_t&) const {
  return std::make_unique<index_reader_t>(*this);
}

}  // namespace

std::unique_ptr<track_samples_t const> samples_from_index(trak_t const* trak, bool fragmented) {
  // Demands one entry more than the samples, since time_of and read use the one behind the last
  // for the end time.
  if (trak->sample_count == 0 || trak->samples.size() <= trak->sample_count) return nullptr;
  return std::make_unique<index_samples_t>(trak, fragmented);
}

