// A worker's side of the server's decoder processes: one job sent to
// whichever decoder accepts it from the pool's socket, waited for within
// a bound. The pool's size (LumbrelPictureJobs) bounds the decodes of the
// whole server; a job beyond it waits in the socket's queue.
#ifndef LUMBREL_PICTURES_PICTURE_POOL_H
#define LUMBREL_PICTURES_PICTURE_POOL_H

#include <cstdint>
#include <string>

#include "picture_cache.h"
#include "picture_job.h"

struct picture_pool_t {
  std::string socket_path;     // the pool's listening socket
  std::string versions;        // the decoders' libraries (picture_library_versions)
  uint32_t wait_ms = 5000;     // how long a job waits for a decoder
  uint32_t decode_ms = 10000;  // how long a decoder may take with it
  uint32_t max_decode = 300;   // pictures decoded for one exact picture at most
  picture_cache_t cache;       // made pictures kept on disk (LumbrelPictureCache)
};

// How the job went: a result of a decoder, or busy (no decoder took it
// within the wait; the decoders ignore it from then on), or lost (the
// decoder went without an answer: it crashed, and the server starts
// another).
struct pool_outcome_t {
  enum { answered, busy, lost } kind = lost;
  picture_result_t result;
};

// Identical jobs at once share one decode: the first of a key (what names
// the picture: the movie's identity and the resource's digest) runs it,
// the others of this server process wait for its outcome.
pool_outcome_t run_in_pool(picture_pool_t const& pool, uint64_t key, picture_job_t job);

#endif
