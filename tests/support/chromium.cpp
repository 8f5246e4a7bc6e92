/*
 * Starts a browser on a page of the test server and learns the result from the server's access
 * log, which it polls until a new report request appears or the time is up. The browser lives only
 * as long as the call: leaving the function by either return kills it.
 */
#include "chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "test_util.h"

namespace lt {

char const* const chromium = "chromium";

namespace {

// A child process in a process group of its own, ended with the group when
// the object dies.
class Browser {
 public:
  explicit Browser(std::vector<std::string> const& argv) {
    // The parent returns at once with the child's pid. After a failed fork pid_ stays -1 and the
    // destructor does nothing.
    pid_ = fork();
    if (pid_ != 0) return;
    // The group lets the destructor's kill(-pid_) reach the helper processes the browser starts
    // too.
    setpgid(0, 0);
    int const null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers inherited from the test process;
    // the caller just sees no report until the timeout.
    _exit(127);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Browser(Browser const&) = delete;
  Browser& operator=(Browser const&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace

std::map<std::string, std::string> chromium_report(ApacheServer const& server,
                                                   std::string const& path_and_query, int timeout_seconds) {
  // Declared before the browser, so it is destroyed after it: the profile folder outlives the
  // process that writes to it.
  TempDir profile;
  std::string const log = server.folder() + "/access.log";
  // Taken before the browser starts, so that reports left in the log by earlier calls are not
  // found.
  size_t const seen = read_file(log).size();
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--mute-audio",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--user-data-dir=" + profile.path()};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(server.url(path_and_query));
  Browser browser(argv);
  std::map<std::string, std::string> fields;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string const text = read_file(log);
    size_t const at = text.find("GET /report?", seen);
    if (at != std::string::npos) {
      // 12 is the length of "GET /report?"; the query ends at the space before the protocol. "GET
      // /report?a=1&b HTTP/1.1" gives a = "1" and b = "". Values stay percent-encoded, and a
      // repeated key keeps its last value.
      std::string const query = text.substr(at + 12, text.find(' ', at + 12) - (at + 12));
      std::istringstream pairs(query);
      for (std::string pair; std::getline(pairs, pair, '&');) {
        size_t const eq = pair.find('=');
        fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      }
      return fields;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fields;
}

}  // namespace lt
