#include "basicSettingsProvider.h"

#include <mutex>
#include <new>

#include "basicSettings.h"

#ifndef LUMBREL_SETTINGS_PATH
#define LUMBREL_SETTINGS_PATH "/srv/apache_mod_tamsel/apache_mod_tamsel.conf"
#endif

namespace detail = basic_settings_detail;

static const char* const kSource = "basicSettingsProvider";

basicSettingsProvider* basicSettingsProvider::_instance = nullptr;

// As for the log collection: a lock, so that a creation refused for want of
// memory is tried again, and the file is loaded once however many threads ask
// first.
static std::mutex instanceCreation;

basicSettingsProvider* basicSettingsProvider::getInstance() {
  // Held through the whole constructor, including the file load, so nothing reached from there may
  // call getInstance() again.
  std::lock_guard<std::mutex> guard(instanceCreation);
  if (!_instance) _instance = new (std::nothrow) basicSettingsProvider;
  return _instance;
}

basicSettingsProvider::basicSettingsProvider() { detail::construct(*this, LUMBREL_SETTINGS_PATH); }

basicSettingsProvider::~basicSettingsProvider() {
  if (loaded) {
    save();
    clear();
  }
  config_destroy(&config);
}

bool basicSettingsProvider::load() { return detail::load(*this, kSource); }

bool basicSettingsProvider::retryLoad() {
  if (loaded) return true;
  // A failed read may have left part of a tree behind.
  clear();
  createError = 0;
  loaded = load();
  return loaded;
}

config_setting_t* basicSettingsProvider::getSubNode(config_setting_t* parent, const char* name) {
  return detail::getSubNode(*this, parent, name);
}

bool basicSettingsProvider::clear() { return detail::clear(*this); }

bool basicSettingsProvider::save() {
  if (!loaded) return false;
  if (!detail::write(*this, kSource)) return false;
  // Cleared only after a completed write, so a refused one leaves the flag set and validate()
  // tries again.
  modified = false;
  return true;
}

bool basicSettingsProvider::saveTo(const char* file) {
  detail::copyPath(path, file);
  return save();
}

bool basicSettingsProvider::validate() {
  // Copied first because a successful save() resets the flag.
  bool wasModified = modified;
  if (wasModified) save();
  return wasModified;
}
