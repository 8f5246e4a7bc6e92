// The module's settings singleton, bound to the appliance's settings file.
#ifndef BASIC_SETTINGS_PROVIDER_H
#define BASIC_SETTINGS_PROVIDER_H

#include <libconfig.h>

#include "basicLogCollection.h"
#include "basicTypes.h"

class BASIC_EXPORT basicSettingsProvider {
 public:
  // The singleton, created (and its file loaded or created) on first use;
  // null only when memory ran out. Safe from any number of threads at once:
  // exactly one instance is made and the file is read once.
  static basicSettingsProvider* getInstance();

  basicSettingsProvider();
  virtual ~basicSettingsProvider();
  basicSettingsProvider(const basicSettingsProvider&) = delete;
  basicSettingsProvider& operator=(const basicSettingsProvider&) = delete;

  bool load();
  // Loads again when nothing is loaded (the server's reload after an
  // administrator mended the folder); a loaded store is left as it is.
  // Returns whether the store is loaded now.
  bool retryLoad();
  // Finds or adds the group `name` under `parent` (null: the root).
  config_setting_t* getSubNode(config_setting_t* parent, const char* name);
  bool clear();
  // Writes the tree whether or not it changed; refuses while nothing is
  // loaded, so a file that could not be parsed is never replaced.
  bool save();
  bool saveTo(const char* path);
  // Writes the file when the tree changed; returns whether it had changed.
  bool validate();

  config_t config;
  config_setting_t* root;
  basicLogCollection* log;
  char path[1024];
  bool loaded;
  bool modified;
  int createError;  // errno of a failed creation of the file or its folder, else 0

  static basicSettingsProvider* _instance;
};

#endif
