// The request prelude: the prepared movie, the request's reads, its track
// readers and the kept ranges of its split.
#define MP4_UNIT "request_movie"

#include "request_movie.h"

#include "movie_cache.h"
#include "mp4_io.h"

namespace {

// The prepared movie of an opened file: from the cache, or prepared now
// (for this request alone without one). Judged by the times before the
// read and the identity after it: a file that may have changed under the
// read serves its own request (and those that shared its preparation),
// never later ones.
std::shared_ptr<prepared_movie_t const> prepared_movie_of(media_file_t const& file, movie_cache_t* cache,
                                                          int verbosity, bool* settled) {
  auto prepare = [&] {
    int64_t const read_at = wall_clock_ns();
    movie_cache_t::preparation_t made;
    made.movie = prepare_movie(file.fd, file.path, file.identity.size, file.identity, OPEN_ALL, verbosity);
    made.settled = cache && file_settled(file.fd, file.identity, read_at, cache->settled_ns());
    MP4_INFO(verbosity, "prepared %s: %llu bytes, %s\n", file.path,
             static_cast<unsigned long long>(made.movie->bytes),
             made.settled ? "settled" : "changed too recently to be kept");
    return made;
  };
  *settled = false;
  return cache ? cache->movie({file.identity, OPEN_ALL}, prepare, settled) : prepare().movie;
}

}  // namespace

request_movie_t::request_movie_t(media_file_t const& file, movie_cache_t* cache, int verbosity)
    : file_(file),
      verbosity_(verbosity),
      movie_(prepared_movie_of(file, cache, verbosity, &settled_)),
      reads_(file.fd, file.identity) {}

track_reader_t* const* request_movie_t::tracks() {
  if (!tracks_) tracks_.emplace(movie_->open_tracks(reads_.slices));
  return tracks_->get();
}

std::optional<refusal_t> request_movie_t::split(mp4_split_options_t const* options) {
  size_t const count = moov()->traks.size();
  kept_.start.assign(count, 0);
  kept_.end.assign(count, 0);
  int const split = mp4_split_ranges(moov(), tracks(), verbosity_, kept_.start.data(), kept_.end.data(),
                                     &kept_.window, options);
  if (!whole()) return torn();
  if (!split)
    return refused(refusal_kind_t::unsupported_media, "the range holds no keyframe-aligned samples");
  return std::nullopt;
}

refusal_t request_movie_t::torn() {
  return refused(refusal_kind_t::internal,
                 "the movie's samples cannot be read in full: the file changed since it was prepared");
}
