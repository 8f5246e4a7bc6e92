// A track made of two tracks' samples: the first's, then the second's,
// its decoding times continuing where the first ends and each one's chunks
// kept as they are. What a writer of joined tracks is tested with: its
// tables come from this directory alone.
#ifndef LUMBREL_TEST_JOINED_SAMPLES_H
#define LUMBREL_TEST_JOINED_SAMPLES_H

#include <memory>

#include "track_samples.h"

namespace lt {

class JoinedSamples : public track_samples_t {
 public:
  // Both must outlive it.
  JoinedSamples(track_samples_t const& first, track_samples_t const& second) : first_(first), second_(second) {}
  uint32_t count() const override { return first_.count() + second_.count(); }
  uint64_t bytes() const override { return first_.bytes() + second_.bytes(); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

 private:
  track_samples_t const& first_;
  track_samples_t const& second_;
};

}  // namespace lt

#endif
