// What loading the module does to its settings file, and the directives the
// server accepts for it.
#include <gtest/gtest.h>
#include <libconfig.h>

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
