// The per-process caches of the request path: prepared movies, keyed by
// the identity of the file, and written moovs, keyed by the file and the
// kept samples, so that repeats of a cut cost a lookup. Both are hash
// tables bounded in bytes that evict the least recently used entry;
// everything they hand out is immutable, so a request keeps what it got
// even when the entry is evicted or replaced meanwhile.
//
// Requests that miss the same entry at the same time share one making of
// it (a "flight") and all use its result, kept or not; requests for other
// entries never wait for it, except that at most
// MOVIE_PREPARATIONS_AT_ONCE movies are prepared at once in a process.
#ifndef LUMBREL_PIPELINE_MOVIE_CACHE_H
#define LUMBREL_PIPELINE_MOVIE_CACHE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output_mp4.h"
#include "prepared_movie.h"

// What fits the appliance: hundreds of prepared recordings (a two-hour
// movie takes about 10 KB prepared; a fragmented one its runs, 112
// bytes a run of its fragments and 24 a mark every 256 samples).
constexpr uint64_t MOVIE_CACHE_DEFAULT_BYTES = 64ull << 20;

// Preparations that run at once in a process, whatever the number of
// threads missing different movies: each holds its transient buffers.
constexpr int MOVIE_PREPARATIONS_AT_ONCE = 2;

// How long before the moment it was read a file must have last changed
// (modification and change time) for what was read from it to be kept: a
// write may have set the times before its bytes landed, and a filesystem
// with 1-second times shows a change within the same second as none.
constexpr int64_t MOVIE_SETTLED_NS = 2000000000;

// The wall clock in nanoseconds, the clock file times are stamped with.
int64_t wall_clock_ns();

// Whether bytes read from fd from read_at_ns on may be kept for later
// requests: the file still has the identity it had before the read, and
// both its times lie margin_ns or more before the read.
bool file_settled(int fd, file_identity_t const& before, int64_t read_at_ns, int64_t margin_ns);

// 64-bit FNV-1a, continued from `digest`.
uint64_t fnv1a(void const* bytes, size_t size, uint64_t digest = 0xcbf29ce484222325ull);

struct movie_key_t {
  file_identity_t identity;
  int open_mode = 0;
  bool operator==(movie_key_t const& other) const;
  uint64_t digest() const;
};

// The kept samples of one answer and the timeline they show, with the
// movie they come from: what its written moov depends on.
struct cut_key_t {
  file_identity_t identity;
  int open_mode = 0;
  std::vector<unsigned int> start;  // per track of the movie
  std::vector<unsigned int> end;
  cut_window_t window;
  // The writing request's bound: requests with other bounds write their
  // own (it takes part in no digest, the moov does not depend on it).
  uint64_t max_moov_size = 0;
  bool operator==(cut_key_t const& other) const;
  // Of the movie and what the cut keeps of it: the cache's hash.
  uint64_t digest() const;
  // Of what the cut keeps (the samples and the timeline) alone: what an
  // entity tag adds to the file's own tag, the same on every server that
  // holds the same movie.
  uint64_t kept_digest() const;
};

// One of the two tables: entries by key, a recency list, the bytes held,
// and the flights under way. Not locked itself: the cache's mutex guards it.
template <typename Key, typename Value>
class keyed_lru_t {
 public:
  struct flight_t {
    int waiters = 0;  // requests that came to wait for it
    bool done = false;
    bool kept = false;  // the value was kept (a movie: read from a settled file)
    std::shared_ptr<Value const> value;
    std::exception_ptr failure;
  };
  struct hash_t {
    size_t operator()(Key const& key) const { return static_cast<size_t>(key.digest()); }
  };
  struct entry_t {
    Key key;
    std::shared_ptr<Value const> value;
    uint64_t bytes;
  };
  using recency_t = std::list<entry_t>;  // most recently used first

  explicit keyed_lru_t(uint64_t limit) : limit_(limit) {}

  // The kept value, now the most recently used; null when none.
  std::shared_ptr<Value const> find(Key const& key) {
    auto const found = index_.find(key);
    if (found == index_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, found->second);
    return found->second->value;
  }
  // Keeps value (replacing any entry of the key), then evicts from the
  // least recently used end until the bound holds; a value larger than
  // the bound is not kept.
  void keep(Key const& key, std::shared_ptr<Value const> const& value, uint64_t bytes) {
    if (bytes > limit_) return;
    erase(key);
    recency_.push_front({key, value, bytes});
    index_.emplace(key, recency_.begin());
    bytes_ += bytes;
    while (bytes_ > limit_) erase(Key(recency_.back().key));
  }
  bool contains(Key const& key) const { return index_.count(key) != 0; }
  void erase(Key const& key) {
    auto const found = index_.find(key);
    if (found == index_.end()) return;
    bytes_ -= found->second->bytes;
    recency_.erase(found->second);
    index_.erase(found);
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t limit() const { return limit_; }
  size_t size() const { return index_.size(); }
  size_t bucket_count() const { return index_.bucket_count(); }
  std::unordered_map<Key, std::shared_ptr<flight_t>, hash_t>& flights() { return flights_; }

 private:
  uint64_t const limit_;
  uint64_t bytes_ = 0;
  recency_t recency_;
  std::unordered_map<Key, typename recency_t::iterator, hash_t> index_;
  std::unordered_map<Key, std::shared_ptr<flight_t>, hash_t> flights_;
};

class movie_cache_t {
 public:
  // byte_limit 0: nothing is kept, but concurrent misses still share.
  // settled_ns: how long before a read a file must have last changed for
  // the read to be kept (MOVIE_SETTLED_NS; tests of files they have just
  // written take 0).
  explicit movie_cache_t(uint64_t byte_limit, int64_t settled_ns = MOVIE_SETTLED_NS);
  movie_cache_t(movie_cache_t const&) = delete;
  movie_cache_t& operator=(movie_cache_t const&) = delete;

  // A preparation and whether it may be kept (see file_settled).
  struct preparation_t {
    std::shared_ptr<prepared_movie_t const> movie;
    bool settled = false;
  };
  using preparer_t = std::function<preparation_t()>;

  // The prepared movie of key: kept, or from the preparation another
  // request runs for it, or prepared now (within the bound on
  // preparations at once). *kept says whether it is kept for later
  // requests. Refused memory throws std::bad_alloc, to every request
  // that shared the failed preparation; nothing is kept then.
  std::shared_ptr<prepared_movie_t const> movie(movie_key_t const& key, preparer_t const& prepare,
                                                bool* kept);

  // The written moov of a cut: kept, or from the request writing it, or
  // written now by write (null when the cut cannot be served: then
  // nothing is kept). Kept only when keep (its movie is kept) and it fits.
  using writer_t = std::function<std::shared_ptr<written_moov_t const>()>;
  std::shared_ptr<written_moov_t const> written(cut_key_t const& key, bool keep, writer_t const& write);

  int64_t settled_ns() const { return settled_ns_; }
  uint64_t bytes_used() const;
  // Requests waiting now: for another request's preparation or writing,
  // or for a turn among the preparations.
  int waiting() const;

  // For the tests: once a preparation has its turn it is held until
  // `waiters` other requests wait for its movie, or for `bound`, so that a
  // test's requests meet one preparation however slowly they arrive.
  // waiters 0 (the default): no preparation is held.
  void hold_preparations(int waiters, std::chrono::milliseconds bound);
  // Preparations held now, and those so far that were let go by the bound
  // rather than by the last waiter they were held for.
  int held() const;
  int holds_outwaited() const;
  // How the tables are built, for the tests: entries and hash buckets.
  size_t movies_kept() const;
  size_t movie_buckets() const;

 private:
  template <typename Key, typename Value, typename Make, typename Keep>
  std::shared_ptr<Value const> shared_miss(keyed_lru_t<Key, Value>& table, Key const& key, Make const& make,
                                           Keep const& keep);

  // The movie kept for a file (device, inode) in an open mode: a newer
  // version replaces it at once instead of waiting for its eviction.
  struct file_key_t {
    uint64_t device, inode;
    int open_mode;
    bool operator==(file_key_t const& other) const;
    uint64_t digest() const;
  };
  void keep_movie(movie_key_t const& key, std::shared_ptr<prepared_movie_t const> const& movie);
  using movie_flight_t = keyed_lru_t<movie_key_t, prepared_movie_t>::flight_t;
  using written_flight_t = keyed_lru_t<cut_key_t, written_moov_t>::flight_t;

  int64_t const settled_ns_;
  mutable std::mutex mutex_;
  // A flight ended, a preparation's turn came free, or (while
  // preparations are held) a request came to wait for a flight.
  std::condition_variable changed_;
  keyed_lru_t<movie_key_t, prepared_movie_t> movies_;
  std::unordered_map<file_key_t, movie_key_t, keyed_lru_t<file_key_t, int>::hash_t> versions_;
  keyed_lru_t<cut_key_t, written_moov_t> writtens_;
  int preparing_ = 0;  // preparations running now
  int waiting_ = 0;
  int hold_waiters_ = 0;
  std::chrono::milliseconds hold_bound_{0};
  int held_ = 0;
  int holds_outwaited_ = 0;
};

#endif
