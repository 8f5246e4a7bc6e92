// A log sink that appends each line, stamped with the UTC time, to a file.
#ifndef OBJECT_FILE_LOGGING_SERVICE_H
#define OBJECT_FILE_LOGGING_SERVICE_H

#include "basicLoggingService.h"

class BASIC_EXPORT objectFileLoggingService : public basicLoggingService {
 public:
  explicit objectFileLoggingService(const char* path);
  void logMessage(const char* line) override;
  void logMessage(char* line);

  bool enabled;
  char path[1024];
};

#endif
