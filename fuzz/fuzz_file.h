// The engine reads media from a path, so fuzz inputs go through a file.
#ifndef LUMBREL_FUZZ_FILE_H
#define LUMBREL_FUZZ_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

inline bool write_fuzz_file(std::string const& path, uint8_t const* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done != size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

// A file name of this process's own in shared memory (or /tmp).
inline std::string fuzz_file_name(char const* stem) {
  char const* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/" + stem + "-" + std::to_string(getpid());
}

#endif
