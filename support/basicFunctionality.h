// General system helpers of the support library: files, texts, checksums,
// network interfaces, disk space, the clock and video devices.
#ifndef BASIC_FUNCTIONALITY_H
#define BASIC_FUNCTIONALITY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "basicTypes.h"

// Whether the file system reports status for `path` (links followed).
BASIC_EXPORT bool fileExist(const char* path);

// Removes leading and trailing bytes 0x00..0x20 in place; returns `text`.
BASIC_EXPORT char* trim(char* text);

// Byte sums, modulo 256 or 65536.
BASIC_EXPORT uint8_t checksum8(const uint8_t* bytes, unsigned length);
BASIC_EXPORT uint16_t checksum16(const uint8_t* bytes, unsigned length);
BASIC_EXPORT uint8_t checksumLGS(const uint8_t* bytes, unsigned length);

// Joins parts[first] .. parts[end - 1] with `glue` into a new text that the
// caller releases with free(). An end beyond the list stops at its last part;
// a range that starts outside the list or ends before it starts gives null.
BASIC_EXPORT char* implode(const std::vector<char*>& parts, const char* glue, uint8_t first, uint8_t end);

// Cuts `text` in place at every `separator` and returns the pieces in order
// (the one after the last separator included) in a new vector the caller
// deletes; null for a null text.
BASIC_EXPORT std::vector<char*>* explode(char separator, char* text);

// Fills up to `capacity` records with the non-loopback IPv4 interfaces;
// returns the number filled. The caller frees both strings of each record.
BASIC_EXPORT int getIP4(if_info* table, int capacity);

// Free (including the superuser's reserve) and total bytes of the file system
// holding `path`; -1 on failure.
BASIC_EXPORT int64_t getFreeSpace(const char* path);
BASIC_EXPORT int64_t getTotalSpace(const char* path);

// Breaks `unixSeconds` (seconds since 1970-01-01 00:00:00 UTC) into UTC
// fields; false when the C library's time_t cannot hold it (a 32-bit time_t
// ends in January 2038).
BASIC_EXPORT bool splitUtcTime(int64_t unixSeconds, struct tm* utc);

// The current UTC time formatted with `format` ("%F %T GMT" when null) as a
// new text the caller releases with free(); null on failure.
BASIC_EXPORT char* getTStr(const char* format);

// Milliseconds since the Unix epoch; 0 when the clock cannot be read.
BASIC_EXPORT int64_t getMilliseconds();

// Lists the character and block devices in /dev whose names agree with
// `prefix` in their first five characters; for "video" devices the bus
// information is asked from "v4l2-ctl". Records held by `devices` before the
// call are deleted; the new ones belong to the caller (delete).
BASIC_EXPORT bool enumerateDevices(std::vector<DeviceInfo*>* devices, const char* prefix);

// The local IPv4 configurations reported by "ifconfig", discovered on the
// first call (once, however many threads call at the same time) and cached
// for the process.
BASIC_EXPORT std::vector<S_localIp4Info*>* getLocalIP();

extern BASIC_EXPORT std::vector<S_localIp4Info*> g_vLocalIpAdressess;
extern BASIC_EXPORT bool g_bAdressesAreDiscovered;

// Starts the program argv[0], looked up on PATH, with exactly the arguments
// given (no shell sees them) and returns its standard output as a stream;
// null when it cannot be started. End with closeCommand.
BASIC_LOCAL FILE* openCommand(const char* const argv[], pid_t* child);
// Closes the stream and waits for the program; returns its wait status or -1.
BASIC_LOCAL int closeCommand(FILE* output, pid_t child);
// Asks "v4l2-ctl" for the bus information of `devicePath` into `busInfo`
// (`size` bytes, left empty when there is none); false when it cannot be
// started.
BASIC_LOCAL bool readBusInfo(const char* devicePath, char* busInfo, size_t size);

#endif
