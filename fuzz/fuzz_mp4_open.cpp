// Feeds each input to mp4_open as a media file (it reads from a path), in
// the mode the dispatch uses for movies, and closes what it returns.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"

namespace {

std::string input_path;

void remove_input() { unlink(input_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_path = fuzz_file_name("lumbrel-fuzz") + ".mp4";
  atexit(remove_input);
  // Every trace line is formatted (verbosity 3) but none is kept.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!write_fuzz_file(input_path, data, size)) abort();
  mp4_context_t* mp4_context = mp4_open(input_path.c_str(), size, OPEN_ALL, 3);
  if (!mp4_context) return 0;
  // What the later stages ask of an opened movie: the sample index (which
  // fragments have already filled in part).
  moov_build_index(mp4_context, mp4_context->moov.get());
  mp4_close(mp4_context);
  return 0;
}
