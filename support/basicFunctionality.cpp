/*
 * Gathers small system services behind plain functions: text cutting and joining, byte sums, disk
 * and clock queries, and lists of network interfaces and devices. Facts the C library is not asked
 * for come from external commands: openCommand spawns one with its output on a pipe, the caller
 * reads lines and picks values after the colon, and closeCommand must follow to reap the child.
 * getLocalIP and readBusInfo both take that path, the latter once per video device during
 * enumeration. Shared state is the cached address list and its flag, which getLocalIP fills under
 * a mutex. Failures come back as null, false, 0 or -1.
 */
#include "basicFunctionality.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "basicLogCollection.h"

// POSIX leaves this declaration to the program; openCommand passes it on so that a command
// inherits the host's environment.
extern char** environ;

// getLocalIP fills this list and sets the flag below under its mutex. The records stay with the
// list, so callers of getLocalIP must not delete them.
std::vector<S_localIp4Info*> g_vLocalIpAdressess;
bool g_bAdressesAreDiscovered = false;

// False covers a null path and every stat failure, so a path behind an unsearchable directory
// counts as absent too.
bool fileExist(const char* path) {
  struct stat status;
  return path && stat(path, &status) == 0;
}

// The cast keeps bytes from 0x80 up, such as UTF-8 text, from being negative where char is signed
// and so passing as blanks.
static bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The text moves to the front of its own buffer, so the pointer stays valid for free(). For " ab
// \n" begin is 1 and end is 3: two bytes move and the terminator lands at index 2.
char* trim(char* text) {
  if (!text) return text;
  size_t length = strlen(text);
  size_t begin = 0;
  while (begin < length && isBlank(text[begin])) ++begin;
  size_t end = length;
  while (end > begin && isBlank(text[end - 1])) --end;
  memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
  return text;
}

// The sum may wrap at 2^32 without harm, since that is a multiple of both 256 and 65536. Bytes FF
// 02 add up to 0x101, which checksum8 cuts to 0x01 and checksum16 keeps. Null bytes sum to 0.
static unsigned byteSum(const uint8_t* bytes, unsigned length) {
  unsigned sum = 0;
  if (!bytes) return 0;
  for (unsigned i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

uint8_t checksum8(const uint8_t* bytes, unsigned length) { return static_cast<uint8_t>(byteSum(bytes, length)); }

uint16_t checksum16(const uint8_t* bytes, unsigned length) {
  return static_cast<uint16_t>(byteSum(bytes, length));
}

uint8_t checksumLGS(const uint8_t* bytes, unsigned length) { return checksum8(bytes, length); }

// Measures first, then copies into one allocation. Three parts "a", "b", "c" with glue ", " and
// range 0 to 9 stop at 3 and need 1 + 3 + 3 = 7 bytes plus the terminator. A null part counts as
// empty but keeps its glue.
char* implode(const std::vector<char*>& parts, const char* glue, uint8_t first, uint8_t end) {
  size_t count = parts.size();
  if (first >= count || end < first) return nullptr;
  size_t stop = end > count ? count : end;
  if (!glue) glue = "";
  size_t glueLength = strlen(glue);
  size_t length = parts[first] ? strlen(parts[first]) : 0;
  for (size_t i = first + 1; i < stop; ++i) length += glueLength + (parts[i] ? strlen(parts[i]) : 0);
  char* text = static_cast<char*>(malloc(length + 1));
  if (!text) return nullptr;
  char* at = text;
  // The first part is taken even when end equals first, in step with the length computed above,
  // which starts with that part.
  for (size_t i = first; i == first || i < stop; ++i) {
    if (i != first) {
      memcpy(at, glue, glueLength);
      at += glueLength;
    }
    size_t partLength = parts[i] ? strlen(parts[i]) : 0;
    memcpy(at, parts[i], partLength);
    at += partLength;
  }
  *at = '\0';
  return text;
}

// The pieces point into the caller's text, so it must outlive the vector and they are not freed
// singly. Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty
// piece.
std::vector<char*>* explode(char separator, char* text) {
  if (!text) return nullptr;
  std::vector<char*>* pieces = new (std::nothrow) std::vector<char*>;
  if (!pieces) return nullptr;
  try {
    char* piece = text;
    for (size_t i = 0; text[i] != '\0'; ++i) {
      if (text[i] != separator) continue;
      text[i] = '\0';
      pieces->push_back(piece);
      piece = text + i + 1;
    }
    pieces->push_back(piece);
  } catch (...) {
    delete pieces;
    return nullptr;
  }
  return pieces;
}

// Each IPv4 address takes a record, so an interface with two addresses appears twice. A failure
// midway ends the walk but keeps the records already filled.
int getIP4(if_info* table, int capacity) {
  if (!table || capacity <= 0) return 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int filled = 0;
  for (struct ifaddrs* entry = list; entry && filled < capacity; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!entry->ifa_name || strncmp(entry->ifa_name, "lo", 2) == 0) continue;
    // The name belongs to the list that freeifaddrs releases below, so the record needs its own
    // copy. Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char* name = strdup(entry->ifa_name);
    char* ip = static_cast<char*>(calloc(16, 1));
    const struct sockaddr_in* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (!name || !ip || !inet_ntop(AF_INET, &address->sin_addr, ip, 16)) {
      free(name);
      free(ip);
      break;
    }
    table[filled].name = name;
    table[filled].ip = ip;
    ++filled;
  }
  freeifaddrs(list);
  return filled;
}

int64_t getFreeSpace(const char* path) {
  struct statvfs status;
  if (!path || statvfs(path, &status) != 0) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(status.f_bfree) * status.f_bsize);
}

int64_t getTotalSpace(const char* path) {
  struct statvfs status;
  if (!path || statvfs(path, &status) != 0) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(status.f_blocks) * status.f_bsize);
}

bool splitUtcTime(int64_t unixSeconds, struct tm* utc) {
  time_t seconds = static_cast<time_t>(unixSeconds);
  // A narrower time_t changes the value in the cast, and the comparison back in 64 bits catches
  // it: 2147483648 does not survive 32 bits.
  if (static_cast<int64_t>(seconds) != unixSeconds) return false;
  return gmtime_r(&seconds, utc) != nullptr;
}

char* getTStr(const char* format) {
  struct tm utc;
  if (!splitUtcTime(time(nullptr), &utc)) {
    fputs("localtime!", stderr);
    return nullptr;
  }
  char text[200];
  // strftime returns 0 both when the result does not fit the buffer and when it is empty, so an
  // empty format gives null as well.
  if (strftime(text, sizeof text, format ? format : "%F %T GMT", &utc) == 0) {
    fputs("strftime returned 0", stderr);
    return nullptr;
  }
  return strdup(text);
}

// This is wall-clock time and can jump when the clock is set, so differences are not reliable
// durations.
int64_t getMilliseconds() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) {
    basicLogCollection* log = basicLogCollection::getInstance();
    if (log) log->Log("basic Functionality", nullptr, "Garbolt!");
    return 0;
  }
  // Widened before the multiplication so a 32-bit time_t cannot overflow. 1 s and 234567 us give
  // 1234.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

FILE* openCommand(const char* const argv[], pid_t* child) {
  if (!argv || !argv[0] || !child) return nullptr;
  int channel[2];
  // Close-on-exec keeps commands started meanwhile by other threads from inheriting the write end,
  // which would hold back this reader's end of file.
  if (pipe2(channel, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not carry the close-on-exec flag, so it alone survives
  // into the command.
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  posix_spawnattr_init(&attributes);
  // The host may block or ignore signals; the command starts with defaults.
  sigset_t none, pipeSignal;
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  // Without these flags the mask and defaults set above are ignored. An ignored SIGPIPE would then
  // carry over into the command, which might not end when its reader closes.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int failed = posix_spawnp(child, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reading would never reach end of file.
  close(channel[1]);
  if (failed) {
    close(channel[0]);
    return nullptr;
  }
  FILE* output = fdopen(channel[0], "r");
  // The caller gets null and will not call closeCommand, so the child is reaped here.
  if (!output) {
    close(channel[0]);
    int status;
    while (waitpid(*child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return output;
}

int closeCommand(FILE* output, pid_t child) {
  // Closing comes before waiting: a command still writing to a full pipe would otherwise block,
  // and the wait with it.
  if (output) fclose(output);
  int status = 0;
  pid_t done;
  while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return done == child ? status : -1;
}

// The text of a "Key: value" line from the second character after its first
// colon; null when the line has no colon.
static char* valueAfterColon(char* line) {
  char* colon = strchr(line, ':');
  if (!colon) return nullptr;
  // Skips the blank after the colon: "Bus info : usb-1" gives "usb-1". A colon that ends the line
  // gives an empty text.
  return colon[1] ? colon + 2 : colon + 1;
}

static void copyText(char* destination, size_t size, const char* source) {
  if (size == 0) return;
  strncpy(destination, source, size - 1);
  destination[size - 1] = '\0';
}

bool readBusInfo(const char* devicePath, char* busInfo, size_t size) {
  if (!busInfo || size == 0) return false;
  busInfo[0] = '\0';
  if (!devicePath) return false;
  const char* argv[] = {"v4l2-ctl", "-d", devicePath, "-D", nullptr};
  pid_t child;
  FILE* output = openCommand(argv, &child);
  if (!output) return false;
  char line[1024];
  // Reads to the end, so the last matching line wins. True only means the command was started;
  // busInfo may still be empty.
  while (fgets(line, sizeof line, output)) {
    if (!strstr(line, "Bus info")) continue;
    char* value = valueAfterColon(line);
    if (value) copyText(busInfo, size, trim(value));
  }
  closeCommand(output, child);
  return true;
}

static bool isDevice(int directory, const struct dirent* entry) {
  if (entry->d_type == DT_CHR || entry->d_type == DT_BLK) return true;
  // Some file systems leave the type unknown, and only then is status asked. Links are not
  // followed, so a link to a device is rejected either way.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat status;
  if (fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode);
}

bool enumerateDevices(std::vector<DeviceInfo*>* devices, const char* prefix) {
  if (!devices || !prefix) return false;
  for (DeviceInfo* device : *devices) delete device;
  devices->clear();
  DIR* directory = opendir("/dev");
  if (!directory) return false;
  bool askBus = strncmp(prefix, "video", 5) == 0;
  bool complete = true;
  while (struct dirent* entry = readdir(directory)) {
    // The terminator takes part in the comparison, so a prefix shorter than five characters
    // matches only a name equal to it.
    if (!isDevice(dirfd(directory), entry) || strncmp(entry->d_name, prefix, 5) != 0) continue;
    DeviceInfo* device = new (std::nothrow) DeviceInfo();
    if (!device) {
      // False from here on leaves a partial list whose records still belong to the caller.
      complete = false;
      break;
    }
    snprintf(device->path, sizeof device->path, "/dev/%s", entry->d_name);
    if (askBus) readBusInfo(device->path, device->bus_info, sizeof device->bus_info);
    try {
      devices->push_back(device);
    } catch (...) {
      delete device;
      complete = false;
      break;
    }
  }
  closedir(directory);
  return complete;
}

// Reads "a.b.c.d" (one to three digits per part) into four numbers.
static bool parseDotted(const char* text, unsigned parts[4]) {
  for (int i = 0; i < 4; ++i) {
    unsigned value = 0;
    int digits = 0;
    for (; digits < 3 && *text >= '0' && *text <= '9'; ++digits, ++text) value = value * 10 + static_cast<unsigned>(*text - '0');
    if (digits == 0) return false;
    parts[i] = value;
    if (i < 3 && *text++ != '.') return false;
  }
  return true;
}

static void computeBroadcast(S_localIp4Info* record) {
  unsigned ip[4], mask[4];
  record->broadcast[0] = '\0';
  if (!record->mask[0] || !parseDotted(record->ip, ip) || !parseDotted(record->mask, mask)) return;
  snprintf(record->broadcast, sizeof record->broadcast, "%u.%u.%u.%u", (~mask[0] | ip[0]) & 0xFFu,
           (~mask[1] | ip[1]) & 0xFFu, (~mask[2] | ip[2]) & 0xFFu, (~mask[3] | ip[3]) & 0xFFu);
}

// Stores the value of an ifconfig line: values of seven characters or fewer
// cannot be an address and are stored as empty. False when the line has no
// value at all.
static bool takeAddress(char* line, char (&field)[16]) {
  char* value = valueAfterColon(line);
  if (!value) return false;
  size_t length = strlen(value);
  if (length > 0 && value[length - 1] == '\n') value[--length] = '\0';
  if (length <= 7)
    field[0] = '\0';
  else
    copyText(field, sizeof field, value);
  return true;
}

// Held for the whole discovery, so threads asking first at the same time
// start "ifconfig" once and all see the finished list.
static std::mutex localIpDiscovery;

std::vector<S_localIp4Info*>* getLocalIP() {
  std::lock_guard<std::mutex> guard(localIpDiscovery);
  // The flag is read under the lock, so a thread that waited finds the finished list and starts no
  // command.
  if (g_bAdressesAreDiscovered) return &g_vLocalIpAdressess;
  const char* argv[] = {"ifconfig", nullptr};
  pid_t child;
  FILE* output = openCommand(argv, &child);
  if (output) {
    S_localIp4Info* record = new (std::nothrow) S_localIp4Info();
    bool haveIp = false, haveMask = false, haveGateway = false;
    char line[128];
    while (record && fgets(line, sizeof line, output)) {
      // One line may carry several keys; each takes the value after the
      // line's first colon.
      if (strstr(line, "IP Address") && takeAddress(line, record->ip)) haveIp = true;
      if (strstr(line, "Subnet Mask") && takeAddress(line, record->mask)) {
        // Works from the address read so far, so the address line has to come before the mask line
        // for a broadcast to result.
        computeBroadcast(record);
        haveMask = true;
      }
      if (strstr(line, "Default Gateway") && takeAddress(line, record->gateway)) haveGateway = true;
      // A record is complete once all three keys were seen, even with an empty value, so an
      // interface without a gateway still counts.
      if (!(haveIp && haveMask && haveGateway)) continue;
      try {
        g_vLocalIpAdressess.push_back(record);
      } catch (...) {
        break;
      }
      // The list owns the stored record now. If this allocation fails, the null ends the loop and
      // the delete below does nothing.
      record = new (std::nothrow) S_localIp4Info();
      haveIp = haveMask = haveGateway = false;
    }
    delete record;  // begun but never completed
    closeCommand(output, child);
  }
  // Set even when the command could not start, so an empty result is cached too and not tried
  // again.
  g_bAdressesAreDiscovered = true;
  return &g_vLocalIpAdressess;
}
