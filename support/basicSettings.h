// A libconfig settings tree bound to one file: created when missing (with
// its folder), written back when changed. Only a regular file is read; a FIFO, device or
// directory at the path leaves the store unloaded. Writes replace the file
// by a rename and never go through a symlink.
#ifndef BASIC_SETTINGS_H
#define BASIC_SETTINGS_H

#include <libconfig.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "basicFunctionality.h"
#include "basicLogCollection.h"
#include "basicTypes.h"

class BASIC_EXPORT basicSettings {
 public:
  explicit basicSettings(const char* path);
  ~basicSettings();
  basicSettings(const basicSettings&) = delete;
  basicSettings& operator=(const basicSettings&) = delete;

  bool load();
  // Finds or adds the group `name` under `parent` (null: the root).
  config_setting_t* getSubNode(config_setting_t* parent, const char* name);
  // Whether the top-level group `group` holds the string setting `key`. When
  // it does and `value` is not null, the string is copied into `value`
  // (`valueSize` bytes, always terminated, cut when longer). A missing group
  // is added.
  bool getValue(const char* group, const char* key, char* value, size_t valueSize);
  // Sets the string `key` in the group `group` under `parent` (which must be
  // a group), adding both as needed. False when nothing could be stored.
  bool setValue(config_setting_t* parent, const char* group, const char* key, const char* value);
  bool clear();
  // Writes only when something changed.
  bool save();
  bool saveTo(const char* path);

  config_t config;
  config_setting_t* root;
  basicLogCollection* log;
  char path[1024];
  bool loaded;
  bool modified;
  int createError;  // errno of a failed creation of the file or its folder, else 0
};

// The steps both settings classes share; `Store` has the fields of
// basicSettings.
namespace basic_settings_detail {

inline void copyPath(char (&destination)[1024], const char* source) {
  memset(destination, 0, sizeof destination);
  if (source) strncpy(destination, source, sizeof destination - 1);
}

template <class Store>
void report(Store& store, const char* source, const char* message) {
  if (store.log) store.log->Log(source, &store, EE_LOG_ERROR, message);
}

template <class Store>
void construct(Store& store, const char* path) {
  store.log = basicLogCollection::getInstance();
  copyPath(store.path, path);
  config_init(&store.config);
  store.root = config_root_setting(&store.config);
  store.modified = false;
  store.createError = 0;
  store.loaded = store.load();
}

// What stands at the settings path when it is opened for reading.
enum class Found {
  File,        // a regular file, opened
  Link,        // a regular file reached through a symlink, opened
  Missing,     // nothing (or no folder): the file may be created
  BrokenLink,  // a symlink that leads to no readable file
  NotRegular,  // a FIFO, device, directory or socket: never read
  Unreadable,  // present but cannot be opened
};

// Opens `path` for reading without ever blocking: a FIFO or device is
// refused before it is opened and again, for a path swapped meanwhile, on the
// opened descriptor. `*file` is set for File and Link only.
BASIC_LOCAL Found openSettingsFile(const char* path, FILE** file);

enum class Written { Done, Refused, Failed };

// Makes the folder `path` lies in, and the folders above it, when missing
// (mode 0755). 0, or the errno of the step that failed: a file in the way
// gives ENOTDIR.
BASIC_LOCAL int makeFolderOf(const char* path);

// Writes `config` to a new file in the folder of `path` and renames it into
// place, so that no symlink at the path is ever followed and a reader never
// meets half a file. A path that is a symlink or any other non-regular file
// is refused (`*refusal` says why). The file replaced keeps its mode and,
// where allowed, its owner; a new one gets 0644. A failure leaves errno
// set by the step that failed.
BASIC_LOCAL Written replaceSettingsFile(const config_t* config, const char* path, const char** refusal);

// A start-up fault an administrator must see even where no log sink is
// registered (the module in Apache), so it goes to standard error as well,
// which Apache sends to its error log.
template <class Store>
void warn(Store& store, const char* source, const char* message) {
  char text[1200];
  snprintf(text, sizeof text, "%s: %s", message, store.path);
  report(store, source, text);
  fprintf(stderr, "%s: %s\n", source, text);
}

// Writes the tree by replacing the file; a refusal is warned about here, a
// failure is left to the caller, whose message differs.
template <class Store>
Written replace(Store& store, const char* source) {
  const char* refusal = nullptr;
  Written result = replaceSettingsFile(&store.config, store.path, &refusal);
  if (result == Written::Refused) warn(store, source, refusal);
  return result;
}

// A missing file is created, and its folder with it: an administrator who
// never made the folder gets a working store rather than none. What made
// it fail stays in createError for the caller to name.
template <class Store>
bool create(Store& store, const char* source) {
  int folderError = makeFolderOf(store.path);
  Written result = folderError != 0 ? Written::Failed : replace(store, source);
  if (result == Written::Failed) {
    store.createError = folderError != 0 ? folderError : errno;
    report(store, source, "Error Write Config File");
  }
  return result == Written::Done;
}

template <class Store>
bool load(Store& store, const char* source) {
  store.root = config_root_setting(&store.config);
  FILE* file = nullptr;
  switch (openSettingsFile(store.path, &file)) {
    case Found::Missing:
      return create(store, source);
    case Found::BrokenLink:
      warn(store, source, "A symlink to no readable file, not created");
      return false;
    case Found::NotRegular:
      warn(store, source, "Not a regular file, going on without settings");
      return false;
    case Found::Unreadable:
      report(store, source, "Error Parsing Config File");
      return false;
    case Found::Link:
      warn(store, source, "Read through a symlink, never rewritten");
      break;
    case Found::File:
      break;
  }
  bool read = config_read(&store.config, file) == CONFIG_TRUE;
  fclose(file);
  store.root = config_root_setting(&store.config);
  if (!read) report(store, source, "Error Parsing Config File");
  return read;
}

template <class Store>
config_setting_t* getSubNode(Store& store, config_setting_t* parent, const char* name) {
  if (!store.loaded || !name) return nullptr;
  if (!parent) parent = store.root;
  if (!parent) return nullptr;
  config_setting_t* node = config_setting_get_member(parent, name);
  if (node) return node;
  node = config_setting_add(parent, name, CONFIG_TYPE_GROUP);
  if (node) store.modified = true;
  return node;
}

template <class Store>
bool clear(Store& store) {
  config_destroy(&store.config);
  config_init(&store.config);
  store.root = config_root_setting(&store.config);
  store.loaded = false;
  store.modified = false;
  return true;
}

// Writes the tree; a failed write discards it, so that a half-known state is
// never written later. A refused path (a symlink) keeps the tree: what was
// read is sound, it only must not go back through the link.
template <class Store>
bool write(Store& store, const char* source) {
  Written result = replace(store, source);
  if (result != Written::Failed) return result == Written::Done;
  report(store, source, "Error while writing file");
  store.clear();
  return false;
}

}  // namespace basic_settings_detail

#endif
