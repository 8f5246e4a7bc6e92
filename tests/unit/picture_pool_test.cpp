// The pool's side of a job against a decoder played by the test on a
// socket of its own: identical jobs at once share one decode, and the
// answer comes back to each.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "picture_pool.h"
#include "test_util.h"

namespace {

// A decoder that answers each job with "jpeg" and counts the jobs it was
// given. The first job's answer waits, within a bound, for a second job:
// requests that share the first one's decode never send one.
class FakeDecoder {
 public:
  explicit FakeDecoder(std::string const& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    bool const ok = bind(listener_, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
                    listen(listener_, 16) == 0;
    EXPECT_TRUE(ok) << strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDecoder() {
    thread_.join();
    close(listener_);
  }
  int jobs() const { return jobs_; }

 private:
  // Reads the job, says it is taken; the connection, or -1.
  int take(int timeout_ms) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return -1;
    int const c = accept(listener_, nullptr, nullptr);
    std::string job;
    if (c < 0 || !receive_record(c, PICTURE_MAX_JOB_BYTES, &job) || send(c, "T", 1, 0) != 1) return -1;
    ++jobs_;
    return c;
  }
  void answer(int c) {
    picture_result_t result;
    result.status = picture_status_t::ok;
    result.jpeg = "jpeg";
    send_record(c, encode_result(result));
    close(c);
  }
  void serve() {
    int const first = take(10000);
    if (first < 0) return;
    int const second = take(2000);
    if (second >= 0) answer(second);
    answer(first);
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<int> jobs_{0};
  std::thread thread_;
};

TEST(PicturePool, IdenticalJobsAtOnceShareOneDecode) {
  lt::TempDir dir;
  picture_pool_t pool;
  pool.socket_path = dir.file("pool.sock");
  std::vector<pool_outcome_t> outcomes(4);
  {
    FakeDecoder decoder(pool.socket_path);
    std::mutex mutex;
    std::condition_variable started;
    int waiting = 0;
    std::vector<std::thread> requests;
    for (size_t i = 0; i != outcomes.size(); ++i)
      requests.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          ++waiting;
          started.notify_all();
          started.wait(lock, [&] { return waiting == static_cast<int>(outcomes.size()); });
        }
        outcomes[i] = run_in_pool(pool, 42, picture_job_t{});
      });
    for (std::thread& t : requests) t.join();
    EXPECT_EQ(decoder.jobs(), 1);
  }
  for (pool_outcome_t const& o : outcomes) {
    EXPECT_EQ(o.kind, pool_outcome_t::answered);
    EXPECT_EQ(o.result.jpeg, "jpeg");
  }
  // Once answered, the next one decodes anew; so does another picture.
  FakeDecoder again(pool.socket_path + "2");
  pool.socket_path += "2";
  std::thread other([&] { EXPECT_EQ(run_in_pool(pool, 43, picture_job_t{}).kind, pool_outcome_t::answered); });
  EXPECT_EQ(run_in_pool(pool, 42, picture_job_t{}).kind, pool_outcome_t::answered);
  other.join();
  EXPECT_EQ(again.jobs(), 2);
}

TEST(PicturePool, NoDecoderThereIsNoAnswer) {
  lt::TempDir dir;
  picture_pool_t pool;
  pool.socket_path = dir.file("none.sock");
  EXPECT_EQ(run_in_pool(pool, 1, picture_job_t{}).kind, pool_outcome_t::lost);
}

}  // namespace
