// Cost of one MP4 request through the engine, by movie length (one minute,
// ten minutes, two hours, ten hours) for a fixed 20-second cut in the
// middle:
//   BM_plain    the movie opened, indexed, split and written for the request
//               alone (mp4_process, the road without caches);
//   BM_prepare  preparing the movie (prepare_movie, what a miss of the
//               cache runs: the first request after a change pays it on
//               top of a warm one), with the bytes the prepared movie holds:
//               prepared_bytes as the cache counts them, heap_bytes as the
//               allocator sees them; fresh:1 hands the freed memory back to
//               the system before each preparation, so that it pays for
//               faulting in new pages as a server process mostly does;
//   BM_warm     a warm request whose cut was not asked before: the split and
//               the moov written from the prepared movie;
//   BM_repeat   a repeat of a cut, through the cache (mp4_process_file);
//   BM_segment  a streaming media segment in the middle of the movie, the
//               movie prepared and its segment list made (stream_process_file);
//   BM_first_media_playlist  the first streaming request after the movie
//               changed, preparing included: the segment list made and the
//               video's media playlist written;
//   BM_first_master  the same for the master playlist, whose bit rates
//               need the size of every segment (one pass over the samples);
//   BM_media_playlist  a repeat of the video track's media playlist.
// The movies come from bench/movies.sh, made once in the build tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "movie_cache.h"
#include "mp4_process.h"
#include "output_mp4.h"
#include "prepared_movie.h"
#include "stream_process.h"

namespace {

char const* const names[] = {"one_minute", "ten_minutes", "two_hours", "ten_hours"};
double const lengths[] = {60, 600, 7200, 36000};

std::string movie_path(int which) {
  std::string const dir = std::string(LUMBREL_BENCH_DIR) + "/movies";
  std::string const path = dir + "/" + names[which] + ".mp4";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    std::string const command =
        "sh '" + std::string(LUMBREL_SOURCE_DIR) + "/bench/movies.sh' '" + dir + "' " + names[which];
    if (system(command.c_str()) != 0) return "";
  }
  return path;
}

// A 20-second cut in the middle of the movie.
std::string middle_cut(int which) {
  double const start = lengths[which] / 2;
  return "start=" + std::to_string(static_cast<int>(start)) +
         "&end=" + std::to_string(static_cast<int>(start) + 20);
}

struct request_t {
  mp4_split_options_t options;
  explicit request_t(std::string const& query) {
    mp4_split_options_set(&options, query.c_str(), static_cast<unsigned int>(query.size()));
  }
};

struct opened_t {
  int fd;
  file_identity_t identity;
  explicit opened_t(std::string const& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0 || !file_identity_of(fd, &identity)) fd = -1;
  }
  ~opened_t() {
    if (fd >= 0) close(fd);
  }
};

void discard(bucket_t* buckets) {
  if (buckets) buckets_exit(buckets);
}

void BM_plain(benchmark::State& state) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  request_t request(middle_cut(which));
  if (file.fd < 0) return state.SkipWithError("no movie");
  for (auto _ : state) {
    if (!mp4_process(path.c_str(), file.identity.size, 0, &request.options).answered())
      return state.SkipWithError("request failed");
  }
  state.SetLabel(names[which]);
}

// Heap bytes in use (the main arena's chunks and the mapped ones): what a
// prepared movie really holds, whatever the engine counts.
uint64_t heap_in_use() {
  struct mallinfo2 const info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_prepare(benchmark::State& state) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  if (file.fd < 0) return state.SkipWithError("no movie");
  auto prepare = [&] {
    return prepare_movie(file.fd, path.c_str(), file.identity.size, file.identity, OPEN_ALL, 0);
  };
  if (prepare()->refusal) return state.SkipWithError("cannot prepare");
  // Measured after a first preparation, so that what is made once per
  // process (the engine's and the allocator's own) is not counted.
  uint64_t const before = heap_in_use();
  auto const held = prepare();
  uint64_t const heap = heap_in_use() - before;
  bool const fresh = state.range(1) != 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
    }
    auto movie = prepare();
    benchmark::DoNotOptimize(movie.get());
  }
  using counter = benchmark::Counter;
  state.counters["prepared_bytes"] =
      counter(static_cast<double>(held->bytes), counter::kDefaults, counter::kIs1024);
  state.counters["heap_bytes"] = counter(static_cast<double>(heap), counter::kDefaults, counter::kIs1024);
  state.SetLabel(names[which]);
}

void BM_warm(benchmark::State& state) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  request_t request(middle_cut(which));
  if (file.fd < 0) return state.SkipWithError("no movie");
  auto const movie = prepare_movie(file.fd, path.c_str(), file.identity.size, file.identity, OPEN_ALL, 0);
  moov_t const* moov = movie->context->moov.get();
  for (auto _ : state) {
    slice_reader_t slices(file.fd);
    track_readers_t const tracks = movie->open_tracks(slices);
    movie_source_t const source = movie->source(0, tracks.get());
    unsigned int start[MAX_TRACKS] = {}, end[MAX_TRACKS] = {};
    std::shared_ptr<written_moov_t const> written;
    cut_window_t window;
    mp4_failure_t failure;
    if (!mp4_split_ranges(moov, tracks.get(), 0, start, end, &window, &request.options) ||
        !write_trimmed_moov(source, start, end, window, UINT64_MAX, &written, &failure))
      return state.SkipWithError("request failed");
    bucket_t* buckets = nullptr;
    append_trimmed_answer(source, written, &buckets, &request.options);
    discard(buckets);
  }
  state.SetLabel(names[which]);
}

void BM_repeat(benchmark::State& state) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  request_t request(middle_cut(which));
  if (file.fd < 0) return state.SkipWithError("no movie");
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  for (auto _ : state) {
    if (!mp4_process_file({path.c_str(), file.fd, file.identity}, &cache, 0, &request.options).answered())
      return state.SkipWithError("request failed");
  }
  state.SetLabel(names[which]);
}

// A streaming resource through the cache; the first call, outside the
// timing, prepares the movie and makes its segment list.
int stream(opened_t const& file, std::string const& path, movie_cache_t* cache, stream_name_t const& name) {
  request_t request("");
  stream_request_t stream;
  stream.name = name;
  return stream_process_file({path.c_str(), file.fd, file.identity}, cache, 0, stream, &request.options)
      .status();
}

// The same resource asked again and again of a prepared movie whose list
// is made (the first request, untimed, made them).
void repeated_request(benchmark::State& state, stream_name_t::kind_t kind, uint32_t segment) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  if (file.fd < 0) return state.SkipWithError("no movie");
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  stream_name_t name;
  name.kind = kind;
  name.track = 1;
  name.segment = segment;
  if (stream(file, path, &cache, name) != 200) return state.SkipWithError("request failed");
  for (auto _ : state)
    if (stream(file, path, &cache, name) != 200) return state.SkipWithError("request failed");
  state.SetLabel(names[which]);
}

void BM_segment(benchmark::State& state) {
  repeated_request(state, stream_name_t::SEGMENT, static_cast<uint32_t>(lengths[state.range(0)] / 6 / 2));
}

void first_request(benchmark::State& state, stream_name_t::kind_t kind) {
  int const which = static_cast<int>(state.range(0));
  std::string const path = movie_path(which);
  opened_t file(path);
  if (file.fd < 0) return state.SkipWithError("no movie");
  stream_name_t name;
  name.kind = kind;
  name.track = 1;
  for (auto _ : state) {
    movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);  // a movie seen for the first time
    if (stream(file, path, &cache, name) != 200) return state.SkipWithError("playlist failed");
  }
  state.SetLabel(names[which]);
}

void BM_first_media_playlist(benchmark::State& state) { first_request(state, stream_name_t::MEDIA_PLAYLIST); }
void BM_first_master(benchmark::State& state) { first_request(state, stream_name_t::MASTER); }

void BM_media_playlist(benchmark::State& state) { repeated_request(state, stream_name_t::MEDIA_PLAYLIST, 0); }

BENCHMARK(BM_plain)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prepare)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"movie", "fresh"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_warm)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_repeat)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_segment)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_first_media_playlist)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_master)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_playlist)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
