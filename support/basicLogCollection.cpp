#include "basicLogCollection.h"

#include <cstdio>
#include <new>

basicLogCollection* basicLogCollection::_instance = nullptr;

basicLogCollection* basicLogCollection::getInstance() {
  if (!_instance) _instance = new (std::nothrow) basicLogCollection;
  return _instance;
}

basicLogCollection::basicLogCollection()
    : mutex(nullptr), sinks(new (std::nothrow) basicRing<basicLoggingService>), level(EE_LOG_INFO) {
  mutex = new (std::nothrow) basicMutex;
}

basicLogCollection::~basicLogCollection() {
  delete sinks;
  delete mutex;
}

void basicLogCollection::addHandler(basicLoggingService* sink) {
  if (!sinks) return;
  sinks->append(sink);
}

void basicLogCollection::broadcast(char* line) {
  if (!sinks) return;
  if (mutex) mutex->lock();
  // The ring's own lock is taken inside as well, so a sink added by another
  // thread never meets a walk half way; the order is always collection
  // lock, then ring lock.
  sinks->forEach([line](basicLoggingService* sink) {
    try {
      if (sink) sink->logMessage(line);
    } catch (...) {
      // A failing sink must not cost the others their line.
    }
  });
  if (mutex) mutex->unlock();
}

void basicLogCollection::setLogLevel(EE_LOG_LEVEL newLevel) { level = newLevel; }

void basicLogCollection::Log(const char* name, void* object, EE_LOG_LEVEL severity, const char* message) {
  if (level < severity) return;
  char line[1024];
  snprintf(line, sizeof line, " %p %s: %s", object, name ? name : "", message ? message : "");
  broadcast(line);
}

void basicLogCollection::Log(const char* name, void* object, EE_LOG_LEVEL severity, char* message) {
  Log(name, object, severity, static_cast<const char*>(message));
}

void basicLogCollection::Log(const char* name, void* object, const char* message) {
  Log(name, object, level, message);
}

void basicLogCollection::Log(const char* name, void* object, char* message) {
  Log(name, object, level, static_cast<const char*>(message));
}
