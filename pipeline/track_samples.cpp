// The slices a request reads, and its readers of a movie's tracks.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "track_directory.h"

// Loops because pread may return fewer bytes than asked. Once failed_ is set, later calls read
// nothing and return false, so callers can check once after several reads.
bool slice_reader_t::read(uint64_t offset, void* out, size_t n) {
  unsigned char* to = static_cast<unsigned char*>(out);
  while (!failed_ && n != 0) {
    // The cast to a signed off_t would turn a larger offset negative.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      failed_ = true;
      break;
    }
    ssize_t const got = pread(fd_, to, n, static_cast<off_t>(offset));
    ++reads_;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed_ = true;  // an error, or the file ends before the slice does
      break;
    }
    size_t const had = static_cast<size_t>(got);
    to += had;
    n -= had;
    offset += had;
    bytes_read_ += had;
  }
  return !failed_;
}

track_readers_t::track_readers_t(std::vector<track_samples_t const*> const& tracks, slice_reader_t& file) {
  for (track_samples_t const* t : tracks) {
    owned_.push_back(t ? t->open(file) : nullptr);
    // Borrowed from owned_, index for index, with null kept so that positions still match the
    // tracks.
    readers_.push_back(owned_.back().get());
  }
}

uint64_t sample_position(track_reader_t& reader, uint32_t j) {
  // Stays 0 when the callback never runs, as for a j past the last sample or a failed read.
  uint64_t pos = 0;
  reader.read(j, j + 1, [&pos](sample_info_t const& sample) {
    pos = sample.pos;
    return false;
  });
  return pos;
}
