/*
 * Answers one resource of a timelapse stream by treating the export's movie as a single movie to
 * be cut into segments. The entry point hands the request to export_process with a callback, and
 * stream_answer does the rest from the movie it receives. It builds the segment list first, since
 * every text, init segment and media segment is derived from it, and measures segment sizes only
 * for the kinds that state them. Work that goes through the track readers is followed by a check
 * of movie.whole(), so its result is dropped for the torn reply when that fails.
 */
#include "timelapse_stream.h"

#include <memory>

#include "movie_cache.h"
#include "playlist.h"
#include "request_movie.h"
#include "segment_list.h"
#include "segment_writer.h"

namespace {

reply_t text_answer(answer_t answer, std::string const& text, char const* type) {
  answer.content_type = type;
  bucket_insert_tail(answer.body.list(), bucket_init_memory(text.data(), text.size()));
  return answer;
}

reply_t stream_answer(export_movie_t const& movie, stream_name_t const& name, uint32_t segment_ms,
                      std::string const& query) {
  segment_source_t source;
  source.moov = movie.moov;
  source.readers = movie.readers;
  for (track_reader_t* reader : movie.readers) {
    // A track without a reader still gets an entry, the empty range 0 to 0, so that start and end
    // keep the same indexes as readers.
    source.start.push_back(0);
    source.end.push_back(reader ? reader->count() : 0);
  }
  std::shared_ptr<segment_list_t const> const made = build_segment_list(source, segment_ms);
  // Asked before the list's status, so a movie that is no longer whole gets the torn reply and not
  // a reason drawn from a failed build.
  if (!movie.whole()) return request_movie_t::torn();
  if (made->status != 200) return refused(refusal_kind_of_status(made->status), "%s", made->reason.c_str());
  // Without the first file's creation time, no text names a wall-clock
  // time: players would read one as the clock advancing as fast as the
  // picture plays.
  segment_list_t list = *made;
  // The built list is const and shared, so the zero goes into a copy, and everything below must be
  // written from that copy.
  list.creation_time = 0;

  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.files = movie.files;
  // The hash starts from the movie's digest and adds the query, then the name, so that a playlist
  // and a segment of the same movie don't share a tag.
  answer.digest = fnv1a(&name, sizeof name, fnv1a(query.data(), query.size(), movie.digest));
  answer.digest_is_tag = true;
  std::shared_ptr<segment_sizes_t const> sizes;
  // These three kinds dereference sizes below; for the others it stays null.
  if (name.kind == stream_name_t::MASTER || name.kind == stream_name_t::MPD ||
      name.kind == stream_name_t::IFRAME_PLAYLIST) {
    sizes = measure_segments(list, movie.readers);
    if (!movie.whole()) return request_movie_t::torn();
  }
  if (name.kind == stream_name_t::MASTER)
    return text_answer(std::move(answer), hls_multivariant_playlist(list, *sizes, query, nullptr),
                       "application/vnd.apple.mpegurl");
  if (name.kind == stream_name_t::MPD)
    return text_answer(std::move(answer), dash_manifest(list, *sizes, query, nullptr), "application/dash+xml");
  stream_track_t const* track = list.track(name.track);
  if (!track) return refused(refusal_kind_t::not_found, "a timelapse has one track, its pictures: track 1");
  switch (name.kind) {
    case stream_name_t::MEDIA_PLAYLIST:
      return text_answer(std::move(answer), hls_media_playlist(list, *track, query), "application/vnd.apple.mpegurl");
    case stream_name_t::IFRAME_PLAYLIST:
      // track points into list.tracks, so its distance from the first element is also its index in
      // the measured sizes.
      return text_answer(std::move(answer),
                         hls_iframe_playlist(*track, sizes->tracks[static_cast<size_t>(track - list.tracks.data())],
                                             query),
                         "application/vnd.apple.mpegurl");
    case stream_name_t::INIT: {
      std::vector<unsigned char> const init = write_init_segment(movie.moov, *track, true);
      answer.content_type = "video/mp4";
      bucket_insert_tail(answer.body.list(), bucket_init_memory(init.data(), init.size()));
      return answer;
    }
    case stream_name_t::SEGMENT: {
      // Segment names count from 1 and the list from 0: with 10 segments, name 10 becomes index 9
      // and name 11 is refused here.
      if (name.segment > track->segment_count())
        return refused(refusal_kind_t::not_found, "the timelapse has no segment of that number");
      media_segment_t segment;
      bool const made_segment =
          make_media_segment(*track, name.segment - 1, *movie.readers[track->index], movie.size, &segment);
      if (!movie.whole()) return request_movie_t::torn();
      if (!made_segment)
        return refused(refusal_kind_t::unsupported_media, "the segment's samples lie outside the recordings");
      bucket_t** const buckets = answer.body.list();
      bucket_insert_tail(buckets, bucket_init_memory(segment.head.data(), segment.head.size()));
      // The head must precede the samples in the body; it is held in memory, while the samples are
      // appended as ranges of the movie.
      for (media_segment_t::range_t const& range : segment.ranges) movie.append({range.offset, range.size}, buckets);
      answer.content_type = "video/mp4";
      return answer;
    }
    default:
      return refused(refusal_kind_t::not_found, "a timelapse is streamed as playlists, a manifest and segments");
  }
}

}  // namespace

reply_t timelapse_stream_process(export_request_t const& request, stream_name_t const& name, uint32_t segment_ms,
                                 std::string const& query, movie_cache_t* cache, int verbosity) {
  return export_process(request, cache, verbosity, [&](export_movie_t const& movie) {
    return stream_answer(movie, name, segment_ms, query);
  });
}
