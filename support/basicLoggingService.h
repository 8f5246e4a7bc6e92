// Base of the log sinks: receives every finished line of a log collection.
#ifndef BASIC_LOGGING_SERVICE_H
#define BASIC_LOGGING_SERVICE_H

#include "basicTypes.h"

class BASIC_EXPORT basicLoggingService {
 public:
  basicLoggingService();
  // Called with the log collection's lock held: an implementation must not
  // log through the collection or add sinks from here.
  virtual void logMessage(const char* line);
  // Not virtual: a collection never owns or deletes its sinks, so a sink is
  // destroyed through its own type.
  ~basicLoggingService();
};

#endif
