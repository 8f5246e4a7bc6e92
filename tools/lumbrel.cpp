// lumbrel: answers one pseudo-streaming request from the command line, the
// way the Apache module does, and writes the response body to a file or to
// standard output.
//
//   lumbrel [-v LEVEL] [-o OUT] MEDIA_FILE [QUERY]
//   lumbrel --help | --version
//
// The status goes to standard error, with the engine's reason when it
// refuses; the exit code is 0 for 200, else 1. A reader that closes the
// pipe early ends the tool quietly (exit code 1).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "answer.h"
#include "split.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "output_bucket.h"

namespace {

char const* const usage_text =
    "usage: lumbrel [-v LEVEL] [-o OUT] MEDIA_FILE [QUERY]\n"
    "       lumbrel --help | --version\n"
    "  Answers QUERY (e.g. \"start=10&end=20\") on MEDIA_FILE as the web module\n"
    "  does and writes the response body to OUT, or to standard output.\n"
    "  -v LEVEL       engine trace level (1 errors, 2 warnings, 3 information),\n"
    "                 printed on standard error\n"
    "  -o OUT         write the body to the file OUT\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "  The exit code is 0 for 200 OK, else 1; see lumbrel(1).\n";

option const long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Largest piece of a file range read at once: memory stays bounded however
// large the media file is.
constexpr size_t copy_chunk = 1 << 20;

struct options_t {
  int verbosity = 0;
  std::string out_path;
  std::string media_path;
  std::string query;
};

struct fd_guard_t {
  int fd = -1;
  ~fd_guard_t() {
    if (fd >= 0) close(fd);
  }
};

// The status line on standard error: "lumbrel: 415 Unsupported Media Type: why".
int report(refusal_t const& refusal) {
  refusal_kind_row_t const& row = refusal_row(refusal.kind);
  fprintf(stderr, "lumbrel: %d %s: %s\n", row.status, row.status_text, refusal.reason.c_str());
  return 1;
}

int usage(char const* problem) {
  if (problem) fprintf(stderr, "lumbrel: %s\n", problem);
  fputs(usage_text, stderr);
  return 1;
}

bool parse_level(char const* text, int* level) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX) return false;
  *level = static_cast<int>(v);
  return true;
}

// 0 when the arguments are usable, else the exit code of the usage message.
int parse_arguments(int argc, char** argv, options_t* opts, bool* done) {
  *done = false;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "+v:o:hV", long_options, nullptr)) != -1) {
    switch (c) {
      case 'v':
        if (!parse_level(optarg, &opts->verbosity)) return usage("-v needs a level, a number from 0 up");
        break;
      case 'o':
        if (optarg[0] == '\0') return usage("-o needs a file name");
        opts->out_path = optarg;
        break;
      case 'h':
        fputs(usage_text, stdout);
        *done = true;
        return 0;
      case 'V':
        fputs("lumbrel (mod_lumbrel) " LUMBREL_VERSION "\n", stdout);
        *done = true;
        return 0;
      default:
        if (optopt == 'v' || optopt == 'o') {
          std::string msg = std::string("-") + static_cast<char>(optopt) + " needs a value";
          return usage(msg.c_str());
        }
        return usage("unknown option");
    }
  }
  int rest = argc - optind;
  if (rest < 1) return usage("no media file given");
  if (rest > 2) return usage("too many arguments (quote the query: '&' ends a shell command)");
  opts->media_path = argv[optind];
  if (rest == 2) opts->query = argv[optind + 1];
  return 0;
}

bool write_all(int fd, unsigned char const* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Why the last write of the body failed; "" when the reader closed the
// pipe, which ends the tool quietly, like any filter whose reader is gone.
std::string write_failure() {
  if (errno == EPIPE) return "";
  return std::string("cannot write the body: ") + strerror(errno);
}

// Copies [offset, offset + size) of the media file to out in bounded pieces.
bool copy_range(int media_fd, uint64_t offset, uint64_t size, int out_fd, std::vector<unsigned char>& buffer,
                std::string* why) {
  while (size > 0) {
    size_t want = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
    ssize_t n = pread(media_fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot read the media file: ") + strerror(errno);
      return false;
    }
    if (n == 0) {
      *why = "the media file ended before the range the response needs";
      return false;
    }
    if (!write_all(out_fd, buffer.data(), static_cast<size_t>(n))) {
      *why = write_failure();
      return false;
    }
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// The answer's other files, opened one at a time as their ranges come,
// each only while it is still the version the answer was made from.
class answer_files_t {
 public:
  explicit answer_files_t(std::vector<answer_file_t> const& files) : files_(files) {}
  // The descriptor of file i (1-based), -1 with *why set when it cannot be had.
  int open_file(uint32_t i, std::string* why) {
    if (i == open_) return fd_.fd;
    if (fd_.fd >= 0) close(fd_.fd);
    fd_.fd = -1;
    open_ = 0;
    if (i == 0 || i > files_.size()) {
      *why = "the response names a file it does not list";
      return -1;
    }
    answer_file_t const& file = files_[i - 1];
    fd_.fd = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_.fd < 0 || !content_unchanged(fd_.fd, file.identity)) {
      *why = file.path + " changed since the response was made";
      return -1;
    }
    open_ = i;
    return fd_.fd;
  }

 private:
  std::vector<answer_file_t> const& files_;
  fd_guard_t fd_;
  uint32_t open_ = 0;
};

bool write_body(answer_t const& answer, int media_fd, uint64_t filesize, int out_fd, std::string* why) {
  bucket_t const* head = answer.body.head();
  if (!head) return true;
  std::vector<unsigned char> buffer(copy_chunk);
  answer_files_t others(answer.files);
  bucket_t const* b = head;
  do {
    if (b->type == BUCKET_TYPE_MEMORY) {
      if (!write_all(out_fd, b->buf, static_cast<size_t>(b->size))) {
        *why = write_failure();
        return false;
      }
    } else {
      int const fd = b->file == 0 ? media_fd : others.open_file(b->file, why);
      uint64_t const size = b->file == 0 ? filesize : answer.files[b->file - 1].identity.size;
      if (fd < 0) return false;
      if (b->offset > size || b->size > size - b->offset) {
        *why = "the response names bytes beyond the end of the media file";
        return false;
      }
      if (!copy_range(fd, b->offset, b->size, out_fd, buffer, why)) return false;
    }
    b = b->next;
  } while (b != head);
  return true;
}

uint64_t body_size(bucket_t const* head) {
  uint64_t total = 0;
  if (!head) return 0;
  bucket_t const* b = head;
  do {
    total += b->size;
    b = b->next;
  } while (b != head);
  return total;
}

int run(int argc, char** argv) {
  options_t opts;
  bool done = false;
  if (int rc = parse_arguments(argc, argv, &opts, &done)) return rc;
  if (done) return 0;
  // A closed pipe on standard output is a failed write the tool answers,
  // not a signal that ends it before it can clean up.
  signal(SIGPIPE, SIG_IGN);

  mp4_split_options_t query;
  if (!mp4_split_options_set(&query, opts.query.c_str(),
                             static_cast<unsigned int>(opts.query.size()))) {
    return report(refused(refusal_kind_t::forbidden,
                          "the query \"%s\" is refused: start and end must lie inside [vbegin, vend]",
                          opts.query.c_str()));
  }

  fd_guard_t media;
  // Not waiting on a pipe put at the path; only a plain file is read.
  media.fd = open(opts.media_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (media.fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return report(refused(refusal_kind_t::not_found, "no media file %s", opts.media_path.c_str()));
    return report(
        refused(refusal_kind_t::forbidden, "cannot open %s: %s", opts.media_path.c_str(), strerror(err)));
  }
  file_identity_t identity;
  if (!file_identity_of(media.fd, &identity)) {
    return report(refused(refusal_kind_t::forbidden, "%s is not a regular file", opts.media_path.c_str()));
  }
  uint64_t const filesize = identity.size;

  // The module's own road: the movie prepared from this descriptor through
  // a cache, so that the body is the one the module sends.
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  reply_t reply =
      mp4_process_file({opts.media_path.c_str(), media.fd, identity}, &cache, opts.verbosity, &query);
  if (!reply.answered()) return report(reply.refusal());
  bucket_t const* const body = reply.answer().body.head();

  fd_guard_t out;
  if (opts.out_path.empty()) {
    out.fd = dup(STDOUT_FILENO);
  } else {
    out.fd = open(opts.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (out.fd < 0) {
    return report(refused(refusal_kind_t::internal, "cannot open %s: %s",
                          opts.out_path.empty() ? "standard output" : opts.out_path.c_str(),
                          strerror(errno)));
  }
  std::string why;
  if (!write_body(reply.answer(), media.fd, filesize, out.fd, &why)) {
    if (why.empty()) return 1;
    report(refused(refusal_kind_t::internal, "%s", why.c_str()));
    if (!opts.out_path.empty()) unlink(opts.out_path.c_str());  // no truncated movie left behind
    return 1;
  }
  if (!opts.out_path.empty() && close(out.fd) != 0) {
    out.fd = -1;
    refusal_t const failed =
        refused(refusal_kind_t::internal, "cannot write %s: %s", opts.out_path.c_str(), strerror(errno));
    unlink(opts.out_path.c_str());
    return report(failed);
  }
  if (!opts.out_path.empty()) out.fd = -1;
  fprintf(stderr, "lumbrel: 200 OK: %llu bytes\n", static_cast<unsigned long long>(body_size(body)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (std::exception const& e) {
    fprintf(stderr, "lumbrel: 500 Internal Server Error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "lumbrel: 500 Internal Server Error\n");
  }
  return 1;
}
