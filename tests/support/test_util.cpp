/*
 * Runs child processes and builds what tests feed on: scratch folders, hand-made boxes, ffmpeg
 * movies and the bytes of a reply. External tools go through run_command, which feeds standard
 * input and drains both outputs from one poll loop, so fixtures, digests and picture sizes all
 * depend on its exit code and collected text. Fixtures are cached on disk under a name derived
 * from their arguments and are shared between test processes. For replies, take_reply detaches the
 * bucket list and body_bytes then flattens it for comparison.
 */
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "answer.h"
#include "output_bucket.h"

extern char** environ;

namespace lt {

CommandResult run_command(std::vector<std::string> const& argv, std::string const& input) {
  CommandResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; otherwise the child would hold
  // the write end of its own input and never see it end. The dup2 actions below clear the flag on
  // descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: while out[1] or err[1] stayed open here,
  // the reads below would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    // 127 is also what a shell returns for a command it cannot find.
    result.exit_code = 127;
    return result;
  }
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write of a large input could stall while the child itself waits for its output to
    // be read; non-blocking, the loop can switch between the two.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0 || in[1] >= 0) {
    // Closed descriptors are set to -1, which poll skips with revents 0, so the three slots keep
    // their places.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_fds;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // EAGAIN only means the pipe is full and the next poll waits for room; any other error gives
      // up on the remaining input.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    // With both outputs at their end, input still unsent is dropped, so a child that never reads
    // it cannot keep the loop alive.
    if (open_fds == 0 && in[1] >= 0) {
      close(in[1]);
      in[1] = -1;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool have_program(std::string const& name) {
  // command is a shell builtin, so the lookup has to go through sh.
  return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/lumbrel-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
  // mkdtemp creates the folder with mode 0700, which would shut other users out.
  chmod(p, 0755);
}

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_of(std::string const& text, std::string const& needle) {
  size_t n = 0;
  // Stepping one character past each match counts overlaps: "aa" stands twice in "aaa". An empty
  // needle matches at every position, the end included, giving size + 1.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

void write_file(std::string const& path, std::string const& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  // Set explicitly so that the mode does not depend on the umask.
  chmod(path.c_str(), 0644);
}

void remove_tree(std::string const& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing for them, which matters because the
  // TempDir destructor calls this.
  std::filesystem::remove_all(path, ec);
}

void make_dirs(std::string const& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Only the last folder gets this mode, even when it already existed; parents created on the way
  // keep the default one.
  chmod(path.c_str(), mode);
}

// Masks to the low byte, so the wider helpers can pass shifted values: be16(0x1234) is be8(0x12)
// followed by be8(0x34).
std::string be8(uint32_t v) { return std::string(1, static_cast<char>(v & 0xff)); }
std::string be16(uint32_t v) { return be8(v >> 8) + be8(v); }
std::string be24(uint32_t v) { return be8(v >> 16) + be16(v); }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

std::string box(char const* type, std::string const& payload) {
  // The size counts its own four bytes and the type's: a 4-byte payload gives 12. Exactly four
  // characters of type are read.
  return be32(static_cast<uint32_t>(payload.size() + 8)) + std::string(type, 4) + payload;
}

std::string box64(char const* type, std::string const& payload) {
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, making the header 4 +
  // 4 + 8 = 16 bytes.
  return be32(1) + std::string(type, 4) + be64(payload.size() + 16) + payload;
}

std::string full_box(char const* type, uint32_t version, uint32_t flags, std::string const& payload) {
  return box(type, be8(version) + be24(flags) + payload);
}

std::string index_record(uint64_t key, uint64_t offset, uint64_t size) {
  return be64(key) + be64(offset) + be64(size);
}

namespace {

// The cached name of a fixture: its name with a digest (64-bit FNV-1a) of
// the ffmpeg arguments before the extension, so that changed arguments make
// a new file instead of finding the old one.
std::string fixture_file_name(std::string const& name, std::vector<std::string> const& args) {
  uint64_t digest = 0xcbf29ce484222325ull;
  for (std::string const& arg : args) {
    // The terminating zero is hashed too, so {"ab", "c"} and {"a", "bc"} give different digests.
    for (unsigned char c : arg + '\0') digest = (digest ^ c) * 0x100000001b3ull;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  size_t const dot = name.rfind('.');
  std::string const stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string const extension = dot == std::string::npos ? "" : name.substr(dot);
  return stem + "." + hex + extension;
}

}  // namespace

std::string ffmpeg_fixture(std::string const& name, std::vector<std::string> const& args) {
  std::string const dir = std::string(LUMBREL_BINARY_DIR) + "/fixtures";
  make_dirs(dir);
  std::string const file_name = fixture_file_name(name, args);
  std::string const path = dir + "/" + file_name;
  struct stat st;
  // An empty file does not count as cached and is made again.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  // Several test processes may ask for the same fixture at once: each makes
  // its own copy and the last rename wins, which is the same bytes.
  std::string const tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + file_name;
  std::vector<std::string> argv = {"ffmpeg", "-y", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The temporary name still ends in the fixture's extension, from which ffmpeg picks the
  // container when args name no format.
  argv.push_back(tmp);
  CommandResult r = run_command(argv);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "ffmpeg failed for fixture " << name << ": " << r.err;
    unlink(tmp.c_str());
    return "";
  }
  chmod(tmp.c_str(), 0644);
  // Renaming within one folder is atomic, so another process finds either no fixture or a complete
  // one.
  rename(tmp.c_str(), path.c_str());
  return path;
}

std::string body_bytes(bucket_t const* head, std::string const& media, std::vector<std::string> const& others) {
  std::string body;
  if (head == nullptr) return body;
  bucket_t const* b = head;
  // The list is circular, so the walk ends on coming back to head; the null check above covers an
  // empty body.
  do {
    if (b->type == BUCKET_TYPE_FILE) {
      // File 0 is the media and file i is others[i - 1]. substr shortens a range that runs past
      // the end, while an offset beyond the end or a missing file throws.
      body += (b->file == 0 ? media : others.at(b->file - 1)).substr(b->offset, b->size);
    } else if (b->type == BUCKET_TYPE_GENERATED) {
      std::string made(b->size, '\0');
      if (!b->generated->write(b->offset, b->size, reinterpret_cast<unsigned char*>(&made[0])))
        return body + "<the generated bytes could not be made>";
      body += made;
    } else {
      body.append(reinterpret_cast<char const*>(b->buf), b->size);
    }
    b = b->next;
  } while (b != head);
  return body;
}

std::string sha256_hex(std::string const& bytes) {
  CommandResult const r = run_command({"sha256sum"}, bytes);
  // sha256sum prints 64 hex digits before the file name. A failure returns its message instead,
  // which cannot equal a digest.
  return r.exit_code == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

int take_reply(reply_t&& reply, bucket_t** head, std::string* reason) {
  *head = reply.answered() ? reply.answer().body.release() : nullptr;
  // Status and reason are still read from reply after release, which has only taken the bucket
  // list out of the answer.
  if (reason) *reason = reply.answered() ? "" : reply.refusal().reason;
  return reply.status();
}

}  // namespace lt

namespace lt {

std::string picture_size(std::string const& bytes) {
  TempDir dir;
  write_file(dir.file("picture"), bytes);
  // The s=x separator joins the two values, as in "640x360". The folder lives until the function
  // returns, after ffprobe has finished.
  return run_command({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                      dir.file("picture")})
      .out;
}

}  // namespace lt
