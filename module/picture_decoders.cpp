// Starting, restarting and stopping the decoder processes, in the
// server's parent.
#ifdef LUMBREL_PICTURES
#include "picture_decoders.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "apr_strings.h"
#include "apr_thread_proc.h"
#include "http_config.h"
#include "http_log.h"
#include "picture_pool.h"
#include "unixd.h"

extern "C" {
APLOG_USE_MODULE(example);
}

namespace {

// Set in the parent before the server processes are made; each of them
// has its copy.
picture_pool_t pool;

// What every decoder is started with, in the configuration's memory.
struct decoders_t {
  char const* program;
  server_rec* server;
  apr_pool_t* pconf;
  apr_file_t* listener;  // the pool's socket, each decoder's standard input
  char const* seconds;   // each job's bound
  // Raised by a cleanup on pconf; from then on decoder_event leaves an ended decoder unreplaced.
  bool stopping;
};

// One decoder of the pool: started again when it ends.
struct decoder_t {
  decoders_t* decoders;
  apr_proc_t proc;
};

// Declared ahead because the two functions need each other: a start registers decoder_event, which
// starts the next process.
apr_status_t start_decoder(decoder_t* decoder);

void decoder_event(int reason, void* data, apr_wait_t /*status*/) {
  auto* decoder = static_cast<decoder_t*>(data);
  switch (reason) {
    case APR_OC_REASON_DEATH:
    case APR_OC_REASON_LOST:
      // The registration is found by the decoder's address, which start_decoder registers again,
      // so the ended process's entry has to go first.
      apr_proc_other_child_unregister(decoder);
      if (!decoder->decoders->stopping) {
        // Logged before the start, which overwrites proc with the new process and its pid.
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, decoder->decoders->server,
                     "picture decoder %" APR_PID_T_FMT " ended; starting another", decoder->proc.pid);
        start_decoder(decoder);
      }
      break;
    // The registration is tied to pconf, so clearing that pool arrives here as an unregister: this
    // is how the decoders end with their configuration.
    case APR_OC_REASON_RESTART:
    case APR_OC_REASON_UNREGISTER:
      kill(decoder->proc.pid, SIGTERM);
      break;
    default:
      break;
  }
}

// The decoder runs as the server's user, as its processes do.
apr_procattr_t* decoder_attributes(apr_pool_t* pconf) {
  apr_procattr_t* attr = nullptr;
  if (apr_procattr_create(&attr, pconf) != APR_SUCCESS) return nullptr;
  // Runs the program directly, without a shell, in a copy of the parent's environment; the callers
  // therefore pass a null environment.
  apr_procattr_cmdtype_set(attr, APR_PROGRAM_ENV);
  // Only root can change identity; a server started by an ordinary user skips this and its
  // decoders keep that user. As root, a failure gives null, so that no decoder is run with root's
  // rights.
  if (geteuid() == 0 && (apr_procattr_user_set(attr, ap_unixd_config.user_name, nullptr) != APR_SUCCESS ||
                         apr_procattr_group_set(attr, ap_unixd_config.group_name) != APR_SUCCESS))
    return nullptr;
  return attr;
}

apr_status_t start_decoder(decoder_t* decoder) {
  decoders_t* decoders = decoder->decoders;
  apr_procattr_t* attr = decoder_attributes(decoders->pconf);
  if (attr == nullptr) return APR_EGENERAL;
  // The listening socket becomes the decoder's standard input, so the program needs no address and
  // all decoders take connections from one queue. The null says there is no parent's end.
  apr_status_t rv = apr_procattr_child_in_set(attr, decoders->listener, nullptr);
  char const* argv[] = {decoders->program, decoders->seconds, nullptr};
  // The environment is the server's (the tests' seams reach the decoder).
  if (rv == APR_SUCCESS)
    rv = apr_proc_create(&decoder->proc, decoders->program, argv, nullptr, attr, decoders->pconf);
  if (rv != APR_SUCCESS) {
    ap_log_error(APLOG_MARK, APLOG_ERR, rv, decoders->server, "picture decoder %s cannot be started",
                 decoders->program);
    return rv;
  }
  // Registered only once the process exists, with the decoder as the key that decoder_event
  // unregisters by. The null descriptor means that no pipe is probed for the process's health.
  apr_proc_other_child_register(&decoder->proc, decoder_event, decoder, nullptr, decoders->pconf);
  return APR_SUCCESS;
}

// The decoders' library versions, from the program itself: what the
// pictures' entity tags carry. Empty when it cannot be run.
std::string decoder_versions(apr_pool_t* pconf, char const* program) {
  // Uses a decoder's own attributes, so a program that the server's user cannot run shows up here,
  // before any decoder is started.
  apr_procattr_t* attr = decoder_attributes(pconf);
  if (attr == nullptr || apr_procattr_io_set(attr, APR_NO_PIPE, APR_FULL_BLOCK, APR_NO_PIPE) != APR_SUCCESS)
    return "";
  apr_proc_t proc{};
  char const* argv[] = {program, "--versions", nullptr};
  if (apr_proc_create(&proc, program, argv, nullptr, attr, pconf) != APR_SUCCESS) return "";
  std::string text;
  char buffer[256];
  apr_size_t n = sizeof buffer;
  // The bound is tested before each read, so the text can pass it by one buffer: at most 4095 +
  // 256 = 4351 bytes.
  while (text.size() < 4096 && apr_file_read(proc.out, buffer, &n) == APR_SUCCESS) {
    text.append(buffer, n);
    // The read left its byte count in n; without the reset, one short read would shrink all later
    // ones.
    n = sizeof buffer;
  }
  // Closed before the wait: a program with more to write then gets a broken pipe instead of
  // blocking on a full one while the parent waits for it.
  apr_file_close(proc.out);
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_proc_wait(&proc, &code, &why, APR_WAIT);
  if (why != APR_PROC_EXIT || code != 0) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The pool's listening socket at path, for the server's user only.
int listen_at(char const* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit too, as strcpy below checks nothing: of Linux's 108 bytes, 107
  // are left for the path.
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails when the name exists, and a socket file stays behind until it is unlinked.
  unlink(path);
  // The mask makes bind create the socket with no rights for group and others from the start. It
  // belongs to the whole process, so it is put back at once.
  mode_t const mask = umask(0077);
  bool const bound = bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
  umask(mask);
  // A socket made by root belongs to root; without the chown the server's user could not connect
  // to it.
  if (!bound || listen(fd, 128) != 0 ||
      (geteuid() == 0 && chown(path, ap_unixd_config.user_id, ap_unixd_config.group_id) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void lumbrel_start_picture_decoders(apr_pool_t* pconf, server_rec* server, int jobs, uint32_t max_decode,
                                    char const* program, char const* cache_dir, uint64_t cache_bytes) noexcept {
  try {
    // The parent runs this again for each configuration it loads; the reset keeps an earlier
    // pool's address from surviving a start that fails.
    pool = picture_pool_t{};
    pool.max_decode = max_decode;
    if (cache_dir != nullptr) {
      // The server's processes write the pictures: the folder is theirs.
      if (mkdir(cache_dir, 0750) == 0 && geteuid() == 0 &&
          chown(cache_dir, ap_unixd_config.user_id, ap_unixd_config.group_id) != 0)
        ap_log_error(APLOG_MARK, APLOG_WARNING, errno, server, "picture cache %s: not given to the server's user",
                     cache_dir);
      pool.cache = {cache_dir, cache_bytes};
    }
    std::string const versions = decoder_versions(pconf, program);
    if (versions.empty()) {
      ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server, "pictures are off: the picture decoder %s cannot be run",
                   program);
      return;
    }
    char const* path = ap_runtime_dir_relative(pconf, apr_psprintf(pconf, "lumbrel-pictures.%" APR_PID_T_FMT ".sock",
                                                                   getpid()));
    int fd = path != nullptr ? listen_at(path) : -1;
    apr_file_t* listener = nullptr;
    if (fd < 0 || apr_os_file_put(&listener, &fd, APR_FOPEN_READ, pconf) != APR_SUCCESS) {
      ap_log_error(APLOG_MARK, APLOG_ERR, errno, server, "pictures are off: no socket at %s", path ? path : "-");
      if (fd >= 0) close(fd);
      return;
    }
    // Lives in pconf because the decoders' events and the cleanup use it after this function
    // returns. The job bound is rounded up to whole seconds: 1500 ms gives 2, and 400 ms gives 1
    // rather than 0.
    auto* decoders = static_cast<decoders_t*>(apr_pcalloc(pconf, sizeof(decoders_t)));
    *decoders = {program, server, pconf, listener, apr_psprintf(pconf, "%u", (pool.decode_ms + 999) / 1000), false};
    // Before the decoders go with the configuration: none is started again.
    apr_pool_cleanup_register(
        pconf, decoders,
        [](void* data) -> apr_status_t {
          static_cast<decoders_t*>(data)->stopping = true;
          return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    // The null child cleanup keeps a forked child, which runs child cleanups before its exec, from
    // removing the socket the parent still offers.
    apr_pool_cleanup_register(
        pconf, apr_pstrdup(pconf, path),
        [](void* data) -> apr_status_t {
          unlink(static_cast<char const*>(data));
          return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    int started = 0;
    for (int i = 0; i != jobs; ++i) {
      auto* decoder = static_cast<decoder_t*>(apr_pcalloc(pconf, sizeof(decoder_t)));
      decoder->decoders = decoders;
      if (start_decoder(decoder) == APR_SUCCESS) ++started;
    }
    // One decoder is enough to offer the pool. The address is set only after this point, so each
    // earlier return leaves the pictures off.
    if (started == 0) return;
    pool.socket_path = path;
    pool.versions = versions;
  } catch (...) {
    pool = picture_pool_t{};
  }
}

picture_pool_t const& lumbrel_picture_pool() noexcept { return pool; }
#endif
