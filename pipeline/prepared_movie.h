// A movie parsed once for all the requests that answer from it: its box
// tree, the directory of each track's samples (pipeline/track_samples.h)
// and the bytes of its ftyp. Built from a descriptor the caller opened,
// never changed once built, shared read-only between threads (requests
// only cut and write beside it, reading slices of the file on their own
// descriptor).
#ifndef LUMBREL_PIPELINE_PREPARED_MOVIE_H
#define LUMBREL_PIPELINE_PREPARED_MOVIE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "file_identity.h"
#include "mp4_io_open.h"
#include "output_mp4.h"
#include "track_directory.h"
#include "track_samples.h"

// The slices one request reads of its movie. What was read may be used
// only while whole(): every slice came in full and the file still holds
// the bytes it held when the request took its identity (a movie rewritten
// in place to the same size reads in full, but other bytes).
class request_reads_t {
 public:
  request_reads_t(int fd, file_identity_t const& identity) : slices(fd), fd_(fd), identity_(identity) {}
  bool whole() const { return !slices.failed() && content_unchanged(fd_, identity_); }
  void rebind(int fd) {
    slices.rebind(fd);
    fd_ = fd;
  }
  slice_reader_t slices;

 private:
  int fd_;
  file_identity_t identity_;
};

// A value another part derives from the movie alone (the streaming
// segment lists), made there on first use, once however many requests
// ask at the same moment, and kept, immutable, with the movie.
class derived_slot_t {
 public:
  // The value, made by make() (a std::shared_ptr<T>) on the first call; a
  // make() that throws leaves the slot empty for the next one.
  template <typename T, typename Make>
  std::shared_ptr<T> get(Make const& make) const {
    std::call_once(once_, [&] { value_ = make(); });
    return std::static_pointer_cast<T>(value_);
  }

 private:
  mutable std::once_flag once_;
  mutable std::shared_ptr<void> value_;
};

struct prepared_movie_t {
  file_identity_t identity;
  int open_mode = OPEN_ALL;
  // Set when the movie cannot be served: what every request for it gets.
  std::optional<refusal_t> refusal;
  // Refused because the file ends before any moov begins: a recording
  // still being written rather than a damaged file.
  bool before_moov = false;
  std::unique_ptr<mp4_context_t> context;  // parsed, its stream closed
  std::vector<unsigned char> ftyp;
  // Per track, as in the movie: its directory (null: no samples).
  std::vector<std::unique_ptr<track_samples_t const>> tracks;
  bool fragmented = false;  // read from its fragments' runs
  uint64_t bytes = 0;       // memory held, what the cache counts
  derived_slot_t derived;   // see derived_slot_t

  // Track i's samples; null for a track without samples.
  track_samples_t const* samples(uint32_t i) const { return i < tracks.size() ? tracks[i].get() : nullptr; }
  // One request's readers of every track, reading slices through file.
  track_readers_t open_tracks(slice_reader_t& file) const;
  // What the output reads, for a request of the given verbosity with its
  // readers (from open_tracks).
  movie_source_t source(int verbosity, track_reader_t* const* readers) const;
};

// Parses the movie on fd (filesize bytes; open_mode as for mp4_open).
// Never null: a movie that cannot be served comes back with its refusal
// (unsupported media, with the reason). Refused memory throws
// std::bad_alloc.
std::shared_ptr<prepared_movie_t const> prepare_movie(int fd, char const* name, uint64_t filesize,
                                                      file_identity_t const& identity, int open_mode,
                                                      int verbosity);

#endif
