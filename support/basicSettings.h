// A libconfig settings tree bound to one file: created when missing, written
// back when changed.
#ifndef BASIC_SETTINGS_H
#define BASIC_SETTINGS_H

#include <libconfig.h>

#include <cstddef>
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
  store.loaded = store.load();
}

template <class Store>
bool load(Store& store, const char* source) {
  if (fileExist(store.path)) {
    bool read = config_read_file(&store.config, store.path) == CONFIG_TRUE;
    store.root = config_root_setting(&store.config);
    if (!read) report(store, source, "Error Parsing Config File");
    return read;
  }
  store.root = config_root_setting(&store.config);
  if (config_write_file(&store.config, store.path) == CONFIG_TRUE) return true;
  report(store, source, "Error Write Config File");
  return false;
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
// never written later.
template <class Store>
bool write(Store& store, const char* source) {
  if (config_write_file(&store.config, store.path) == CONFIG_TRUE) return true;
  report(store, source, "Error while writing file");
  store.clear();
  return false;
}

}  // namespace basic_settings_detail

#endif
