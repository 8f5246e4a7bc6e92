#include "movie_cache.h"

#include <tuple>

namespace {

std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t> fields(file_identity_t const& id) {
  return {id.device, id.inode, id.size, id.mtime_ns, id.ctime_ns};
}

uint64_t written_bytes(written_moov_t const& moov) { return sizeof moov + moov.moov.capacity() + 256; }

}  // namespace

bool cut_key_t::operator<(cut_key_t const& other) const {
  if (std::tie(open_mode, start, end) != std::tie(other.open_mode, other.start, other.end))
    return std::tie(open_mode, start, end) < std::tie(other.open_mode, other.start, other.end);
  if (window < other.window || other.window < window) return window < other.window;
  return fields(identity) < fields(other.identity);
}

// Written moovs are small and many; they get an eighth of the bytes.
movie_cache_t::movie_cache_t(uint64_t byte_limit)
    : movie_limit_(byte_limit - byte_limit / 8), written_limit_(byte_limit / 8) {}

movie_cache_t::movies_t::iterator movie_cache_t::find(file_identity_t const& identity, int open_mode) {
  for (auto it = movies_.begin(); it != movies_.end(); ++it)
    if (it->identity == identity && it->open_mode == open_mode) return it;
  return movies_.end();
}

std::shared_ptr<prepared_movie_t const> movie_cache_t::movie(int fd, char const* name,
                                                             file_identity_t const& identity, int open_mode,
                                                             int verbosity) {
  if (movie_limit_ == 0) return prepare_movie(fd, name, identity.size, identity, open_mode, verbosity);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = find(identity, open_mode);
    if (it == movies_.end()) break;
    if (it->movie) {
      movies_.splice(movies_.begin(), movies_, it);
      return it->movie;
    }
    // Another request prepares it: wait for that, then look again (it may
    // have failed for want of memory and left no entry).
    prepared_.wait(lock);
  }
  movies_.push_front({identity, open_mode, nullptr});
  lock.unlock();

  std::shared_ptr<prepared_movie_t const> movie;
  try {
    movie = prepare_movie(fd, name, identity.size, identity, open_mode, verbosity);
  } catch (...) {
    lock.lock();
    movies_.erase(find(identity, open_mode));
    prepared_.notify_all();
    throw;
  }
  // A file that changed while it was read may have given a movie of two
  // versions: it serves this request (whose descriptor it was read from)
  // and is not kept for others.
  file_identity_t now;
  bool const unchanged = file_identity_of(fd, &now) && now == identity;
  lock.lock();
  movies_.erase(find(identity, open_mode));
  if (unchanged) keep(movie);
  prepared_.notify_all();
  return movie;
}

void movie_cache_t::keep(std::shared_ptr<prepared_movie_t const> const& movie) {
  if (movie->bytes > movie_limit_) return;  // served, never kept
  // An older version of the same file is of no use any more.
  for (auto it = movies_.begin(); it != movies_.end();) {
    bool const older = it->movie && it->identity.device == movie->identity.device &&
                       it->identity.inode == movie->identity.inode && it->identity != movie->identity;
    if (older) {
      movie_bytes_ -= it->movie->bytes;
      it = movies_.erase(it);
    } else {
      ++it;
    }
  }
  movies_.push_front({movie->identity, movie->open_mode, movie});
  movie_bytes_ += movie->bytes;
  trim();
}

// Evicts from the least recently used end until the bounds hold (entries
// still being prepared are not counted and stay).
void movie_cache_t::trim() {
  for (auto it = movies_.end(); movie_bytes_ > movie_limit_ && it != movies_.begin();) {
    --it;
    if (!it->movie) continue;
    movie_bytes_ -= it->movie->bytes;
    it = movies_.erase(it);
  }
  for (auto it = writtens_.end(); written_bytes_ > written_limit_ && it != writtens_.begin();) {
    --it;
    if (!it->moov) continue;
    written_bytes_ -= written_bytes(*it->moov);
    written_index_.erase(it->key);
    it = writtens_.erase(it);
  }
}

std::shared_ptr<written_moov_t const> movie_cache_t::written(cut_key_t const& key, writer_t const& write) {
  if (written_limit_ == 0) return write();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto const found = written_index_.find(key);
    if (found == written_index_.end()) break;
    if (found->second->moov) {
      writtens_.splice(writtens_.begin(), writtens_, found->second);
      return found->second->moov;
    }
    prepared_.wait(lock);  // another request writes it
  }
  writtens_.push_front({key, nullptr});
  written_index_.emplace(key, writtens_.begin());
  lock.unlock();

  std::shared_ptr<written_moov_t const> moov;
  auto forget = [&] {
    auto const found = written_index_.find(key);
    writtens_.erase(found->second);
    written_index_.erase(found);
    prepared_.notify_all();
  };
  try {
    moov = write();
  } catch (...) {
    lock.lock();
    forget();
    throw;
  }
  lock.lock();
  uint64_t const bytes = moov ? written_bytes(*moov) : 0;
  if (!moov || bytes > written_limit_) {
    forget();
    return moov;
  }
  written_index_.at(key)->moov = moov;
  written_bytes_ += bytes;
  trim();
  prepared_.notify_all();
  return moov;
}

uint64_t movie_cache_t::bytes_used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return movie_bytes_ + written_bytes_;
}
