// Cost of one MP4 request through the dispatch (open, split, assemble) on
// a two-hour movie: time per request, and the peak resident memory of a
// process that answers one such request.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mp4_process.h"

namespace {

std::string const movie = std::string(LUMBREL_BENCH_DIR) + "/two_hours.mp4";

// 25 fps H.264 at 32x32 with AAC sound, moov in front: 180000 video and
// about 155000 audio samples.
bool make_movie() {
  struct stat st;
  if (stat(movie.c_str(), &st) == 0 && st.st_size > 0) return true;
  std::string const tmp = movie + ".tmp.mp4";
  std::string const command =
      "ffmpeg -y -nostdin -v error -f lavfi -i testsrc=duration=7200:size=32x32:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=7200 "
      "-c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 "
      "-movflags +faststart '" +
      tmp + "'";
  fprintf(stderr, "making %s (a few minutes, once)\n", movie.c_str());
  if (system(command.c_str()) != 0) return false;
  return rename(tmp.c_str(), movie.c_str()) == 0;
}

uint64_t file_size(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int one_request(char const* query, uint64_t* body_size) {
  mp4_split_options_t* options = mp4_split_options_init();
  mp4_split_options_set(options, query, static_cast<unsigned int>(strlen(query)));
  bucket_t* buckets = nullptr;
  int const status = mp4_process(movie.c_str(), file_size(movie), 0, &buckets, options);
  uint64_t total = 0;
  if (buckets) {
    bucket_t const* b = buckets;
    do {
      total += b->size;
      b = b->next;
    } while (b != buckets);
    buckets_exit(buckets);
  }
  mp4_split_options_exit(options);
  *body_size = total;
  return status;
}

// Peak resident memory (KiB) of a child process that answers one request,
// or does nothing when query is null (the baseline of this process).
long child_peak_kib(char const* query) {
  pid_t const pid = fork();
  if (pid == 0) {
    uint64_t size = 0;
    int status = query ? one_request(query, &size) : 200;
    _exit(status == 200 ? 0 : 1);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

void trim(benchmark::State& state, char const* query) {
  if (!make_movie()) {
    state.SkipWithError("cannot make the movie with ffmpeg");
    return;
  }
  uint64_t body = 0;
  for (auto _ : state) {
    if (one_request(query, &body) != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.counters["body_MiB"] = static_cast<double>(body) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(child_peak_kib(query)) / 1024;
  state.counters["base_rss_MiB"] = static_cast<double>(child_peak_kib(nullptr)) / 1024;
}

void BM_trim_middle_minute(benchmark::State& state) { trim(state, "start=3600&end=3660"); }
void BM_whole_movie(benchmark::State& state) { trim(state, ""); }

BENCHMARK(BM_trim_middle_minute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whole_movie)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
