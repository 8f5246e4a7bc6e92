// One movie of a request: the prelude every resource made from a movie
// shares (a cut, a playlist, a segment).
#ifndef LUMBREL_PIPELINE_REQUEST_MOVIE_H
#define LUMBREL_PIPELINE_REQUEST_MOVIE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "answer.h"
#include "split.h"
#include "prepared_movie.h"

class movie_cache_t;

// The movie a request answers from, opened once by the caller: every read
// of the request goes through this descriptor, and identity (from its
// fstat) is what caches know the file by.
struct media_file_t {
  char const* path;  // names it in messages; the fragment index lies beside it
  int fd;
  file_identity_t identity;
};

// The samples a request keeps of each track of the movie,
// [start[i], end[i]), and the part of the timeline they show.
struct kept_ranges_t {
  std::vector<unsigned int> start;
  std::vector<unsigned int> end;
  cut_window_t window;
};

// A movie as one request answers from it: its prepared form (from the
// cache, from the preparation another request runs, or prepared now), the
// request's reads of it on the request's own descriptor, its track
// readers (opened on first need: a repeat of a playlist opens none) and
// the kept ranges of the request's split. It holds nothing of another
// movie, so a request answering from several holds one of these for each.
class request_movie_t {
 public:
  // cache null: the movie is prepared for this request alone. Refused
  // memory throws.
  request_movie_t(media_file_t const& file, movie_cache_t* cache, int verbosity);
  request_movie_t(request_movie_t const&) = delete;
  request_movie_t& operator=(request_movie_t const&) = delete;

  // Why the movie cannot be served; null when it can (then everything
  // below may be asked for).
  refusal_t const* refusal() const { return movie_->refusal ? &*movie_->refusal : nullptr; }
  prepared_movie_t const& prepared() const { return *movie_; }
  moov_t const* moov() const { return movie_->context->moov.get(); }
  media_file_t const& file() const { return file_; }
  // Whether what is made from the movie may be kept for later requests
  // (the file had not changed for the cache's margin before the read).
  bool settled() const { return settled_; }

  request_reads_t& reads() { return reads_; }
  // The same file opened anew on fd (its identity checked by the caller).
  void rebind(int fd) {
    file_.fd = fd;
    reads_.rebind(fd);
  }
  // Every slice read so far came whole from the version prepared.
  bool whole() const { return reads_.whole(); }
  // The request's readers of every track (null where a track has no samples).
  track_reader_t* const* tracks();
  track_reader_t* track(uint32_t i) { return i < movie_->tracks.size() ? tracks()[i] : nullptr; }
  // Lets the readers go (opened again on next need): a request of many
  // movies holds the blocks of only those it reads.
  void close_tracks() { tracks_.reset(); }

  // Splits the movie for the query's cut into kept(); a refusal when the
  // tables could not be read or no sample is kept.
  std::optional<refusal_t> split(mp4_split_options_t const* options);
  kept_ranges_t const& kept() const { return kept_; }

  // What the writer reads, through this request's readers.
  movie_source_t source() { return movie_->source(verbosity_, tracks()); }
  // The refusal of a request whose reads were not whole: the file changed
  // in place since it was prepared.
  static refusal_t torn();

 private:
  media_file_t file_;
  int verbosity_;
  bool settled_ = false;
  std::shared_ptr<prepared_movie_t const> movie_;
  request_reads_t reads_;
  std::optional<track_readers_t> tracks_;
  kept_ranges_t kept_;
};

#endif
