// The cached road of a request against the plain one: the prepared movie
// (tables read through lookups and sample readers, shared, never changed),
// the cache of written moovs, and the cache itself (one preparation for
// many requests, bounds, replaced files, refusals).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_process.h"
#include "output_mp4.h"
#include "plain_road.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

std::string const reference_dir = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference";

struct answer_t {
  int status = 0;
  std::string body;
  bool operator==(answer_t const& o) const { return status == o.status && body == o.body; }
};

struct options_t {
  mp4_split_options_t options;
  explicit options_t(std::string const& query) {
    EXPECT_TRUE(mp4_split_options_set(&options, query.c_str(), static_cast<unsigned>(query.size()))) << query;
  }
};

// Open, index every sample, split, write: the movie is the request's own.
answer_t plain(std::string const& path, std::string const& query) {
  options_t o(query);
  answer_t a;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return a;
  mp4_context_t* ctx = mp4_open(path.c_str(), static_cast<uint64_t>(st.st_size), OPEN_ALL, 0);
  a.status = 415;
  if (!ctx) return a;
  unsigned int start[MAX_TRACKS] = {}, end[MAX_TRACKS] = {};
  cut_window_t window;
  bucket_t* head = nullptr;
  if (mp4_split(ctx, start, end, &window, &o.options) &&
      output_mp4(ctx, start, end, window, &head, &o.options))
    a.status = 200;
  mp4_close(ctx);
  a.body = lt::body_bytes(head, lt::read_file(path));
  if (head) buckets_exit(head);
  return a;
}

struct opened_t {
  int fd;
  file_identity_t identity;
  explicit opened_t(std::string const& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_TRUE(fd >= 0 && file_identity_of(fd, &identity)) << path;
  }
  ~opened_t() {
    if (fd >= 0) close(fd);
  }
};

// The movie of an opened file through the cache, as a request prepares it.
std::shared_ptr<prepared_movie_t const> prepared(movie_cache_t* cache, opened_t const& file,
                                                 std::string const& path, bool* settled = nullptr) {
  bool ignored = false;
  return cache->movie(
      {file.identity, OPEN_ALL},
      [&] {
        return movie_cache_t::preparation_t{
            prepare_movie(file.fd, path.c_str(), file.identity.size, file.identity, OPEN_ALL, 0), true};
      },
      settled != nullptr ? settled : &ignored);
}

// The module's road: the movie from the cache, opened once.
answer_t cached(movie_cache_t* cache, std::string const& path, std::string const& query,
                shared_bytes_t* moov = nullptr) {
  options_t o(query);
  opened_t file(path);
  bucket_t* head = nullptr;
  answer_t a;
  a.status =
      lt::take_reply(mp4_process_file({path.c_str(), file.fd, file.identity}, cache, 0, &o.options), &head);
  a.body = lt::body_bytes(head, lt::read_file(path));
  if (moov && head) *moov = head->next->shared;  // ftyp + free, then the moov
  if (head) buckets_exit(head);
  return a;
}

std::vector<std::string> const queries = {
    "",         "start=1",       "start=1&end=3",     "start=2.5&end=4.1",        "end=2",
    "end=0.1",  "start=5.5",     "start=4.1&end=4.2", "start=2&end=4&adaptive=1", "start=7.3&end=13.9",
    "start=19", "start=3&end=2",
};

TEST(PreparedPath, EveryMovieAndQueryAnswersAsThePlainRoad) {
  std::vector<std::string> movies;
  for (lt::trim_movie const& m : lt::trim_movies()) movies.push_back(lt::trim_movie_path(m));
  for (char const* name : {"fragmented.mp4", "fragmented_moov.mp4", "smooth.ismv", "irregular.mp4"})
    movies.push_back(reference_dir + "/" + name);
  // A moov large enough to be written into a sealed memory file.
  movies.push_back(lt::repeated_clip_movie(100));
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  for (std::string const& movie : movies) {
    ASSERT_FALSE(movie.empty());
    for (std::string const& query : queries) {
      SCOPED_TRACE(movie + " ?" + query);
      answer_t const expected = plain(movie, query);
      EXPECT_EQ(cached(&cache, movie, query).status, expected.status);
      EXPECT_TRUE(cached(&cache, movie, query) == expected);  // the second from the written moov
      EXPECT_TRUE(cached(nullptr, movie, query) == expected);
    }
  }
}

// Movies long enough that their large tables stay in the file (more than
// MP4_TABLE_IN_FILE_BYTES each) and span several marks: interleaved sound
// and video with keyframes every two seconds, and B-frames (a long ctts).
std::vector<std::string> long_movies() {
  std::vector<std::string> const source = {"-f", "lavfi", "-i", "testsrc=duration=150:size=32x32:rate=25",
                                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=150"};
  auto with = [&source](std::vector<std::string> codec) {
    std::vector<std::string> args = source;
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
  };
  return {lt::ffmpeg_fixture("layer_long.mp4", with({"-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                                                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-ac",
                                                     "1", "-movflags", "+faststart"})),
          lt::ffmpeg_fixture("layer_long_bframes.mp4",
                             with({"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "50", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-b:a", "32k", "-ac", "1"}))};
}

TEST(PreparedPath, TablesLeftInTheFileAnswerAsThePlainRoad) {
  std::vector<std::string> const queries = {"",
                                            "start=70&end=90",
                                            "start=0.5&end=1",
                                            "start=17.3&end=100.1",
                                            "start=149",
                                            "end=33",
                                            "start=71.3&end=75.9&exact=1",
                                            "start=60&end=61&adaptive=1"};
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  for (std::string const& movie : long_movies()) {
    ASSERT_FALSE(movie.empty());
    for (std::string const& query : queries) {
      SCOPED_TRACE(movie + " ?" + query);
      answer_t const expected = plain(movie, query);
      EXPECT_EQ(expected.status, 200);
      EXPECT_TRUE(cached(&cache, movie, query) == expected);
      EXPECT_TRUE(cached(nullptr, movie, query) == expected);
    }
    // What the movie holds of its tables: marks, not entries.
    opened_t file(movie);
    auto const prepared = prepare_movie(file.fd, movie.c_str(), file.identity.size, file.identity, OPEN_ALL, 0);
    EXPECT_LT(prepared->bytes, 16u << 10) << movie;
  }
}

TEST(PreparedPath, ASyncTableOutOfOrderIsSortedOnce) {
  // The video's stss written backwards: the same sync samples, so every
  // cut answers what the movie with its table in order answers, not the
  // one sample a walk expecting order would find.
  std::string const original = reference_dir + "/faststart.mp4";
  std::string movie = lt::read_file(original);
  size_t const stss = movie.find("stss");
  ASSERT_NE(stss, std::string::npos);
  uint32_t const count = read_32(reinterpret_cast<unsigned char const*>(movie.data()) + stss + 8);
  ASSERT_GT(count, 2u);
  for (uint32_t i = 0; i != count / 2; ++i)
    std::swap_ranges(movie.begin() + static_cast<std::ptrdiff_t>(stss + 12 + 4 * i),
                     movie.begin() + static_cast<std::ptrdiff_t>(stss + 16 + 4 * i),
                     movie.begin() + static_cast<std::ptrdiff_t>(stss + 12 + 4 * (count - 1 - i)));
  lt::TempDir dir;
  std::string const path = dir.file("descending.mp4");
  lt::write_file(path, movie);
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  for (char const* query : {"start=5&end=9", "start=1", "end=3", "start=2.3&end=4.1&exact=1"}) {
    SCOPED_TRACE(query);
    answer_t const expected = cached(nullptr, original, query);
    EXPECT_EQ(expected.status, 200);
    EXPECT_TRUE(cached(&cache, path, query) == expected);
  }
}

TEST(PreparedPath, AMovieWithMoreThanEightTracksIsCut) {
  // Video and sound in eight languages, as ffmpeg writes them.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=duration=10:size=32x32:rate=25"};
  char const* const languages[] = {"eng", "fra", "deu", "spa", "ita", "nld", "por", "swe"};
  for (int i = 0; i != 8; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(300 + 100 * i) + ":sample_rate=22050:duration=10"});
  }
  for (int i = 0; i != 9; ++i) args.insert(args.end(), {"-map", std::to_string(i) + ":0"});
  for (int i = 0; i != 8; ++i)
    args.insert(args.end(), {"-metadata:s:a:" + std::to_string(i), std::string("language=") + languages[i]});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-b:a", "32k", "-ac", "1", "-movflags", "+faststart"});
  std::string const movie = lt::ffmpeg_fixture("layer_nine_tracks.mp4", args);
  ASSERT_FALSE(movie.empty());
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  answer_t const a = cached(&cache, movie, "start=4&end=6");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a == plain(movie, "start=4&end=6"));
  size_t traks = 0;
  for (size_t at = a.body.find("trak"); at != std::string::npos && at < a.body.find("mdat");
       at = a.body.find("trak", at + 1))
    ++traks;
  EXPECT_EQ(traks, 9u);
}

// A scratch copy of a reference movie, which the tests may change.
struct scratch_movie_t {
  lt::TempDir dir;
  std::string path = dir.file("movie.mp4");
  explicit scratch_movie_t(char const* name = "faststart.mp4") {
    lt::write_file(path, lt::read_file(reference_dir + "/" + name));
  }
};

TEST(MovieCache, RepeatsShareOnePreparedMovieAndOneWrittenMoov) {
  scratch_movie_t movie;
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  opened_t file(movie.path);
  auto const first = prepared(&cache, file, movie.path);
  auto const again = prepared(&cache, file, movie.path);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_GT(cache.bytes_used(), 0u);

  shared_bytes_t a, b, c;
  EXPECT_EQ(cached(&cache, movie.path, "start=1&end=3", &a).status, 200);
  EXPECT_EQ(cached(&cache, movie.path, "start=1.2&end=3", &b).status, 200);  // the same keyframes
  EXPECT_EQ(cached(&cache, movie.path, "start=2&end=4", &c).status, 200);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

// The preparation is held until the other fifteen wait for it: they miss
// at once however the threads are scheduled.
TEST(MovieCache, ManyRequestsMissingAtOnceShareOnePreparation) {
  scratch_movie_t movie;
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  std::vector<prepared_movie_t const*> got(16, nullptr);
  cache.hold_preparations(static_cast<int>(got.size()) - 1, std::chrono::seconds(20));
  opened_t file(movie.path);
  std::atomic<int> preparations{0};
  auto prepare = [&] {
    ++preparations;
    return movie_cache_t::preparation_t{
        prepare_movie(file.fd, movie.path.c_str(), file.identity.size, file.identity, OPEN_ALL, 0), true};
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i != got.size(); ++i)
    threads.emplace_back([&, i] {
      bool settled = false;
      got[i] = cache.movie({file.identity, OPEN_ALL}, prepare, &settled).get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(cache.holds_outwaited(), 0);
  ASSERT_NE(got[0], nullptr);
  EXPECT_FALSE(got[0]->refusal);
  for (prepared_movie_t const* p : got) EXPECT_EQ(p, got[0]);
}

TEST(MovieCache, ManyRequestsForANewCutShareOneWrittenMoov) {
  scratch_movie_t movie;
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  ASSERT_EQ(cached(&cache, movie.path, "start=1").status, 200);  // prepared; the cut below is new
  std::vector<shared_bytes_t> got(16);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i != got.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      EXPECT_EQ(cached(&cache, movie.path, "start=2&end=4", &got[i]).status, 200);
    });
  go = true;
  for (auto& t : threads) t.join();
  for (shared_bytes_t const& moov : got) {
    ASSERT_TRUE(moov);
    EXPECT_EQ(moov.get(), got[0].get());
  }
}

TEST(MovieCache, AChangedFileIsPreparedAgainAndItsOldVersionLeaves) {
  scratch_movie_t movie;
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  answer_t const before = cached(&cache, movie.path, "start=1&end=3");
  ASSERT_EQ(before.status, 200);
  uint64_t const one = cache.bytes_used();
  // Rewritten in place with another movie: same inode, new size and times.
  lt::write_file(movie.path, lt::read_file(reference_dir + "/bframes.mp4"));
  answer_t const after = cached(&cache, movie.path, "start=1&end=3");
  EXPECT_TRUE(after == plain(reference_dir + "/bframes.mp4", "start=1&end=3"));
  EXPECT_FALSE(after == before);
  EXPECT_LT(cache.bytes_used(), one * 2);  // the old version was let go
}

TEST(MovieCache, BoundedInBytes) {
  // Room for about one prepared movie: the least recently used one goes.
  scratch_movie_t a("faststart.mp4"), b("tracks.mp4"), c("bframes.mp4");
  movie_cache_t probe(MOVIE_CACHE_DEFAULT_BYTES, 0);
  cached(&probe, a.path, "");
  uint64_t const one = probe.bytes_used();
  movie_cache_t cache(one * 2, 0);
  for (auto* m : {&a, &b, &c, &a, &b, &c}) {
    EXPECT_EQ(cached(&cache, m->path, "start=1").status, 200);
    EXPECT_LE(cache.bytes_used(), one * 2);
  }
  // Too small for any movie: every request still answers, nothing is kept.
  movie_cache_t tiny(1000, 0);
  EXPECT_TRUE(cached(&tiny, a.path, "start=1") == plain(a.path, "start=1"));
  EXPECT_EQ(tiny.bytes_used(), 0u);
}

TEST(MovieCache, ATableCutShortAfterPreparingRefusesTheRequest) {
  // The file truncated in place after it was prepared and its identity
  // taken: the slices the cut needs are gone, the request is refused (500)
  // with the reason, and nothing written from it is kept.
  lt::TempDir dir;
  std::string const path = dir.file("movie.mp4");
  lt::write_file(path, lt::read_file(long_movies()[0]));
  // Kept however young the file is: the truncation comes after the keep.
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  opened_t file(path);
  auto const prepare = [&] {
    movie_cache_t::preparation_t made;
    made.movie = prepare_movie(file.fd, path.c_str(), file.identity.size, file.identity, OPEN_ALL, 0);
    made.settled = true;
    return made;
  };
  bool kept = false;
  ASSERT_FALSE(cache.movie({file.identity, OPEN_ALL}, prepare, &kept)->refusal);
  ASSERT_TRUE(kept);
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  options_t o("start=70&end=90");
  bucket_t* head = nullptr;
  std::string reason;
  int const status = lt::take_reply(
      mp4_process_file({path.c_str(), file.fd, file.identity}, &cache, 0, &o.options), &head, &reason);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(head, nullptr);
  EXPECT_NE(reason.find("cannot be read in full"), std::string::npos) << reason;
  if (head) buckets_exit(head);
}

TEST(MovieCache, ARefusedMovieIsRefusedUntilItIsRepaired) {
  scratch_movie_t movie;
  std::string const good = lt::read_file(movie.path);
  std::string damaged = good;
  size_t const moov = damaged.find("moov");
  ASSERT_NE(moov, std::string::npos);
  damaged.replace(moov, 4, "xxxx");
  lt::write_file(movie.path, damaged);
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 0);
  EXPECT_EQ(cached(&cache, movie.path, "start=1").status, 415);
  EXPECT_EQ(cached(&cache, movie.path, "start=1").status, 415);
  opened_t file(movie.path);
  auto const refusal = prepared(&cache, file, movie.path);
  ASSERT_TRUE(refusal->refusal);
  EXPECT_EQ(refusal->refusal->kind, refusal_kind_t::unsupported_media);
  EXPECT_NE(refusal->refusal->reason.find("moov atom not found"), std::string::npos)
      << refusal->refusal->reason;
  lt::write_file(movie.path, good);
  EXPECT_EQ(cached(&cache, movie.path, "start=1").status, 200);
}

// What a file's times say about whether bytes read from it may be kept:
// identity unchanged, and both times at least the margin before the read.
// On a filesystem with 1-second times a change late in a second is stamped
// with the second's start, so a read 1.5 s after that stamp may still
// have raced the change; two seconds after it cannot.
TEST(MovieCache, OnlyAFileSettledBeforeItWasReadIsKept) {
  scratch_movie_t movie;
  opened_t file(movie.path);
  int64_t const changed = std::max(file.identity.mtime_ns, file.identity.ctime_ns);
  struct Case {
    char const* what;
    int64_t read_at;
    bool settled;
  } const cases[] = {
      {"read as it was written", changed, false},
      {"read 1.5 s after a 1-second stamp", changed / 1000000000 * 1000000000 + 1500000000, false},
      {"read just under the margin after", changed + MOVIE_SETTLED_NS - 1, false},
      {"read the margin after", changed + MOVIE_SETTLED_NS, true},
      {"read an hour after", changed + 3600 * int64_t{1000000000}, true},
  };
  for (Case const& c : cases)
    EXPECT_EQ(file_settled(file.fd, file.identity, c.read_at, MOVIE_SETTLED_NS), c.settled) << c.what;
  // A file that changed while it was read is never kept, however old.
  file_identity_t before = file.identity;
  before.mtime_ns -= 1;
  EXPECT_FALSE(file_settled(file.fd, before, changed + 3600 * int64_t{1000000000}, MOVIE_SETTLED_NS));

  // Through the cache: a movie younger than the margin serves its
  // requests, and is prepared again for each until it has settled. (A
  // margin of an hour: the file stays younger however slowly the test
  // runs, where 2 s could pass before the second request.)
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES, 3600 * int64_t{1000000000});
  EXPECT_TRUE(cached(&cache, movie.path, "start=1&end=3") == plain(movie.path, "start=1&end=3"));
  EXPECT_TRUE(cached(&cache, movie.path, "start=1&end=3") == plain(movie.path, "start=1&end=3"));
  EXPECT_EQ(cache.movies_kept(), 0u);
  EXPECT_EQ(cache.bytes_used(), 0u);
}

// A movie that is not kept, as cheap to make as the test needs: only its
// size matters to the cache.
std::shared_ptr<prepared_movie_t const> stand_in_movie() {
  auto movie = std::make_shared<prepared_movie_t>();
  movie->bytes = 1000;
  return movie;
}

movie_key_t stand_in_key(uint64_t inode) {
  movie_key_t key;
  key.identity.inode = inode;
  key.identity.size = 1000;
  key.open_mode = OPEN_ALL;
  return key;
}

// Opens once; every thread that waits on it is let through.
struct gate_t {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  // False when the test never opened it within the bound.
  bool pass() {
    std::unique_lock<std::mutex> lock(mutex);
    return opened.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  }
  void let_through() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }
};

// Waits, within a bound, until the condition holds.
bool eventually(std::function<bool()> const& condition) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition())
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// Requests missing a movie that will not be kept (the cache keeps
// nothing) wait for the one preparation under way and all use its result,
// instead of each preparing it in turn.
TEST(MovieCache, MissesOfAMovieNotKeptShareOnePreparation) {
  movie_cache_t cache(0);
  gate_t gate;
  std::atomic<int> preparations{0};
  auto const made = stand_in_movie();
  auto prepare = [&] {
    ++preparations;
    EXPECT_TRUE(gate.pass());
    return movie_cache_t::preparation_t{made, true};
  };
  std::vector<std::thread> threads;
  std::vector<prepared_movie_t const*> got(16, nullptr);
  for (size_t i = 0; i != got.size(); ++i)
    threads.emplace_back([&, i] {
      bool settled = false;
      got[i] = cache.movie(stand_in_key(1), prepare, &settled).get();
    });
  ASSERT_TRUE(eventually([&] { return preparations == 1 && cache.waiting() == 15; }));
  gate.let_through();
  for (auto& t : threads) t.join();
  for (prepared_movie_t const* p : got) EXPECT_EQ(p, made.get());
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(cache.movies_kept(), 0u);
}

// The tests' hold on preparations: a preparation that has its turn waits
// until as many requests as asked wait for its movie, then runs once for
// all of them; with fewer, the bound lets it go.
TEST(MovieCache, AHeldPreparationRunsOnceEnoughRequestsWaitForIt) {
  movie_cache_t cache(0);
  cache.hold_preparations(3, std::chrono::seconds(20));
  auto const made = stand_in_movie();
  std::atomic<int> preparations{0}, waiting_when_prepared{-1};
  auto prepare = [&] {
    waiting_when_prepared = cache.waiting();
    ++preparations;
    return movie_cache_t::preparation_t{made, true};
  };
  std::vector<prepared_movie_t const*> got(4, nullptr);
  auto ask = [&](size_t i) {
    bool settled = false;
    got[i] = cache.movie(stand_in_key(1), prepare, &settled).get();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(ask, 0);
  // Alone, the first request is held before it prepares anything.
  EXPECT_TRUE(eventually([&] { return cache.held() == 1; }));
  EXPECT_EQ(preparations, 0);
  for (size_t i = 1; i != got.size(); ++i) threads.emplace_back(ask, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(waiting_when_prepared, 3) << "prepared before every other request waited";
  for (prepared_movie_t const* p : got) EXPECT_EQ(p, made.get());
  EXPECT_EQ(cache.held(), 0);
  EXPECT_EQ(cache.holds_outwaited(), 0) << "let go by the bound, not by the waiters";

  // A request alone: its preparation goes on once the bound has passed.
  movie_cache_t lone(0);
  lone.hold_preparations(3, std::chrono::milliseconds(50));
  std::atomic<bool> answered{false};
  std::thread alone([&] {
    bool settled = false;
    EXPECT_EQ(lone.movie(stand_in_key(1), prepare, &settled).get(), made.get());
    answered = true;
  });
  EXPECT_TRUE(eventually([&] { return answered.load(); })) << "held past the bound";
  lone.hold_preparations(0, std::chrono::milliseconds(0));  // lets it go if the bound did not
  alone.join();
  EXPECT_EQ(preparations, 2);
  EXPECT_EQ(lone.holds_outwaited(), 1);
}

// A preparation under way holds up only the requests for its movie; at
// most MOVIE_PREPARATIONS_AT_ONCE run at once, and the next one starts as
// soon as one of them ends.
TEST(MovieCache, PreparationsOfOtherMoviesNeverWaitBeyondTheBound) {
  ASSERT_EQ(MOVIE_PREPARATIONS_AT_ONCE, 2);
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  gate_t slow_gate;
  std::atomic<int> running{0}, started_later{0};
  auto slow = [&] {
    ++running;
    EXPECT_TRUE(slow_gate.pass());
    return movie_cache_t::preparation_t{stand_in_movie(), true};
  };
  auto quick = [&] {
    ++started_later;
    return movie_cache_t::preparation_t{stand_in_movie(), true};
  };
  bool settled = false;
  std::thread first([&] {
    bool s = false;
    cache.movie(stand_in_key(1), slow, &s);
  });
  ASSERT_TRUE(eventually([&] { return running == 1; }));
  // Another movie is prepared while the first one's preparation runs.
  EXPECT_NE(cache.movie(stand_in_key(2), quick, &settled), nullptr);
  EXPECT_EQ(started_later, 1);
  std::thread second([&] {
    bool s = false;
    cache.movie(stand_in_key(3), slow, &s);
  });
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  // Two run: a third movie waits for a turn, then gets it.
  std::atomic<bool> third_done{false};
  std::thread third([&] {
    bool s = false;
    cache.movie(stand_in_key(4), quick, &s);
    third_done = true;
  });
  ASSERT_TRUE(eventually([&] { return cache.waiting() == 1; }));
  EXPECT_EQ(started_later, 1);
  slow_gate.let_through();
  first.join();
  second.join();
  third.join();
  EXPECT_TRUE(third_done);
  EXPECT_EQ(started_later, 2);
}

// The table is a hash table by key, not a list: 20,000 movies are kept
// in as many buckets, each found again without being prepared again; and
// a bound in bytes keeps the most recently used ones. (How fast lookups
// are is the benchmark's business.)
TEST(MovieCache, ManyMoviesAreFoundByKeyWithinTheBound) {
  uint64_t const movies = 20000;
  movie_cache_t cache(movies * 4096);
  int preparations = 0;
  auto prepare = [&] {
    ++preparations;
    return movie_cache_t::preparation_t{stand_in_movie(), true};
  };
  std::vector<prepared_movie_t const*> first(movies);
  bool settled = false;
  for (uint64_t i = 0; i != movies; ++i) first[i] = cache.movie(stand_in_key(i + 1), prepare, &settled).get();
  EXPECT_EQ(cache.movies_kept(), movies);
  EXPECT_GE(cache.movie_buckets(), movies);
  for (uint64_t i = 0; i != movies; ++i)
    ASSERT_EQ(cache.movie(stand_in_key(i + 1), prepare, &settled).get(), first[i]) << i;
  EXPECT_TRUE(settled);
  EXPECT_EQ(preparations, static_cast<int>(movies));

  // Room for about a thousand: the oldest go, the newest stay.
  movie_cache_t small(1000 * 1300);
  for (uint64_t i = 0; i != movies; ++i) small.movie(stand_in_key(i + 1), prepare, &settled);
  EXPECT_LE(small.bytes_used(), 1000u * 1300);
  EXPECT_GT(small.movies_kept(), 500u);
  EXPECT_LT(small.movies_kept(), 1001u);
  int const before = preparations;
  small.movie(stand_in_key(movies), prepare, &settled);
  EXPECT_EQ(preparations, before) << "the most recent one is kept";
  small.movie(stand_in_key(1), prepare, &settled);
  EXPECT_EQ(preparations, before + 1) << "the oldest one went";
}

// Requests that send the same new cut at the same time share one written
// moov, even when it is not kept (its movie had not settled).
TEST(MovieCache, ConcurrentRequestsForACutShareOneWrittenMoovKeptOrNot) {
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  gate_t gate;
  std::atomic<int> writes{0};
  auto const made = std::make_shared<written_moov_t>();
  auto write = [&]() -> std::shared_ptr<written_moov_t const> {
    ++writes;
    EXPECT_TRUE(gate.pass());
    return made;
  };
  cut_key_t key;
  key.identity = stand_in_key(1).identity;
  std::vector<written_moov_t const*> got(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i != got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = cache.written(key, false, write).get(); });
  ASSERT_TRUE(eventually([&] { return writes == 1 && cache.waiting() == 15; }));
  gate.let_through();
  for (auto& t : threads) t.join();
  for (written_moov_t const* moov : got) EXPECT_EQ(moov, made.get());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(cache.bytes_used(), 0u) << "not kept";
}

}  // namespace
