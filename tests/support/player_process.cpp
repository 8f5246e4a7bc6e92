/*
 * Starts a program with fork and exec, sends its output to a log file and polls for what it does.
 * The constructor leaves a process id that the waiting methods check through exited(), which reaps
 * the child once and remembers its status. The destructor kills what still runs before it removes
 * the temporary home folder.
 */
#include "player_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_util.h"

namespace lt {

namespace {

// The user and group nobody and nogroup of Debian.
constexpr char const* nobody = "65534";

}  // namespace

PlayerProcess::PlayerProcess(std::vector<std::string> const& argv, std::string const& log_path,
                             bool unprivileged)
    : log_path_(log_path) {
  std::vector<std::string> command;
  if (unprivileged && geteuid() == 0) {
    char folder[] = "/tmp/lumbrel-player-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      home_ = folder;
      // mkdtemp makes the folder for its owner alone, here root; the user nobody has to write in
      // it too.
      chmod(folder, 0777);
    }
    command = {"setpriv", std::string("--reuid=") + nobody, std::string("--regid=") + nobody,
               "--clear-groups", "--"};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  // Opened before the fork, so with the rights of the tests and not those of the unprivileged
  // user.
  int const log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  // Also taken when fork fails: pid_ is then -1 and exited() reports true at once.
  if (pid_ != 0) {
    if (log >= 0) close(log);
    return;
  }
  setpgid(0, 0);
  int const null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  if (!home_.empty()) setenv("HOME", home_.c_str(), 1);
  std::vector<char*> args;
  for (std::string const& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when exec failed. _exit leaves the parent's copied stdio buffers unflushed.
  _exit(127);
}

PlayerProcess::~PlayerProcess() {
  if (pid_ > 0 && !exited()) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!home_.empty()) remove_tree(home_);
}

bool PlayerProcess::exited() {
  if (pid_ <= 0) return true;
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ != -1) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // 256 stands for death by a signal, as exit statuses end at 255.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 256;
  // Whatever it started in its group goes with it.
  kill(-pid_, SIGKILL);
  return true;
}

bool PlayerProcess::wait_for_line(std::string const& line, int timeout_seconds) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // Once more after an exit: the line may have come with it.
    bool const gone = exited();
    if (read_file(log_path_).find(line) != std::string::npos) return true;
    if (gone || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int PlayerProcess::wait_for_exit(int timeout_seconds) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status_ == 256 ? -1 : status_;
}

std::string PlayerProcess::log() const { return read_file(log_path_); }

}  // namespace lt
