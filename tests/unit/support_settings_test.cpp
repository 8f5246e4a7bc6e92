// Settings store over libconfig files: the file cases met at start-up, the
// flags, writing rules and value access; the module's provider is run in
// child processes so that each case meets a fresh singleton.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libconfig.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "basicLogCollection.h"
#include "basicSettings.h"
#include "basicSettingsProvider.h"
#include "support_child.h"
#include "test_util.h"

namespace {

struct CaptureSink final : basicLoggingService {
  std::vector<std::string> lines;
  void logMessage(const char* line) override { lines.emplace_back(line); }
};

// The settings store reports through the process-wide collection; one sink
// stays registered there for the whole test program.
CaptureSink& global_sink() {
  static CaptureSink* sink = [] {
    auto* s = new CaptureSink;
    basicLogCollection::getInstance()->addHandler(s);
    return s;
  }();
  return *sink;
}

std::string line_for(void* object, const char* source, std::string const& message) {
  char text[1024];
  snprintf(text, sizeof text, " %p %s: %s", object, source, message.c_str());
  return text;
}

// What libconfig reads back from a written file.
struct FileView {
  bool parsed = false;
  bool has_group = false;  // "APACHE_MOD" present as a group
  int group_size = -1;
  bool has_other = false;  // "other = 5" kept
};

FileView view_file(std::string const& path) {
  FileView view;
  config_t config;
  config_init(&config);
  if (config_read_file(&config, path.c_str()) == CONFIG_TRUE) {
    view.parsed = true;
    config_setting_t* group = config_lookup(&config, "APACHE_MOD");
    view.has_group = group && config_setting_is_group(group);
    if (view.has_group) view.group_size = config_setting_length(group);
    int other = 0;
    view.has_other = config_lookup_int(&config, "other", &other) == CONFIG_TRUE && other == 5;
  }
  config_destroy(&config);
  return view;
}

bool exists(std::string const& path) { return access(path.c_str(), F_OK) == 0; }

// The file cases met at start-up, one table for both store classes.
enum class Start {
  Missing,
  MissingFolder,      // the folder is made with the file
  Uncreatable,        // a plain file stands where the folder should be
  WithGroup,
  WithoutGroup,
  Invalid,
  Fifo,               // would block any reader without a writer
  Directory,
  Device,             // a symlink to /dev/null: a device reached by a link
  DanglingLink,       // its target must not be created
  LinkWithoutGroup,   // its target must not be rewritten
  LinkWithGroup,
};

struct StartCase {
  const char* name;
  Start start;
  const char* content;  // for the present cases (a link's target)
  bool loaded;
  const char* logged;  // message expected during construction, or null; "{path}" stands for the path
  bool node;           // getSubNode(null, "APACHE_MOD") gives a setting
  bool modified;       // after getSubNode
  bool written;        // the file is rewritten when the store writes back
  const char* refused;  // message when the write back is refused, or null
  int createError;      // what the store names as the reason it could not create the file
};

const char kWithGroup[] = "APACHE_MOD = { key = \"value\"; };\nother = 5;\n";
const char kWithoutGroup[] = "other = 5;\n";

const StartCase kStartCases[] = {
    {"missing", Start::Missing, nullptr, true, nullptr, true, true, true, nullptr, 0},
    {"missing folder", Start::MissingFolder, nullptr, true, nullptr, true, true, true, nullptr, 0},
    {"uncreatable", Start::Uncreatable, nullptr, false, "Error Write Config File", false, false, false, nullptr,
     ENOTDIR},
    {"with group", Start::WithGroup, kWithGroup, true, nullptr, true, false, false, nullptr, 0},
    {"without group", Start::WithoutGroup, kWithoutGroup, true, nullptr, true, true, true, nullptr, 0},
    {"invalid", Start::Invalid, "this is { not libconfig\n", false, "Error Parsing Config File", false, false, false,
     nullptr, 0},
    {"fifo", Start::Fifo, nullptr, false, "Not a regular file, going on without settings: {path}", false, false, false,
     nullptr, 0},
    {"directory", Start::Directory, nullptr, false, "Not a regular file, going on without settings: {path}", false,
     false, false, nullptr, 0},
    {"device", Start::Device, nullptr, false, "Not a regular file, going on without settings: {path}", false, false,
     false, nullptr, 0},
    {"dangling link", Start::DanglingLink, nullptr, false, "A symlink to no readable file, not created: {path}", false,
     false, false, nullptr, 0},
    {"link without group", Start::LinkWithoutGroup, kWithoutGroup, true, "Read through a symlink, never rewritten: {path}",
     true, true, false, "A symlink, not rewritten: {path}", 0},
    {"link with group", Start::LinkWithGroup, kWithGroup, true, "Read through a symlink, never rewritten: {path}", true,
     false, false, nullptr, 0},
};

StartCase const& start_case(Start start) {
  for (auto const& c : kStartCases)
    if (c.start == start) return c;
  throw std::logic_error("no such start case");
}

bool is_link_case(StartCase const& c) {
  return c.start == Start::DanglingLink || c.start == Start::LinkWithoutGroup || c.start == Start::LinkWithGroup;
}

// Where a link case's link points.
std::string link_target(std::string const& path) { return path.substr(0, path.rfind('/')) + "/target.conf"; }

// A message of the table with the path put in.
std::string message_for(const char* message, std::string const& path) {
  std::string text = message;
  size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

// The file type at `path` itself (links not followed), 0 when nothing is there.
mode_t type_at(std::string const& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// Puts the file at `path` into the case's starting state; the folder of
// `path` is created or removed as needed.
void prepare(StartCase const& c, std::string const& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  lt::remove_tree(folder);
  if (c.start == Start::MissingFolder) return;
  if (c.start == Start::Uncreatable) {  // no folder can be made there, not even by root
    lt::write_file(folder, "in the way\n");
    return;
  }
  lt::make_dirs(folder);
  std::string file = is_link_case(c) ? link_target(path) : path;
  if (c.content) {
    lt::write_file(file, c.content);
    // An old time stamp shows any rewrite, even one with equal bytes.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(file.c_str(), old);
  }
  int made = 0;
  if (is_link_case(c)) made = symlink(file.c_str(), path.c_str());
  if (c.start == Start::Device) made = symlink("/dev/null", path.c_str());
  if (c.start == Start::Fifo) made = mkfifo(path.c_str(), 0644);
  if (c.start == Start::Directory) made = mkdir(path.c_str(), 0755);
  ASSERT_EQ(made, 0) << c.name;
}

time_t mtime(std::string const& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mtime : 0;
}

// What stands at the path afterwards: what was there (a link still a link,
// a FIFO still a FIFO) and a file of unchanged bytes and time unless the
// case rewrites it.
void check_file_after(StartCase const& c, std::string const& path, bool written) {
  switch (c.start) {
    case Start::Uncreatable:
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(type_at(path.substr(0, path.rfind('/'))), S_IFREG);  // what was in the way stays
      return;
    case Start::Fifo:
      EXPECT_EQ(type_at(path), S_IFIFO);
      return;
    case Start::Directory:
      EXPECT_EQ(type_at(path), S_IFDIR);
      return;
    case Start::Device:
    case Start::DanglingLink:
      EXPECT_EQ(type_at(path), S_IFLNK);
      EXPECT_FALSE(exists(link_target(path)));
      return;
    case Start::LinkWithoutGroup:
    case Start::LinkWithGroup:
      EXPECT_EQ(type_at(path), S_IFLNK);
      break;
    default:
      EXPECT_EQ(type_at(path), S_IFREG);
  }
  if (!written) {
    if (c.content) {
      EXPECT_EQ(lt::read_file(path), c.content);
      EXPECT_EQ(mtime(path), 1000000000);
    } else {
      EXPECT_EQ(lt::read_file(path), "");
    }
    return;
  }
  FileView view = view_file(path);
  EXPECT_TRUE(view.parsed);
  EXPECT_TRUE(view.has_group);
  EXPECT_EQ(view.group_size, 0);
  EXPECT_EQ(view.has_other, c.content != nullptr);
}

class SupportSettings : public ::testing::Test {
 protected:
  void SetUp() override { global_sink().lines.clear(); }
  lt::TempDir dir;
  std::string path = dir.file("conf/settings.conf");
};

TEST_F(SupportSettings, StartCasesOfTheSettingsFile) {
  for (auto const& c : kStartCases) {
    SCOPED_TRACE(c.name);
    prepare(c, path);
    global_sink().lines.clear();
    {
      basicSettings settings(path.c_str());
      EXPECT_EQ(settings.loaded, c.loaded);
      EXPECT_FALSE(settings.modified);
      EXPECT_EQ(settings.createError, c.createError);
      if (c.logged) {
        EXPECT_EQ(global_sink().lines,
                  std::vector<std::string>{line_for(&settings, "BasicSettings", message_for(c.logged, path))});
      } else {
        EXPECT_TRUE(global_sink().lines.empty());
      }
      global_sink().lines.clear();
      if (c.start == Start::Missing || c.start == Start::MissingFolder) {
        EXPECT_EQ(type_at(path), S_IFREG);
        EXPECT_EQ(lt::read_file(path), "");  // created empty
      }
      config_setting_t* node = settings.getSubNode(nullptr, "APACHE_MOD");
      EXPECT_EQ(node != nullptr, c.node);
      if (node) {
        EXPECT_TRUE(config_setting_is_group(node));
      }
      EXPECT_EQ(settings.modified, c.modified);
      EXPECT_EQ(settings.save(), c.refused == nullptr);
      if (c.refused) {
        EXPECT_EQ(global_sink().lines,
                  std::vector<std::string>{line_for(&settings, "BasicSettings", message_for(c.refused, path))});
        EXPECT_TRUE(settings.loaded);  // what was read stays usable
      } else {
        EXPECT_TRUE(global_sink().lines.empty());
      }
      check_file_after(c, path, c.written);
    }
    // Destruction writes nothing more.
    check_file_after(c, path, c.written);
  }
}

// Folders above the file are made from the top down; what stands in the
// way at any level is named as the reason, and a link to a folder is a
// folder.
TEST_F(SupportSettings, MissingFoldersAreMadeLevelByLevel) {
  struct Case {
    const char* name;
    const char* blocker;  // a plain file put there first, or null
    bool linked;          // "a/b" is a link to a folder
    bool loaded;
    int createError;
  };
  Case const cases[] = {
      {"three levels missing", nullptr, false, true, 0},
      {"a file at the top level", "a", false, false, ENOTDIR},
      {"a file in the middle", "a/b", false, false, ENOTDIR},
      {"a link to a folder in the middle", nullptr, true, true, 0},
  };
  std::string const nested = dir.file("a/b/c/settings.conf");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    lt::remove_tree(dir.file("a"));
    lt::remove_tree(dir.file("elsewhere"));
    if (c.blocker) {
      if (std::string(c.blocker).find('/') != std::string::npos) lt::make_dirs(dir.file("a"));
      lt::write_file(dir.file(c.blocker), "in the way\n");
    }
    if (c.linked) {
      lt::make_dirs(dir.file("a"));
      lt::make_dirs(dir.file("elsewhere"));
      ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("a/b").c_str()), 0);
    }
    basicSettings settings(nested.c_str());
    EXPECT_EQ(settings.loaded, c.loaded);
    EXPECT_EQ(settings.createError, c.createError);
    EXPECT_EQ(type_at(nested), c.loaded ? S_IFREG : 0);
    if (c.blocker) {
      EXPECT_EQ(type_at(dir.file(c.blocker)), S_IFREG);
    }
    if (c.linked) {
      EXPECT_EQ(type_at(dir.file("elsewhere/c/settings.conf")), S_IFREG);
    }
  }
}

TEST_F(SupportSettings, DestructionWritesPendingChanges) {
  prepare(start_case(Start::Uncreatable), path);
  {
    basicSettings settings(path.c_str());  // no folder can be made: not loaded
    EXPECT_FALSE(settings.loaded);
  }
  lt::remove_tree(dir.file("conf"));
  lt::make_dirs(dir.file("conf"));
  lt::write_file(path, "other = 5;\n");
  {
    basicSettings settings(path.c_str());
    ASSERT_NE(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
  }
  FileView view = view_file(path);
  EXPECT_TRUE(view.has_group);
  EXPECT_TRUE(view.has_other);
}

TEST_F(SupportSettings, ExistingNonGroupSettingIsReturnedAsIs) {
  lt::make_dirs(dir.file("conf"));
  lt::write_file(path, "APACHE_MOD = 5;\n");
  basicSettings settings(path.c_str());
  config_setting_t* node = settings.getSubNode(nullptr, "APACHE_MOD");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(config_setting_type(node), CONFIG_TYPE_INT);
  EXPECT_FALSE(settings.modified);
}

TEST_F(SupportSettings, NestedGroupsAndRefusedNames) {
  lt::make_dirs(dir.file("conf"));
  basicSettings settings(path.c_str());
  config_setting_t* outer = settings.getSubNode(nullptr, "outer");
  ASSERT_NE(outer, nullptr);
  config_setting_t* inner = settings.getSubNode(outer, "inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(settings.getSubNode(outer, "inner"), inner);
  settings.modified = false;
  EXPECT_EQ(settings.getSubNode(nullptr, "not a valid name"), nullptr);
  EXPECT_EQ(settings.getSubNode(nullptr, nullptr), nullptr);
  EXPECT_FALSE(settings.modified);  // nothing was added
}

TEST_F(SupportSettings, FailedWriteDiscardsTheTree) {
  lt::make_dirs(dir.file("conf"));
  basicSettings settings(path.c_str());
  ASSERT_NE(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
  std::string unwritable = dir.file("gone/settings.conf");
  global_sink().lines.clear();
  EXPECT_FALSE(settings.saveTo(unwritable.c_str()));
  EXPECT_EQ(std::string(settings.path), unwritable);
  EXPECT_EQ(global_sink().lines, std::vector<std::string>{line_for(&settings, "BasicSettings", "Error while writing file")});
  EXPECT_FALSE(settings.loaded);
  EXPECT_FALSE(settings.modified);
  EXPECT_EQ(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
}

TEST_F(SupportSettings, SaveToWithoutChangesOnlyRebinds) {
  lt::make_dirs(dir.file("conf"));
  basicSettings settings(path.c_str());
  std::string other = dir.file("conf/other.conf");
  EXPECT_TRUE(settings.saveTo(other.c_str()));
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(std::string(settings.path), other);
  ASSERT_NE(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
  EXPECT_TRUE(settings.save());
  EXPECT_TRUE(view_file(other).has_group);
}

TEST_F(SupportSettings, ValuesAreSetAndReadBack) {
  lt::make_dirs(dir.file("conf"));
  {
    basicSettings settings(path.c_str());
    EXPECT_TRUE(settings.setValue(settings.root, "camera", "name", "front door"));
    EXPECT_TRUE(settings.setValue(settings.root, "camera", "name", "back door"));  // replaced
    EXPECT_TRUE(settings.modified);
    EXPECT_TRUE(settings.save());
  }
  basicSettings settings(path.c_str());
  struct Case {
    const char* group;
    const char* key;
    size_t size;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"camera", "name", 64, true, "back door"},
      {"camera", "name", 5, true, "back"},  // cut to the buffer
      {"camera", "missing", 64, false, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "." + c.key);
    char value[64] = "";
    EXPECT_EQ(settings.getValue(c.group, c.key, value, c.size), c.found);
    EXPECT_STREQ(value, c.value);
  }
  EXPECT_TRUE(settings.getValue("camera", "name", nullptr, 0));  // presence only
  EXPECT_FALSE(settings.modified);
}

TEST_F(SupportSettings, GetValueAddsAMissingGroupAndRejectsNonStrings) {
  lt::make_dirs(dir.file("conf"));
  lt::write_file(path, "camera = { number = 5; };\n");
  basicSettings settings(path.c_str());
  char value[16] = "";
  EXPECT_FALSE(settings.getValue("camera", "number", value, sizeof value));
  EXPECT_FALSE(settings.modified);
  EXPECT_FALSE(settings.getValue("audio", "rate", value, sizeof value));
  EXPECT_TRUE(settings.modified);
  config_setting_t* added = config_setting_get_member(settings.root, "audio");
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(config_setting_is_group(added));
  // A key that holds another type is not overwritten, and says so.
  config_setting_t* camera = config_setting_get_member(settings.root, "camera");
  EXPECT_FALSE(settings.setValue(settings.root, "camera", "number", "six"));
  EXPECT_EQ(config_setting_get_int(config_setting_get_member(camera, "number")), 5);
}

TEST_F(SupportSettings, ClearMakesTheStoreUnusableUntilAValueIsSet) {
  lt::make_dirs(dir.file("conf"));
  lt::write_file(path, "other = 5;\n");
  basicSettings settings(path.c_str());
  EXPECT_TRUE(settings.clear());
  EXPECT_FALSE(settings.loaded);
  EXPECT_EQ(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
  char value[8];
  EXPECT_FALSE(settings.getValue("other", "x", value, sizeof value));
  EXPECT_FALSE(settings.setValue(nullptr, "g", "k", "v"));  // a parent is required
  EXPECT_FALSE(settings.loaded);
  EXPECT_TRUE(settings.setValue(settings.root, "g", "k", "v"));
  EXPECT_TRUE(settings.loaded);
  EXPECT_NE(settings.getSubNode(nullptr, "APACHE_MOD"), nullptr);
}

TEST_F(SupportSettings, ThresholdOneHidesSettingsErrors) {
  basicLogCollection* log = basicLogCollection::getInstance();
  prepare(start_case(Start::Uncreatable), path);
  log->setLogLevel(EE_LOG_CRITICAL);
  { basicSettings settings(path.c_str()); }  // would report "Error Write Config File"
  log->Log("src", nullptr, "still delivered");
  log->setLogLevel(EE_LOG_INFO);
  ASSERT_EQ(global_sink().lines.size(), 1u);
  EXPECT_NE(global_sink().lines[0].find("still delivered"), std::string::npos);
}

// The provider's path is compiled in; tests only touch it when it lies in
// the scratch area, and hold a lock so that two test programs never meet.
class SupportSettingsProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (path.rfind("/tmp/", 0) != 0) GTEST_SKIP() << "settings path " << path << " is not under /tmp";
    std::string folder = path.substr(0, path.rfind('/'));
    std::string parent = folder.substr(0, folder.rfind('/'));
    lt::make_dirs(parent);
    lock = open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
  }
  void TearDown() override {
    if (lock >= 0) close(lock);
  }
  std::string path = LUMBREL_SETTINGS_PATH;
  int lock = -1;
};

// Module start-up: getInstance, getSubNode(null, "APACHE_MOD"), validate.
TEST_F(SupportSettingsProvider, StartCasesOfTheModuleSettingsFile) {
  for (auto const& c : kStartCases) {
    SCOPED_TRACE(c.name);
    prepare(c, path);
    std::string file = path;
    auto report = support_test::run_in_child([&c, file](std::map<std::string, std::string>& out) {
      CaptureSink* sink = new CaptureSink;  // lives as long as the child
      basicLogCollection::getInstance()->addHandler(sink);
      basicSettingsProvider* provider = basicSettingsProvider::getInstance();
      out["same"] = basicSettingsProvider::getInstance() == provider ? "1" : "0";
      out["path"] = provider->path;
      out["loaded"] = provider->loaded ? "1" : "0";
      out["logged"] = sink->lines.empty() ? "" : sink->lines[0];
      out["expected_log"] = c.logged ? line_for(provider, "basicSettingsProvider", message_for(c.logged, file)) : "";
      out["created_empty"] = type_at(file) == S_IFREG && lt::read_file(file).empty() ? "1" : "0";
      out["create_error"] = std::to_string(provider->createError);
      config_setting_t* node = provider->getSubNode(nullptr, "APACHE_MOD");
      out["node"] = node ? "1" : "0";
      out["modified"] = provider->modified ? "1" : "0";
      size_t before = sink->lines.size();
      out["validate"] = provider->validate() ? "1" : "0";
      out["modified_after"] = provider->modified ? "1" : "0";
      out["lines"] = std::to_string(before);
      out["refused_log"] = sink->lines.size() > before ? sink->lines.back() : "";
      out["expected_refusal"] =
          c.refused ? line_for(provider, "basicSettingsProvider", message_for(c.refused, file)) : "";
      out["lines_after"] = std::to_string(sink->lines.size() - before);
    });
    ASSERT_TRUE(report.exited) << report.text;
    EXPECT_EQ(report["same"], "1");
    EXPECT_EQ(report["path"], path);
    EXPECT_EQ(report["loaded"], c.loaded ? "1" : "0");
    EXPECT_EQ(report["logged"], report["expected_log"]);
    EXPECT_EQ(report["lines"], c.logged ? "1" : "0");
    if (c.start == Start::Missing || c.start == Start::MissingFolder) {
      EXPECT_EQ(report["created_empty"], "1");
    }
    EXPECT_EQ(report["create_error"], std::to_string(c.createError));
    EXPECT_EQ(report["node"], c.node ? "1" : "0");
    EXPECT_EQ(report["modified"], c.modified ? "1" : "0");
    EXPECT_EQ(report["validate"], c.modified ? "1" : "0");
    // A refused write leaves the change pending, as any failed save does.
    EXPECT_EQ(report["modified_after"], c.refused ? "1" : "0");
    EXPECT_EQ(report["refused_log"], report["expected_refusal"]);
    EXPECT_EQ(report["lines_after"], c.refused ? "1" : "0");
    check_file_after(c, path, c.written);
  }
}

// The server's reload asks the provider to load again: a store that
// failed (no folder could be made, a file that did not parse) loads once
// the cause is mended; a loaded one is not read again.
TEST_F(SupportSettingsProvider, RetryLoadMendsWhatFailedAndKeepsWhatLoaded) {
  struct Case {
    Start start;
    bool mend;              // the cause removed before the retry
    bool loaded_after;      // retryLoad's answer
    bool has_key_after;     // the tree holds APACHE_MOD.key
  };
  Case const cases[] = {
      {Start::Uncreatable, true, true, false},
      {Start::Uncreatable, false, false, false},
      {Start::Invalid, true, true, true},
      {Start::WithGroup, true, true, true},  // "mended" here: the file loses the key, unread
  };
  for (Case const& c : cases) {
    StartCase const& start = start_case(c.start);
    SCOPED_TRACE(std::string(start.name) + (c.mend ? ", mended" : ", not mended"));
    prepare(start, path);
    std::string const file = path;
    bool const mend = c.mend;
    Start const kind = c.start;
    auto report = support_test::run_in_child([file, mend, kind](std::map<std::string, std::string>& out) {
      basicSettingsProvider* provider = basicSettingsProvider::getInstance();
      out["loaded"] = provider->loaded ? "1" : "0";
      if (mend) {
        std::string const folder = file.substr(0, file.rfind('/'));
        if (kind == Start::Uncreatable) unlink(folder.c_str());
        if (kind == Start::Invalid) lt::write_file(file, kWithGroup);
        if (kind == Start::WithGroup) lt::write_file(file, kWithoutGroup);
      }
      out["retry"] = provider->retryLoad() ? "1" : "0";
      out["loaded_after"] = provider->loaded ? "1" : "0";
      out["create_error"] = std::to_string(provider->createError);
      const char* key = nullptr;
      out["key"] = config_lookup_string(&provider->config, "APACHE_MOD.key", &key) == CONFIG_TRUE ? key : "";
    });
    ASSERT_TRUE(report.exited) << report.text;
    EXPECT_EQ(report["loaded"], start.loaded ? "1" : "0");
    EXPECT_EQ(report["retry"], c.loaded_after ? "1" : "0");
    EXPECT_EQ(report["loaded_after"], c.loaded_after ? "1" : "0");
    EXPECT_EQ(report["create_error"], c.loaded_after ? "0" : std::to_string(start.createError));
    EXPECT_EQ(report["key"], c.has_key_after ? "value" : "");
    if (c.start == Start::Uncreatable && c.mend) {
      EXPECT_EQ(type_at(path), S_IFREG);
    }
  }
  prepare(start_case(Start::Missing), path);  // the folder back for the programs after
}

// Threads starting at the same moment share one provider: the file is read
// once and none of them sees a half-made store.
TEST_F(SupportSettingsProvider, ConcurrentFirstUseMakesOneProvider) {
  prepare(start_case(Start::WithoutGroup), path);  // a file without the group
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    constexpr int kThreads = 16;
    basicSettingsProvider* seen[kThreads] = {};
    bool loaded[kThreads] = {};
    support_test::run_together(kThreads, [&](int i) {
      seen[i] = basicSettingsProvider::getInstance();
      loaded[i] = seen[i] && seen[i]->loaded;
    });
    int others = 0, unloaded = 0;
    for (int i = 0; i < kThreads; ++i) {
      others += seen[i] != seen[0];
      unloaded += !loaded[i];
    }
    out["others"] = std::to_string(others);
    out["unloaded"] = std::to_string(unloaded);
    out["kept"] = basicSettingsProvider::_instance == seen[0] ? "1" : "0";
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["others"], "0");
  EXPECT_EQ(report["unloaded"], "0");
  EXPECT_EQ(report["kept"], "1");
}

TEST_F(SupportSettingsProvider, SaveAlwaysRewritesALoadedFile) {
  StartCase const& with_group = start_case(Start::WithGroup);
  prepare(with_group, path);
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    basicSettingsProvider* provider = basicSettingsProvider::getInstance();
    out["modified"] = provider->modified ? "1" : "0";
    out["save"] = provider->save() ? "1" : "0";
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["modified"], "0");
  EXPECT_EQ(report["save"], "1");
  EXPECT_NE(mtime(path), 1000000000);
  FileView view = view_file(path);
  EXPECT_TRUE(view.has_group);
  EXPECT_TRUE(view.has_other);
}

// A file that could not be parsed is never replaced, not even by an explicit
// save.
TEST_F(SupportSettingsProvider, UnparsedFileIsNeverWritten) {
  StartCase const& invalid = start_case(Start::Invalid);
  prepare(invalid, path);
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    basicSettingsProvider* provider = basicSettingsProvider::getInstance();
    out["save"] = provider->save() ? "1" : "0";
    out["validate"] = provider->validate() ? "1" : "0";
    delete provider;
    basicSettingsProvider::_instance = nullptr;
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["save"], "0");
  EXPECT_EQ(report["validate"], "0");
  check_file_after(invalid, path, false);
}

TEST_F(SupportSettingsProvider, ValidateReportsAnAttemptedWriteThatFailed) {
  StartCase const& missing = start_case(Start::Missing);
  prepare(missing, path);
  std::string folder = path.substr(0, path.rfind('/'));
  auto report = support_test::run_in_child([folder](std::map<std::string, std::string>& out) {
    CaptureSink* sink = new CaptureSink;
    basicLogCollection::getInstance()->addHandler(sink);
    basicSettingsProvider* provider = basicSettingsProvider::getInstance();
    out["node"] = provider->getSubNode(nullptr, "APACHE_MOD") ? "1" : "0";
    lt::remove_tree(folder);  // the write back must fail
    out["validate"] = provider->validate() ? "1" : "0";
    out["loaded"] = provider->loaded ? "1" : "0";
    out["node_after"] = provider->getSubNode(nullptr, "APACHE_MOD") ? "1" : "0";
    out["logged"] = sink->lines.empty() ? "" : sink->lines.back();
    out["expected_log"] = line_for(provider, "basicSettingsProvider", "Error while writing file");
    out["validate_again"] = provider->validate() ? "1" : "0";
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["node"], "1");
  EXPECT_EQ(report["validate"], "1");
  EXPECT_EQ(report["loaded"], "0");
  EXPECT_EQ(report["node_after"], "0");
  EXPECT_EQ(report["logged"], report["expected_log"]);
  EXPECT_EQ(report["validate_again"], "0");
  EXPECT_FALSE(exists(path));
}

}  // namespace
