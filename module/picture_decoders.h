// The server's picture decoders: lumbrel-picture-decoder processes the
// parent starts once the configuration is read (as mod_cgid starts its
// daemon), all accepting on one UNIX socket in the runtime directory, and
// starts again whenever one ends. Server processes inherit the pool's
// address and hand it jobs (pictures/picture_pool).
#ifndef LUMBREL_MODULE_PICTURE_DECODERS_H
#define LUMBREL_MODULE_PICTURE_DECODERS_H

#include <cstdint>

#include "httpd.h"

struct picture_pool_t;

// jobs: LumbrelPictureJobs, the decoders started (the decodes of the whole
// server at once); max_decode: LumbrelPictureMaxDecode; program: the
// decoder (LumbrelPictureDecoder); cache_dir, cache_bytes: LumbrelPictureCache
// (null: none; the folder is made for the server's user when missing). The
// decoders go with pconf. Without the program the pictures are off (one
// line in the log says why).
void lumbrel_start_picture_decoders(apr_pool_t* pconf, server_rec* server, int jobs, uint32_t max_decode,
                                    char const* program, char const* cache_dir, uint64_t cache_bytes) noexcept;

// The pool requests use; its socket is empty when no decoder runs.
picture_pool_t const& lumbrel_picture_pool() noexcept;

#endif
