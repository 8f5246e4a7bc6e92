// A location of cameras through a real Apache: the list of cameras, a
// camera's spans and gaps, the refusals, and the server's access rules
// deciding which cameras a client sees.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "apache_server.h"
#include "camera_fixture.h"
#include "test_util.h"

namespace {

// 2027-01-02T14:00:00Z, the fixture's second 0, and moments after it.
std::string at(int seconds) {
  static char const* const base = "2027-01-02T14:";
  int const minute = seconds / 60;
  int const second = seconds % 60;
  char text[64];
  snprintf(text, sizeof text, "%s%02d:%02d.000Z", base, minute, second);
  return text;
}

std::string spans_url(std::string const& camera, std::string const& query) {
  return "/rec/" + camera + "/spans.json?" + query;
}

class TimelineHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lt::MediaFolder::is_scratch()) return;
    env_ = new Env();
    std::string const root = env_->recordings.path();
    if (lt::make_camera(root, "cam1", lt::standard_camera()).empty() ||
        lt::make_camera(root, "cam2", {{0, 10, 320, 180, lt::CameraFile::Kind::complete, true}}).empty())
      return;
    // A folder whose name is no camera's is never listed.
    lt::make_dirs(root + "/not a camera");
    std::string const users = env_->folder.file("users");
    lt::CommandResult const made = lt::run_command({"htpasswd", "-cb", users, "viewer", "secret"});
    if (made.exit_code != 0) {
      ADD_FAILURE() << "htpasswd: " << made.err;
      return;
    }
    std::string const modules = "/usr/lib/apache2/modules";
    std::string const config =
        "LoadModule authn_core_module " + modules + "/mod_authn_core.so\n" + "LoadModule authn_file_module " +
        modules + "/mod_authn_file.so\n" + "LoadModule auth_basic_module " + modules + "/mod_auth_basic.so\n" +
        "LoadModule authz_user_module " + modules + "/mod_authz_user.so\n" + "LogLevel warn example:info\n" +
        "<Location \"/rec\">\n  SetHandler example-handler\n  LumbrelTimeline \"" + root + "\" \"" +
        lt::camera_pattern + "\"\n</Location>\n" +
        // The same cameras with ranges as long as the calendar allows.
        "<Location \"/far\">\n  SetHandler example-handler\n  LumbrelTimeline \"" + root + "\" \"" +
        lt::camera_pattern + "\"\n  LumbrelTimelineMaxRange 9000000000\n  LumbrelTimelineCache \"" +
        env_->probes.path() + "\"\n</Location>\n" +
        "<Location \"/rec/cam2\">\n  AuthType Basic\n  AuthName cameras\n  AuthUserFile \"" + users +
        "\"\n  Require valid-user\n</Location>\n" +
        // Cameras whose recordings a test writes while the server runs.
        "<Location \"/live\">\n  SetHandler example-handler\n  LumbrelTimeline \"" + env_->live.path() + "\" \"" +
        lt::camera_pattern + "\"\n</Location>\n";
    // The server's user writes the probes' store.
    chmod(env_->probes.path().c_str(), 0777);
    // One process: its index logs a damaged file once.
    lt::ApacheOptions options;
    options.processes = 1;
    env_->server = std::make_unique<lt::ApacheServer>(env_->folder.path(), config, options);
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr && env_->server) {
      env_->server->stop();
      EXPECT_FALSE(env_->server->worker_crashed()) << env_->server->error_log();
    }
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "the paths of this build are not scratch paths";
    ASSERT_TRUE(env_->server && env_->server->running()) << (env_->server ? env_->server->start_failure() : "");
  }

  static lt::HttpResponse get(std::string const& path, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server->url(path), args);
  }

  struct Env {
    lt::TempDir folder;
    lt::TempDir recordings;
    lt::TempDir live;
    lt::TempDir probes;  // /far's LumbrelTimelineCache
    lt::SettingsFolder settings;
    lt::MediaFolder media;
    std::unique_ptr<lt::ApacheServer> server;
  };
  static Env* env_;
};

TimelineHttp::Env* TimelineHttp::env_ = nullptr;

TEST_F(TimelineHttp, SpansOfTheStandardCamera) {
  lt::HttpResponse const r = get(spans_url("cam1", "from=" + at(0) + "&to=" + at(600)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("ETag").empty());
  // A range in the past does not change: no short caching is asked for.
  EXPECT_EQ(r.header("Cache-Control"), "");
  std::string const& b = r.body;
  EXPECT_EQ(b.rfind("{\"camera\":\"cam1\",\"from\":\"" + at(0) + "\",\"to\":\"" + at(600) + "\"", 0), 0u) << b;
  // Three files back to back, then 14:05:30 to 14:06:00 with the change to
  // 480x270 at 14:05:40 (the files' own lengths decide the ends).
  EXPECT_NE(b.find("\"spans\":[{\"start\":\"" + at(0) + "\",\"end\":\"" + at(30) +
                   "\",\"files\":3,\"changes\":[]},{\"start\":\"" + at(330) + "\",\"end\":\"" + at(360) +
                   "\",\"files\":3,\"changes\":[\"" + at(340) + "\"]}]"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"gaps\":[{\"start\":\"" + at(30) + "\",\"end\":\"" + at(330) + "\",\"seconds\":300.0}]"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"unreadable\":[{\"file\":\"" + lt::camera_file_name(180) + "\",\"reason\":\""),
            std::string::npos)
      << b;
  EXPECT_EQ(b.find("\"reason\":\"\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"writing\":[{\"file\":\"" + lt::camera_file_name(360) + "\"}]"), std::string::npos) << b;
  EXPECT_EQ(b.find("notes.txt"), std::string::npos) << b;

  // The same answer again keeps its tag, and a client that has it gets 304.
  lt::HttpResponse const again = get(spans_url("cam1", "from=" + at(0) + "&to=" + at(600)), {"-H", "If-None-Match: " + r.header("ETag")});
  EXPECT_EQ(again.status, 304);
  // Epoch seconds name the same range: the same tag.
  lt::HttpResponse const epoch =
      get(spans_url("cam1", "from=" + std::to_string(lt::camera_epoch) + "&duration=600"));
  EXPECT_EQ(epoch.status, 200);
  EXPECT_EQ(epoch.header("ETag"), r.header("ETag"));
  // Keys match whole names only: "fromage" is none of them, and is left alone.
  lt::HttpResponse const other =
      get(spans_url("cam1", "fromage=yesterday&from=" + at(0) + "&to=" + at(600) + "&tox=1"));
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.header("ETag"), r.header("ETag"));
  // The corrupt file was logged once, at info.
  EXPECT_EQ(lt::count_of(env_->server->error_log(), "14-03-00.mp4 is unreadable"), 1u) << env_->server->error_log();
}

TEST_F(TimelineHttp, ARangeThatReachesNowIsCachedForASecond) {
  std::string const query = "from=" + at(0) + "&to=2262-01-01T00:00:00Z";
  lt::HttpResponse const far = get("/far/cam1/spans.json?" + query);
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_EQ(far.header("Cache-Control"), "max-age=1");
  EXPECT_NE(far.body.find("\"to\":\"2262-01-01T00:00:00.000Z\""), std::string::npos) << far.body;
  // Below /rec the same range is longer than the location allows.
  EXPECT_EQ(get(spans_url("cam1", query)).status, 400);
}

TEST(TimelineConfig, ABadPatternOrZoneStopsTheServer) {
  if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
  struct Case {
    std::string directives;
    char const* message;
  } const cases[] = {
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%Q.mp4\"", "unknown field %Q"},
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%H-%H.mp4\"", "%H twice"},
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%H.mp4\"\n  LumbrelTimelineZone Mars/Olympus", "no time zone file"},
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%H.mp4\"\n  LumbrelTimelineJoin soon", "takes seconds"},
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%H.mp4\"\n  LumbrelTimelineCache /no/such/folder",
       "takes an absolute path of a folder"},
      {"LumbrelTimeline /srv/rec \"%Y-%m-%d/%H.mp4\"\n  LumbrelTimelineCache relative", "takes an absolute path"},
  };
  for (Case const& c : cases) {
    lt::TempDir folder;
    lt::SettingsFolder settings;
    lt::MediaFolder media;
    lt::ApacheServer server(folder.path(), "<Location \"/rec\">\n  SetHandler example-handler\n  " + c.directives +
                                               "\n</Location>\n");
    EXPECT_FALSE(server.running()) << c.directives;
    EXPECT_NE(server.start_failure().find(c.message), std::string::npos) << server.start_failure();
  }
}

// A location with LumbrelTimelineCache keeps what its probes found in that
// folder, written by the server's user; the processes of a restarted
// server list the same from it.
TEST_F(TimelineHttp, TheProbesStoreOutlivesARestart) {
  std::string const url = "/far/cam1/spans.json?from=" + at(0) + "&to=" + at(600);
  lt::HttpResponse const first = get(url);
  ASSERT_EQ(first.status, 200) << first.body;
  size_t stores = 0;
  if (DIR* dir = opendir(env_->probes.path().c_str())) {
    while (dirent const* e = readdir(dir)) stores += e->d_name[0] != '.';
    closedir(dir);
  }
  EXPECT_EQ(stores, 1u) << "the store of cam1 in " << env_->probes.path();
  ASSERT_TRUE(env_->server->reload()) << env_->server->error_log();
  lt::HttpResponse const again = get(url);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
}

TEST_F(TimelineHttp, AListingFollowsTheFilesWithinASecond) {
  std::string const root = env_->live.path();
  ASSERT_FALSE(lt::make_camera(root, "cam4", {{0, 10, 320, 180, lt::CameraFile::Kind::complete, true}}).empty());
  std::string const url = "/live/cam4/spans.json?from=" + at(0) + "&to=" + at(600);
  lt::HttpResponse const first = get(url);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("\"files\":1,"), std::string::npos) << first.body;
  EXPECT_EQ(get(url).body, first.body);  // a repeat: the text kept with the folder's snapshot
  // The recorder writes the next file: the same range lists it once the
  // folder is read again (at most a second later).
  lt::write_file(root + "/cam4/" + lt::camera_file_name(10),
                 lt::read_file(root + "/cam4/" + lt::camera_file_name(0)));
  std::string body;
  for (int i = 0; i != 100 && body.find("\"files\":2,") == std::string::npos; ++i) {
    body = get(url).body;
    if (body.find("\"files\":2,") == std::string::npos) usleep(100 * 1000);
  }
  EXPECT_NE(body.find("\"files\":2,"), std::string::npos) << body;
}

TEST_F(TimelineHttp, RefusalsNameTheirReason) {
  struct Case {
    std::string path;
    int status;
    char const* reason;  // in the body and in the error log
  } const cases[] = {
      {spans_url("cam1", "from=yesterday&to=" + at(600)), 400, "neither an RFC 3339 time nor epoch seconds"},
      {spans_url("cam1", "from=" + at(600) + "&to=" + at(0)), 400, "ends at or before its start"},
      {spans_url("cam1", "from=" + at(0) + "&duration=90000"), 400, "longer than LumbrelTimelineMaxRange"},
      {spans_url("cam1", "from=" + at(0) + "&to=" + at(10) + "&duration=10"), 400, "either to or duration"},
      {spans_url("cam1", "from=" + at(0) + "&from=" + at(5) + "&to=" + at(10)), 400, "the key from is given twice"},
      {spans_url("cam1", "from=" + at(0) + "&duration=-5"), 400, "no number of seconds"},
      {spans_url("cam9", "from=" + at(0) + "&to=" + at(600)), 404, "no camera cam9"},
      {spans_url("cam1", "from=" + at(60) + "&to=" + at(120)), 404, "nothing is recorded in the range"},
      {"/rec/cam1/export.mkv?from=" + at(0) + "&to=" + at(20), 404, "is not served"},
      {"/rec/cam1/master.m3u8", 400, "a playlist needs from"},
      {"/rec/cam9/", 404, "no camera cam9"},
      {"/rec/..cam1/spans.json", 404, "no camera"},
  };
  for (Case const& c : cases) {
    lt::HttpResponse const r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.path << ": " << r.body;
    EXPECT_NE(env_->server->error_log().find(c.reason), std::string::npos) << c.path;
  }
  // A name that climbs out of the folder never reaches a camera.
  for (char const* path : {"/rec/%2e%2e/spans.json", "/rec/cam1/%2e%2e/%2e%2e/spans.json", "/rec/../rec/x"}) {
    lt::HttpResponse const r = get(path, {"--path-as-is"});
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
  }
  lt::HttpResponse const posted = get("/rec/", {"-X", "POST"});
  EXPECT_EQ(posted.status, 405);
  std::string const log = env_->server->error_log();
  EXPECT_NE(log.find("400 for camera \"cam1\", range -, query \"from=" + at(600)), std::string::npos) << log;
}

TEST_F(TimelineHttp, AccessRulesDecideWhichCamerasAreListed) {
  lt::HttpResponse const anonymous = get("/rec/");
  ASSERT_EQ(anonymous.status, 200) << anonymous.body;
  EXPECT_EQ(anonymous.header("Content-Type"), "application/json");
  // What it lists depends on who asks: no shared cache may keep it.
  EXPECT_EQ(anonymous.header("Cache-Control"), "private, max-age=1");
  EXPECT_EQ(anonymous.body, "{\"cameras\":[{\"name\":\"cam1\",\"first\":\"" + at(0) + "\",\"last\":\"" + at(360) + "\"}]}")
      << anonymous.body;
  EXPECT_EQ(anonymous.body.find("cam2"), std::string::npos) << anonymous.body;
  EXPECT_EQ(anonymous.body.find("not a camera"), std::string::npos) << anonymous.body;

  lt::HttpResponse const viewer = get("/rec/", {"-u", "viewer:secret"});
  ASSERT_EQ(viewer.status, 200);
  EXPECT_NE(viewer.body.find("{\"name\":\"cam1\""), std::string::npos) << viewer.body;
  EXPECT_NE(viewer.body.find("{\"name\":\"cam2\",\"first\":\"" + at(0) + "\""), std::string::npos) << viewer.body;
  EXPECT_NE(viewer.header("ETag"), anonymous.header("ETag"));

  std::string const range = "from=" + at(0) + "&to=" + at(60);
  EXPECT_EQ(get(spans_url("cam2", range)).status, 401);
  lt::HttpResponse const allowed = get(spans_url("cam2", range), {"-u", "viewer:secret"});
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_NE(allowed.body.find("\"files\":1"), std::string::npos) << allowed.body;
}

}  // namespace
