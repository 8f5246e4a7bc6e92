/*
 * Serves a plain vector of samples through the track reader interface. The ListedSamples
 * constructor numbers the samples and sums their durations into decoding times; open then hands
 * out readers that refer to that same vector, so a ListedSamples must outlive its readers.
 * regular_samples builds an even list to start from and leaves numbers and times to that
 * constructor.
 */
#include "listed_samples.h"

#include <algorithm>

namespace lt {

namespace {

// Each sample a chunk of its own: chunks are not what these tests look at.
class ListedReader : public track_reader_t {
 public:
  ListedReader(std::vector<sample_info_t> const& samples, bool sync_table)
      : s_(samples), sync_table_(sync_table) {}
  uint32_t count() const override { return static_cast<uint32_t>(s_.size()); }
  uint32_t chunk_count() const override { return count(); }
  bool has_sync_table() const override { return sync_table_; }
  // A size per sample, offsets written when some is not 0.
  uint32_t constant_size() const override { return 0; }
  bool has_offsets() const override {
    return std::any_of(s_.begin(), s_.end(), [](sample_info_t const& s) { return s.cto != 0; });
  }
  bool signed_offsets() const override { return least_offset() < 0; }
  // An index past the end gives the time where the last sample ends; an empty list gives 0.
  uint64_t time_of(uint32_t j) override {
    if (j < count()) return s_[j].dts;
    return s_.empty() ? 0 : s_.back().dts + s_.back().duration;
  }
  // A binary search for the first sample starting at or after t. With times 0, 10 and 20, t = 15
  // gives sample 2 and t = 25 gives 3, the count.
  uint32_t sample_at(uint64_t t) override {
    auto it = std::lower_bound(s_.begin(), s_.end(), t,
                               [](sample_info_t const& s, uint64_t v) { return s.dts < v; });
    return static_cast<uint32_t>(it - s_.begin());
  }
  int32_t offset_of(uint32_t j) override { return j < count() ? s_[j].cto : 0; }
  // Starts from 0, so a list with only positive offsets gives 0.
  int32_t least_offset() const override {
    int32_t least = 0;
    for (sample_info_t const& s : s_) least = std::min(least, s.cto);
    return least;
  }
  bool is_sync(uint32_t j) override { return j < count() && (!sync_table_ || s_[j].sync); }
  uint32_t sync_at_or_before(uint32_t j) override {
    if (!sync_table_) return std::min(j, count());
    for (uint32_t k = std::min(j, count() - 1) + 1; k-- > 0;)
      if (s_[k].sync) return k;
    // Nothing at or before j: fall forward to the first sync sample.
    for (uint32_t k = 0; k != count(); ++k)
      if (s_[k].sync) return k;
    return j;
  }
  uint32_t sync_after(uint32_t j) override {
    if (!sync_table_) return std::min(j + 1, count());
    for (uint32_t k = j + 1; k < count(); ++k)
      if (s_[k].sync) return k;
    return count();
  }
  uint32_t chunk_of(uint32_t j) override { return j; }
  chunk_info_t chunk(uint32_t k) override {
    chunk_info_t c;
    if (k >= count()) return c;
    c.first_sample = k;
    c.sample_count = 1;
    c.description = s_[k].description;
    c.offset = s_[k].pos;
    return c;
  }
  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    for (uint32_t j = first; j < std::min(end, count()); ++j) {
      // A copy, because the flag handed out must agree with is_sync: without a sync table each
      // sample counts as sync.
      sample_info_t sample = s_[j];
      sample.sync = is_sync(j);
      // A callback returning false ends the walk early, which is still a successful read.
      if (!each(sample)) break;
    }
    return true;
  }

 private:
  std::vector<sample_info_t> const& s_;
  bool sync_table_;
};

}  // namespace

ListedSamples::ListedSamples(std::vector<sample_info_t> samples, bool sync_table)
    : samples_(std::move(samples)), sync_table_(sync_table) {
  uint64_t t = 0;
  for (uint32_t j = 0; j != samples_.size(); ++j) {
    samples_[j].number = j;
    // Set before this sample's own duration is added: durations 10, 20, 30 give times 0, 10, 30.
    samples_[j].dts = t;
    if (samples_[j].description == 0) samples_[j].description = 1;
    t += samples_[j].duration;
  }
}

std::unique_ptr<track_reader_t> ListedSamples::open(slice_reader_t& /*file*/) const {
  return std::make_unique<ListedReader>(samples_, sync_table_);
}

std::vector<sample_info_t> regular_samples(uint32_t count, uint64_t duration, uint32_t sync_every,
                                           uint32_t size, uint64_t pos) {
  std::vector<sample_info_t> samples(count);
  for (uint32_t j = 0; j != count; ++j) {
    samples[j].duration = duration;
    samples[j].size = size;
    // Widened to 64 bits first, so that large lists do not wrap.
    samples[j].pos = pos + uint64_t{j} * size;
    samples[j].sync = sync_every != 0 && j % sync_every == 0;
  }
  return samples;
}

}  // namespace lt
