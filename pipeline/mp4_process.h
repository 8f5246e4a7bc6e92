// The dispatch: FLV pass-through, fragment index lookup or MP4 split.
#ifndef LUMBREL_PIPELINE_MP4_PROCESS_H
#define LUMBREL_PIPELINE_MP4_PROCESS_H

#include <cstdint>
#include <new>

#include "moov.h"
#include "output_bucket.h"
#include "prepared_movie.h"

class movie_cache_t;

// The fragment index is scanned FRAGMENT_INDEX_READ_RECORDS records at a
// time; an index larger than FRAGMENT_INDEX_MAX_BYTES (2.8 million records,
// far more than any movie's fragments) is refused with 404 instead of
// being scanned, so that one request cannot cost seconds of work.
constexpr uint64_t FRAGMENT_INDEX_MAX_BYTES = 64ull << 20;
constexpr uint64_t FRAGMENT_INDEX_READ_RECORDS = 43690;  // just under 1 MiB

// The movie a request answers from, opened once by the caller: every read
// of the request goes through this descriptor, and identity (from its
// fstat) is what caches know the file by.
struct media_file_t {
  char const* path;  // names it in messages; the fragment index lies beside it
  int fd;
  file_identity_t identity;
};

// What a 200 carries, for its content type: a movie without pictures, a
// QuickTime movie (the ftyp's brand "qt  "), any other movie, or the file's
// own bytes (FLV, a fragment).
enum class answer_kind_t { bytes, sound, quicktime, movie };

// What an answer is besides its body.
struct mp4_answer_t {
  // 0 when the body is the file as it stands; otherwise a digest of what
  // the answer keeps of it (a cut's samples and timeline and whether it is
  // adaptive, or the
  // ranges and headers of a pass-through or a fragment), which its entity
  // tag carries so that no two different bodies of a file share a tag.
  uint64_t digest = 0;
  answer_kind_t kind = answer_kind_t::bytes;
};

// The prepared movie of an opened file: from the cache, or prepared now
// (for this request alone without one). *settled: whether what is made
// from it may be kept for later requests (the file had not changed for
// the cache's margin before the read). Refused memory throws.
std::shared_ptr<prepared_movie_t const> prepared_movie_of(int fd, char const* path, uint64_t filesize,
                                                          file_identity_t const& identity, movie_cache_t* cache,
                                                          int verbosity, bool* settled);

// Runs one engine answer so that nothing escapes into the server: a refused
// allocation anywhere in the engine is a 500, like any other failure it did
// not expect, and a body half appended when that happened is taken back.
// (A template: wrapping the answer in a std::function could itself allocate.)
int answer_refused(int verbosity, bucket_t** buckets, bool out_of_memory);
template <class Answer>
int answer_guarded(int verbosity, bucket_t** buckets, Answer const& answer) {
  try {
    return answer();
  } catch (std::bad_alloc const&) {
    return answer_refused(verbosity, buckets, true);
  } catch (...) {
    return answer_refused(verbosity, buckets, false);
  }
}

// As mp4_process, for an opened file; the movie is prepared through the
// cache (null: prepared for this request only). *answer (when given) is
// set for a 200.
int mp4_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity, bucket_t** buckets,
                     mp4_split_options_t const* options, mp4_answer_t* answer = nullptr);

// Appends the response body to *buckets (null beforehand) and returns an
// HTTP status: 200, 403, 404, 415 or 500. The movie (when the request needs
// it) is opened by name and prepared for this request alone.
int mp4_process(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                mp4_split_options_t const* options);

#endif
