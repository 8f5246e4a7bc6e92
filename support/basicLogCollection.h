// The process-wide log collection: filters messages against a threshold,
// formats each into one line and hands it to every registered sink.
#ifndef BASIC_LOG_COLLECTION_H
#define BASIC_LOG_COLLECTION_H

#include <atomic>

#include "basicLoggingService.h"
#include "basicMutex.h"
#include "basicRing.h"
#include "basicTypes.h"

class BASIC_EXPORT basicLogCollection {
 public:
  // The singleton, created on first use (null only when memory ran out).
  // Safe to call from any number of threads at once: exactly one instance is
  // made.
  static basicLogCollection* getInstance();

  // Programs normally use the singleton; a separate collection is possible.
  basicLogCollection();
  virtual ~basicLogCollection();
  basicLogCollection(const basicLogCollection&) = delete;
  basicLogCollection& operator=(const basicLogCollection&) = delete;

  // The sink is borrowed and must outlive the collection.
  void addHandler(basicLoggingService* sink);
  void broadcast(char* line);
  void setLogLevel(EE_LOG_LEVEL level);

  // Delivered when `level` is at most the threshold, as the line
  // " <object> <name>: <message>".
  void Log(const char* name, void* object, EE_LOG_LEVEL level, const char* message);
  void Log(const char* name, void* object, EE_LOG_LEVEL level, char* message);
  // Logged with the current threshold as severity, so always delivered.
  void Log(const char* name, void* object, const char* message);
  void Log(const char* name, void* object, char* message);

  basicMutex* mutex;  // serialises broadcasts
  basicRing<basicLoggingService>* sinks;
  std::atomic<EE_LOG_LEVEL> level;  // read by every Log, set from any thread

  // Written only by getInstance under its lock (or by a program tearing the
  // singleton down while no other thread logs).
  static basicLogCollection* _instance;
};

#endif
