// Assembly of a trimmed MP4 response: ftyp + free, the rewritten moov, an
// mdat header and one range of the media file.
#ifndef LUMBREL_PIPELINE_OUTPUT_MP4_H
#define LUMBREL_PIPELINE_OUTPUT_MP4_H

#include <cstdint>
#include <memory>
#include <vector>

#include "moov.h"
#include "mp4_io_box.h"
#include "output_bucket.h"

struct mp4_context_t;

// The decoding-time and composition-offset tables of the samples [s, e) of
// a track's sample index: consecutive samples with equal values share one
// entry. The entry vectors grow first when they are too small.
void stts_from_index(trak_t const* trak, stts_t* stts, uint32_t s, uint32_t e);
void ctts_from_index(trak_t const* trak, ctts_t* ctts, uint32_t s, uint32_t e);

// What a trimmed answer is made from: a parsed movie with its sample index
// (a fragmented one with its tables already rebuilt from the index), the
// bytes of its ftyp and the size of its file. Nothing of it is changed.
struct movie_source_t {
  mp4_context_t const* context;
  unsigned char const* ftyp;
  uint64_t ftyp_size;
  uint64_t filesize;
  bool fragmented;  // the samples came from fragments: the answer has no mvex
  int verbosity;    // of the request being answered
  // Per track: where its table runs begin (null: the tables are walked).
  struct track_lookup_t const* lookups;
};

// The part of an answer that depends only on the movie and the kept
// samples, so that a repeat of the same cut can reuse it.
struct written_moov_t {
  std::vector<unsigned char> moov;
  std::vector<unsigned char> leading;  // samples the answer rewrote, first in the mdat
  uint64_t media_start = 0;            // the file range that the mdat carries after them
  uint64_t media_size = 0;
  bool large_mdat = false;  // the mdat takes the 16-byte header
};

// Writes the moov of the kept samples [start_sample[i], end_sample[i]);
// 1 with *written set, 0 when the movie cannot be served for them (no
// track with samples, samples outside the file, a moov too large).
// Tracks cut on their timeline show window (see edit_list.h).
int write_trimmed_moov(movie_source_t const& source, unsigned int const* start_sample,
                       unsigned int const* end_sample, cut_window_t const& window,
                       std::shared_ptr<written_moov_t const>* written);
// Appends ftyp + free, the written moov (shared, not copied), the mdat
// header and the media range to *buckets.
void append_trimmed_answer(movie_source_t const& source, std::shared_ptr<written_moov_t const> const& written,
                           bucket_t** buckets, mp4_split_options_t const* options);

// Writes the answer for the sample ranges [start_sample[i], end_sample[i])
// and the window of the split of the context's movie and appends the
// response body to *buckets (a fragmented movie's tables are rebuilt from
// its index first; nothing else of the movie changes). Returns 1 when the body has been appended, 0 when the
// movie cannot be served (ftyp unreadable, no track with samples, a moov
// too large to write); nothing is appended then.
int output_mp4(mp4_context_t* mp4_context, unsigned int const* start_sample, unsigned int const* end_sample,
               cut_window_t const& window, bucket_t** buckets, mp4_split_options_t const* options);

#endif
