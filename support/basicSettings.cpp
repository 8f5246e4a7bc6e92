#include "basicSettings.h"

namespace detail = basic_settings_detail;

static const char* const kSource = "BasicSettings";

basicSettings::basicSettings(const char* file) { detail::construct(*this, file); }

basicSettings::~basicSettings() {
  if (loaded) {
    save();
    clear();
  }
  config_destroy(&config);
}

bool basicSettings::load() { return detail::load(*this, kSource); }

config_setting_t* basicSettings::getSubNode(config_setting_t* parent, const char* name) {
  return detail::getSubNode(*this, parent, name);
}

bool basicSettings::getValue(const char* group, const char* key, char* value, size_t valueSize) {
  if (!loaded || !group || !key || !root) return false;
  config_setting_t* node = config_setting_get_member(root, group);
  if (!node) {
    if (config_setting_add(root, group, CONFIG_TYPE_GROUP)) modified = true;
    return false;
  }
  const char* found = nullptr;
  if (config_setting_lookup_string(node, key, &found) != CONFIG_TRUE) return false;
  if (value && valueSize > 0) {
    strncpy(value, found ? found : "", valueSize - 1);
    value[valueSize - 1] = '\0';
  }
  return true;
}

bool basicSettings::setValue(config_setting_t* parent, const char* group, const char* key, const char* value) {
  if (!parent || !group || !key || !value) return false;
  loaded = true;
  modified = true;
  config_setting_t* node = config_setting_get_member(parent, group);
  if (!node) node = config_setting_add(parent, group, CONFIG_TYPE_GROUP);
  if (!node) return false;
  config_setting_t* setting = config_setting_get_member(node, key);
  if (!setting) setting = config_setting_add(node, key, CONFIG_TYPE_STRING);
  if (!setting) return false;
  return config_setting_set_string(setting, value) == CONFIG_TRUE;
}

bool basicSettings::clear() { return detail::clear(*this); }

bool basicSettings::save() {
  if (!modified) return true;
  modified = false;
  return detail::write(*this, kSource);
}

bool basicSettings::saveTo(const char* file) {
  detail::copyPath(path, file);
  return save();
}
