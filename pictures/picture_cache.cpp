#include "picture_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "owned_fd.h"

namespace {

// A picture is never larger than this: a larger file is no picture of ours.
constexpr size_t max_picture_bytes = 16u << 20;

std::string name_of(uint64_t key) {
  char name[32];
  snprintf(name, sizeof name, "%016" PRIx64 ".jpg", key);
  return name;
}

bool whole_jpeg(std::string const& bytes) {
  return bytes.size() >= 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

// Removes the files used longest ago (their modification time, which a
// hit renews) while the folder's pictures hold more than the bound.
void trim(picture_cache_t const& cache) {
  DIR* dir = opendir(cache.dir.c_str());
  if (dir == nullptr) return;
  struct entry_t {
    int64_t used_ns;
    uint64_t size;
    std::string name;
  };
  std::vector<entry_t> entries;
  uint64_t total = 0;
  while (dirent const* e = readdir(dir)) {
    std::string const name = e->d_name;
    struct stat st {};
    if (name.size() != 20 || name.compare(16, 4, ".jpg") != 0 || fstatat(dirfd(dir), e->d_name, &st, 0) != 0)
      continue;
    entries.push_back({int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<uint64_t>(st.st_size), name});
    total += static_cast<uint64_t>(st.st_size);
  }
  std::sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) { return a.used_ns < b.used_ns; });
  for (entry_t const& e : entries) {
    if (total <= cache.bytes) break;
    if (unlinkat(dirfd(dir), e.name.c_str(), 0) == 0) total -= e.size;
  }
  closedir(dir);
}

}  // namespace

std::optional<std::string> cached_picture(picture_cache_t const& cache, uint64_t key) {
  if (cache.dir.empty()) return std::nullopt;
  owned_fd_t const fd(open((cache.dir + "/" + name_of(key)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  // Read to its end, never sized beforehand: whatever the read gives is
  // checked as a whole picture.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t const n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > max_picture_bytes) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (!whole_jpeg(bytes)) return std::nullopt;
  futimens(fd.get(), nullptr);  // used now
  return bytes;
}

void keep_picture(picture_cache_t const& cache, uint64_t key, std::string const& jpeg) {
  if (cache.dir.empty() || jpeg.size() > cache.bytes || !whole_jpeg(jpeg)) return;
  std::string const final_path = cache.dir + "/" + name_of(key);
  std::string temporary = cache.dir + "/.new-XXXXXX";
  int const made = mkostemp(temporary.data(), O_CLOEXEC);
  if (made < 0) return;
  owned_fd_t const fd(made);
  bool written = fchmod(fd.get(), 0640) == 0;
  for (size_t done = 0; written && done != jpeg.size();) {
    ssize_t const n = write(fd.get(), jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // In place only once whole: a reader finds the old name or the whole file.
  if (!written || rename(temporary.c_str(), final_path.c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  trim(cache);
}
