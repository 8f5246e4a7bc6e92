// The plain road, kept for the tests and the fuzzer as the oracle of the
// cached one: a context of one's own, every table read whole, every
// track's sample index built, and the same split and writer reading it
// through index readers.
#ifndef LUMBREL_TEST_PLAIN_ROAD_H
#define LUMBREL_TEST_PLAIN_ROAD_H

#include <memory>
#include <vector>

#include "split.h"
#include "output_bucket.h"
#include "track_directory.h"

struct mp4_context_t;

// The tracks of a context whose sample index is built: every one read
// from its index, nothing from the file.
class index_tracks_t {
 public:
  index_tracks_t(moov_t const* moov, bool fragmented);
  track_reader_t* const* readers() const { return readers_->get(); }

 private:
  slice_reader_t file_{-1};
  std::vector<std::unique_ptr<track_samples_t const>> samples_;
  std::unique_ptr<track_readers_t> readers_;
};

// Picks, for every track, the samples [start_sample[i], end_sample[i]) to
// serve and the window they show; 0 when the range is empty. Builds the
// context's sample index first.
int mp4_split(mp4_context_t* mp4_context, unsigned int* start_sample, unsigned int* end_sample,
              cut_window_t* window, mp4_split_options_t const* options);

// Writes the answer for the sample ranges and the window of the split of
// the context's movie and appends the response body to *buckets (a
// fragmented movie's tables are rebuilt from its index first, as its
// preparation does). 1 when the body has been appended, 0 when the movie
// cannot be served (ftyp unreadable, no track with samples, a moov too
// large to write); nothing is appended then.
int output_mp4(mp4_context_t* mp4_context, unsigned int const* start_sample, unsigned int const* end_sample,
               cut_window_t const& window, bucket_t** buckets, mp4_split_options_t const* options);

#endif
