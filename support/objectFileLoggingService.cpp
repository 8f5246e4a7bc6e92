/*
 * Stamps each line with the time and appends it to the file, opening and closing it per call;
 * nothing is written while `enabled` is false.
 */
#include "objectFileLoggingService.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "basicFunctionality.h"

objectFileLoggingService::objectFileLoggingService(const char* file) : enabled(true), path() {
  // `path` starts zeroed and its last byte is never written, so it stays terminated.
  if (file) strncpy(path, file, sizeof path - 1);
}

void objectFileLoggingService::logMessage(char* line) { logMessage(static_cast<const char*>(line)); }

void objectFileLoggingService::logMessage(const char* line) {
  if (!enabled) return;
  struct tm utc;
  // A failed conversion still logs the line, stamped 1900-01-00 00:00:00.
  if (!splitUtcTime(time(nullptr), &utc)) memset(&utc, 0, sizeof utc);
  // Opened per line so that a log file removed or rotated meanwhile is
  // simply created again.
  FILE* file = fopen(path, "a+");
  if (!file) {
    printf("Totally Lost\n");
    return;
  }
  char text[1024];
  int length = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s\n", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        line ? line : "");
  if (length > 0) {
    // snprintf returns the uncut length: a line of 1100 characters gives 1121, of which 1023 bytes
    // are written.
    size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
    fwrite(text, 1, size, file);
  }
  fclose(file);
}
