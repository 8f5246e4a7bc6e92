/*
 * The base sink discards each line; derived sinks override this.
 */
#include "basicLoggingService.h"

basicLoggingService::basicLoggingService() = default;

basicLoggingService::~basicLoggingService() = default;

void basicLoggingService::logMessage(const char*) {}
