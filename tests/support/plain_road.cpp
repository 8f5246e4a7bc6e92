/*
 * Runs the split and the MP4 writer over sample indexes held in memory. Both entry points wrap the
 * movie's tracks in an index_tracks_t and pass its readers on, so the index has to exist before
 * that object is made. mp4_split builds it and fills the ranges and window; output_mp4 takes those
 * results and relies on the index already being there.
 */
#include "plain_road.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "output_mp4.h"
#include "index_samples.h"
#include "index_tables.h"

index_tracks_t::index_tracks_t(moov_t const* moov, bool fragmented) {
  std::vector<track_samples_t const*> tracks;
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()); ++i) {
    trak_t const* trak = moov->traks[i].get();
    // A missing trak still takes a slot, so that position i here stays track i of the movie and of
    // the sample ranges.
    samples_.push_back(trak ? samples_from_index(trak, fragmented) : nullptr);
    // The pointer is to the heap object, so it stays valid when samples_ grows.
    tracks.push_back(samples_.back().get());
  }
  readers_ = std::make_unique<track_readers_t>(tracks, file_);
}

int mp4_split(mp4_context_t* mp4_context, unsigned int* start_sample, unsigned int* end_sample,
              cut_window_t* window, mp4_split_options_t const* options) {
  moov_t* moov = mp4_context->moov.get();
  if (!mp4_split_check(moov, mp4_context->verbosity, &mp4_context->failure)) return 0;
  if (!moov_build_index(mp4_context, moov)) return 0;
  index_tracks_t const tracks(moov, moov->mvex != nullptr);
  return mp4_split_ranges(moov, tracks.readers(), mp4_context->verbosity, start_sample, end_sample, window,
                          options);
}

int output_mp4(mp4_context_t* ctx, unsigned int const* start_sample, unsigned int const* end_sample,
               cut_window_t const& window, bucket_t** buckets, mp4_split_options_t const* options) {
  moov_t* moov = ctx->moov.get();
  if (!moov || !moov->mvhd) return 0;
  if (options->output_format != OUTPUT_FORMAT_MP4) return 0;  // only MP4 is produced

  std::vector<unsigned char> ftyp;
  if (!mp4_read_ftyp(ctx, &ftyp)) return 0;
  struct stat st;
  uint64_t const filesize =
      ctx->infile && fstat(fileno(ctx->infile), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A fragmented movie goes out as one progressive movie.
  bool const fragmented = moov_is_fragmented(moov);
  // Has to come before the readers and the writer below, which work on the rebuilt moov.
  if (fragmented && !moov_tables_from_index(ctx, moov, filesize)) return 0;

  index_tracks_t const tracks(moov, fragmented);
  movie_source_t const source{ctx,        ftyp.data(),    ftyp.size(),     filesize,
                              fragmented, ctx->verbosity, tracks.readers()};
  std::shared_ptr<written_moov_t const> written;
  if (!write_trimmed_moov(source, start_sample, end_sample, window, options->max_moov_size, &written,
                          &ctx->failure))
    return 0;
  // Reached only after the moov was written, so a failure leaves the buckets as they were.
  append_trimmed_answer(source, written, buckets, options);
  return 1;
}
