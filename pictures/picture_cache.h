// Made pictures kept on disk (LumbrelPictureCache): one file a picture,
// named by its key (the movie's version and the picture's digest, so a
// replaced movie never finds its old pictures), written to a temporary
// name and renamed into place, so a torn write is never read. The folder
// is held within its bound by giving up the least recently used files.
#ifndef LUMBREL_PICTURES_PICTURE_CACHE_H
#define LUMBREL_PICTURES_PICTURE_CACHE_H

#include <cstdint>
#include <optional>
#include <string>

struct picture_cache_t {
  std::string dir;     // "" : none
  uint64_t bytes = 0;  // the folder's bound
};

// The picture kept for key, or nothing (none, unreadable, not a whole JPEG).
std::optional<std::string> cached_picture(picture_cache_t const& cache, uint64_t key);

// Keeps the picture for key; then, while the folder holds more than its
// bound, removes the files used longest ago. Failures leave it uncached.
void keep_picture(picture_cache_t const& cache, uint64_t key, std::string const& jpeg);

#endif
