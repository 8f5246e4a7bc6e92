// Files changed under the running server while requests run: the fragment
// index truncated, a FIFO renamed over the movie or the index, the movie
// replaced by rename or truncated in place, and many first requests for a
// movie at once. No worker dies, no worker thread stays blocked, and every
// answer is one the files could have given or a clean refusal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

using std::chrono::milliseconds;

std::string reference_movie(std::string const& name) {
  return std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/" + name;
}

// A request and what it may be answered: 200 with one of `bodies`, or one
// of the `refusals`.
struct expected_answer {
  std::string query;
  std::vector<std::string> bodies;
  std::set<int> refusals;
};

// The tool's answer for the movie at `path`: its body when it answers 200,
// else its status as a refusal.
void add_tool_answer(expected_answer* expected, std::string const& path) {
  lt::tool_answer_t const answer = lt::tool_answer(path, expected->query);
  ASSERT_NE(answer.status, 0) << path << " ?" << expected->query;
  if (answer.status == 200)
    expected->bodies.push_back(answer.body);
  else
    expected->refusals.insert(answer.status);
}

struct exchange {
  size_t request;  // index into the expected answers
  lt::HttpResponse response;
};

// How many clients send requests, and the bound that keeps a broken
// server from holding the test: a request that gets no byte for
// `timeout_seconds` counts as unanswered.
struct load_shape {
  int threads = 6;
  int timeout_seconds = 15;
};

// Each client thread sends `per_thread` requests, taking the requests in
// turn.
std::vector<exchange> run_clients(int port, std::vector<expected_answer> const& requests, int per_thread,
                                  load_shape const& shape = {}) {
  std::vector<std::vector<exchange>> answers(static_cast<size_t>(shape.threads));
  std::vector<std::thread> clients;
  for (size_t t = 0; t < answers.size(); ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        size_t const request = (t + static_cast<size_t>(i) * answers.size()) % requests.size();
        answers[t].push_back(
            {request, lt::http_get(port, "/video?" + requests[request].query, shape.timeout_seconds)});
      }
    });
  for (auto& c : clients) c.join();
  std::vector<exchange> all;
  for (auto& a : answers) all.insert(all.end(), a.begin(), a.end());
  return all;
}

// The client threads send the requests in turn without a pause while one
// thread takes the attack's steps, `rounds` times round: the steps land
// while requests are under way. Each step waits until every request has
// been answered once more, by a request sent after the step before and
// answered before this one, so that each state the steps leave the files
// in is met whole by every request however the machine schedules the
// threads. The last step is the restoring one.
std::vector<exchange> under_attack(int port, std::vector<expected_answer> const& requests,
                                   std::vector<std::function<void()>> const& steps, int rounds,
                                   load_shape const& shape = {}) {
  std::mutex mutex;
  std::condition_variable answered;
  int state = 0;  // the steps taken
  bool over = false;
  // For each request, the state in which the last one answered was sent.
  std::vector<int> met(requests.size(), -1);
  std::vector<std::vector<exchange>> answers(static_cast<size_t>(shape.threads));
  std::vector<std::thread> clients;
  for (size_t t = 0; t < answers.size(); ++t)
    clients.emplace_back([&, t] {
      for (size_t i = 0;; ++i) {
        size_t const request = (t + i * answers.size()) % requests.size();
        int sent_in;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (over) return;
          sent_in = state;
        }
        lt::HttpResponse r = lt::http_get(port, "/video?" + requests[request].query, shape.timeout_seconds);
        {
          std::lock_guard<std::mutex> lock(mutex);
          met[request] = std::max(met[request], sent_in);
        }
        answered.notify_all();
        answers[t].push_back({request, std::move(r)});
      }
    });
  auto every_request_met = [&] {
    for (int m : met)
      if (m < state) return false;
    return true;
  };
  for (size_t step = 0; step < steps.size() * static_cast<size_t>(rounds); ++step) {
    {
      // Before the step: the state the previous one left is met whole.
      std::unique_lock<std::mutex> lock(mutex);
      if (!answered.wait_for(lock, std::chrono::seconds(120), every_request_met)) {
        ADD_FAILURE() << "not every request answered within the bound, step " << step;
        break;
      }
    }
    steps[step % steps.size()]();
    std::lock_guard<std::mutex> lock(mutex);
    ++state;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, std::chrono::seconds(120), every_request_met))
      ADD_FAILURE() << "not every request answered after the last step";
    over = true;
  }
  for (auto& c : clients) c.join();
  std::vector<exchange> all;
  for (auto& a : answers) all.insert(all.end(), a.begin(), a.end());
  return all;
}

bool is_one_of(std::string const& body, std::vector<std::string> const& bodies) {
  for (std::string const& b : bodies)
    if (b == body) return true;
  return false;
}

// Judges a 200 that ended before its announced length: "" when it may end so.
using cut_short_check = std::function<std::string(expected_answer const&, lt::HttpResponse const&)>;

// Why the answer is not one the request may get, "" when it is.
std::string wrong_answer(expected_answer const& expected, lt::HttpResponse const& r,
                         cut_short_check const& cut_short = nullptr) {
  // 0 among the refusals: the connection may close before any answer.
  if (r.status == 0) return expected.refusals.count(0) != 0 ? "" : "no answer: " + r.curl_error;
  if (r.status != 200)
    return expected.refusals.count(r.status) != 0 ? "" : "status " + std::to_string(r.status);
  if (r.curl_error.empty())
    return is_one_of(r.body, expected.bodies)
               ? ""
               : "200 with " + std::to_string(r.body.size()) + " bytes that are no right body";
  return cut_short ? cut_short(expected, r) : "200 cut short: " + r.curl_error;
}

// Checks every answer, reporting the first few wrong ones; returns how
// often each status came ("200 short" for bodies cut short).
std::map<std::string, int> check_answers(std::vector<expected_answer> const& requests,
                                         std::vector<exchange> const& answers,
                                         cut_short_check const& cut_short = nullptr) {
  std::map<std::string, int> seen;
  int wrong = 0;
  for (exchange const& e : answers) {
    lt::HttpResponse const& r = e.response;
    ++seen[std::to_string(r.status) + (r.status == 200 && !r.curl_error.empty() ? " short" : "")];
    std::string const why = wrong_answer(requests[e.request], r, cut_short);
    if (why.empty()) continue;
    if (++wrong <= 5) ADD_FAILURE() << "?" << requests[e.request].query << ": " << why;
  }
  EXPECT_EQ(wrong, 0) << "wrong answers out of " << answers.size();
  std::string summary;
  for (auto const& s : seen) summary += " " + s.first + ": " + std::to_string(s.second);
  ::testing::Test::RecordProperty("answers", summary);
  std::printf("[ answers  ]%s\n", summary.c_str());
  return seen;
}

int count_of_status(std::map<std::string, int> const& seen, std::string const& status) {
  auto const it = seen.find(status);
  return it == seen.end() ? 0 : it->second;
}

// How many requests that have a right body were refused anyway: the
// attack made a difference, the test saw the files changed.
int refused_servable(std::vector<expected_answer> const& requests, std::vector<exchange> const& answers) {
  int n = 0;
  for (exchange const& e : answers)
    n += !requests[e.request].bodies.empty() && e.response.status != 200 ? 1 : 0;
  return n;
}

// The attack's steps run in a thread of their own: a step that cannot do
// its part fails the test (gtest takes failures from any thread).

// The file keeps its first `size` bytes, in place (the same inode).
void truncate_in_place(std::string const& path, size_t size) {
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) ADD_FAILURE() << "cannot truncate " << path;
}

// Writes back, in place, the bytes past the file's present end: the file
// grows with its own content again, not with the zeros of an extension.
void restore_in_place(std::string const& path, std::string const& bytes) {
  int const fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) <= bytes.size();
  if (ok) {
    size_t const from = static_cast<size_t>(st.st_size);
    ok = pwrite(fd, bytes.data() + from, bytes.size() - from, st.st_size) ==
         static_cast<ssize_t>(bytes.size() - from);
  }
  if (fd >= 0) close(fd);
  if (!ok) ADD_FAILURE() << "cannot restore " << path;
}

// A FIFO moved to `path`, as a rename by another process would put it.
void fifo_over(std::string const& path) {
  std::string const fifo = path + ".fifo";
  if (mkfifo(fifo.c_str(), 0644) != 0 || rename(fifo.c_str(), path.c_str()) != 0)
    ADD_FAILURE() << "cannot put a FIFO at " << path;
}

// The file kept at `stash` moved back to `path` (a second link to it, so
// the stash stays): the same inode as before.
void relink(std::string const& stash, std::string const& path) {
  std::string const link_path = path + ".back";
  if (link(stash.c_str(), link_path.c_str()) != 0 || rename(link_path.c_str(), path.c_str()) != 0)
    ADD_FAILURE() << "cannot move " << stash << " back to " << path;
}

class ModuleAttack : public lt::ModuleSuite {
 protected:
  void SetUp() override {
    lt::ModuleSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_->media.remove_index();
  }

  void TearDown() override {
    // After the attack a fresh request is answered: no worker thread is
    // left blocked and the server took no harm. (The bound is for a
    // server that never answers, not a measure of speed.)
    if (env_ != nullptr && fresh_) {
      lt::HttpResponse const r = lt::http_get(env_->server.port(), "/video?" + fresh_->query, 10);
      EXPECT_EQ(wrong_answer(*fresh_, r), "") << "the fresh request ?" << fresh_->query;
    }
    lt::ModuleSuite::TearDown();
    if (env_ != nullptr) env_->media.remove_index();
  }

  // Puts a movie in place (a new file renamed over the old one); returns
  // its bytes.
  static std::string serve(std::string const& path) {
    std::string const bytes = lt::read_file(path);
    env_->media.put_media(bytes, lt::fixture_mtime);
    return bytes;
  }

  static int port() { return env_->server.port(); }

  // The request TearDown sends once the files are whole again.
  std::optional<expected_answer> fresh_;
};

// Bytes that are no movie, each different from its neighbours, and an
// index of three reads' worth of records into them.
TEST_F(ModuleAttack, IndexTruncatedAndRestoredWhileLookupsRun) {
  std::string media;
  for (uint32_t i = 0; i < 300000; ++i) media += static_cast<char>((i * 7 + i / 251) & 0xff);
  env_->media.put_media(media, lt::fixture_mtime);
  uint64_t const records = 120000;
  std::string index;
  index.reserve(records * 24);
  auto offset_of = [&](uint64_t i) { return i * 37 % (media.size() - 5000); };
  auto size_of = [](uint64_t i) { return 100 + i % 4000; };
  for (uint64_t i = 0; i < records; ++i) index += lt::index_record(1000 + i, offset_of(i), size_of(i));
  env_->media.put_index(index);

  // Keys in the first half, the second half and at the very end of the
  // index, and one that is in no record. A half index lacks the second
  // half's keys, and an empty one is no index: 404 either way.
  std::vector<expected_answer> requests;
  for (uint64_t i : {uint64_t{0}, records / 4, records / 2 - 1, records / 2 + 1, records - 1}) {
    requests.push_back(
        {"video=" + std::to_string(1000 + i), {media.substr(offset_of(i), size_of(i))}, {404, 500}});
  }
  requests.push_back({"video=7", {}, {404, 500}});

  std::string const path = lt::MediaFolder::index_path();
  auto const answers =
      under_attack(port(), requests,
                   {[&] { truncate_in_place(path, index.size() / 2); }, [&] { truncate_in_place(path, 0); },
                    [&] { restore_in_place(path, index); }},
                   40);
  auto const seen = check_answers(requests, answers);
  // Both the whole index and the shortened one were met.
  EXPECT_GT(count_of_status(seen, "200"), 0);
  EXPECT_GT(refused_servable(requests, answers), 0);
  fresh_ = expected_answer{requests[4].query, requests[4].bodies, {}};
}

// A FIFO renamed over the movie, then over the index, and the files moved
// back each time, while trims and lookups run. Only a plain file is opened
// and nothing waits on the FIFO: the movie's requests are refused (403),
// lookups go without the index to the movie path, and no request is left
// unanswered.
TEST_F(ModuleAttack, FifoRenamedOverMovieAndIndexWhileRequestsRun) {
  std::string const source = reference_movie("faststart.mp4");
  std::string const movie = serve(source);
  env_->media.put_index(lt::index_record(7, 100, 5000) + lt::index_record(9, 40000, 20000));
  std::string const movie_stash = lt::MediaFolder::media_path() + ".stash";
  std::string const index_stash = lt::MediaFolder::index_path() + ".stash";
  ASSERT_EQ(link(lt::MediaFolder::media_path().c_str(), movie_stash.c_str()), 0);
  ASSERT_EQ(link(lt::MediaFolder::index_path().c_str(), index_stash.c_str()), 0);

  // The source has no index beside it, so the tool gives there what the
  // movie path makes of a lookup.
  std::vector<expected_answer> requests = {
      {"start=1&end=3", {}, {403}},
      {"", {}, {403}},
      {"video=7", {movie.substr(100, 5000)}, {403}},
      {"video=9", {movie.substr(40000, 20000)}, {403}},
  };
  for (expected_answer& r : requests) ASSERT_NO_FATAL_FAILURE(add_tool_answer(&r, source));

  std::string const movie_path = lt::MediaFolder::media_path();
  std::string const index_path = lt::MediaFolder::index_path();
  auto const answers =
      under_attack(port(), requests,
                   {[&] { fifo_over(movie_path); }, [&] { relink(movie_stash, movie_path); },
                    [&] { fifo_over(index_path); }, [&] { relink(index_stash, index_path); }},
                   30);
  auto const seen = check_answers(requests, answers);
  // Both FIFOs were met: the movie's refused, the index's passed over.
  EXPECT_GT(count_of_status(seen, "403"), 0);
  int without_index = 0;
  for (exchange const& e : answers) {
    expected_answer const& asked = requests[e.request];
    bool const lookup = asked.query.rfind("video=", 0) == 0;
    without_index += lookup && e.response.status != 403 && e.response.body != asked.bodies[0] ? 1 : 0;
  }
  EXPECT_GT(without_index, 0);
  unlink(movie_stash.c_str());
  unlink(index_stash.c_str());
  fresh_ = expected_answer{"video=7", {movie.substr(100, 5000)}, {}};
}

// A recorder renames new movies into place while trims run. Each answer is
// made from the one file its request opened: the whole body equals the
// tool's for one of the two movies, never a mix of them; and once a movie
// is replaced, its successor's answer comes, not one prepared from the old
// file.
TEST_F(ModuleAttack, MovieReplacedByRenameWhileTrimsRun) {
  std::string const first = reference_movie("faststart.mp4");
  std::string const second = reference_movie("bframes.mp4");
  std::vector<expected_answer> requests = {{"start=1&end=3", {}, {}}, {"", {}, {}}, {"start=2.5", {}, {}}};
  std::vector<expected_answer> of_first = requests;
  std::vector<expected_answer> of_second = requests;
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&of_first[i], first));
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&of_second[i], second));
    ASSERT_EQ(of_first[i].bodies.size(), 1u) << requests[i].query;
    ASSERT_EQ(of_second[i].bodies.size(), 1u) << requests[i].query;
    ASSERT_NE(of_first[i].bodies[0], of_second[i].bodies[0]) << requests[i].query;
    requests[i].bodies = {of_first[i].bodies[0], of_second[i].bodies[0]};
  }
  serve(first);
  auto const answers = under_attack(port(), requests, {[&] { serve(second); }, [&] { serve(first); }}, 60);
  check_answers(requests, answers);
  std::set<std::string> bodies_seen;
  for (exchange const& e : answers) bodies_seen.insert(e.response.body);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(bodies_seen.count(of_first[i].bodies[0]), 1u) << "the first movie's ?" << requests[i].query;
    EXPECT_EQ(bodies_seen.count(of_second[i].bodies[0]), 1u) << "the second movie's ?" << requests[i].query;
  }

  // Each movie asked for by enough requests at once that both server
  // processes hold it prepared, then replaced: the next answers are all
  // the new movie's.
  auto all_answer = [&](std::vector<expected_answer> const& expected, char const* what) {
    SCOPED_TRACE(what);
    load_shape burst;
    burst.threads = 16;
    check_answers(expected, run_clients(port(), expected, 3, burst));
  };
  all_answer(of_first, "the first movie, served since the attack ended");
  serve(second);
  all_answer(of_second, "the second movie, renamed over the first");
  serve(first);
  all_answer(of_first, "the first movie again");
  fresh_ = of_first[0];
}

// Where the media bytes of a trimmed body begin: after its mdat header.
size_t media_offset_in_body(std::string const& body) {
  auto field = [&](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(body.at(at + i));
    return v;
  };
  for (size_t at = 0; at + 8 <= body.size();) {
    uint64_t const size = field(at, 4);
    size_t const header = size == 1 ? 16 : 8;
    if (body.compare(at + 4, 4, "mdat") == 0) return at + header;
    uint64_t const whole = size == 1 ? field(at + 8, 8) : size;
    if (whole < header) break;
    at += static_cast<size_t>(whole);
  }
  ADD_FAILURE() << "no mdat in the body";
  return body.size();
}

// A recorder's movie renamed into place, then truncated in place, over
// and over while trims run (the file a request opened only ever shrinks).
// A request whose file shrinks under it may end early, but the server
// lives, and no body comes whole that is not the tool's answer.
//
// A read racing with the truncation gets zeros for the rest of the
// page-cache folio past the new end and the old bytes of folios it already
// held, and could complete the whole announced length with a hole of
// zeros; the driver's check of the file before the body's last byte ends
// such an answer early. (With EnableSendfile On the kernel sends the pages
// themselves and no check can see it; this server runs with it Off.)
TEST_F(ModuleAttack, MovieTruncatedInPlaceWhileTrimsRun) {
  std::string const source = lt::trim_movie_path(lt::trim_movies()[0]);  // faststart, 20 s
  ASSERT_FALSE(source.empty());
  std::string const movie = lt::read_file(source);
  size_t const cut = movie.size() / 2;
  lt::TempDir dir;
  std::string const shortened = dir.file("shortened.mp4");
  lt::write_file(shortened, movie.substr(0, cut));
  // A body found changed before any of it left ends the connection with
  // no answer at all.
  std::vector<expected_answer> requests = {
      {"", {}, {0, 500}}, {"start=5&end=8", {}, {0, 500}}, {"start=12", {}, {0, 500}}};
  // For each whole answer, how many of its first bytes come from before
  // the cut: only those are checked in a body cut short, whose last bytes
  // may be the zeros the kernel hands a reader past the new end. Every
  // range ends at the end of the file or before the cut, so a body can
  // only come whole from a file that did not shrink while it was read.
  std::map<std::string, size_t> sound_bytes;
  for (expected_answer& r : requests) {
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&r, source));
    ASSERT_EQ(r.bodies.size(), 1u) << r.query;
    std::string const& body = r.bodies[0];
    size_t const media_at = media_offset_in_body(body);
    size_t const media_start = movie.find(body.substr(media_at, 4096));
    ASSERT_NE(media_start, std::string::npos) << r.query;
    size_t const media_end = media_start + (body.size() - media_at);
    ASSERT_TRUE(media_end == movie.size() || media_end <= cut) << r.query;
    sound_bytes[r.query] = media_at + (cut > media_start ? cut - media_start : 0);
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&r, shortened));
  }
  auto cut_by_the_truncation = [&](expected_answer const& e, lt::HttpResponse const& r) -> std::string {
    std::string const& whole = e.bodies[0];
    if (r.header("Content-Length") != std::to_string(whole.size()))
      return "cut short, announced as " + r.header("Content-Length") + " bytes";
    size_t const sound = std::min(r.body.size(), sound_bytes.at(e.query));
    return r.body.compare(0, sound, whole, 0, sound) == 0
               ? ""
               : "cut short, wrong before the cut: " + r.curl_error;
  };

  std::string const path = lt::MediaFolder::media_path();
  serve(source);
  auto const answers =
      under_attack(port(), requests, {[&] { truncate_in_place(path, cut); }, [&] { serve(source); }}, 60);
  auto const seen = check_answers(requests, answers, cut_by_the_truncation);
  EXPECT_GT(count_of_status(seen, "200"), 0);
  EXPECT_GT(refused_servable(requests, answers), 0);
  fresh_ = expected_answer{requests[1].query, {requests[1].bodies[0]}, {}};
}

// Many first requests for a movie nobody asked for yet, at once: it is
// prepared once per process while the others wait, and every request gets
// the tool's bytes.
TEST_F(ModuleAttack, ConcurrentFirstRequestsGetTheToolsBytes) {
  for (char const* name : {"faststart.mp4", "moov_end.mp4", "bframes.mp4", "fragmented.mp4", "smooth.ismv"}) {
    SCOPED_TRACE(name);
    std::string const source = reference_movie(name);
    std::vector<expected_answer> requests = {{"start=1&end=3", {}, {}}, {"", {}, {}}};
    for (expected_answer& r : requests) {
      ASSERT_NO_FATAL_FAILURE(add_tool_answer(&r, source));
      ASSERT_EQ(r.bodies.size(), 1u) << r.query;
    }
    serve(source);  // a new file: no process has it prepared
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    int const requests_at_once = 32;
    std::vector<exchange> answers(requests_at_once);
    std::vector<std::thread> clients;
    for (int i = 0; i < requests_at_once; ++i)
      clients.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lock(gate);
          opened.wait(lock, [&] { return open; });
        }
        size_t const request = static_cast<size_t>(i) % requests.size();
        answers[static_cast<size_t>(i)] = {request,
                                           lt::http_get(port(), "/video?" + requests[request].query, 10)};
      });
    {
      std::lock_guard<std::mutex> lock(gate);
      open = true;
    }
    opened.notify_all();
    for (auto& c : clients) c.join();
    auto const seen = check_answers(requests, answers);
    EXPECT_EQ(count_of_status(seen, "200"), requests_at_once);
  }
  fresh_ = expected_answer{"", {lt::tool_answer(reference_movie("smooth.ismv"), "").body}, {}};
}

}  // namespace

// A movie rewritten in place (same size, other bytes, a new modification
// time) while a slow client is still reading its answer: the answer never
// comes whole, since its bytes would mix the two versions. The driver
// reads the last byte of every stretch of the movie an answer sends (the
// body's, or a range's) only while the movie is unchanged.
TEST_F(ModuleAttack, MovieRewrittenInPlaceWhileSentNeverEndsWhole) {
  // Large enough (lossless noise) that most of the body is still in the
  // file when the client pauses.
  std::string const source =
      lt::ffmpeg_fixture("attack_noise.mp4", {"-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25",
                                              "-vf", "noise=alls=100:allf=t", "-c:v", "libx264", "-preset",
                                              "ultrafast", "-qp", "0", "-g", "25", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(source.empty());
  std::string const movie = lt::read_file(source);
  ASSERT_GT(movie.size(), 4u << 20);
  std::string const path = lt::MediaFolder::media_path();
  // The whole body, and a range that stops well before the movie's end
  // but after the rewritten bytes.
  for (std::string const& range :
       {std::string(), "Range: bytes=0-" + std::to_string(movie.size() * 3 / 4) + "\r\n"}) {
    SCOPED_TRACE(range.empty() ? "the whole body" : range);
    serve(source);
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int const small = 4096;  // the client takes the body slowly
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string const request = "GET /video HTTP/1.0\r\nHost: 127.0.0.1\r\n" + range + "\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Until the first bytes of the body: the server has opened the movie
    // and is sending it, and cannot finish while this client does not read
    // (the movie is larger than the socket buffers hold).
    std::string received;
    char buffer[4096];
    for (size_t end; (end = received.find("\r\n\r\n")) == std::string::npos || received.size() == end + 4;) {
      ssize_t const n = read(fd, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received.rfind(range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206", 0), 0u)
        << received.substr(0, 40);
    // Other bytes in the middle of the media, the same size, a new time.
    {
      int const w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(w, 0);
      std::string const other(64 << 10, '\x55');
      ASSERT_EQ(pwrite(w, other.data(), other.size(), static_cast<off_t>(movie.size() / 2)),
                static_cast<ssize_t>(other.size()));
      timeval const times[2] = {{lt::fixture_mtime + 60, 0}, {lt::fixture_mtime + 60, 0}};
      futimes(w, times);
      close(w);
    }
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t const header_end = received.find("\r\n\r\n") + 4;
    size_t const length_at = received.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << received.substr(0, header_end);
    uint64_t const announced = std::stoull(received.substr(length_at + 16));
    EXPECT_LT(received.size() - header_end, announced)
        << "a whole answer from a movie rewritten while it was sent";
  }
  serve(source);  // whole again for the fresh request of TearDown
}

// A movie rewritten in place without a new size while requests arrive,
// the way a write goes: its times change first (here: every page of it
// touched through a mapping, which stamps them), its bytes after (written
// into the pages already touched, which stamps nothing). Requests read
// in between what the new times call the new movie; none of that may be
// kept, or every later answer would be the old movie's. Once the file has
// settled, every answer is the new movie's.
TEST_F(ModuleAttack, MovieRewrittenInPlaceAsRequestsArriveIsNeverKeptTorn) {
  std::string const source = reference_movie("faststart.mp4");
  std::string const old_bytes = lt::read_file(source);
  // The same movie with another creation time in its mvhd: every answer
  // carries it.
  std::string new_bytes = old_bytes;
  size_t const mvhd = new_bytes.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  for (size_t i = 0; i < 4; ++i) new_bytes[mvhd + 8 + i] = static_cast<char>(0x5a + i);
  lt::TempDir dir;
  std::string const new_path = dir.file("new.mp4");
  lt::write_file(new_path, new_bytes);
  std::vector<expected_answer> old_answers = {{"start=1&end=3", {}, {}}, {"", {}, {}}};
  std::vector<expected_answer> new_answers = old_answers;
  for (size_t i = 0; i < old_answers.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&old_answers[i], source));
    ASSERT_NO_FATAL_FAILURE(add_tool_answer(&new_answers[i], new_path));
    ASSERT_NE(old_answers[i].bodies[0], new_answers[i].bodies[0]);
  }
  std::vector<expected_answer> either = old_answers;
  for (size_t i = 0; i < either.size(); ++i) either[i].bodies.push_back(new_answers[i].bodies[0]);

  std::string const path = lt::MediaFolder::media_path();
  env_->media.put_media(old_bytes, lt::fixture_mtime);
  int const fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* const mapped = mmap(nullptr, old_bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<char volatile*>(mapped);
  for (size_t at = 0; at < old_bytes.size(); at += 4096) bytes[at] = bytes[at];  // the times change
  struct stat stamped {};
  ASSERT_EQ(fstat(fd, &stamped), 0);

  load_shape burst;
  burst.threads = 16;
  {
    SCOPED_TRACE("while the times are new and the bytes old");
    check_answers(either, run_clients(port(), either, 3, burst));
  }
  memcpy(mapped, new_bytes.data(), new_bytes.size());  // the bytes change
  munmap(mapped, old_bytes.size());
  struct stat written {};
  ASSERT_EQ(fstat(fd, &written), 0);
  close(fd);
  if (written.st_mtim.tv_nsec != stamped.st_mtim.tv_nsec ||
      written.st_ctim.tv_nsec != stamped.st_ctim.tv_nsec)
    std::printf("[ note     ] the bytes' write stamped the file again\n");

  // Twice the margin after the stamp, nothing read before it may answer.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (time(nullptr) < std::max(written.st_mtime, written.st_ctime) + 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(20));
  }
  {
    SCOPED_TRACE("once the file has settled");
    check_answers(new_answers, run_clients(port(), new_answers, 3, burst));
  }
  fresh_ = new_answers[0];
}
