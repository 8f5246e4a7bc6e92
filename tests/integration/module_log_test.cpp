// The module as an administrator meets it: refusals explained in the error
// log and in the body, the engine's trace by LogLevel, the movie chosen per
// location or mapped by the server, and methods other than GET and HEAD.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

std::string const version_value = "version=2.2.7";

// Info lines are the refusals of queries; the format shows each line's
// module, level and the request's log id.
std::string const config =
    "LogLevel warn example:info\n"
    "ErrorLogFormat \"[%-m:%l] [%L] %M\"\n"
    "<Location \"/traced\">\n    SetHandler example-handler\n    LogLevel example:trace3\n</Location>\n"
    "<Location \"/other\">\n    SetHandler example-handler\n    LumbrelMovie htdocs/elsewhere/other.mp4\n"
    "</Location>\n"
    "<Location \"/later\">\n    SetHandler example-handler\n    LumbrelMovie htdocs/elsewhere/later.mp4\n"
    "</Location>\n"
    "<FilesMatch \"\\.mp4$\">\n    SetHandler example-handler\n    LumbrelMovie mapped\n</FilesMatch>\n";

class ModuleLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (lt::MediaFolder::is_scratch()) env_ = new lt::ModuleUnderTest(config);
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr) {
      env_->server.stop();
      EXPECT_FALSE(env_->server.worker_crashed()) << env_->server.error_log();
    }
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "the media path of this build is not a scratch path";
    ASSERT_TRUE(env_->server.running()) << env_->server.start_failure();
    env_->media.remove_index();
    ASSERT_FALSE(movie().empty());
  }

  static std::string movie() {
    return lt::ffmpeg_fixture(
        "log_testsrc.mp4",
        {"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-c:v", "mpeg4", "-g", "10"});
  }
  static std::string other_movie() {
    return lt::ffmpeg_fixture(
        "log_testsrc2.mp4",
        {"-f", "lavfi", "-i", "testsrc2=duration=4:size=160x120:rate=10", "-c:v", "mpeg4", "-g", "10"});
  }

  static lt::HttpResponse get(std::string const& path_and_query, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url(path_and_query), args);
  }

  // The error log's lines written since `from` (a length of the log).
  static std::vector<std::string> log_lines_since(size_t from) {
    std::string const log = env_->server.error_log();
    std::vector<std::string> lines;
    for (size_t at = from, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      lines.push_back(log.substr(at, end - at));
    }
    return lines;
  }

  // The module's lines since `from` that hold `needle`.
  static std::vector<std::string> module_lines(size_t from, std::string const& needle = "") {
    std::vector<std::string> found;
    for (auto const& line : log_lines_since(from))
      if (line.rfind("[example:", 0) == 0 && line.find(needle) != std::string::npos) found.push_back(line);
    return found;
  }

  // The server writes an error line before it sends the answer; waiting is
  // not needed, but a request's log id is only known from its lines.
  static size_t log_size() { return env_->server.error_log().size(); }

  static lt::ModuleUnderTest* env_;
};

lt::ModuleUnderTest* ModuleLog::env_ = nullptr;

std::set<std::string> method_set(std::string const& allow) {
  std::set<std::string> methods;
  for (size_t at = 0, end; at <= allow.size(); at = end + 1) {
    end = allow.find(',', at);
    if (end == std::string::npos) end = allow.size();
    methods.insert(allow.substr(at, end - at));
  }
  return methods;
}

struct refusal_case {
  char const* name;
  std::string movie;  // bytes put at the built-in path ("" keeps the movie)
  char const* query;
  bool with_index;
  bool unreadable;
  int status;
  char const* level;   // of the module's line
  char const* reason;  // the engine's or the driver's, in the line and the body
};

TEST_F(ModuleLog, EveryRefusalIsLoggedOnceWithItsReasonAndExplainedInTheBody) {
  std::string const good = lt::read_file(movie());
  std::string damaged = good;  // its moov renamed: a movie without one
  damaged.replace(damaged.rfind("moov"), 4, "moox");
  // Its sample sizes claiming more entries than their box holds: the
  // parser's own reason, not the moov's that fails with it.
  std::string sizes_damaged = good;
  size_t const stsz = sizes_damaged.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  sizes_damaged.replace(stsz + 4 + 4 + 4, 4, lt::be32(0x7fffffff));
  std::string const index = lt::be64(7) + lt::be64(0) + lt::be64(100);
  std::vector<refusal_case> const cases = {
      {"damaged", damaged, "start=1", false, false, 415, "error", "moov atom not found"},
      {"sizes damaged", sizes_damaged, "start=1", false, false, 415, "error",
       "stsz.entries don't match with size"},
      {"not an MP4", std::string(4000, 'x'), "", false, false, 415, "error",
       "Reached end of file prematurely"},
      {"end before start", good, "start=2&end=1", false, false, 415, "error",
       "the range holds no keyframe-aligned samples"},
      {"window refused", good, "vbegin=1&vend=2&start=5", false, false, 403, "info",
       "start and end must lie inside [vbegin, vend]"},
      {"FLV offset outside", good, "input=flv&start=99999999", false, false, 403, "info",
       "the FLV offset lies outside the file"},
      {"missing fragment", good, "video=8", true, false, 404, "info", "no fragment of the index has the key"},
      {"no fragment index", good, "video=8", false, false, 404, "info", "the movie has no fragment index"},
      {"unreadable movie", good, "start=1", false, true, 403, "info",
       "the movie cannot be opened: Permission denied"},
      {"no such format", good, "format=ts", false, false, 415, "error", "only MP4 is produced"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    env_->media.put_media(c.movie, lt::fixture_mtime);
    if (c.with_index) env_->media.put_index(index);
    if (c.unreadable) {
      ASSERT_EQ(chmod(lt::MediaFolder::media_path().c_str(), 0), 0);
    }
    size_t const from = log_size();
    lt::HttpResponse const r = get(std::string("/video?") + c.query);
    env_->media.remove_index();
    EXPECT_EQ(r.status, c.status) << r.curl_error;
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);

    std::vector<std::string> const lines = module_lines(from);
    ASSERT_EQ(lines.size(), 1u) << env_->server.error_log().substr(from);
    std::string const& line = lines[0];
    EXPECT_EQ(line.rfind(std::string("[example:") + c.level + "]", 0), 0u) << line;
    EXPECT_NE(line.find(std::to_string(c.status) + " for movie \"" + lt::MediaFolder::media_path() + "\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string("query \"") + c.query + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;

    if (c.status == 403 || c.status == 415) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.find(std::to_string(c.status) + " "), 0u) << r.body;
      EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(lt::MediaFolder::media_path()), std::string::npos) << r.body;
      if (c.query[0] != '\0') {
        EXPECT_EQ(r.body.find(c.query), std::string::npos) << r.body;
      }
      EXPECT_LT(r.body.size(), 200u);
    }
  }
}

TEST_F(ModuleLog, QueriesAndPathsAreLoggedEscaped) {
  env_->media.put_media(std::string(4000, 'x'), lt::fixture_mtime);
  size_t const from = log_size();
  // A quote and a backslash would let a client forge the rest of the line.
  std::string const answer = lt::raw_http(
      env_->server.port(), "GET /video?start=1&x=a\"b\\c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 415", 0), 0u) << answer.substr(0, 200);
  std::vector<std::string> const lines = module_lines(from);
  ASSERT_EQ(lines.size(), 1u);
  // Escaped by ap_escape_logitem (a\"b\\c), whose backslashes the error
  // log escapes once more when it writes the line.
  EXPECT_NE(lines[0].find("query \"start=1&x=a\\\\\"b\\\\\\\\c\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("a\"b"), std::string::npos) << lines[0];
  EXPECT_EQ(answer.find("a\"b"), std::string::npos) << "the body never echoes the query";
}

TEST_F(ModuleLog, TraceLinesFollowTheModulesLogLevel) {
  env_->media.put_media(lt::read_file(movie()), lt::fixture_mtime);
  // The default level (info here): an answer and nothing in the log.
  size_t from = log_size();
  EXPECT_EQ(get("/video?start=1").status, 200);
  EXPECT_EQ(module_lines(from), std::vector<std::string>());

  // trace3 in this location: the engine's information lines of this one
  // request, all with its log id.
  from = log_size();
  lt::HttpResponse const traced = get("/traced?start=1");
  EXPECT_EQ(traced.status, 200);
  std::vector<std::string> const lines = module_lines(from);
  ASSERT_FALSE(lines.empty());
  std::string const id = lines[0].substr(
      lines[0].find("] [") + 3, lines[0].find(']', lines[0].find("] [") + 3) - lines[0].find("] [") - 3);
  EXPECT_FALSE(id.empty() || id == "-") << lines[0];
  size_t info = 0;
  for (auto const& line : lines) {
    EXPECT_NE(line.find("[" + id + "]"), std::string::npos) << line;
    info += line.rfind("[example:trace3]", 0) == 0 && line.find(": (info) ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(info, 2u) << lines.size();
  // Served: nothing of it is an error, nor a failure of the engine's.
  EXPECT_EQ(module_lines(from, "[example:error]"), std::vector<std::string>());
  EXPECT_EQ(module_lines(from, ": (error) "), std::vector<std::string>());

  // A refusal decided outside the parser has its reason in the driver's
  // one line alone, however much of the trace is shown.
  from = log_size();
  EXPECT_EQ(get("/traced?start=2&end=1").status, 415);
  std::vector<std::string> const refused = module_lines(from);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().rfind("[example:error]", 0), 0u) << refused.back();
  EXPECT_NE(refused.back().find("415 for movie"), std::string::npos) << refused.back();
  EXPECT_NE(refused.back().find("the range holds no keyframe-aligned samples"), std::string::npos)
      << refused.back();
  EXPECT_EQ(module_lines(from, "[example:error]").size(), 1u);
  EXPECT_EQ(module_lines(from, "keyframe-aligned").size(), 1u);
}

TEST_F(ModuleLog, MappedFilesAreTrimmedAndDirectoriesDeclined) {
  std::string const docroot = env_->server.docroot();
  lt::make_dirs(docroot + "/movies/dir.mp4", 0755);
  lt::write_file(docroot + "/movies/a.mp4", lt::read_file(movie()));
  lt::write_file(docroot + "/movies/b.mp4", lt::read_file(other_movie()));
  lt::TempDir dir;
  std::string const out = dir.file("tool.mp4");
  for (char const* name : {"a.mp4", "b.mp4"}) {
    SCOPED_TRACE(name);
    lt::HttpResponse const r = get(std::string("/movies/") + name + "?start=1&end=2");
    ASSERT_EQ(r.status, 200) << r.curl_error;
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);
    // The same trim as the tool makes of that file.
    lt::CommandResult const tool = lt::run_command({std::string(LUMBREL_BINARY_DIR) + "/lumbrel", "-o", out,
                                                    docroot + "/movies/" + name, "start=1&end=2"});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_TRUE(r.body == lt::read_file(out)) << r.body.size();
  }
  EXPECT_NE(get("/movies/a.mp4?start=1").body, get("/movies/b.mp4?start=1").body);
  // Declined: the server answers as for any other file or directory.
  for (char const* path :
       {"/movies/dir.mp4", "/movies/dir.mp4/", "/movies/missing.mp4", "/movies/a.mp4/more"}) {
    SCOPED_TRACE(path);
    lt::HttpResponse const r = get(path);
    EXPECT_NE(r.status, 200);
    EXPECT_FALSE(r.has_header("X-Mod-Lumbrel"));
  }
  // The fragment index is looked up beside the movie served.
  lt::write_file(docroot + "/movies/a.mp4.0.rxs", lt::be64(5) + lt::be64(100) + lt::be64(8));
  lt::HttpResponse const fragment = get("/movies/a.mp4?video=5");
  EXPECT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.body, lt::read_file(movie()).substr(100, 8));
  EXPECT_EQ(get("/movies/b.mp4?video=5").status, 404) << "b has no index";
}

TEST_F(ModuleLog, LocationsServeTheirOwnMovieAndAMissingOneIsDeclined) {
  std::string const folder = env_->server.docroot() + "/elsewhere";
  lt::make_dirs(folder, 0755);
  lt::write_file(folder + "/other.mp4", lt::read_file(other_movie()));
  env_->media.put_media(lt::read_file(movie()), lt::fixture_mtime);
  lt::HttpResponse const other = get("/other?start=1");
  lt::HttpResponse const built_in = get("/video?start=1");
  ASSERT_EQ(other.status, 200);
  ASSERT_EQ(built_in.status, 200);
  EXPECT_NE(other.body, built_in.body);
  EXPECT_EQ(other.header("Content-Length"), std::to_string(other.body.size()));

  // Configured but not there (the server started all the same): declined,
  // until the movie appears.
  lt::HttpResponse const later = get("/later?start=1");
  EXPECT_EQ(later.status, 404);
  EXPECT_FALSE(later.has_header("X-Mod-Lumbrel"));
  lt::write_file(folder + "/later.mp4", lt::read_file(movie()));
  EXPECT_EQ(get("/later?start=1").status, 200);
  unlink((folder + "/later.mp4").c_str());
}

TEST_F(ModuleLog, MethodsOtherThanGetAndHeadAreNotAllowed) {
  env_->media.put_media(lt::read_file(movie()), lt::fixture_mtime);
  for (char const* method : {"PUT", "DELETE", "OPTIONS", "POST"}) {
    SCOPED_TRACE(method);
    lt::HttpResponse const r = get("/video?start=1", {"-X", method, "--data-binary", "x"});
    EXPECT_EQ(r.status, 405) << r.curl_error;
    // The server adds TRACE, which it answers itself (TraceEnable), and
    // lists the methods in no fixed order.
    EXPECT_EQ(method_set(r.header("Allow")), std::set<std::string>({"GET", "HEAD", "TRACE"}));
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);
    EXPECT_EQ(r.body.find("ftyp"), std::string::npos);
  }
  std::string const head = lt::raw_http(
      env_->server.port(), "HEAD /video?start=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get("/video?start=1").body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "no body";
}

}  // namespace
