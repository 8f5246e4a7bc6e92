/*
 * Caches prepared movies and the moovs written from them in two tables with byte limits, under one
 * mutex, and lets simultaneous requests for one key share a single making. Both lookups go through
 * shared_miss, which returns a hit, waits for a making in flight or starts one. The make callback
 * is entered with the lock held, drops it for the slow work and must hold it again when it returns
 * or throws. One condition variable serves finished flights, preparation turns and held
 * preparations, so each waiter tests its own condition again on waking.
 */
#include "movie_cache.h"

#include <time.h>
#include <unistd.h>

namespace {

// What an entry costs beyond its value: its key, hash node and list node.
constexpr uint64_t entry_bytes = 256;

uint64_t written_bytes(written_moov_t const& moov) {
  // Rounds the moov up to whole pages: 5000 bytes count as 8192.
  uint64_t const page = 4096;
  return sizeof moov + (moov.moov.size() + page - 1) / page * page + entry_bytes;
}

// Hashes the raw bytes of value, so T should be a plain number: padding in a struct could differ
// between equal values.
template <typename T>
uint64_t fnv1a_of(T const& value, uint64_t digest) {
  return fnv1a(&value, sizeof value, digest);
}

uint64_t identity_digest(file_identity_t const& id, int open_mode) {
  uint64_t d = fnv1a_of(id.device, 0xcbf29ce484222325ull);
  d = fnv1a_of(id.inode, d);
  d = fnv1a_of(id.size, d);
  d = fnv1a_of(id.mtime_ns, d);
  d = fnv1a_of(id.ctime_ns, d);
  return fnv1a_of(open_mode, d);
}

}  // namespace

int64_t wall_clock_ns() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The second identity catches a change during the read. The margin covers a write so recent that
// another could follow with the same timestamps: with a margin of 2 s and a read at 100 s, a file
// changed at 98 s passes and one changed at 99 s does not.
bool file_settled(int fd, file_identity_t const& before, int64_t read_at_ns, int64_t margin_ns) {
  file_identity_t after;
  if (!file_identity_of(fd, &after) || after != before) return false;
  int64_t const settled_by = read_at_ns - margin_ns;
  return before.mtime_ns <= settled_by && before.ctime_ns <= settled_by;
}

// Passing an earlier result as digest continues it, which is how the keys chain their fields; a
// size of 0 returns digest unchanged.
uint64_t fnv1a(void const* bytes, size_t size, uint64_t digest) {
  auto const* p = static_cast<unsigned char const*>(bytes);
  for (size_t i = 0; i != size; ++i) digest = (digest ^ p[i]) * 0x100000001b3ull;
  return digest;
}

bool movie_key_t::operator==(movie_key_t const& other) const {
  return identity == other.identity && open_mode == other.open_mode;
}

uint64_t movie_key_t::digest() const { return identity_digest(identity, open_mode); }

bool cut_key_t::operator==(cut_key_t const& other) const {
  return identity == other.identity && open_mode == other.open_mode && start == other.start &&
         end == other.end && !(window < other.window) && !(other.window < window) &&
         max_moov_size == other.max_moov_size;
}

// max_moov_size is left out, so keys differing in it alone share a digest and are told apart by
// operator==.
uint64_t cut_key_t::digest() const { return fnv1a_of(kept_digest(), identity_digest(identity, open_mode)); }

uint64_t cut_key_t::kept_digest() const {
  uint64_t d = fnv1a_of(open_mode, 0xcbf29ce484222325ull);
  // The ranges' values, however many tracks (never the vectors' own bytes).
  d = fnv1a(start.data(), start.size() * sizeof start[0], d);
  d = fnv1a(end.data(), end.size() * sizeof end[0], d);
  d = fnv1a_of(window.exact, d);
  d = fnv1a_of(window.timeline, d);
  d = fnv1a_of(window.start, d);
  d = fnv1a_of(window.end, d);
  if (window.start_scale == 0) return d;
  return fnv1a_of(window.start_scale, fnv1a_of(window.start_ticks, d));
}

bool movie_cache_t::file_key_t::operator==(file_key_t const& other) const {
  return device == other.device && inode == other.inode && open_mode == other.open_mode;
}

// Size and times are left out, so successive versions of one file share this key and the newer can
// replace the older.
uint64_t movie_cache_t::file_key_t::digest() const {
  return fnv1a_of(open_mode, fnv1a_of(inode, fnv1a_of(device, 0xcbf29ce484222325ull)));
}

// Written moovs are small and many; they get an eighth of the bytes.
movie_cache_t::movie_cache_t(uint64_t byte_limit, int64_t settled_ns)
    : settled_ns_(settled_ns), movies_(byte_limit - byte_limit / 8), writtens_(byte_limit / 8) {}

template <typename Key, typename Value, typename Make, typename Keep>
std::shared_ptr<Value const> movie_cache_t::shared_miss(keyed_lru_t<Key, Value>& table, Key const& key,
                                                        Make const& make, Keep const& keep) {
  using flight_t = typename keyed_lru_t<Key, Value>::flight_t;
  // Held from the lookup until the flight is registered, so two requests cannot both find nothing
  // and both start making.
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::shared_ptr<Value const> found = table.find(key)) {
    keep(nullptr, true);
    return found;
  }
  auto& flights = table.flights();
  auto const flying = flights.find(key);
  if (flying != flights.end()) {
    // Another request makes it: its result is this request's too.
    std::shared_ptr<flight_t> const flight = flying->second;
    ++waiting_;
    ++flight->waiters;
    if (hold_waiters_ > 0) changed_.notify_all();  // a held preparation counts its waiters
    // The local shared_ptr keeps the flight alive here, since its maker erases it from the table
    // before the waiters wake.
    changed_.wait(lock, [&] { return flight->done; });
    --waiting_;
    if (flight->failure) std::rethrow_exception(flight->failure);
    keep(nullptr, flight->kept);
    return flight->value;
  }
  auto const flight = std::make_shared<flight_t>();
  flights.emplace(key, flight);
  bool kept = false;
  std::shared_ptr<Value const> value;
  try {
    value = make(lock, *flight);  // unlocks while it works
  } catch (...) {
    // Stored rather than let through, so that the flight is still erased and marked done;
    // otherwise its waiters would sleep on and later requests would join them.
    flight->failure = std::current_exception();
  }
  // Keeping and erasing happen under one hold of the lock, so the next request finds a kept value
  // or starts a new flight.
  if (!flight->failure) kept = keep(&value, false);
  flights.erase(key);
  flight->done = true;
  flight->kept = kept;
  flight->value = value;
  changed_.notify_all();
  if (flight->failure) std::rethrow_exception(flight->failure);
  return value;
}

// Runs with the mutex held, from shared_miss. With 10 movies kept, the sweep at the end starts
// once versions_ passes 84 files.
void movie_cache_t::keep_movie(movie_key_t const& key, std::shared_ptr<prepared_movie_t const> const& movie) {
  // An older version of the same file is of no use any more.
  file_key_t const file{key.identity.device, key.identity.inode, key.open_mode};
  auto const older = versions_.find(file);
  if (older != versions_.end() && !(older->second == key)) movies_.erase(older->second);
  movies_.keep(key, movie, movie->bytes + entry_bytes);
  versions_[file] = key;
  // Files whose movies were evicted leave the version table now and then,
  // so that it stays in proportion to the movies kept.
  if (versions_.size() > 2 * movies_.size() + 64)
    for (auto it = versions_.begin(); it != versions_.end();)
      it = movies_.contains(it->second) ? std::next(it) : versions_.erase(it);
}

std::shared_ptr<prepared_movie_t const> movie_cache_t::movie(movie_key_t const& key,
                                                             preparer_t const& prepare, bool* settled) {
  *settled = false;
  bool from_file = false;
  auto make = [&](std::unique_lock<std::mutex>& lock, movie_flight_t const& flight) {
    // A turn among the preparations at once; others' misses run beside.
    ++waiting_;
    // This wait releases the mutex, so other keys' hits and misses go on meanwhile.
    changed_.wait(lock, [&] { return preparing_ < MOVIE_PREPARATIONS_AT_ONCE; });
    --waiting_;
    ++preparing_;
    if (hold_waiters_ > 0) {
      ++held_;
      // Fixed once, before the loop, so that wakeups for other reasons do not lengthen the hold.
      // The held preparation keeps its turn throughout.
      auto const until = std::chrono::steady_clock::now() + hold_bound_;
      while (flight.waiters < hold_waiters_)
        if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
          ++holds_outwaited_;
          break;
        }
      --held_;
    }
    lock.unlock();
    preparation_t made;
    try {
      made = prepare();
    } catch (...) {
      lock.lock();
      // Gives the turn back on failure too. The notify_all in shared_miss, sent after success or
      // failure, is what wakes those waiting for a turn.
      --preparing_;
      throw;
    }
    lock.lock();
    --preparing_;
    from_file = made.settled;
    return made.movie;
  };
  // Kept only when it was read from a settled file and fits; reported as
  // settled then, so that its written moovs may be kept too.
  auto keep = [&](std::shared_ptr<prepared_movie_t const> const* made, bool shared_settled) {
    // A hit or a shared result. Hits pass true, as movies enter the table only when settled;
    // waiters pass on what the maker's flight recorded.
    if (made == nullptr) {
      *settled = shared_settled;
      return shared_settled;
    }
    *settled = from_file;
    // A limit of 0 stores nothing, yet the movie is still reported as settled.
    if (from_file && movies_.limit() != 0) keep_movie(key, *made);
    return from_file;
  };
  return shared_miss(movies_, key, make, keep);
}

// Unlike movie, this takes no turn, so writes are not limited in number. When requests share a
// write, the keep of the one that started it decides whether the result is stored.
std::shared_ptr<written_moov_t const> movie_cache_t::written(cut_key_t const& key, bool keep,
                                                             writer_t const& write) {
  auto make = [&](std::unique_lock<std::mutex>& lock, written_flight_t const& /*flight*/) {
    lock.unlock();
    std::shared_ptr<written_moov_t const> moov;
    try {
      moov = write();
    } catch (...) {
      // shared_miss records the failure in the shared flight, so the lock must be back before the
      // exception reaches it.
      lock.lock();
      throw;
    }
    lock.lock();
    return moov;
  };
  auto keep_written = [&](std::shared_ptr<written_moov_t const> const* made, bool /*shared*/) {
    // A null result still goes to the waiters but is not stored, so a later request tries again.
    if (made != nullptr && *made && keep) writtens_.keep(key, *made, written_bytes(**made));
    return keep;
  };
  return shared_miss(writtens_, key, make, keep_written);
}

uint64_t movie_cache_t::bytes_used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return movies_.bytes() + writtens_.bytes();
}

int movie_cache_t::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void movie_cache_t::hold_preparations(int waiters, std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_waiters_ = waiters;
  hold_bound_ = bound;
  // Wakes preparations already held, which compare their waiters with the new number; their
  // deadline stays as first computed.
  changed_.notify_all();
}

int movie_cache_t::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

// A running total: unlike held_, it is not lowered when a hold ends.
int movie_cache_t::holds_outwaited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds_outwaited_;
}

size_t movie_cache_t::movies_kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return movies_.size();
}

size_t movie_cache_t::movie_buckets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return movies_.bucket_count();
}
