#include "picture_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>

#include "owned_fd.h"

namespace {

uint64_t realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Whether fd has bytes (or its end) within ms.
bool wait_readable(int fd, uint32_t ms) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up: a poll of the milliseconds rounded down returns before
    // the wait is over, which a caller would take for a shorter wait.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int const n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One job through the pool's socket.
pool_outcome_t run_alone(picture_pool_t const& pool, picture_job_t job) {
  pool_outcome_t outcome;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pool.socket_path.size() >= sizeof address.sun_path) return outcome;
  memcpy(address.sun_path, pool.socket_path.c_str(), pool.socket_path.size() + 1);
  owned_fd_t const connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0) return outcome;
  // A full queue blocks the connect and the send no longer than the wait.
  timeval const wait{static_cast<time_t>(pool.wait_ms / 1000), static_cast<suseconds_t>(pool.wait_ms % 1000 * 1000)};
  setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(connection.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN || errno == EINPROGRESS) outcome.kind = pool_outcome_t::busy;
    return outcome;
  }
  job.deadline_ms = realtime_ms() + pool.wait_ms;
  // A job larger than the socket's buffer waits, as the connection does,
  // for a decoder to take it.
  if (!send_record(connection.get(), encode_job(job))) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) outcome.kind = pool_outcome_t::busy;
    return outcome;
  }
  shutdown(connection.get(), SHUT_WR);
  // A decoder says when it takes the job (one byte), then answers within
  // its own bound or dies, which ends the connection.
  char taken = 0;
  // No decoder took it within the wait: busy, whatever the clocks say.
  if (!wait_readable(connection.get(), pool.wait_ms)) {
    outcome.kind = pool_outcome_t::busy;
    return outcome;
  }
  // Closed without taking it: a decoder found it past its deadline, or
  // died as it read it.
  if (recv(connection.get(), &taken, 1, 0) != 1) {
    outcome.kind = realtime_ms() >= job.deadline_ms ? pool_outcome_t::busy : pool_outcome_t::lost;
    return outcome;
  }
  std::string answer;
  if (!wait_readable(connection.get(), pool.decode_ms + 1000) ||
      !receive_record(connection.get(), PICTURE_MAX_JOB_BYTES, &answer))
    return outcome;
  std::optional<picture_result_t> result =
      decode_result(reinterpret_cast<unsigned char const*>(answer.data()), answer.size());
  if (!result) return outcome;
  outcome.kind = pool_outcome_t::answered;
  outcome.result = std::move(*result);
  return outcome;
}

}  // namespace

pool_outcome_t run_in_pool(picture_pool_t const& pool, uint64_t key, picture_job_t job) {
  static std::mutex mutex;
  static std::map<uint64_t, std::shared_future<pool_outcome_t>> flights;
  std::promise<pool_outcome_t> promise;
  std::shared_future<pool_outcome_t> flight;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto const found = flights.find(key);
    if (found != flights.end()) {
      flight = found->second;
    } else {
      flights.emplace(key, promise.get_future().share());
    }
  }
  if (flight.valid()) return flight.get();
  auto land = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    flights.erase(key);
  };
  try {
    pool_outcome_t outcome = run_alone(pool, std::move(job));
    land();
    promise.set_value(outcome);
    return outcome;
  } catch (...) {
    land();
    promise.set_exception(std::current_exception());
    throw;
  }
}
