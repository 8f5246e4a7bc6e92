// Feeds each input to mp4_open as a media file (it reads from a path), in
// the mode the dispatch uses for movies, and closes what it returns.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mp4_io_open.h"
#include "mp4_reader.h"

namespace {

std::string input_path;

bool write_input(uint8_t const* data, size_t size) {
  int fd = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

void remove_input() { unlink(input_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char const* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  input_path = std::string(dir) + "/lumbrel-fuzz-" + std::to_string(getpid()) + ".mp4";
  atexit(remove_input);
  // Every trace line is formatted (verbosity 3) but none is kept.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!write_input(data, size)) abort();
  mp4_context_t* mp4_context = mp4_open(input_path.c_str(), size, OPEN_ALL, 3);
  if (!mp4_context) return 0;
  // What the later stages ask of an opened movie: the sample index (which
  // fragments have already filled in part) and the random access index.
  moov_build_index(mp4_context, mp4_context->moov.get());
  if (mp4_context->mfra_data) {
    atom_t const& mfra = mp4_context->mfra_atom;
    uint64_t const header = mfra.short_size == 1 ? 16 : 8;
    mfra_t* index =
        mfra_read(mp4_context, nullptr, mp4_context->mfra_data.get() + header, mfra.size - header);
    if (index) mfra_exit(index);
  }
  mp4_close(mp4_context);
  return 0;
}
