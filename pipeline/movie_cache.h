// The per-process caches of the request path: prepared movies, keyed by
// the identity of the file, and written moovs, keyed by the file and the
// kept samples, so that repeats of a cut cost a lookup. Both are bounded
// in bytes and evict the least recently used entry; everything they hand
// out is immutable, so a request keeps what it got even when the entry is
// evicted or replaced meanwhile.
#ifndef LUMBREL_PIPELINE_MOVIE_CACHE_H
#define LUMBREL_PIPELINE_MOVIE_CACHE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "output_mp4.h"
#include "prepared_movie.h"

// What fits the appliance: a two-hour movie takes about 10 KB prepared
// (a fragmented one its sample index, 32 bytes a sample).
constexpr uint64_t MOVIE_CACHE_DEFAULT_BYTES = 64ull << 20;

// The kept samples of one answer and the timeline they show, with the
// movie they come from.
struct cut_key_t {
  file_identity_t identity;
  int open_mode = 0;
  std::vector<unsigned int> start;  // per track of the movie
  std::vector<unsigned int> end;
  cut_window_t window;
  bool operator<(cut_key_t const& other) const;
};

class movie_cache_t {
 public:
  // byte_limit 0: nothing is kept, every request prepares its movie.
  explicit movie_cache_t(uint64_t byte_limit);
  movie_cache_t(movie_cache_t const&) = delete;
  movie_cache_t& operator=(movie_cache_t const&) = delete;

  // The prepared movie of the open file fd: from the cache, or prepared
  // now, once however many requests ask for it at the same moment.
  // Refused memory throws std::bad_alloc; nothing is kept then.
  std::shared_ptr<prepared_movie_t const> movie(int fd, char const* name, file_identity_t const& identity,
                                                int open_mode, int verbosity);

  // The written moov of a cut: from the cache, or made now by write (null
  // when the cut cannot be served, then nothing is kept), once however
  // many requests ask for it at the same moment: a burst of new requests
  // for one cut costs one moov's memory, not one per thread.
  using writer_t = std::function<std::shared_ptr<written_moov_t const>()>;
  std::shared_ptr<written_moov_t const> written(cut_key_t const& key, writer_t const& write);

  uint64_t bytes_used() const;

 private:
  struct entry_t {
    file_identity_t identity;
    int open_mode;
    std::shared_ptr<prepared_movie_t const> movie;  // null while it is being prepared
  };
  struct written_entry_t {
    cut_key_t key;
    std::shared_ptr<written_moov_t const> moov;  // null while it is being written
  };
  using movies_t = std::list<entry_t>;  // most recently used first
  using writtens_t = std::list<written_entry_t>;

  movies_t::iterator find(file_identity_t const& identity, int open_mode);
  void keep(std::shared_ptr<prepared_movie_t const> const& movie);
  void trim();

  uint64_t const movie_limit_;
  uint64_t const written_limit_;
  mutable std::mutex mutex_;
  std::condition_variable prepared_;
  movies_t movies_;
  uint64_t movie_bytes_ = 0;
  writtens_t writtens_;
  std::map<cut_key_t, writtens_t::iterator> written_index_;
  uint64_t written_bytes_ = 0;
};

#endif
