#include "basicLogCollection.h"

#include <cstdio>
#include <mutex>
#include <new>

basicLogCollection* basicLogCollection::_instance = nullptr;

// Constant-initialised, so it is usable from static constructors of other
// files too. A lock rather than std::call_once: a creation refused for want
// of memory is tried again on the next call.
static std::mutex instanceCreation;

basicLogCollection* basicLogCollection::getInstance() {
  std::lock_guard<std::mutex> guard(instanceCreation);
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

// Relaxed: the threshold guards no other data.
void basicLogCollection::setLogLevel(EE_LOG_LEVEL newLevel) { level.store(newLevel, std::memory_order_relaxed); }

void basicLogCollection::Log(const char* name, void* object, EE_LOG_LEVEL severity, const char* message) {
  if (level.load(std::memory_order_relaxed) < severity) return;
  char line[1024];
  snprintf(line, sizeof line, " %p %s: %s", object, name ? name : "", message ? message : "");
  broadcast(line);
}

void basicLogCollection::Log(const char* name, void* object, EE_LOG_LEVEL severity, char* message) {
  Log(name, object, severity, static_cast<const char*>(message));
}

void basicLogCollection::Log(const char* name, void* object, const char* message) {
  Log(name, object, level.load(std::memory_order_relaxed), message);
}

void basicLogCollection::Log(const char* name, void* object, char* message) {
  Log(name, object, static_cast<const char*>(message));
}
