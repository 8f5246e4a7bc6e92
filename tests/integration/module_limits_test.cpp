// The module's bounds and settings through a real Apache: settings per
// virtual host, the bound on a written moov, entity tags of cuts, misses
// of a movie that is not kept, and slow clients beside other requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

std::string reference_movie(std::string const& name) {
  return std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/" + name;
}

// A server of the test's own, with `extra` configuration; skips where the
// build's media path is not a scratch path.
class ModuleLimits : public ::testing::Test {
 protected:
  void start(std::string const& extra, lt::ApacheOptions const& options = lt::ApacheOptions()) {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
    env_ = std::make_unique<lt::ModuleUnderTest>(extra, options);
    ASSERT_TRUE(env_->server.running()) << env_->server.start_failure();
  }
  void TearDown() override {
    if (env_ == nullptr) return;
    env_->server.stop();
    EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log();
  }
  lt::HttpResponse get(std::string const& path, std::vector<std::string> const& args = {}) const {
    return lt::http_fetch(env_->server.url(path), args);
  }

  std::unique_ptr<lt::ModuleUnderTest> env_;
};

// The size of the moov box in a body, 0 when it has none.
uint64_t moov_size_in(std::string const& body) {
  for (size_t at = 0; at + 8 <= body.size();) {
    uint64_t size = 0;
    for (size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(body[at + i]);
    if (body.compare(at + 4, 4, "moov") == 0) return size;
    if (size < 8) break;
    at += static_cast<size_t>(size);
  }
  return 0;
}

// Waits, within a bound, until the file at path last changed at least
// `seconds` ago, so that the server keeps what it reads of it.
void wait_until_settled(std::string const& path, int seconds = 2) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  time_t const changed = std::max(st.st_mtime, st.st_ctime);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 5);
  while (time(nullptr) < changed + seconds + 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each virtual host has its own bound on the moov it writes and its own
// example settings; a moov over the bound is refused with 415, the reason
// in the log and in the body.
TEST_F(ModuleLimits, VirtualHostsKeepTheirOwnSettings) {
  ASSERT_NO_FATAL_FAILURE(
      start("<VirtualHost *>\n  ServerName small.test\n  LumbrelMaxMoovSize 1K\n  exampleEnabled off\n"
            "  examplePath /elsewhere\n  exampleAction file deny\n  LumbrelMovieCache 1M\n</VirtualHost>\n"
            "<VirtualHost *>\n  ServerName large.test\n  examplePath /there\n</VirtualHost>\n"));
  std::string const source = reference_movie("faststart.mp4");
  env_->media.put_media(lt::read_file(source), lt::fixture_mtime);
  lt::tool_answer_t const whole = lt::tool_answer(source, "");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(moov_size_in(whole.body), 1024u);

  lt::HttpResponse const small = get("/video", {"-H", "Host: small.test"});
  EXPECT_EQ(small.status, 415);
  EXPECT_NE(small.body.find("more than the 1024 allowed"), std::string::npos) << small.body;
  std::string const log = env_->server.error_log();
  EXPECT_NE(log.find("415 for movie"), std::string::npos) << log;
  EXPECT_NE(log.find("more than the 1024 allowed"), std::string::npos) << log;
  // A cut whose moov fits is served there.
  lt::HttpResponse const cut = get("/video?start=1&end=1.5", {"-H", "Host: small.test"});
  if (moov_size_in(lt::tool_answer(source, "start=1&end=1.5").body) <= 1024) {
    EXPECT_EQ(cut.status, 200);
  }

  lt::HttpResponse const large = get("/video", {"-H", "Host: large.test"});
  EXPECT_EQ(large.status, 200);
  EXPECT_TRUE(large.body == whole.body);
}

TEST_F(ModuleLimits, MisusedSizesStopTheServer) {
  for (char const* config :
       {"LumbrelMaxMoovSize 0\n", "LumbrelMaxMoovSize 12Q\n", "LumbrelMaxMoovSize -1\n"}) {
    lt::TempDir folder;
    lt::ApacheServer server(folder.path(), config);
    EXPECT_FALSE(server.running()) << config;
    EXPECT_NE(server.start_failure().find("LumbrelMaxMoovSize takes a size"), std::string::npos)
        << server.start_failure();
  }
}

// Cuts that keep the same samples but show other stretches of the
// timeline are other bodies of the same length: each has a tag of its
// own, so that a cache revalidating one never gets another's 304. (Exact
// starts within one frame show that frame, one body: these lie a frame
// apart.)
TEST_F(ModuleLimits, EachCutHasATagOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  std::string const source = lt::trim_movie_path(lt::trim_movies()[0]);
  ASSERT_FALSE(source.empty());
  env_->media.put_media(lt::read_file(source), lt::fixture_mtime);
  std::vector<std::string> const cuts = {"start=10.20&end=15&exact=1", "start=10.24&end=15&exact=1",
                                         "start=10.28&end=15&exact=1"};
  std::set<std::string> tags;
  std::vector<std::string> tag_of;
  for (std::string const& cut : cuts) {
    lt::HttpResponse const r = get("/video?" + cut);
    ASSERT_EQ(r.status, 200) << cut;
    std::string const tag = r.header("ETag");
    EXPECT_EQ(tag.front(), '"') << "a strong tag: " << tag;
    EXPECT_EQ(tag.back(), '"') << tag;
    tags.insert(tag);
    tag_of.push_back(tag);
  }
  EXPECT_EQ(tags.size(), cuts.size());
  EXPECT_EQ(get("/video?" + cuts[1], {"-H", "If-None-Match: " + tag_of[0]}).status, 200);
  EXPECT_EQ(get("/video?" + cuts[0], {"-H", "If-None-Match: " + tag_of[0]}).status, 304);
  // The adaptive answer of a cut is another body too.
  EXPECT_EQ(get("/video?" + cuts[0] + "&adaptive=1", {"-H", "If-None-Match: " + tag_of[0]}).status, 200);
}

// Requests missing a movie that will not be kept (too large for the cache)
// share the preparation under way in their process instead of each
// preparing it in turn. One server process, whose preparation is held
// until every other request waits for it: one preparation for them all,
// however the machine schedules the requests.
TEST_F(ModuleLimits, MissesOfAMovieNotKeptShareItsPreparation) {
#ifndef LUMBREL_TEST_SEAMS
  GTEST_SKIP() << "needs the test seams (cmake -DLUMBREL_TEST_SEAMS=ON)";
#endif
  int const requests = 16;
  lt::ApacheOptions one_process;
  one_process.processes = 1;
  one_process.threads_per_process = requests + 8;
  one_process.environment = {"LUMBREL_TEST_HOLD_PREPARATIONS=" + std::to_string(requests - 1)};
  ASSERT_NO_FATAL_FAILURE(start("LumbrelMovieCache 1M\nLogLevel example:trace3\n", one_process));
  std::string const source = lt::repeated_clip_movie(2000);
  ASSERT_FALSE(source.empty());
  std::string const query = "start=3600&end=3620";
  lt::tool_answer_t const expected = lt::tool_answer(source, query);
  ASSERT_EQ(expected.status, 200);
  env_->media.put_media(lt::read_file(source), lt::fixture_mtime);

  std::vector<lt::HttpResponse> answers(requests);
  std::vector<std::thread> clients;
  for (int i = 0; i < requests; ++i)
    clients.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = lt::http_get(env_->server.port(), "/video?" + query, 60);
    });
  for (auto& c : clients) c.join();
  for (lt::HttpResponse const& r : answers) {
    EXPECT_EQ(r.status, 200) << r.curl_error;
    EXPECT_TRUE(r.body == expected.body);
  }
  std::string const log = env_->server.error_log();
  EXPECT_EQ(lt::count_of(log, "held until " + std::to_string(requests - 1) + " requests wait"), 1u)
      << "the server's one process holds its preparations\n"
      << log;
  EXPECT_EQ(lt::count_of(log, "prepared " + lt::MediaFolder::media_path()), 1u)
      << "for " << requests << " requests";
}

// A client that connects with a small receive buffer, sends its request
// and reads no more than the response's headers.
struct slow_client_t {
  int fd = -1;
  std::string received;
  ~slow_client_t() {
    if (fd >= 0) close(fd);
  }
  bool connect_and_ask(int port, std::string const& request) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int const small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  bool has_headers() const { return received.find("\r\n\r\n") != std::string::npos; }
  // Reads what has come, until the headers are in.
  void read_some() {
    char buffer[512];
    ssize_t const n = recv(fd, buffer, has_headers() ? 0 : sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
};

// Until every client has its headers or the time is up; how many have.
size_t wait_for_headers(std::vector<slow_client_t>& clients, std::chrono::seconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<pollfd> waiting;
    for (slow_client_t& c : clients)
      if (!c.has_headers()) waiting.push_back({c.fd, POLLIN, 0});
    if (waiting.empty() || std::chrono::steady_clock::now() > deadline)
      return clients.size() - waiting.size();
    poll(waiting.data(), waiting.size(), 100);
    for (slow_client_t& c : clients)
      if (!c.has_headers()) c.read_some();
  }
}

// 200 clients that never read the long movie they asked for do not hold
// the server's worker threads: its written moov (larger than what the
// server buffers for a client) leaves as file bytes do, set aside while
// the clients wait, so another movie's request is answered meanwhile; and
// a slow client that reads at last gets its whole body, from the moov the
// server set aside.
TEST_F(ModuleLimits, SlowClientsNeverHoldTheWorkers) {
  lt::TempDir other;
  std::string const other_movie = other.file("other.mp4");
  lt::write_file(other_movie, lt::read_file(reference_movie("faststart.mp4")));
  // Room for the 200 connections beside the 32 worker threads: the event
  // MPM takes that many only while they do not hold a thread. With
  // sendfile: without it the server's core reads file bytes into memory
  // before it writes them, and holds the thread of a client that stopped
  // reading once that memory passes its flush threshold, whatever the
  // module sends (measured: 32 of the 200 get their headers, as before).
  // A small send buffer, so that the kernel holds only a little of each
  // answer (on loopback it would otherwise take megabytes).
  ASSERT_NO_FATAL_FAILURE(
      start("EnableSendfile On\nSendBufferSize 16384\nAsyncRequestWorkerFactor 16\n<Location \"/other\">\n  "
            "SetHandler example-handler\n"
            "  LumbrelMovie " +
            other_movie + "\n</Location>\n"));
  std::string const source = lt::repeated_clip_movie(2000);
  ASSERT_FALSE(source.empty());
  lt::tool_answer_t const whole = lt::tool_answer(source, "");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(moov_size_in(whole.body), 1u << 20);
  env_->media.put_media(lt::read_file(source), lt::fixture_mtime);
  ASSERT_NO_FATAL_FAILURE(wait_until_settled(lt::MediaFolder::media_path()));
  lt::tool_answer_t const other_cut = lt::tool_answer(other_movie, "start=1&end=3");

  std::vector<slow_client_t> clients(200);
  for (slow_client_t& c : clients)
    ASSERT_TRUE(c.connect_and_ask(env_->server.port(), "GET /video HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(wait_for_headers(clients, std::chrono::seconds(20)), clients.size());

  lt::HttpResponse const answer = lt::http_get(env_->server.port(), "/other?start=1&end=3", 10);
  EXPECT_EQ(answer.status, 200) << "beside the slow clients: " << answer.curl_error;
  EXPECT_TRUE(answer.body == other_cut.body);

  // The first slow client reads its body at last.
  slow_client_t& reader = clients.front();
  std::string body = reader.received.substr(reader.received.find("\r\n\r\n") + 4);
  char buffer[1 << 16];
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (body.size() < whole.body.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reader.fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t const n = read(reader.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(body.size(), whole.body.size());
  EXPECT_TRUE(body == whole.body) << "the slow client's body differs from the tool's";
}

}  // namespace
