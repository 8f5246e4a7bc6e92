// A track's samples given as a list, answered through the sample layer's
// interface: for tests of what is built on that layer (the segmenter)
// with samples chosen by the test.
#ifndef LUMBREL_TEST_LISTED_SAMPLES_H
#define LUMBREL_TEST_LISTED_SAMPLES_H

#include <memory>
#include <vector>

#include "mp4_io_box.h"
#include "track_samples.h"

namespace lt {

class ListedSamples : public track_samples_t {
 public:
  // Samples in decoding order; their numbers and decoding times are set
  // here from the order and the durations.
  explicit ListedSamples(std::vector<sample_info_t> samples, bool sync_table = true);
  uint32_t count() const override { return static_cast<uint32_t>(samples_.size()); }
  uint64_t bytes() const override { return samples_.size() * sizeof(sample_info_t); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;
  std::vector<sample_info_t> const& samples() const { return samples_; }

 private:
  std::vector<sample_info_t> samples_;
  bool sync_table_;
};

// count samples of the given duration and size stored back to back from
// pos; every sync_every-th one (from the first) a sync sample.
std::vector<sample_info_t> regular_samples(uint32_t count, uint64_t duration, uint32_t sync_every,
                                           uint32_t size, uint64_t pos);

}  // namespace lt

#endif
