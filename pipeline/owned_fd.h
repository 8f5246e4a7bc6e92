// A descriptor closed with its scope.
#ifndef LUMBREL_PIPELINE_OWNED_FD_H
#define LUMBREL_PIPELINE_OWNED_FD_H

#include <unistd.h>

// Takes over a descriptor and lends it out through get().
class owned_fd_t {
 public:
  explicit owned_fd_t(int fd) : fd_(fd) {}
  ~owned_fd_t() {
    // A failed open's -1 is skipped.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  owned_fd_t(owned_fd_t const&) = delete;
  owned_fd_t& operator=(owned_fd_t const&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

#endif
