/*
 * Runs a test body in a forked process and brings its findings back as text, beside small helpers
 * for time stamps, threads and scripts. The child fills a map, sends it down a pipe as "key=value"
 * lines and ends with a done line. The parent reads to end of file, reaps the child and rebuilds
 * the map. A child that dies midway sends no done line, so its report does not count as finished.
 */
#include "support_child.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace support_test {

static void write_all(int fd, std::string const& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

ChildReport run_in_child(ChildBody const& body) {
  ChildReport result;
  int channel[2];
  if (pipe(channel) != 0) return result;
  // Output still buffered at the fork would be copied into the child and printed twice.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    close(channel[0]);
    std::map<std::string, std::string> report;
    try {
      body(report);
    } catch (std::exception const& e) {
      report["exception"] = e.what();
    } catch (...) {
      report["exception"] = "unknown";
    }
    std::string text;
    for (auto const& [key, value] : report) text += key + "=" + value + "\n";
    text += "done=1\n";
    write_all(channel[1], text);
    fflush(nullptr);
    // Leaves without running the exit handlers and static destructors inherited from the test
    // program.
    _exit(0);
  }
  // While the parent holds a write end, the read loop cannot see end of file.
  close(channel[1]);
  char buffer[4096];
  ssize_t n;
  // Draining comes before waitpid: a report larger than the pipe would otherwise block the child
  // while the parent waits for it.
  while ((n = read(channel[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.text.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(result.text);
  std::string line;
  while (std::getline(lines, line)) {
    auto equals = line.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    if (equals != std::string::npos) result.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.values.count("done");
  return result;
}

bool parse_utc_stamp(std::string const& text, long long* seconds) {
  static const char shape[] = "dddd-dd-dd dd:dd:dd";
  if (text.size() < sizeof shape - 1) return false;
  for (size_t i = 0; i < sizeof shape - 1; ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  auto number = [&text](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
  struct tm parts {};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  *seconds = static_cast<long long>(timegm(&parts));
  return true;
}

void run_together(int threads, std::function<void(int)> const& body) {
  // Each thread counts itself in, then yields until the count reaches zero, so the last to arrive
  // releases the others.
  std::atomic<int> waiting{threads};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&waiting, &body, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(i);
    });
  for (std::thread& thread : running) thread.join();
}

void write_script(std::string const& path, std::string const& script) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << script;
  }
  chmod(path.c_str(), 0755);
}

}  // namespace support_test
