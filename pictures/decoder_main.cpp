// lumbrel-picture-decoder: one decoder process of the server's pool. The
// server's parent starts it with the pool's listening socket as its
// standard input; it takes one job at a time from there, so the pool's
// size bounds the decodes of the whole server, and a crash in a decoder
// costs one answer, never a server process's connections.
//
//   lumbrel-picture-decoder --versions   prints the libraries' versions
//   lumbrel-picture-decoder SECONDS      serves jobs on fd 0, each within SECONDS
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "picture_decode.h"
#include "picture_job.h"

namespace {

// The connection being served and the answer a job over its time bound
// gets, written from the alarm's handler (write is safe there; the
// process then ends and the server starts another).
int serving = -1;
std::string timed_out_answer;

void on_alarm(int /*signal*/) {
  if (serving >= 0) {
    ssize_t const n = write(serving, timed_out_answer.data(), timed_out_answer.size());
    (void)n;
  }
  _exit(3);
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

#ifdef LUMBREL_TEST_SEAMS
// Test builds only: LUMBREL_TEST_PICTURE_JOBS=FILE adds a line to FILE for
// every job a decoder made, "job IDLE PEAK PICTURES": its resident kB
// when it started, its peak during the job and the pictures it decoded for
// it, so that a test counts jobs and decodes and measures one;
// LUMBREL_TEST_PICTURE_DIE=FILE makes the decoder that takes a job while
// FILE exists remove it and end without an answer;
// LUMBREL_TEST_PICTURE_HOLD=FILE holds every job while FILE exists (at
// most 60 s), so that a test fills the pool however the machine schedules
// it.
uint64_t idle_kb = 0;

// A field of /proc/self/status in kB; 0 when it cannot be read.
uint64_t status_kb(char const* field) {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  unsigned long long kb = 0;
  char line[256];
  size_t const length = strlen(field);
  while (fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, field, length) == 0) kb = strtoull(line + length, nullptr, 10);
  fclose(status);
  return kb;
}

void before_job() {
  if (char const* die = getenv("LUMBREL_TEST_PICTURE_DIE"); die != nullptr && unlink(die) == 0) _exit(70);
  if (char const* hold = getenv("LUMBREL_TEST_PICTURE_HOLD"))
    for (int i = 0; i != 6000 && access(hold, F_OK) == 0; ++i) usleep(10000);
  // The peak from here on is this job's: 5 resets it to the resident size.
  int const refs = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (refs >= 0 && write(refs, "5", 1) != 1) _exit(71);
  if (refs >= 0) close(refs);
}

void after_job(picture_result_t const& result) {
  char const* jobs = getenv("LUMBREL_TEST_PICTURE_JOBS");
  if (jobs == nullptr) return;
  std::string const line = "job " + std::to_string(idle_kb) + " " + std::to_string(status_kb("VmHWM:")) +
                           " " + std::to_string(result.decoded) + "\n";
  int const fd = open(jobs, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0 && write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(71);
  if (fd >= 0) close(fd);
}
#endif

void serve(int connection, unsigned seconds) {
  // A worker that stops sending cannot hold the decoder.
  timeval const patience{5, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string request;
  if (!receive_record(connection, PICTURE_MAX_JOB_BYTES, &request)) return;
  std::optional<picture_job_t> job =
      decode_job(reinterpret_cast<unsigned char const*>(request.data()), request.size());
  // A job its request stopped waiting for is left undone.
  if (job && job->deadline_ms != 0 && now_ms() > job->deadline_ms) return;
  // Taken: the worker now waits for the decode, no longer for a decoder.
  if (send(connection, "T", 1, MSG_NOSIGNAL) != 1) return;
  picture_result_t result;
  if (!job) {
    result.reason = "the job could not be read";
  } else {
#ifdef LUMBREL_TEST_SEAMS
    before_job();
#endif
    serving = connection;
    alarm(seconds);
    result = run_picture_job(*job);
    alarm(0);
    serving = -1;
#ifdef LUMBREL_TEST_SEAMS
    after_job(result);
#endif
  }
  send_record(connection, encode_result(result));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--versions") == 0) {
    printf("%s\n", picture_library_versions().c_str());
    return 0;
  }
  char* end = nullptr;
  unsigned long const seconds = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || seconds == 0 || seconds > 3600) {
    fprintf(stderr, "usage: %s SECONDS (the pool's socket on standard input) | --versions\n", argv[0]);
    return 2;
  }
  // The decoder goes with the server that started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 0;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_alarm);
  picture_result_t timed_out;
  timed_out.status = picture_status_t::timed_out;
  timed_out.reason = "the picture took longer than its bound to decode";
  std::string const answer = encode_result(timed_out);
  unsigned char length[4] = {static_cast<unsigned char>(answer.size() >> 24),
                             static_cast<unsigned char>(answer.size() >> 16),
                             static_cast<unsigned char>(answer.size() >> 8), static_cast<unsigned char>(answer.size())};
  timed_out_answer.assign(reinterpret_cast<char const*>(length), 4);
  timed_out_answer += answer;
#ifdef LUMBREL_TEST_SEAMS
  idle_kb = status_kb("VmRSS:");
#endif
  for (;;) {
    int const connection = accept(0, nullptr, nullptr);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    serve(connection, static_cast<unsigned>(seconds));
    close(connection);
  }
}
