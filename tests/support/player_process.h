// A desktop player (VLC, mpv) run by the tests against the test's Apache:
// a child process in a process group of its own, both its output streams
// in a log file, ended with its group when the object dies. Waiting is
// bounded: for a line in the log, or for the player to exit.
#ifndef LUMBREL_TEST_PLAYER_PROCESS_H
#define LUMBREL_TEST_PLAYER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace lt {

class PlayerProcess {
 public:
  // unprivileged: run as the user nobody when the tests run as root (VLC
  // refuses to run as root), with HOME an empty folder it may write.
  PlayerProcess(std::vector<std::string> const& argv, std::string const& log_path, bool unprivileged = false);
  ~PlayerProcess();
  PlayerProcess(PlayerProcess const&) = delete;
  PlayerProcess& operator=(PlayerProcess const&) = delete;

  // Polls the log until it holds `line`; false when the player exited
  // without it or timeout_seconds passed.
  bool wait_for_line(std::string const& line, int timeout_seconds);
  // Waits for the player to exit by itself: its exit status, -1 when it
  // did not within timeout_seconds (or died of a signal).
  int wait_for_exit(int timeout_seconds);
  std::string log() const;

 private:
  bool exited();

  std::string log_path_;
  std::string home_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace lt

#endif
