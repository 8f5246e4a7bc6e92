// Assembly of a trimmed MP4 response: ftyp + free, the rewritten moov, an
// mdat header and one range of the media file.
#ifndef LUMBREL_PIPELINE_OUTPUT_MP4_H
#define LUMBREL_PIPELINE_OUTPUT_MP4_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "made_tables.h"
#include "split.h"
#include "mp4_io_box.h"
#include "output_bucket.h"
#include "track_samples.h"

struct mp4_context_t;
struct mp4_failure_t;

// What a trimmed answer is made from: a parsed movie (its tracks' headers
// and sample descriptions), the request's readers of its tracks (every
// sample table written comes from them), the bytes of its ftyp and the
// size of its file. Nothing of the movie is changed.
struct movie_source_t {
  mp4_context_t const* context;
  unsigned char const* ftyp;
  uint64_t ftyp_size;
  uint64_t filesize;
  bool fragmented;  // the samples came from fragments: the answer has no mvex
  int verbosity;    // of the request being answered
  // Per track of the movie: the request's reader of its samples (null:
  // none). What they cannot read fails their slice reader, which the
  // caller checks before the answer leaves.
  track_reader_t* const* tracks;
  // The movie header's creation time (seconds since 1904) when not the
  // movie's own (0): an export carries the wall-clock time it starts at.
  uint64_t creation_time = 0;
  // Which tracks' tables are made for each stretch of the moov that is
  // sent (the moov is then laid out, never held whole).
  piecewise_t piecewise{};
};

// The part of an answer that depends only on the movie and the kept
// samples, so that a repeat of the same cut can reuse it.
struct written_moov_t {
  sealed_bytes_t moov;
  // In its place, when some tracks' tables are made for each stretch sent:
  // the moov's layout and the tables its holes read (which read the
  // source's track readers: they must outlive it).
  std::unique_ptr<moov_layout_t> layout;
  std::vector<std::unique_ptr<made_tables_t>> made;
  std::vector<unsigned char> leading;  // samples the answer rewrote, first in the mdat
  std::vector<media_piece_t> media;    // the file ranges the mdat carries after them, in file order
  bool large_mdat = false;             // the mdat takes the 16-byte header
  uint64_t media_bytes() const {
    uint64_t bytes = 0;
    for (media_piece_t const& p : media) bytes += p.size;
    return bytes;
  }
};

// Writes the moov of the kept samples [start_sample[i], end_sample[i]);
// 1 with *written set, 0 when the movie cannot be served for them (no
// track with samples, samples outside the file, a moov larger than
// max_moov_size bytes, which is refused before it is allocated; *failure
// says which where it can).
// Tracks cut on their timeline show window (see edit_list.h).
int write_trimmed_moov(movie_source_t const& source, unsigned int const* start_sample,
                       unsigned int const* end_sample, cut_window_t const& window, uint64_t max_moov_size,
                       std::shared_ptr<written_moov_t const>* written, mp4_failure_t* failure);
// How the mdat's media pieces become buckets: ranges of the movie's file,
// unless the pieces lie in the address space of several files.
using piece_buckets_t = std::function<void(media_piece_t const&, bucket_t**)>;

// Appends ftyp + free, the written moov (shared, not copied; a laid-out
// one as the bytes made_moov makes of it), the mdat header and the media
// range to *buckets.
void append_trimmed_answer(movie_source_t const& source, std::shared_ptr<written_moov_t const> const& written,
                           bucket_t** buckets, mp4_split_options_t const* options,
                           piece_buckets_t const& pieces = nullptr, generated_t const& made_moov = nullptr);

#endif
