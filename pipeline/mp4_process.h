// The dispatch: FLV pass-through, fragment index lookup or MP4 split.
#ifndef LUMBREL_PIPELINE_MP4_PROCESS_H
#define LUMBREL_PIPELINE_MP4_PROCESS_H

#include <cstdint>
#include <new>

#include "answer.h"
#include "split.h"
#include "output_bucket.h"
#include "prepared_movie.h"
#include "request_movie.h"

class movie_cache_t;

// The fragment index is scanned FRAGMENT_INDEX_READ_RECORDS records at a
// time; an index larger than FRAGMENT_INDEX_MAX_BYTES (2.8 million records,
// far more than any movie's fragments) is refused with 404 instead of
// being scanned, so that one request cannot cost seconds of work.
constexpr uint64_t FRAGMENT_INDEX_MAX_BYTES = 64ull << 20;
constexpr uint64_t FRAGMENT_INDEX_READ_RECORDS = 43690;  // just under 1 MiB

// Runs one engine reply so that nothing escapes into the server: a refused
// allocation anywhere in the engine is a 500, like any other failure it did
// not expect, and whatever was made of the body is given back with it.
// (A template: wrapping the reply in a std::function could itself allocate.)
reply_t reply_refused(bool out_of_memory) noexcept;
template <class Reply>
reply_t reply_guarded(Reply const& reply) noexcept {
  try {
    return reply();
  } catch (std::bad_alloc const&) {
    return reply_refused(true);
  } catch (...) {
    return reply_refused(false);
  }
}

// The answer to a request of an opened file: FLV pass-through, a fragment
// of the index beside it, or a cut of the movie, prepared through the
// cache (null: prepared for this request only). A refusal is forbidden
// (an FLV offset outside the file), not found (a fragment), unsupported
// media (the movie, or this cut of it, cannot be served) or internal.
reply_t mp4_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity,
                         mp4_split_options_t const* options);

// The same for a movie opened by name and prepared for this request alone.
reply_t mp4_process(char const* filename, uint64_t filesize, int verbosity,
                    mp4_split_options_t const* options);

#endif
