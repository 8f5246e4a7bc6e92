#include "basicSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace detail = basic_settings_detail;

namespace basic_settings_detail {

Found openSettingsFile(const char* path, FILE** file) {
  *file = nullptr;
  struct stat status;
  bool link = lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
  // Checked before the open as well: opening some devices acts on them.
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) return Found::NotRegular;
  int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    if (link) return Found::BrokenLink;
    // A plain file in the folder's place (ENOTDIR) leaves the file missing:
    // creating it names what stands in the way.
    return errno == ENOENT || errno == ENOTDIR ? Found::Missing : Found::Unreadable;
  }
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return Found::NotRegular;
  }
  *file = fdopen(descriptor, "r");
  if (!*file) {
    close(descriptor);
    return Found::Unreadable;
  }
  return link ? Found::Link : Found::File;
}

// Writes the whole tree to `descriptor` and makes it durable; the
// descriptor is closed either way.
static bool writeDurably(const config_t* config, int descriptor) {
  FILE* stream = fdopen(descriptor, "w");
  if (!stream) {
    close(descriptor);
    return false;
  }
  config_write(config, stream);
  // fflush must come first: fsync only reaches data that has left the stdio buffer. ferror catches
  // errors from the writes made inside config_write.
  bool written = fflush(stream) == 0 && !ferror(stream) && fsync(descriptor) == 0;
  // fclose stands on the left so that the short circuit cannot skip it.
  return fclose(stream) == 0 && written;
}

// The replaced file's mode and owner pass to its successor; changing the
// owner is allowed to fail (only the superuser may give a file away).
static void takeOverAttributes(int descriptor, const struct stat* replaced) {
  if (!replaced) {
    // mkostemp creates the file with mode 0600; fchmod ignores the umask, so a new file gets
    // exactly 0644.
    fchmod(descriptor, 0644);
    return;
  }
  fchmod(descriptor, replaced->st_mode & 07777);
  if (fchown(descriptor, replaced->st_uid, replaced->st_gid) != 0) {
    // Kept as the writer's own.
  }
}

int makeFolderOf(const char* path) {
  char folder[sizeof basicSettings::path];
  snprintf(folder, sizeof folder, "%s", path);
  char* last = strrchr(folder, '/');
  if (!last || last == folder) return 0;  // the working folder or the root
  *last = '\0';
  // Each level from the top; an existing one must be a folder.
  for (char* slash = strchr(folder + 1, '/');; slash = strchr(slash + 1, '/')) {
    if (slash) *slash = '\0';
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) return errno;
    struct stat status;
    if (stat(folder, &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (!slash) return 0;
    *slash = '/';
  }
}

Written replaceSettingsFile(const config_t* config, const char* path, const char** refusal) {
  struct stat status;
  bool replacing = lstat(path, &status) == 0;
  if (replacing && S_ISLNK(status.st_mode)) {
    *refusal = "A symlink, not rewritten";
    return Written::Refused;
  }
  if (replacing && !S_ISREG(status.st_mode)) {
    *refusal = "Not a regular file, not replaced";
    return Written::Refused;
  }
  char temporary[sizeof basicSettings::path + 8];
  if (snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary))
    return Written::Failed;
  int descriptor = mkostemp(temporary, O_CLOEXEC);  // O_EXCL: never through a planted link
  if (descriptor < 0) return Written::Failed;
  takeOverAttributes(descriptor, replacing ? &status : nullptr);
  if (writeDurably(config, descriptor) && rename(temporary, path) == 0) return Written::Done;
  int failure = errno;
  unlink(temporary);
  errno = failure;
  return Written::Failed;
}

}  // namespace basic_settings_detail

static const char* const kSource = "BasicSettings";

basicSettings::basicSettings(const char* file) { detail::construct(*this, file); }

basicSettings::~basicSettings() {
  if (loaded) {
    // Must precede clear(), which drops the tree and resets `modified`. clear() leaves a newly
    // initialised config for the config_destroy below.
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
    // Even a failed lookup can change the tree: the added empty group is written by the next
    // save().
    if (config_setting_add(root, group, CONFIG_TYPE_GROUP)) modified = true;
    return false;
  }
  const char* found = nullptr;
  if (config_setting_lookup_string(node, key, &found) != CONFIG_TRUE) return false;
  if (value && valueSize > 0) {
    // With a `valueSize` of 4, "abcdef" becomes "abc": three bytes are copied and value[3] is the
    // terminator.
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
  // Fails when the key already exists with a type other than string.
  return config_setting_set_string(setting, value) == CONFIG_TRUE;
}

bool basicSettings::clear() { return detail::clear(*this); }

bool basicSettings::save() {
  if (!modified) return true;
  // Reset before the write: after a refused write the tree stays, but is not tried again until
  // something changes.
  modified = false;
  return detail::write(*this, kSource);
}

bool basicSettings::saveTo(const char* file) {
  detail::copyPath(path, file);
  return save();
}
