/*
 * Creates the mutex with default attributes and destroys it with its wrapper.
 */
#include "basicMutex.h"

basicMutex::basicMutex() { pthread_mutex_init(&handle, nullptr); }

basicMutex::~basicMutex() { pthread_mutex_destroy(&handle); }
