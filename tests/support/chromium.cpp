/*
 * Runs headless Chromium against the test server and brings back either what a page reported or a
 * picture of it. Both entry points start a Browser on a temporary profile and let its destructor
 * end whatever still runs. chromium_report gets its answer from the server's access log, which it
 * polls while the browser stays open. chromium_screenshot instead waits for Chromium to exit and
 * then checks the file it wrote.
 */
#include "chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "test_util.h"

namespace lt {

// Without a slash in the name, execvp looks it up in PATH.
char const* const chromium = "chromium";

namespace {

// A child process in a process group of its own, ended with the group when
// the object dies.
class Browser {
 public:
  // Only the parent returns from here; the child either becomes the browser or leaves through
  // _exit. A failed fork leaves pid_ at -1.
  explicit Browser(std::vector<std::string> const& argv) {
    pid_ = fork();
    if (pid_ != 0) return;
    // The child leads a new group whose id is its own pid, which lets the destructor reach
    // Chromium's helper processes through -pid_.
    setpgid(0, 0);
    int const null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process. Status 127
    // makes exited_cleanly return false.
    _exit(127);
  }
  ~Browser() {
    // This guard matters: with pid_ at -1, the kill below would address process 1.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Whether it ended by itself, with status 0, within the bound.
  bool exited_cleanly(int timeout_seconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped and its pid may be reused, so the destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  Browser(Browser const&) = delete;
  Browser& operator=(Browser const&) = delete;

 private:
  pid_t pid_ = -1;
};

// A report's value as the page encoded it (encodeURIComponent).
std::string url_decoded(std::string const& text) {
  // Turns "a%20b" into "a b". A percent sign without two hex digits after it, as in "100%", is
  // copied as it stands, and so is "+", because encodeURIComponent writes a space as %20.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A headless Chromium of its own profile; `options` go before the URL.
std::vector<std::string> browser_args(TempDir const& profile, std::vector<std::string> const& options) {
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
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

std::map<std::string, std::string> chromium_report(ApacheServer const& server,
                                                   std::string const& path_and_query, int timeout_seconds) {
  // Declared before the browser, so it is destroyed after it, when Chromium no longer uses the
  // profile.
  TempDir profile;
  std::string const log = server.folder() + "/access.log";
  // The search starts at the log's present length, so a report from an earlier page is not taken
  // for this one.
  size_t const seen = read_file(log).size();
  std::vector<std::string> argv = browser_args(profile, {server.url(path_and_query)});
  Browser browser(argv);
  std::map<std::string, std::string> fields;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string const text = read_file(log);
    size_t const at = text.find("GET /report?", seen);
    if (at != std::string::npos) {
      // "GET /report?" is 12 characters long; the query runs from there to the space before the
      // protocol version.
      std::string const query = text.substr(at + 12, text.find(' ', at + 12) - (at + 12));
      std::istringstream pairs(query);
      for (std::string pair; std::getline(pairs, pair, '&');) {
        size_t const eq = pair.find('=');
        // "a=1&b" gives a the value "1" and b an empty one. A repeated key keeps its last value.
        fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : url_decoded(pair.substr(eq + 1));
      }
      return fields;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fields;
}

bool chromium_screenshot(ApacheServer const& server, std::string const& path_and_query,
                         std::string const& png, int timeout_seconds) {
  TempDir profile;
  // A picture left from an earlier run must not pass the check at the end.
  unlink(png.c_str());
  // Virtual time runs the page's requests and scripts to rest, then the
  // picture is taken and Chromium ends.
  Browser browser(
      browser_args(profile, {"--hide-scrollbars", "--window-size=1200,1000", "--virtual-time-budget=5000",
                             "--screenshot=" + png, server.url(path_and_query)}));
  // The file is read only once Chromium has ended with status 0. Its first 8 bytes must be the PNG
  // signature, which an empty or shorter file fails.
  return browser.exited_cleanly(timeout_seconds) && read_file(png).compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

}  // namespace lt
