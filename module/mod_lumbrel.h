// The module front: the request driver and the exported form reader.
#ifndef LUMBREL_MODULE_MOD_LUMBREL_H
#define LUMBREL_MODULE_MOD_LUMBREL_H

#include <cstdint>

#include "httpd.h"

// Makes the process's cache of prepared movies, bounded to cache_bytes (0:
// none, each request prepares its movie); released with pool.
void lumbrel_child_init(apr_pool_t* pool, uint64_t cache_bytes) noexcept;

// Answers one request taken by the handler: DECLINED when the movie is
// missing, an HTTP status, or OK once the body went to the output filters.
// Never throws: any failure it did not expect is a 500.
int drive_lumbrel(request_rec* r) noexcept;

// One field of a form body; both texts live in the request pool.
struct keyValuePair {
  char const* key;
  char const* value;
};

// Reads an application/x-www-form-urlencoded body into an array closed by
// an entry with both fields null (fields in reverse order of the body), or
// null when the body cannot be read.
extern "C" __attribute__((visibility("default"))) keyValuePair* readPost(request_rec* r);

#endif
