#include "movie_cache.h"

#include <tuple>

namespace {

std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t> fields(file_identity_t const& id) {
  return {id.device, id.inode, id.size, id.mtime_ns, id.ctime_ns};
}

uint64_t written_bytes(written_moov_t const& moov) { return sizeof moov + moov.moov.capacity() + 256; }

}  // namespace

bool cut_key_t::operator<(cut_key_t const& other) const {
  return std::tie(open_mode, start, end) < std::tie(other.open_mode, other.start, other.end) ||
         (std::tie(open_mode, start, end) == std::tie(other.open_mode, other.start, other.end) &&
          fields(identity) < fields(other.identity));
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
  while (written_bytes_ > written_limit_ && !writtens_.empty()) {
    written_bytes_ -= written_bytes(*writtens_.back().moov);
    written_index_.erase(writtens_.back().key);
    writtens_.pop_back();
  }
}

std::shared_ptr<written_moov_t const> movie_cache_t::written(cut_key_t const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto const found = written_index_.find(key);
  if (found == written_index_.end()) return nullptr;
  writtens_.splice(writtens_.begin(), writtens_, found->second);
  return found->second->moov;
}

void movie_cache_t::keep_written(cut_key_t const& key, std::shared_ptr<written_moov_t const> const& moov) {
  uint64_t const bytes = written_bytes(*moov);
  if (bytes > written_limit_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (written_index_.count(key) != 0) return;  // another request wrote the same cut
  writtens_.push_front({key, moov});
  written_index_.emplace(key, writtens_.begin());
  written_bytes_ += bytes;
  trim();
}

uint64_t movie_cache_t::bytes_used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return movie_bytes_ + written_bytes_;
}
