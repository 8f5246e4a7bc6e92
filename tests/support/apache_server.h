// A real Apache with the module loaded, its clients (curl), and the
// compiled-in media and settings files the module reads at test time.
#ifndef LUMBREL_APACHE_SERVER_H
#define LUMBREL_APACHE_SERVER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace lt {

// How a test's server runs beyond its configuration: its processes, each
// with its own cache, and what it finds in its environment.
struct ApacheOptions {
  int processes = 2;
  int threads_per_process = 16;
  std::vector<std::string> environment;  // NAME=value, added to the test's own
};

// An Apache (Debian's /usr/sbin/apache2, event MPM) running in the
// foreground from a configuration generated into `folder`, listening on a
// free loopback port. "/video" goes to the module's handler; below
// "/casecheck" a request's handler name is "Example-Handler" (differing
// only in letter case), below "/lowercheck" it is "example-handler", both
// set by a fixup hook. The document root holds the files "casecheck" and
// "lowercheck", what the server's own handler answers for them.
// Stopped, with every process it started, when the object dies.
class ApacheServer {
 public:
  // `extra_config` is appended to the generated configuration.
  explicit ApacheServer(std::string folder, std::string const& extra_config = "",
                        ApacheOptions options = ApacheOptions());
  ~ApacheServer();
  ApacheServer(ApacheServer const&) = delete;
  ApacheServer& operator=(ApacheServer const&) = delete;

  bool running() const { return pid_ > 0; }
  // A graceful restart, what `apache2ctl graceful` and `systemctl reload
  // apache2` do: the server reads its configuration again and runs the
  // modules' start-up hooks. Waits, within a bound, until it serves again;
  // false when it did not.
  bool reload();
  // Ends the server and its workers (the destructor does it too); the
  // folder and its logs stay.
  void stop();
  // Why the server did not come up (its error log and console output).
  std::string const& start_failure() const { return start_failure_; }
  int port() const { return port_; }
  std::string url(std::string const& path_and_query) const;
  std::string const& folder() const { return folder_; }
  std::string docroot() const { return folder_ + "/htdocs"; }
  std::string error_log() const;
  // True when the error log reports a worker that died of a signal.
  bool worker_crashed() const;

 private:
  bool start_once();
  std::string write_config() const;

  std::string folder_;
  std::string extra_config_;
  ApacheOptions options_;
  std::string start_failure_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A Varnish cache (Debian's /usr/sbin/varnishd) running in the foreground
// on a free loopback port with the VCL given, its working files in
// `folder`. Stopped, with its child, when the object dies.
class VarnishServer {
 public:
  VarnishServer(std::string folder, std::string const& vcl);
  ~VarnishServer();
  VarnishServer(VarnishServer const&) = delete;
  VarnishServer& operator=(VarnishServer const&) = delete;

  bool running() const { return pid_ > 0; }
  void stop();
  std::string const& start_failure() const { return start_failure_; }
  std::string url(std::string const& path_and_query) const;

 private:
  bool start_once();

  std::string folder_;
  std::string start_failure_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One HTTP exchange made with curl.
struct HttpResponse {
  int status = 0;                                            // 0 when curl got no answer
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string curl_error;

  // The value of the first header of that name (any letter case), "" if absent.
  std::string header(std::string const& name) const;
  bool has_header(std::string const& name) const;
  int header_count(std::string const& name) const;
};

// curl -s -D - -o <body> [args] url; `args` add request headers (-H ...),
// ranges (-r ...), --head and so on. The URL is sent as given.
HttpResponse http_fetch(std::string const& url, std::vector<std::string> const& args = {});

// Sends `request` as it stands to the loopback port and returns every byte
// the server sent until it closed the connection, or until it sent nothing
// for `timeout_seconds` ("" on failure).
std::string raw_http(int port, std::string const& request, int timeout_seconds = 60);

// A client that reads nothing until asked: its receive buffer is a few
// KB, so a large answer stays mostly with the server (set aside, or still
// to be read) while the test changes the files under it.
class SlowReader {
 public:
  SlowReader(int port, std::string const& request);
  ~SlowReader();
  SlowReader(SlowReader const&) = delete;
  SlowReader& operator=(SlowReader const&) = delete;
  // Whether at least n bytes of the answer have arrived within the time.
  bool wait_for_bytes(size_t n, int timeout_seconds);
  // Every byte from here until the server closes the connection (or
  // sends nothing for a minute).
  std::string read_to_end();

 private:
  int fd_;
};

// GET path_and_query as an HTTP/1.0 request (no chunked answer, the server
// closes the connection) through raw_http, for many client threads at once
// where a curl process per request would cost more than the request.
// `curl_error` says why the answer is incomplete: none came (status 0) or
// the connection ended before the announced length.
HttpResponse http_get(int port, std::string const& path_and_query, int timeout_seconds = 60);

// The folder of the compiled-in media path, created world-readable (the
// workers may run as www-data) and removed with its content when the object
// dies. Tests must only run when the path is a scratch path under /tmp.
class MediaFolder {
 public:
  MediaFolder();
  ~MediaFolder();
  MediaFolder(MediaFolder const&) = delete;
  MediaFolder& operator=(MediaFolder const&) = delete;

  static bool is_scratch();  // the compiled-in paths lie under /tmp
  static std::string media_path();
  static std::string index_path();  // the fragment index next to the movie

  // Replaces the movie (a new file moved into place) and sets its
  // modification time.
  void put_media(std::string const& bytes, time_t mtime);
  // A movie of `size` bytes that holds `marker` at `offset` and takes no
  // disk space elsewhere (a sparse file).
  void put_sparse_media(uint64_t size, uint64_t offset, std::string const& marker, time_t mtime);
  void put_index(std::string const& bytes);
  void remove_media();
  void remove_index();

 private:
  std::string folder_;
};

// The folder of the compiled-in settings file, created writable for the
// server and removed with its content when the object dies.
class SettingsFolder {
 public:
  SettingsFolder();
  ~SettingsFolder();
  SettingsFolder(SettingsFolder const&) = delete;
  SettingsFolder& operator=(SettingsFolder const&) = delete;

  static std::string settings_path();
  void remove_settings();
  void put_settings(std::string const& text);

 private:
  std::string folder_;
};

// What a suite needs to talk to the module: the scratch folders of the
// compiled-in media and settings files and a running server, torn down in
// the reverse order (the server stops before its files go).
struct ModuleUnderTest {
  explicit ModuleUnderTest(std::string const& extra_config = "",
                           ApacheOptions const& options = ApacheOptions())
      : server(server_folder.path(), extra_config, options) {}

  TempDir server_folder;
  SettingsFolder settings;
  MediaFolder media;
  ApacheServer server;
};

// A test suite sharing one server with the module: started before the
// first test, stopped after the last; every test checks that no worker
// died. Skips when this build's media path is not a scratch path.
class ModuleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static ModuleUnderTest* env_;
};

// A fixed modification time for movies put in place by the tests
// (Thu, 04 Mar 2021 05:06:07 GMT), old enough for strong entity tags.
constexpr time_t fixture_mtime = 1614834367;

}  // namespace lt

#endif
