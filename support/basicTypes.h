// Shared records, log severities and frame size tables of the support library.
#ifndef BASIC_TYPES_H
#define BASIC_TYPES_H

#include <cstdint>

// The support library is linked whole into the module and serves the
// appliance's other programs from there, so its interface stays exported even
// when the including code hides its own symbols.
#define BASIC_EXPORT __attribute__((visibility("default")))
// Helpers for the library itself and its tests, never exported.
#define BASIC_LOCAL __attribute__((visibility("hidden")))

// Severity of a log message: a smaller number is more severe.
enum EE_LOG_LEVEL : int {
  EE_LOG_FATAL = 0,
  EE_LOG_CRITICAL = 1,
  EE_LOG_ERROR = 2,  // failures of the settings store
  EE_LOG_INFO = 3,   // threshold of a new log collection
  EE_LOG_DEBUG = 4,
};

// One network interface. Both strings are heap copies (malloc) that the
// caller frees.
struct BASIC_EXPORT if_info {
  char* name;
  char* ip;  // 16 bytes, dotted IPv4 text
};

// One device file; allocated with new, released with delete.
struct BASIC_EXPORT DeviceInfo {
  char bus_info[256];  // empty when none was found
  char path[1024];     // "/dev/" followed by the entry name
};

// One local IPv4 configuration; every field is dotted text or empty.
struct BASIC_EXPORT S_localIp4Info {
  char ip[16];
  char mask[16];
  char broadcast[16];
  char gateway[16];
};

// Standard frame sizes; index 0 means automatic choice (-1 x -1).
extern BASIC_EXPORT const int g_iStandardFrameSizesCount;
extern BASIC_EXPORT const int32_t g_aFrameWidthStandard_16_9[9];
extern BASIC_EXPORT const int32_t g_aFrameHeightStandard_16_9[9];
extern BASIC_EXPORT const char* const g_aFrameSizeStandardNames_16_9[9];
extern BASIC_EXPORT const int32_t g_aFrameWidthStandard_4_3[9];
extern BASIC_EXPORT const int32_t g_aFrameHeightStandard_4_3[9];
extern BASIC_EXPORT const char* const g_aFrameSizeStandardNames_4_3[9];

#endif
