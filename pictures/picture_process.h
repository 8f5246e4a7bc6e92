// Pictures of a movie: a thumbnail of the keyframe shown at a moment (or
// the picture shown then), a storyboard's WebVTT cues and its sheets of
// tiles. The samples are read here, from the prepared movie's sample
// directory, and decoded by the server's decoder processes.
#ifndef LUMBREL_PICTURES_PICTURE_PROCESS_H
#define LUMBREL_PICTURES_PICTURE_PROCESS_H

#include "answer.h"
#include "picture_job.h"
#include "picture_pool.h"
#include "picture_query.h"
#include "request_movie.h"
#include "split.h"
#include "stream_name.h"

class movie_cache_t;

// The job of one picture resource, or the refusal that answers it
// instead; a storyboard's WebVTT needs no job and comes back as an answer.
// digest names the resource (the pictures chosen, sizes, quality, the
// decoders' libraries) for its entity tag.
struct picture_plan_t {
  std::optional<refusal_t> refusal;
  std::optional<answer_t> text;
  picture_job_t job;
  uint64_t digest = 0;
};

// name: THUMBNAIL, STORYBOARD or SHEET; args: the request's query.
picture_plan_t plan_picture(request_movie_t& movie, stream_name_t const& name, char const* args,
                            mp4_split_options_t const& options, picture_pool_t const& pool);

// A picture an answer still waits for: the job that makes it, the name
// the pool and the disk cache know it by, and whether it may be kept
// there (a movie that had settled before it was read).
struct pending_picture_t {
  picture_job_t job;
  uint64_t key = 0;
  bool keep = false;
};

// The answer to a picture resource of the opened movie, through the cache
// (null: prepared for this request). Its type and digest (what its
// validators are made of) come before any picture: the answer of a JPEG
// has no body yet and *pending says how to get it (make_picture), so that
// a request whose copy is current costs no decode. Never throws.
reply_t picture_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity, stream_name_t const& name,
                             char const* args, mp4_split_options_t const* options, picture_pool_t const& pool,
                             std::optional<pending_picture_t>* pending);

// The answer with its JPEG, from the disk cache or decoded by the pool, or
// the refusal that answers instead. Never throws.
reply_t make_picture(answer_t answer, pending_picture_t pending, picture_pool_t const& pool);

#endif
