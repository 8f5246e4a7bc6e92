// One POSIX mutex with a lifetime bound to its wrapper.
#ifndef BASIC_MUTEX_H
#define BASIC_MUTEX_H

#include <pthread.h>

#include "basicTypes.h"

class BASIC_EXPORT basicMutex {
 public:
  basicMutex();
  // The mutex must not be held by any thread when its wrapper dies.
  virtual ~basicMutex();
  basicMutex(const basicMutex&) = delete;
  basicMutex& operator=(const basicMutex&) = delete;

  void lock() { pthread_mutex_lock(&handle); }
  void unlock() { pthread_mutex_unlock(&handle); }

  pthread_mutex_t handle;
};

#endif
