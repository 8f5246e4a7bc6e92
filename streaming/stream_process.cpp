// The road of a streaming request: the prepared movie (cached), its
// segment list (kept with it), then the one resource asked for.
#define MP4_UNIT "stream_process"

#include "stream_process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "codec_string.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "playlist.h"
#include "prepared_movie.h"
#include "request_movie.h"
#include "segment_list.h"
#include "segment_writer.h"
#include "storyboard.h"
#include "webvtt.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// The lists of one movie: the whole movie's and those of the clips asked
// for, each for a target length. Made under the lock, so a burst of first
// requests makes each list once.
struct list_key_t {
  uint32_t segment_ms = 0;
  std::vector<unsigned int> start;  // a clip's, per track of the movie
  std::vector<unsigned int> end;
  cut_window_t window;  // a clip's: two windows may keep the same samples and show them apart
  bool clip = false;
  bool operator<(list_key_t const& o) const {
    return std::tie(segment_ms, clip, start, end, window) <
           std::tie(o.segment_ms, o.clip, o.start, o.end, o.window);
  }
};

// A playlist or manifest as it was written for a list and the clip's
// query its URIs carry.
struct text_key_t {
  list_key_t list;
  stream_name_t::kind_t kind;
  uint32_t track;
  std::string query;
  bool storyboards;
  bool operator<(text_key_t const& o) const {
    if (list < o.list) return true;
    if (o.list < list) return false;
    return std::tie(kind, track, query, storyboards) < std::tie(o.kind, o.track, o.query, o.storyboards);
  }
};

// A segment sent as one copy of its samples (media_segment_t::
// worth_copying), kept for its repeats.
struct segment_key_t {
  list_key_t list;
  uint32_t track;
  uint32_t segment;
  bool operator<(segment_key_t const& o) const {
    if (list < o.list) return true;
    if (o.list < list) return false;
    return std::tie(track, segment) < std::tie(o.track, o.segment);
  }
};

constexpr size_t max_lists = 16;              // clips of one movie kept beside it
constexpr uint64_t max_text_bytes = 2 << 20;  // playlists of one movie kept beside it
// Copied segments kept beside one movie, and beside all movies of the
// process (however many the movie cache keeps).
constexpr uint64_t max_segment_bytes = 2 << 20;
constexpr uint64_t max_process_segment_bytes = 8 << 20;
std::atomic<uint64_t> process_segment_bytes{0};

// The lists and texts of one movie, kept with it: a repeat of a playlist
// is a lookup and a reference to bytes already written.
struct stream_lists_t {
  std::mutex mutex;
  std::map<list_key_t, std::shared_ptr<segment_list_t const>> lists;
  std::map<list_key_t, std::shared_ptr<segment_sizes_t const>> sizes;
  std::map<text_key_t, shared_bytes_t> texts;
  uint64_t text_bytes = 0;
  std::map<segment_key_t, shared_bytes_t> segments;
  uint64_t segment_bytes = 0;
  ~stream_lists_t() { process_segment_bytes -= segment_bytes; }
};

std::shared_ptr<stream_lists_t> lists_of(prepared_movie_t const& movie) {
  return movie.derived.get<stream_lists_t>([] { return std::make_shared<stream_lists_t>(); });
}

std::shared_ptr<segment_list_t const> segment_list_of(request_movie_t& movie, list_key_t const& key) {
  auto const lists = lists_of(movie.prepared());
  std::lock_guard<std::mutex> lock(lists->mutex);
  auto found = lists->lists.find(key);
  if (found != lists->lists.end()) return found->second;
  segment_source_t source;
  source.moov = movie.moov();
  for (uint32_t i = 0; i != source.moov->traks.size(); ++i) {
    track_reader_t* reader = movie.track(i);
    source.readers.push_back(reader);
    source.start.push_back(key.clip ? key.start[i] : 0);
    source.end.push_back(key.clip ? key.end[i] : (reader ? reader->count() : 0));
  }
  source.window = key.window;
  std::shared_ptr<segment_list_t const> list = build_segment_list(source, key.segment_ms);
  // A list made from a torn read is this request's alone.
  if (!movie.whole()) return nullptr;
  if (lists->lists.size() >= max_lists) {
    for (auto it = lists->lists.begin(); it != lists->lists.end(); ++it)
      if (it->first.clip) {
        lists->sizes.erase(it->first);
        lists->lists.erase(it);
        break;
      }
  }
  lists->lists.emplace(key, list);
  return list;
}

// The sizes of a list's segments, measured the first time a text needs
// them (a subtitle track's as its WebVTT segments are written); null when
// a slice could not be read.
std::shared_ptr<segment_sizes_t const> sizes_of(request_movie_t& movie, list_key_t const& key,
                                                segment_list_t const& list) {
  auto const lists = lists_of(movie.prepared());
  std::lock_guard<std::mutex> lock(lists->mutex);
  auto found = lists->sizes.find(key);
  if (found != lists->sizes.end()) return found->second;
  moov_t const* moov = movie.moov();
  std::vector<track_reader_t*> tracks;
  for (uint32_t i = 0; i != moov->traks.size(); ++i) tracks.push_back(movie.track(i));
  std::shared_ptr<segment_sizes_t const> sizes = measure_segments(list, tracks);
  std::shared_ptr<segment_sizes_t> written;
  for (size_t i = 0; i != list.tracks.size(); ++i) {
    stream_track_t const& t = list.tracks[i];
    if (!t.subtitle() || !movie.track(t.index)) continue;
    if (!written) written = std::make_shared<segment_sizes_t>(*sizes);
    // A track whose cues cannot all be written keeps its samples' sizes;
    // its segments are refused when asked for.
    track_sizes_t measured;
    if (measure_webvtt(*moov->traks[t.index], t, *movie.track(t.index), movie.reads().slices,
                       movie.file().identity.size, &measured))
      written->tracks[i] = std::move(measured);
  }
  if (written) sizes = written;
  if (!movie.whole()) return nullptr;
  lists->sizes.emplace(key, sizes);
  return sizes;
}

refusal_t not_found(char const* what) { return refused(refusal_kind_t::not_found, "%s", what); }

// The text of key, written by write() the first time it is asked for.
template <typename Write>
void append_text(prepared_movie_t const& movie, text_key_t const& key, Write const& write,
                 bucket_t** buckets) {
  auto const lists = lists_of(movie);
  shared_bytes_t bytes;
  {
    std::lock_guard<std::mutex> lock(lists->mutex);
    auto const found = lists->texts.find(key);
    if (found != lists->texts.end()) bytes = found->second;
  }
  if (!bytes) {
    std::string const text = write();
    // Sealed once written: a large playlist leaves as a memory file, like
    // a large moov.
    auto sealed = std::make_shared<sealed_bytes_t>();
    sealed->allocate(text.size());
    std::memcpy(sealed->writable(), text.data(), text.size());
    if (!sealed->seal()) throw std::bad_alloc();
    bytes = std::move(sealed);
    std::lock_guard<std::mutex> lock(lists->mutex);
    while (!lists->texts.empty() && lists->text_bytes + bytes->size() > max_text_bytes) {
      lists->text_bytes -= lists->texts.begin()->second->size();
      lists->texts.erase(lists->texts.begin());
    }
    if (lists->texts.emplace(key, bytes).second) lists->text_bytes += bytes->size();
  }
  bucket_insert_tail(buckets, bucket_init_shared(bytes));
}

// Media segment k of the track: the copy kept of it, or made now from
// the file and kept (within the movie's and the process's bounds) when it
// is a sound segment worth copying, else its head and its samples' file
// ranges. False when its samples cannot be read or lie outside the file.
bool append_segment(request_movie_t& movie, segment_key_t const& key, stream_track_t const& track,
                    bucket_t** buckets) {
  auto const lists = lists_of(movie.prepared());
  {
    std::lock_guard<std::mutex> lock(lists->mutex);
    auto const found = lists->segments.find(key);
    if (found != lists->segments.end()) {
      bucket_insert_tail(buckets, bucket_init_shared(found->second));
      return true;
    }
  }
  media_segment_t segment;
  if (!make_media_segment(track, key.segment - 1, *movie.track(track.index), movie.file().identity.size,
                          &segment) ||
      !movie.whole())
    return false;
  // Only sound is copied: its samples are small and many where pictures
  // are interleaved between them; the pictures' bytes stay the file's.
  if (track.handler != fourcc("soun") || !segment.worth_copying()) {
    append_media_segment(segment, buckets);
    return true;
  }
  auto copy = std::make_shared<sealed_bytes_t>();
  copy->allocate(static_cast<size_t>(segment.head.size() + segment.payload));
  unsigned char* to = copy->writable();
  std::memcpy(to, segment.head.data(), segment.head.size());
  to += segment.head.size();
  for (media_segment_t::range_t const& range : segment.ranges) {
    if (!movie.reads().slices.read(range.offset, to, static_cast<size_t>(range.size))) return false;
    to += range.size;
  }
  // Read from the version of the file the request opened, or not at all.
  if (!movie.whole()) return false;
  if (!copy->seal()) throw std::bad_alloc();
  shared_bytes_t bytes = std::move(copy);
  {
    std::lock_guard<std::mutex> lock(lists->mutex);
    while (!lists->segments.empty() && lists->segment_bytes + bytes->size() > max_segment_bytes) {
      uint64_t const size = lists->segments.begin()->second->size();
      lists->segment_bytes -= size;
      process_segment_bytes -= size;
      lists->segments.erase(lists->segments.begin());
    }
    // The process's bound is taken before the entry is made: a copy that
    // finds it full is sent, not kept.
    uint64_t const size = bytes->size();
    if (size <= max_segment_bytes && process_segment_bytes.fetch_add(size) + size <= max_process_segment_bytes &&
        lists->segments.emplace(key, bytes).second) {
      lists->segment_bytes += size;
    } else if (size <= max_segment_bytes) {
      process_segment_bytes -= size;
    }
  }
  bucket_insert_tail(buckets, bucket_init_shared(bytes));
  return true;
}

// What tells the resources of one movie apart, for their entity tags:
// the name, the target, the clip's samples and the query its URIs carry
// (never 0, which stands for the file as it is).
uint64_t resource_digest(list_key_t const& key, stream_request_t const& request, std::string const& query) {
  stream_name_t const& name = request.name;
  uint64_t digest = fnv1a(&name.kind, sizeof name.kind);
  digest = fnv1a(&request.shift_ns, sizeof request.shift_ns, digest);
  digest = fnv1a(&name.track, sizeof name.track, digest);
  digest = fnv1a(&name.segment, sizeof name.segment, digest);
  digest = fnv1a(&key.segment_ms, sizeof key.segment_ms, digest);
  digest = fnv1a(key.start.data(), key.start.size() * sizeof(unsigned int), digest);
  digest = fnv1a(key.end.data(), key.end.size() * sizeof(unsigned int), digest);
  digest = fnv1a(query.data(), query.size(), digest);
  return digest != 0 ? digest : 1;
}

// The storyboard the texts list (with the keys' defaults): none where it
// is not asked for, or the movie has no pictures or shows nothing.
std::optional<image_set_t> image_set_of(request_movie_t& movie, stream_request_t const& request,
                                        mp4_split_options_t const& options) {
  if (!request.storyboards) return std::nullopt;
  std::optional<picture_track_t> const track = picture_track(movie);
  if (!track) return std::nullopt;
  picture_clip_t const clip = picture_clip(*movie.moov(), *track, options);
  if (clip.scale == 0) return std::nullopt;
  storyboard_keys_t const keys;
  image_set_t images{storyboard_of(clip, *track, keys), "?" + storyboard_query(keys, 75)};
  if (images.board.cues == 0) return std::nullopt;
  std::string const clip_text = clip_query(options);
  if (!clip_text.empty()) images.query += "&" + clip_text.substr(1);
  return images;
}

// The one resource of the request's movie that the name asks for.
reply_t stream_movie(media_file_t const& file, movie_cache_t* cache, int verbosity,
                     stream_request_t const& request, mp4_split_options_t const* options) {
  request_movie_t movie(file, cache, verbosity);
  if (refusal_t const* refusal = movie.refusal()) return *refusal;
  moov_t const* moov = movie.moov();
  list_key_t key;
  key.segment_ms = request.segment_ms;
  key.clip = options->start > 0 || options->end > 0;  // as clip_query has it
  if (key.clip) {
    if (std::optional<refusal_t> refusal = movie.split(options)) return std::move(*refusal);
    key.start = movie.kept().start;
    key.end = movie.kept().end;
    key.window = movie.kept().window;
  }
  std::shared_ptr<segment_list_t const> list = segment_list_of(movie, key);
  if (!list) return request_movie_t::torn();
  if (list->status != 200) return refused(refusal_kind_of_status(list->status), "%s", list->reason.c_str());
  std::string const query = clip_query(*options);
  stream_name_t const& name = request.name;
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.digest = resource_digest(key, request, query);
  bucket_t** const buckets = answer.body.list();
  text_key_t const text{key, name.kind, name.track, query, request.storyboards};
  // The texts that name bit rates or byte ranges need the segments' sizes
  // (measured once, on the first such text).
  std::shared_ptr<segment_sizes_t const> sizes;
  if (name.kind == stream_name_t::MASTER || name.kind == stream_name_t::MPD ||
      name.kind == stream_name_t::IFRAME_PLAYLIST) {
    sizes = sizes_of(movie, key, *list);
    if (!sizes) return request_movie_t::torn();
  }
  prepared_movie_t const& prepared = movie.prepared();
  switch (name.kind) {
    case stream_name_t::MASTER:
      answer.content_type = "application/vnd.apple.mpegurl";
      append_text(
          prepared, text,
          [&] {
            std::optional<image_set_t> const images = image_set_of(movie, request, *options);
            return hls_multivariant_playlist(*list, *sizes, query, images ? &*images : nullptr);
          },
          buckets);
      return answer;
    case stream_name_t::MPD:
      answer.content_type = "application/dash+xml";
      append_text(
          prepared, text,
          [&] {
            std::optional<image_set_t> const images = image_set_of(movie, request, *options);
            return dash_manifest(*list, *sizes, query, images ? &*images : nullptr);
          },
          buckets);
      return answer;
    case stream_name_t::IMAGES: {
      std::optional<image_set_t> const images = image_set_of(movie, request, *options);
      if (!images) return not_found("the movie's storyboard is not listed");
      answer.content_type = "application/vnd.apple.mpegurl";
      append_text(
          prepared, text, [&] { return hls_image_playlist(*images); }, buckets);
      return answer;
    }
    default:
      break;
  }
  stream_track_t const* track = list->track(name.track);
  if (!track) return not_found("no streamed track has that number");
  char const* const media_type = track->handler == fourcc("vide") ? "video/mp4" : "audio/mp4";
  // A subtitle track's resources are its playlist and WebVTT segments;
  // WebVTT segments are a subtitle track's only.
  bool const movie_media = name.kind == stream_name_t::INIT || name.kind == stream_name_t::SEGMENT;
  if (track->subtitle() && movie_media) return not_found("a subtitle track is sent as WebVTT");
  if (!track->subtitle() && name.kind == stream_name_t::WEBVTT)
    return not_found("only a subtitle track is sent as WebVTT");
  switch (name.kind) {
    case stream_name_t::MEDIA_PLAYLIST:
      answer.content_type = "application/vnd.apple.mpegurl";
      append_text(
          prepared, text, [&] { return hls_media_playlist(*list, *track, query); }, buckets);
      return answer;
    case stream_name_t::IFRAME_PLAYLIST:
      if (!track->video()) return not_found("an I-frame playlist is made for video tracks only");
      answer.content_type = "application/vnd.apple.mpegurl";
      append_text(
          prepared, text,
          [&] {
            size_t const i = static_cast<size_t>(track - list->tracks.data());
            return hls_iframe_playlist(*track, sizes->tracks[i], query);
          },
          buckets);
      return answer;
    case stream_name_t::INIT: {
      answer.content_type = media_type;
      std::vector<unsigned char> const init = write_init_segment(moov, *track, key.clip);
      bucket_insert_tail(buckets, bucket_init_memory(init.data(), init.size()));
      return answer;
    }
    case stream_name_t::SEGMENT:
      if (name.segment > track->segment_count()) return not_found("the track has no segment of that number");
      if (request.shift_ns != 0) {
        // A shifted segment is this request's: the kept copies are the movie's own.
        stream_track_t shifted = *track;
        shifted.decode_offset += rescale_signed(request.shift_ns, track->timescale, 1000000000, rounding_t::nearest);
        if (!append_media_segment(shifted, name.segment - 1, *movie.track(track->index), file.identity.size,
                                  buckets)) {
          if (!movie.whole()) return request_movie_t::torn();
          return refused(refusal_kind_t::unsupported_media, "the segment's samples lie outside the movie");
        }
        if (!movie.whole()) return request_movie_t::torn();
        answer.content_type = media_type;
        return answer;
      }
      if (!append_segment(movie, {key, name.track, name.segment}, *track, buckets)) {
        if (!movie.whole()) return request_movie_t::torn();
        return refused(refusal_kind_t::unsupported_media, "the segment's samples lie outside the movie");
      }
      if (!movie.whole()) return request_movie_t::torn();
      answer.content_type = media_type;
      return answer;
    case stream_name_t::WEBVTT: {
      if (name.segment > track->segment_count()) return not_found("the track has no segment of that number");
      std::string cues;
      if (!write_webvtt_segment(*moov->traks[track->index], *track, name.segment - 1,
                                *movie.track(track->index), movie.reads().slices, file.identity.size,
                                &cues)) {
        if (!movie.whole()) return request_movie_t::torn();
        return refused(refusal_kind_t::unsupported_media,
                       "a cue's sample lies outside the movie or is larger than any cue");
      }
      if (!movie.whole()) return request_movie_t::torn();
      answer.content_type = "text/vtt; charset=utf-8";
      bucket_insert_tail(buckets, bucket_init_memory(cues.data(), cues.size()));
      return answer;
    }
    default:
      return not_found("no such streaming resource");
  }
}

// A time as the shortest text that reads back as the same float, never
// with an exponent: what the parser made of the query, written so that a
// child's URI parses to the same value.
std::string seconds_text(float seconds) {
  char text[64];
  for (int decimals = 0; decimals <= 9; ++decimals) {
    snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(seconds));
    if (strtof(text, nullptr) == seconds) break;
  }
  return text;
}

}  // namespace

std::string clip_query(mp4_split_options_t const& options) {
  std::string query;
  // The split's own test of a clip: a start or an end after 0.
  if (!(options.start > 0) && !(options.end > 0)) return query;
  if (options.start > 0) query += "&start=" + seconds_text(options.start);
  if (options.end > 0) query += "&end=" + seconds_text(options.end);
  if (options.exact_asked) query += options.exact_cut ? "&exact=1" : "&exact=0";
  query[0] = '?';
  return query;
}

movie_segments_t movie_segment_list(media_file_t const& file, movie_cache_t* cache, int verbosity,
                                    uint32_t segment_ms) noexcept {
  movie_segments_t result;
  reply_t const reply = reply_guarded([&]() -> reply_t {
    request_movie_t movie(file, cache, verbosity);
    if (refusal_t const* refusal = movie.refusal()) return *refusal;
    list_key_t key;
    key.segment_ms = segment_ms;
    std::shared_ptr<segment_list_t const> list = segment_list_of(movie, key);
    if (!list) return request_movie_t::torn();
    if (list->status != 200) return refused(refusal_kind_of_status(list->status), "%s", list->reason.c_str());
    result.list = std::move(list);
    return answer_t();
  });
  if (!reply.answered()) {
    result.list.reset();
    result.refusal = reply.refusal();
  }
  return result;
}

reply_t stream_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity,
                            stream_request_t const& request, mp4_split_options_t const* options) {
  return reply_guarded([&] { return stream_movie(file, cache, verbosity, request, options); });
}
