/*
 * Presents two sample directories as one track, the second following the first. A reader opened on
 * the pair holds a reader of each and sends every question to the one concerned, with the second's
 * sample numbers, chunk numbers and times shifted by the first's totals. Questions about sync
 * samples may have to cross the seam, and the answer then comes from the other side.
 */
#include "joined_samples.h"

#include <algorithm>

namespace lt {

namespace {

class JoinedReader : public track_reader_t {
 public:
  // Members are initialized in the order they are declared: a_ must come before n_, chunks_ and
  // end_, which ask it, and n_ before end_.
  JoinedReader(std::unique_ptr<track_reader_t> a, std::unique_ptr<track_reader_t> b)
      : a_(std::move(a)), b_(std::move(b)), n_(a_->count()), chunks_(a_->chunk_count()), end_(a_->time_of(n_)) {}

  uint32_t count() const override { return n_ + b_->count(); }
  uint32_t chunk_count() const override { return chunks_ + b_->chunk_count(); }
  // A track without a sync table has only sync samples: the table then
  // lists all of them.
  bool has_sync_table() const override { return a_->has_sync_table() || b_->has_sync_table(); }
  // One size for both only when they have the same one.
  uint32_t constant_size() const override {
    return a_->constant_size() == b_->constant_size() ? a_->constant_size() : 0;
  }
  bool has_offsets() const override { return a_->has_offsets() || b_->has_offsets(); }
  bool signed_offsets() const override { return a_->signed_offsets() || b_->signed_offsets(); }

  uint64_t time_of(uint32_t j) override { return j < n_ ? a_->time_of(j) : end_ + b_->time_of(j - n_); }
  // A time exactly at the seam goes to the first reader, which can still find a last sample of
  // zero duration there. With end_ 1000, t = 1040 asks the second for 40.
  uint32_t sample_at(uint64_t t) override { return t <= end_ ? a_->sample_at(t) : n_ + b_->sample_at(t - end_); }
  int32_t offset_of(uint32_t j) override { return j < n_ ? a_->offset_of(j) : b_->offset_of(j - n_); }
  int32_t least_offset() const override { return std::min(a_->least_offset(), b_->least_offset()); }
  bool is_sync(uint32_t j) override { return j < n_ ? a_->is_sync(j) : b_->is_sync(j - n_); }
  uint32_t sync_at_or_before(uint32_t j) override {
    if (j >= n_) {
      // A reader may answer with a sync sample after j, or with one that is no sync sample at all,
      // so each answer is checked. The order is: the second's at or before j, the first's last
      // one, the second's next one, then j itself.
      uint32_t const k = b_->sync_at_or_before(j - n_);
      if (k <= j - n_ && b_->is_sync(k)) return n_ + k;
      if (n_ != 0 && a_->is_sync(a_->sync_at_or_before(n_ - 1))) return a_->sync_at_or_before(n_ - 1);
      return b_->is_sync(k) ? n_ + k : std::min(j, count());
    }
    uint32_t const k = a_->sync_at_or_before(j);
    if (a_->is_sync(k)) return k;
    // The first part has no sync sample at all, so the earliest of the second serves, though it
    // lies after j.
    uint32_t const first = b_->sync_at_or_before(0);
    return b_->is_sync(first) ? n_ + first : j;
  }
  uint32_t sync_after(uint32_t j) override {
    if (j >= n_) return n_ + b_->sync_after(j - n_);
    uint32_t const k = a_->sync_after(j);
    if (k < n_) return k;
    // sync_after looks strictly past its argument and would miss the second's sample 0, so that
    // one is tested by itself.
    return b_->count() != 0 && b_->is_sync(0) ? n_ : n_ + b_->sync_after(0);
  }

  uint32_t chunk_of(uint32_t j) override { return j < n_ ? a_->chunk_of(j) : chunks_ + b_->chunk_of(j - n_); }
  chunk_info_t chunk(uint32_t k) override {
    if (k < chunks_) return a_->chunk(k);
    chunk_info_t c = b_->chunk(k - chunks_);
    c.first_sample += n_;
    return c;
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    bool more = true;
    // Reading returns true both when finished and when the callback stopped it; more tells the two
    // apart, so the second part is not begun after a stop.
    auto const on = [&](sample_info_t const& sample) { return more = each(sample); };
    if (first < n_ && !a_->read(first, std::min(end, n_), on)) return false;
    if (!more || end <= n_) return true;
    // With n_ = 100, reading 90 to 120 takes 90 to 100 from the first, then 0 to 20 from the
    // second.
    return b_->read(std::max(first, n_) - n_, end - n_, [&](sample_info_t const& sample) {
      sample_info_t joined = sample;
      joined.number += n_;
      joined.dts += end_;
      return each(joined);
    });
  }

 private:
  std::unique_ptr<track_reader_t> a_;
  std::unique_ptr<track_reader_t> b_;
  uint32_t n_;
  uint32_t chunks_;
  uint64_t end_;  // where the first one's samples end
};

}  // namespace

std::unique_ptr<track_reader_t> JoinedSamples::open(slice_reader_t& file) const {
  return std::make_unique<JoinedReader>(first_.open(file), second_.open(file));
}

}  // namespace lt
