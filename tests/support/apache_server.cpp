#include "apache_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_util.h"

extern char** environ;

namespace lt {

namespace {

char const apache_binary[] = "/usr/sbin/apache2";
char const apache_modules[] = "/usr/lib/apache2/modules";
char const varnish_binary[] = "/usr/sbin/varnishd";

// Binds port 0 on the loopback address and reports the port the kernel
// chose; the socket is closed again, so another process may take the port
// before Apache does (start() retries then).
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool port_answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool const ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Waits up to `limit` for the process to end; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t const done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts argv in its own process group (so that its workers can be found
// and ended with it), standard output and error into `console`, with
// `environment` (NAME=value) added to this process's; -1 and the reason in
// *failure when it cannot be started. The test seams' variables
// (LUMBREL_TEST_...) come from `environment` only, never from whoever ran
// the tests.
pid_t spawn_in_own_group(std::vector<std::string> argv, std::string const& console, std::string* failure,
                         std::vector<std::string> environment = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> variables;
  for (char** v = environ; *v != nullptr; ++v)
    if (strncmp(*v, "LUMBREL_TEST_", 13) != 0) variables.push_back(*v);
  for (auto& v : environment) variables.push_back(v.data());
  variables.push_back(nullptr);
  pid_t pid = -1;
  int const rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == 0) return pid;
  *failure = "cannot start " + argv[0] + ": " + strerror(rc);
  return -1;
}

// Asks the group's leader to stop, then ends whatever of the group is left.
void stop_group(pid_t pid) {
  kill(pid, SIGTERM);
  if (!reap_within(pid, std::chrono::seconds(15))) {
    kill(-pid, SIGKILL);
    reap_within(pid, std::chrono::seconds(5));
  }
  // Workers that outlived their parent belong to the same group.
  if (kill(-pid, 0) == 0) kill(-pid, SIGKILL);
}

enum class started { ready, exited, timed_out };

// Waits up to 20 s for `ready` to hold while the process lives.
started wait_started(pid_t pid, std::function<bool()> const& ready) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return started::exited;
    if (ready()) return started::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return started::timed_out;
}

// Runs `start_once` until it succeeds or fails for another reason than a
// port taken between our probe and the server's bind.
void start_on_free_port(std::function<bool()> const& start_once, std::string const& failure) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_once()) return;
    if (failure.find("Address already in use") == std::string::npos) return;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string parent_folder(std::string const& path) {
  auto const slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder and, when that leaves it empty, its parent: the scratch root
// of the test build is not left behind owned by whoever ran the tests.
void remove_scratch_folder(std::string const& folder) {
  remove_tree(folder);
  rmdir(parent_folder(folder).c_str());
}

// The scratch root is shared like /tmp itself, so that whoever ran the
// tests last (root or not) can make the folders again.
void make_scratch_folder(std::string const& folder, unsigned mode) {
  make_dirs(parent_folder(folder), 01777);
  make_dirs(folder, mode);
}

// Writes next to the target and renames over it, so a running server sees
// either the old file or the new one, never a half-written one.
void replace_file(std::string const& path, std::string const& bytes) {
  std::string const tmp = path + ".new-" + std::to_string(getpid());
  write_file(tmp, bytes);
  if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot move " + tmp + " to " + path);
}

// The status and headers of an answer; only the last header block counts
// (an interim 100 answer may precede it).
void read_header_blocks(std::string const& text, HttpResponse* response) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      response->headers.clear();
      auto const space = line.find(' ');
      response->status = space == std::string::npos ? 0 : atoi(line.c_str() + space + 1);
      continue;
    }
    auto const colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response->headers.emplace_back(line.substr(0, colon), value);
  }
}

}  // namespace

ApacheServer::ApacheServer(std::string folder, std::string const& extra_config, ApacheOptions options)
    : folder_(std::move(folder)), extra_config_(extra_config), options_(std::move(options)) {
  make_dirs(folder_, 0755);
  make_dirs(docroot(), 0755);
  make_dirs(folder_ + "/run", 0755);
  // What the differently-named handler falls back to: the server's own
  // answer from the document root.
  write_file(docroot() + "/casecheck", "served from the document root\n");
  write_file(docroot() + "/lowercheck", "served from the document root\n");
  write_file(folder_ + "/handler.lua",
             "function upper_case(r)\n  r.handler = \"Example-Handler\"\n  return apache2.DECLINED\nend\n"
             "function lower_case(r)\n  r.handler = \"example-handler\"\n  return apache2.DECLINED\nend\n");
  start_on_free_port([this] { return start_once(); }, start_failure_);
}

ApacheServer::~ApacheServer() { stop(); }

std::string ApacheServer::write_config() const {
  std::ostringstream c;
  c << "ServerRoot \"" << folder_ << "\"\n"
    << "ServerName 127.0.0.1\n"
    << "Listen 127.0.0.1:" << port_ << "\n"
    << "PidFile \"" << folder_ << "/httpd.pid\"\n"
    << "ErrorLog \"" << folder_ << "/error.log\"\n"
    << "LogLevel warn\n"
    << "DefaultRuntimeDir \"" << folder_ << "/run\"\n"
    << "Mutex file:" << folder_ << "/run default\n"
    << "LoadModule mpm_event_module " << apache_modules
    << "/mod_mpm_event.so\n"
    // Without an authorization module the server refuses every request.
    << "LoadModule authz_core_module " << apache_modules << "/mod_authz_core.so\n"
    << "LoadModule example_module " << LUMBREL_BINARY_DIR << "/mod_lumbrel.so\n";
  if (geteuid() == 0) c << "User www-data\nGroup www-data\n";
  int const threads = options_.processes * options_.threads_per_process;
  c << "StartServers " << options_.processes << "\nServerLimit " << options_.processes << "\n"
    << "ThreadsPerChild " << options_.threads_per_process << "\nMaxRequestWorkers " << threads << "\n"
    << "MinSpareThreads " << options_.threads_per_process << "\nMaxSpareThreads " << threads << "\n"
    << "LogFormat \"%r %>s %b\" plain\n"
    << "CustomLog \"" << folder_ << "/access.log\" plain\n"
    << "DocumentRoot \"" << docroot() << "\"\n"
    << "<Location \"/video\">\n    SetHandler example-handler\n</Location>\n"
    // The server lowers the names given to SetHandler; a fixup hook sets
    // the name as it stands.
    << "LoadModule lua_module " << apache_modules << "/mod_lua.so\n"
    << "<Location \"/casecheck\">\n    LuaHookFixups \"" << folder_
    << "/handler.lua\" upper_case\n</Location>\n"
    << "<Location \"/lowercheck\">\n    LuaHookFixups \"" << folder_
    << "/handler.lua\" lower_case\n</Location>\n"
    << extra_config_ << "\n";
  std::string const path = folder_ + "/httpd.conf";
  write_file(path, c.str());
  return path;
}

bool ApacheServer::start_once() {
  port_ = free_loopback_port();
  if (port_ == 0) {
    start_failure_ = "no free loopback port";
    return false;
  }
  std::string const config = write_config();
  std::string const console = folder_ + "/console.log";
  unlink((folder_ + "/error.log").c_str());
  pid_t const pid = spawn_in_own_group({apache_binary, "-f", config, "-DFOREGROUND"}, console,
                                       &start_failure_, options_.environment);
  if (pid < 0) return false;

  // The notice comes after the bind, so the port that answers is ours
  // and not some other process's that took it first.
  started const how = wait_started(pid, [&] {
    return error_log().find("resuming normal operations") != std::string::npos && port_answers(port_);
  });
  if (how == started::exited) {
    start_failure_ = "apache exited at start:\n" + read_file(console) + error_log();
    return false;
  }
  pid_ = pid;
  if (how == started::ready) return true;
  stop();
  start_failure_ = "apache did not answer on its port:\n" + read_file(console) + error_log();
  return false;
}

bool ApacheServer::reload() {
  if (pid_ <= 0) return false;
  // The server logs this notice each time it has read its configuration.
  char const ready[] = "resuming normal operations";
  size_t const before = count_of(error_log(), ready);
  if (kill(pid_, SIGUSR1) != 0) return false;
  started const how =
      wait_started(pid_, [&] { return count_of(error_log(), ready) > before && port_answers(port_); });
  if (how == started::exited) pid_ = -1;  // reaped already
  return how == started::ready;
}

void ApacheServer::stop() {
  if (pid_ <= 0) return;
  stop_group(pid_);
  pid_ = -1;
}

std::string ApacheServer::url(std::string const& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::string ApacheServer::error_log() const { return read_file(folder_ + "/error.log"); }

bool ApacheServer::worker_crashed() const { return error_log().find("exit signal") != std::string::npos; }

VarnishServer::VarnishServer(std::string folder, std::string const& vcl) : folder_(std::move(folder)) {
  make_dirs(folder_, 0755);
  write_file(folder_ + "/cache.vcl", vcl);
  start_on_free_port([this] { return start_once(); }, start_failure_);
}

VarnishServer::~VarnishServer() { stop(); }

bool VarnishServer::start_once() {
  port_ = free_loopback_port();
  if (port_ == 0) {
    start_failure_ = "no free loopback port";
    return false;
  }
  std::string const console = folder_ + "/console.log";
  pid_t const pid = spawn_in_own_group(
      {varnish_binary, "-F", "-n", folder_ + "/work", "-a", "127.0.0.1:" + std::to_string(port_), "-f",
       folder_ + "/cache.vcl", "-s", "malloc,64m"},
      console, &start_failure_);
  if (pid < 0) return false;
  started const how = wait_started(pid, [&] {
    return read_file(console).find("Child launched OK") != std::string::npos && port_answers(port_);
  });
  if (how == started::exited) {
    start_failure_ = "varnishd exited at start:\n" + read_file(console);
    return false;
  }
  pid_ = pid;
  if (how == started::ready) return true;
  stop();
  start_failure_ = "varnishd did not answer on its port:\n" + read_file(console);
  return false;
}

void VarnishServer::stop() {
  if (pid_ <= 0) return;
  stop_group(pid_);
  pid_ = -1;
}

std::string VarnishServer::url(std::string const& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::string HttpResponse::header(std::string const& name) const {
  std::string const wanted = lower(name);
  for (auto const& h : headers)
    if (lower(h.first) == wanted) return h.second;
  return "";
}

bool HttpResponse::has_header(std::string const& name) const { return header_count(name) > 0; }

int HttpResponse::header_count(std::string const& name) const {
  std::string const wanted = lower(name);
  int count = 0;
  for (auto const& h : headers) count += lower(h.first) == wanted ? 1 : 0;
  return count;
}

HttpResponse http_fetch(std::string const& url, std::vector<std::string> const& args) {
  HttpResponse response;
  char body_path[] = "/tmp/lumbrel-body-XXXXXX";
  int fd = mkstemp(body_path);
  if (fd < 0) {
    response.curl_error = "mkstemp failed";
    return response;
  }
  close(fd);
  std::vector<std::string> argv = {"curl", "-s", "-S", "--globoff", "--max-time",
                                   "60",   "-D", "-",  "-o",        body_path};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  CommandResult const r = run_command(argv);
  response.body = read_file(body_path);
  unlink(body_path);
  if (r.exit_code != 0) response.curl_error = r.err;
  read_header_blocks(r.out, &response);
  return response;
}

HttpResponse http_get(int port, std::string const& path_and_query, int timeout_seconds) {
  std::string const raw =
      raw_http(port, "GET " + path_and_query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", timeout_seconds);
  HttpResponse response;
  auto const end_of_headers = raw.find("\r\n\r\n");
  if (end_of_headers == std::string::npos) {
    response.curl_error = "no answer (" + std::to_string(raw.size()) + " bytes)";
    return response;
  }
  read_header_blocks(raw.substr(0, end_of_headers), &response);
  response.body = raw.substr(end_of_headers + 4);
  std::string const length = response.header("Content-Length");
  if (!length.empty() && std::to_string(response.body.size()) != length)
    response.curl_error =
        "the connection ended after " + std::to_string(response.body.size()) + " of " + length + " bytes";
  return response;
}

namespace {

// A loopback connection to port with the request sent; receive_buffer
// (when not 0) set before connecting, so the window the server sees is
// that small. -1 on failure.
int connect_and_send(int port, std::string const& request, int timeout_seconds, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (receive_buffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t const n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

// Everything fd receives until the peer closes it or its receive timeout.
std::string receive_all(int fd) {
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t const n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace

std::string raw_http(int port, std::string const& request, int timeout_seconds) {
  int const fd = connect_and_send(port, request, timeout_seconds);
  if (fd < 0) return "";
  std::string const answer = receive_all(fd);
  close(fd);
  return answer;
}

SlowReader::SlowReader(int port, std::string const& request)
    : fd_(connect_and_send(port, request, 60, 4096)) {}

SlowReader::~SlowReader() {
  if (fd_ >= 0) close(fd_);
}

bool SlowReader::wait_for_bytes(size_t n, int timeout_seconds) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return true;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 50);
  }
  return false;
}

std::string SlowReader::read_to_end() { return fd_ >= 0 ? receive_all(fd_) : ""; }

MediaFolder::MediaFolder() : folder_(parent_folder(media_path())) {
  if (!is_scratch())
    throw std::runtime_error("the media path of this build is not a scratch path: " + media_path());
  make_scratch_folder(folder_, 0755);
}

MediaFolder::~MediaFolder() { remove_scratch_folder(folder_); }

bool MediaFolder::is_scratch() {
  std::string const media = LUMBREL_MEDIA_PATH;
  std::string const settings = LUMBREL_SETTINGS_PATH;
  return media.rfind("/tmp/", 0) == 0 && settings.rfind("/tmp/", 0) == 0;
}

std::string MediaFolder::media_path() { return LUMBREL_MEDIA_PATH; }

std::string MediaFolder::index_path() { return media_path() + ".0.rxs"; }

void MediaFolder::put_media(std::string const& bytes, time_t mtime) {
  // Dated before it is moved into place, as a recorder's finished file: a
  // request that opens it sees the movie it will keep being.
  std::string const tmp = media_path() + ".new-" + std::to_string(getpid());
  write_file(tmp, bytes);
  timeval times[2] = {{mtime, 0}, {mtime, 0}};
  utimes(tmp.c_str(), times);
  if (rename(tmp.c_str(), media_path().c_str()) != 0) throw std::runtime_error("cannot move " + tmp);
}

void MediaFolder::put_sparse_media(uint64_t size, uint64_t offset, std::string const& marker, time_t mtime) {
  std::string const tmp = media_path() + ".new-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp);
  bool const ok = ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                  pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(offset)) ==
                      static_cast<ssize_t>(marker.size());
  close(fd);
  fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0);
  if (!ok || rename(tmp.c_str(), media_path().c_str()) != 0) {
    unlink(tmp.c_str());
    throw std::runtime_error("cannot write the sparse movie " + tmp);
  }
  timeval times[2] = {{mtime, 0}, {mtime, 0}};
  utimes(media_path().c_str(), times);
}

void MediaFolder::put_index(std::string const& bytes) { replace_file(index_path(), bytes); }

void MediaFolder::remove_media() { unlink(media_path().c_str()); }

void MediaFolder::remove_index() { unlink(index_path().c_str()); }

SettingsFolder::SettingsFolder() : folder_(parent_folder(settings_path())) {
  if (!MediaFolder::is_scratch())
    throw std::runtime_error("the settings path of this build is not a scratch path: " + settings_path());
  make_scratch_folder(folder_, 0755);
}

SettingsFolder::~SettingsFolder() { remove_scratch_folder(folder_); }

std::string SettingsFolder::settings_path() { return LUMBREL_SETTINGS_PATH; }

void SettingsFolder::remove_settings() { unlink(settings_path().c_str()); }

void SettingsFolder::put_settings(std::string const& text) { write_file(settings_path(), text); }

ModuleUnderTest* ModuleSuite::env_ = nullptr;

void ModuleSuite::SetUpTestSuite() {
  if (MediaFolder::is_scratch()) env_ = new ModuleUnderTest();
}

void ModuleSuite::TearDownTestSuite() {
  // A worker's death is logged once the server reaps it.
  if (env_ != nullptr) {
    env_->server.stop();
    EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log();
  }
  delete env_;
  env_ = nullptr;
}

void ModuleSuite::SetUp() {
  if (env_ == nullptr) GTEST_SKIP() << "the media path of this build is not a scratch path";
  ASSERT_TRUE(env_->server.running()) << env_->server.start_failure();
}

void ModuleSuite::TearDown() {
  if (env_ != nullptr) {
    EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log();
  }
}

}  // namespace lt
