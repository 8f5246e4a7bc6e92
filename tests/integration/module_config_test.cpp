// What loading the module does to its settings file (and to what stands at
// its path instead), and the directives the server accepts for it.
#include <gtest/gtest.h>
#include <libconfig.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

// A server started after the test prepared the settings file.
struct Started {
  explicit Started(std::string const& extra_config = "") : extra(extra_config) {}
  void start() { server = std::make_unique<lt::ApacheServer>(folder.path(), extra); }
  lt::HttpResponse get(std::string const& query) const {
    return lt::http_fetch(server->url("/video?" + query));
  }

  std::string extra;
  lt::TempDir folder;
  lt::SettingsFolder settings;
  lt::MediaFolder media;
  std::unique_ptr<lt::ApacheServer> server;
};

class ModuleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the paths of this build are not scratch paths";
  }
};

// The settings file as libconfig reads it; false when it cannot.
struct Settings {
  Settings() { config_init(&cfg); }
  ~Settings() { config_destroy(&cfg); }
  bool read() { return config_read_file(&cfg, lt::SettingsFolder::settings_path().c_str()) == CONFIG_TRUE; }
  bool has_group(char const* name) {
    config_setting_t* s = config_lookup(&cfg, name);
    return s != nullptr && config_setting_is_group(s);
  }
  config_t cfg;
};

TEST_F(ModuleConfig, MissingSettingsFileIsCreatedWithTheGroup) {
  Started s;
  s.settings.remove_settings();
  s.start();
  ASSERT_TRUE(s.server->running()) << s.server->start_failure();
  Settings settings;
  ASSERT_TRUE(settings.read()) << lt::read_file(lt::SettingsFolder::settings_path());
  EXPECT_TRUE(settings.has_group("APACHE_MOD"));
}

TEST_F(ModuleConfig, ExistingSettingsFileGainsTheGroupAndKeepsItsContent) {
  Started s;
  s.settings.put_settings("colour = \"blue\";\nlimits : { size = 5; };\n");
  s.start();
  ASSERT_TRUE(s.server->running()) << s.server->start_failure();
  Settings settings;
  ASSERT_TRUE(settings.read()) << lt::read_file(lt::SettingsFolder::settings_path());
  EXPECT_TRUE(settings.has_group("APACHE_MOD"));
  char const* colour = nullptr;
  EXPECT_EQ(config_lookup_string(&settings.cfg, "colour", &colour), CONFIG_TRUE);
  EXPECT_STREQ(colour, "blue");
  int size = 0;
  EXPECT_EQ(config_lookup_int(&settings.cfg, "limits.size", &size), CONFIG_TRUE);
  EXPECT_EQ(size, 5);
}

TEST_F(ModuleConfig, SettingsFileLeftAloneWhenItHasTheGroupOrCannotBeRead) {
  for (std::string const text : {"# kept as written\nAPACHE_MOD = { a = 1; };\nother = 2;\n",
                                 "this is { not libconfig\n", "APACHE_MOD = 7;\n"}) {
    Started s;
    s.settings.put_settings(text);
    s.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
    s.start();
    ASSERT_TRUE(s.server->running()) << s.server->start_failure();
    EXPECT_EQ(lt::read_file(lt::SettingsFolder::settings_path()), text);
    // The module serves whatever became of its settings.
    EXPECT_EQ(s.get("input=flv").status, 200) << text;
  }
}

TEST_F(ModuleConfig, ServesWithoutASettingsFolder) {
  Started s;
  lt::remove_tree(
      lt::SettingsFolder::settings_path().substr(0, lt::SettingsFolder::settings_path().rfind('/')));
  s.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
  s.start();
  ASSERT_TRUE(s.server->running()) << s.server->start_failure();
  EXPECT_EQ(s.get("input=flv").status, 200);
}

// The settings folder at start and on a reload: a missing folder is made
// with the file; one that cannot be made or written gets one error line
// naming the file, the server serves anyway, and each reload tries again,
// so that mending the folder needs no restart.
TEST_F(ModuleConfig, SettingsFolderIsMadeOrNamedAndEachReloadTriesAgain) {
  std::string const path = lt::SettingsFolder::settings_path();
  std::string const folder = path.substr(0, path.rfind('/'));
  std::string const named = "settings file " + path + " cannot be created";
  struct Case {
    char const* name;
    char const* reason;  // how the error line starts, or null: created at start
    bool unless_root;    // root writes into any folder: the case cannot fail there
    void (*block)(std::string const& folder);
    void (*mend)(std::string const& folder);
  };
  Case const cases[] = {
      {"missing folder", nullptr, false, [](std::string const& f) { lt::remove_tree(f); }, nullptr},
      {"a plain file in its place", "(20)Not a directory: ", false,
       [](std::string const& f) {
         lt::remove_tree(f);
         lt::write_file(f, "in the way\n");
       },
       [](std::string const& f) { unlink(f.c_str()); }},
      {"a folder the server cannot write", "(13)Permission denied: ", true,
       [](std::string const& f) {
         lt::remove_tree(f);
         lt::make_dirs(f, 0555);
       },
       [](std::string const& f) { chmod(f.c_str(), 0755); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unless_root && geteuid() == 0) continue;
    Started s;
    s.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
    c.block(folder);
    s.start();
    ASSERT_TRUE(s.server->running()) << s.server->start_failure();
    EXPECT_EQ(s.get("input=flv").status, 200);
    std::string log = s.server->error_log();
    if (c.reason == nullptr) {
      EXPECT_EQ(log.find(named), std::string::npos) << log;
      Settings settings;
      ASSERT_TRUE(settings.read()) << lt::read_file(path);
      EXPECT_TRUE(settings.has_group("APACHE_MOD"));
      continue;
    }
    EXPECT_EQ(lt::count_of(log, named), 1u) << log;
    EXPECT_NE(log.find(std::string("[example:error]")), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason + named), std::string::npos) << log;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Not mended: the reload tries, and says so again.
    ASSERT_TRUE(s.server->reload()) << s.server->error_log();
    EXPECT_EQ(lt::count_of(s.server->error_log(), named), 2u) << s.server->error_log();
    // Mended: the next reload makes the file, without a word.
    c.mend(folder);
    ASSERT_TRUE(s.server->reload()) << s.server->error_log();
    EXPECT_EQ(lt::count_of(s.server->error_log(), named), 2u) << s.server->error_log();
    Settings settings;
    ASSERT_TRUE(settings.read()) << lt::read_file(path);
    EXPECT_TRUE(settings.has_group("APACHE_MOD"));
    EXPECT_EQ(s.get("input=flv").status, 200);
  }
}

// What may stand at the settings path instead of a file: the server starts
// and serves, what is there stays as it was, and the error log says why
// the settings were left alone.
TEST_F(ModuleConfig, SettingsPathThatIsNoPlainFileIsNeverFollowedOrBlockedOn) {
  std::string const path = lt::SettingsFolder::settings_path();
  std::string const target = path.substr(0, path.rfind('/')) + "/elsewhere.conf";
  std::string const target_text = "colour = \"blue\";\n";  // parsable, without the group
  struct Case {
    char const* name;
    char const* warning;
    mode_t type;  // what stands at the path before and after
    bool target;  // a link to a parsable file (else, for a link, to nothing)
  };
  Case const cases[] = {
      {"fifo", "Not a regular file, going on without settings", S_IFIFO, false},
      {"dangling link", "A symlink to no readable file, not created", S_IFLNK, false},
      {"link to a parsable file", "A symlink, not rewritten", S_IFLNK, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    s.settings.remove_settings();
    s.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
    if (c.target) {
      lt::write_file(target, target_text);
      struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
      utimes(target.c_str(), old);
    }
    ASSERT_EQ(c.type == S_IFIFO ? mkfifo(path.c_str(), 0644) : symlink(target.c_str(), path.c_str()), 0);
    s.start();
    ASSERT_TRUE(s.server->running()) << s.server->start_failure();
    EXPECT_EQ(s.get("input=flv").status, 200);
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IFMT, c.type);
    if (c.target) {
      EXPECT_EQ(lt::read_file(target), target_text);
      ASSERT_EQ(stat(target.c_str(), &status), 0);
      EXPECT_EQ(status.st_mtime, 1000000000);
    } else {
      EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
    }
    // Said once the server's error log has taken over its standard error.
    std::string const console = lt::read_file(s.server->folder() + "/console.log") + s.server->error_log();
    EXPECT_NE(console.find(std::string(c.warning) + ": " + path), std::string::npos) << console;
    unlink(target.c_str());
  }
}

TEST_F(ModuleConfig, DirectivesAreAcceptedInTheServerConfiguration) {
  Started s(
      "exampleEnabled ON\nexamplePath /some/where\nexampleAction File Deny\n"
      "exampleEnabled yes\nexampleAction dir allow\n");
  s.media.put_media(std::string(100, 'x'), lt::fixture_mtime);
  s.start();
  ASSERT_TRUE(s.server->running()) << s.server->start_failure();
  EXPECT_EQ(s.get("input=flv").status, 200);
  EXPECT_EQ(s.get("input=flv").body, std::string(100, 'x'));
}

TEST_F(ModuleConfig, MisusedDirectivesStopTheServer) {
  struct Case {
    std::string config;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"exampleAction File\n", "exampleAction takes two arguments"},
      {"exampleEnabled\n", "exampleEnabled takes one argument"},
      {"examplePath /a /b\n", "examplePath takes one argument"},
      {"<Location \"/x\">\n  exampleEnabled on\n</Location>\n",
       "exampleEnabled not allowed in <Location> context"},
  };
  for (Case const& c : cases) {
    Started s(c.config);
    s.start();
    EXPECT_FALSE(s.server->running()) << c.config;
    EXPECT_NE(s.server->start_failure().find(c.message), std::string::npos) << s.server->start_failure();
  }
}

}  // namespace
