// From a picture's request to its job: the video track, the samples
// shown at the asked moments (through the track's timeline), their bytes
// read on the request's descriptor, the sizes the picture is shown at.
#define MP4_UNIT "picture_process"

#include "picture_process.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "codec_string.h"
#include "edit_list.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "mp4_process.h"
#include "storyboard.h"
#include "stream_process.h"
#include "webvtt.h"

namespace {

// The parameter takes an array of exactly five characters, so a literal that is not four letters
// long does not compile.
constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// The coded bytes one job may carry: a 4K keyframe is a few MB.
constexpr uint64_t max_job_samples_bytes = 48u << 20;

// The decoder's configuration of the description.
std::string configuration_of(sample_entry_t const& entry) {
  // Both spellings of H.264 and of HEVC lead to the same box. 0 means that the configuration, if
  // there is one, does not come from a child box.
  uint32_t const box = entry.fourcc == fourcc("avc1") || entry.fourcc == fourcc("avc3")   ? fourcc("avcC")
                       : entry.fourcc == fourcc("hvc1") || entry.fourcc == fourcc("hev1") ? fourcc("hvcC")
                       : entry.fourcc == fourcc("av01")                                   ? fourcc("av1C")
                                                                                          : 0;
  if (box != 0) {
    cursor_t found = sample_entry_child(fourcc("vide"), entry, box);
    uint64_t const size = found.remaining();
    unsigned char const* bytes = found.take(size);
    return bytes != nullptr ? std::string(reinterpret_cast<char const*>(bytes), size) : std::string();
  }
  if (entry.fourcc == fourcc("mp4v") && entry.codec_private_data != nullptr)
    return std::string(reinterpret_cast<char const*>(entry.codec_private_data), entry.codec_private_data_length);
  return std::string();  // VP9 needs none
}

refusal_t unsupported(char const* what) { return refused(refusal_kind_t::unsupported_media, "%s", what); }

// The samples [first, shown] in decoding order, read from the file, with
// their presentation times; a refusal when they lie outside the file or
// are too many bytes.
std::optional<refusal_t> read_picture(request_movie_t& movie, track_reader_t& reader, uint32_t first, uint32_t shown,
                                      picture_packets_t* picture) {
  std::vector<sample_info_t> samples;
  uint64_t bytes = 0;
  bool fits = true;
  uint64_t const filesize = movie.file().identity.size;
  // The first pass only lists the samples, so that no buffer is sized and no byte read before the
  // bounds hold. The size is compared with what is left after s.pos, which cannot wrap once s.pos
  // <= filesize: in a file of 1000 bytes, 20 bytes at 990 are refused because 20 > 10.
  reader.read(first, shown + 1, [&](sample_info_t const& s) {
    bytes += s.size;
    fits = s.pos <= filesize && s.size <= filesize - s.pos && bytes <= max_job_samples_bytes;
    samples.push_back(s);
    return fits;
  });
  // Asked before fits: if the movie did not stay whole during the read, the sizes and positions
  // prove nothing about it, and the answer must be torn rather than unsupported.
  if (!movie.whole()) return request_movie_t::torn();
  if (!fits) return unsupported("a picture's samples lie outside the movie or are larger than any picture");
  for (sample_info_t const& s : samples) {
    picture_packets_t::packet_t packet;
    // The decoding time plus the sample's offset: a dts of 3000 with a cto of 1000 is shown at
    // 4000. Packets stay in decoding order, so these times need not rise from one to the next.
    packet.pts = static_cast<int64_t>(s.dts) + s.cto;
    packet.bytes.resize(s.size);
    if (!movie.reads().slices.read(s.pos, packet.bytes.data(), s.size)) return request_movie_t::torn();
    if (s.number == shown) picture->shown_pts = packet.pts;
    picture->packets.push_back(std::move(packet));
  }
  return std::nullopt;
}

// Cue k lies in sheet k / per_sheet + 1, filled row by row. With 25 tiles a sheet, 5 columns and
// tiles of 160x90, cue 27 has i = 2 and points to storyboard-2.jpg at x = 320, y = 0. The last cue
// ends at the clip's length: at 10 s a cue, a clip of 25 s ends with 20 to 25 s. uris brings its
// own question mark and must stand before the fragment.
std::string storyboard_vtt(storyboard_t const& board, std::string const& uris) {
  std::string text = "WEBVTT\n";
  for (uint64_t k = 0; k != board.cues; ++k) {
    uint64_t const i = k % board.per_sheet;
    uint64_t const x = i % board.cols * board.tile.width;
    uint64_t const y = i / board.cols * board.tile.height;
    text += "\n" + webvtt_time(k * board.every_ms) + " --> " +
            webvtt_time(std::min((k + 1) * board.every_ms, board.length_ms)) + "\nstoryboard-" +
            std::to_string(k / board.per_sheet + 1) + ".jpg" + uris + "#xywh=" + std::to_string(x) + "," +
            std::to_string(y) + "," + std::to_string(board.tile.width) + "," + std::to_string(board.tile.height) +
            "\n";
  }
  return text;
}

// Storyboards' WebVTT texts already written, by movie version and query,
// so that a repeat (every player of a long recording asks the same one) is
// a lookup and a reference to sealed bytes: 8 MiB a process at most, the
// oldest given up first.
class written_texts_t {
 public:
  struct text_t {
    shared_bytes_t bytes;
    uint64_t digest = 0;
  };
  // The text_t is returned by value and holds its own reference to the bytes, so a later keep can
  // drop the entry while an answer still uses them.
  std::optional<text_t> find(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const found = texts_.find(key);
    if (found == texts_.end()) return std::nullopt;
    return found->second;
  }
  void keep(uint64_t key, text_t const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A text over the whole bound is not kept, as it would push out all the others and then
    // itself. If two requests wrote the same text, the second emplace fails and returns here, so
    // order_ names each key once and bytes_ counts it once.
    if (text.bytes->size() > max_bytes || !texts_.emplace(key, text).second) return;
    order_.push_back(key);
    bytes_ += text.bytes->size();
    // Gives up texts by when they were kept; a find does not renew one. The newest text fits the
    // bound alone, so the loop ends before order_ is empty.
    while (bytes_ > max_bytes) {
      auto const oldest = texts_.find(order_.front());
      bytes_ -= oldest->second.bytes->size();
      texts_.erase(oldest);
      order_.pop_front();
    }
  }

 private:
  static constexpr uint64_t max_bytes = 8 << 20;
  // Guards texts_, order_ and bytes_, which change together: each key in texts_ is once in order_,
  // and bytes_ is the sum of their sizes.
  std::mutex mutex_;
  std::map<uint64_t, text_t> texts_;
  std::deque<uint64_t> order_;
  uint64_t bytes_ = 0;
};

written_texts_t written_texts;

// The key of a text of the movie's version.
uint64_t text_key(file_identity_t const& id, std::string const& text) {
  // The text's hash seeds the hash of the identity's fields. A movie that changes in size or times
  // gets other keys, so what was kept for its earlier version is no longer found and needs no
  // removal.
  uint64_t key = fnv1a(text.data(), text.size());
  for (uint64_t field : {id.device, id.inode, id.size, static_cast<uint64_t>(id.mtime_ns),
                         static_cast<uint64_t>(id.ctime_ns)})
    key = fnv1a(&field, sizeof field, key);
  return key;
}

// The storyboard's text as an answer of shared bytes.
answer_t vtt_answer(written_texts_t::text_t const& text) {
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.content_type = "text/vtt; charset=utf-8";
  answer.digest = text.digest;
  bucket_insert_tail(answer.body.list(), bucket_init_shared(text.bytes));
  return answer;
}

// A hash of 0 becomes 1, so that a computed digest never equals the 0 a fresh text_t starts with.
uint64_t digest_of(std::vector<uint32_t> const& values, std::string const& text) {
  uint64_t digest = fnv1a(values.data(), values.size() * sizeof(uint32_t));
  digest = fnv1a(text.data(), text.size(), digest);
  return digest != 0 ? digest : 1;
}

}  // namespace

// Ends in one of three ways: a refusal, a finished WebVTT text, or a job with its digest. Samples
// are read here, but nothing is decoded. The checks run before the values they protect are used,
// so their order matters.
picture_plan_t plan_picture(request_movie_t& movie, stream_name_t const& name, char const* args,
                            mp4_split_options_t const& options, picture_pool_t const& pool) {
  picture_plan_t plan;
  if (refusal_t const* refusal = movie.refusal()) {
    plan.refusal = *refusal;
    return plan;
  }
  picture_query_t query;
  if (std::optional<std::string> fault = parse_picture_query(args, &query)) {
    plan.refusal = refused(refusal_kind_t::bad_request, "%s", fault->c_str());
    return plan;
  }
  std::string const clip_text = clip_query(options);
  // The storyboard's query already follows the question mark, so the clip query's first character
  // gives way to an ampersand. Each cue's sheet address carries this text, so that a sheet is laid
  // out by the same query as the text that names it.
  std::string const uris = "?" + storyboard_query(query.board, query.quality) +
                           (clip_text.empty() ? "" : "&" + clip_text.substr(1));
  // Looked up before the track and its timeline are worked out, so a repeated storyboard request
  // skips all of that.
  uint64_t const vtt_key = text_key(movie.file().identity, uris);
  if (name.kind == stream_name_t::STORYBOARD) {
    if (std::optional<written_texts_t::text_t> const written = written_texts.find(vtt_key)) {
      plan.text = vtt_answer(*written);
      return plan;
    }
  }
  std::optional<picture_track_t> track = picture_track(movie);
  if (!track) {
    plan.refusal = refused(refusal_kind_t::not_found, "the movie has no video track that pictures are made of");
    return plan;
  }
  if (track->shown.width > PICTURE_MAX_SIDE || track->shown.height > PICTURE_MAX_SIDE ||
      track->coded.width > PICTURE_MAX_SIDE || track->coded.height > PICTURE_MAX_SIDE) {
    plan.refusal = unsupported("the movie's pictures are larger than 8192 pixels on a side");
    return plan;
  }
  picture_clip_t const clip = picture_clip(*movie.moov(), *track, options);
  // The scale turns seconds and milliseconds into the track's moments below; with 0 they would all
  // fall on the clip's start.
  if (clip.scale == 0) {
    plan.refusal = unsupported("the movie has no time scale");
    return plan;
  }
  picture_job_t& job = plan.job;
  job.codec = track->entry->fourcc;
  job.configuration = configuration_of(*track->entry);
  job.coded_width = track->coded.width;
  job.coded_height = track->coded.height;
  job.quarter_turns = track->turns;
  job.quality = query.quality;
  std::vector<uint64_t> at;
  // Gathers what the digest is made of; the decoded samples and the sizes are added further down.
  // The asked time is not among them, so two thumbnails of the same size and quality whose times
  // fall on the same sample get the same digest.
  std::vector<uint32_t> named = {static_cast<uint32_t>(name.kind), name.segment, job.quality, job.quarter_turns};
  // Sheets show keyframes alone. A thumbnail shows the exact picture only when that is both asked
  // for and allowed by the options; otherwise it shows a keyframe too.
  bool const exact = name.kind == stream_name_t::THUMBNAIL && options.exact_asked && options.exact_cut;
  if (name.kind == stream_name_t::THUMBNAIL) {
    picture_size_t const size = fit_picture(track->shown, query.width, query.height);
    job.tile_width = job.canvas_width = size.width;
    job.tile_height = job.canvas_height = size.height;
    // Adding 0.5 before the cast rounds to the nearest tick: 0.1 s at a scale of 24 is 2.4, then
    // 2.9, which is cut to 2.
    at.push_back(clip.start + static_cast<uint64_t>(query.t * clip.scale + 0.5));
    job.tiles.push_back({0, 0, 0});
  } else {
    storyboard_t const board = storyboard_of(clip, *track, query.board);
    if (board.too_long) {
      plan.refusal = refused(refusal_kind_t::unsupported_media,
                             "the storyboard would hold more than %llu cues: ask for a longer every",
                             static_cast<unsigned long long>(STORYBOARD_MAX_CUES));
      return plan;
    }
    if (board.cues == 0) {
      plan.refusal = refused(refusal_kind_t::not_found, "the clip shows nothing to make a storyboard of");
      return plan;
    }
    if (name.kind == stream_name_t::STORYBOARD) {
      std::string const vtt = storyboard_vtt(board, uris);
      // The text is copied into bytes that are then sealed, and later answers share them. A failed
      // seal is thrown like a failed allocation, out of the plan to reply_guarded in
      // picture_process_file.
      auto sealed = std::make_shared<sealed_bytes_t>();
      sealed->allocate(vtt.size());
      std::memcpy(sealed->writable(), vtt.data(), vtt.size());
      if (!sealed->seal()) throw std::bad_alloc();
      written_texts_t::text_t const text{
          std::move(sealed),
          digest_of(named, uris + std::to_string(board.tile.width) + "x" + std::to_string(board.tile.height))};
      // Only a movie that had settled before it was read is kept by.
      if (movie.settled()) written_texts.keep(vtt_key, text);
      plan.text = vtt_answer(text);
      return plan;
    }
    if (name.segment > board.sheets()) {
      plan.refusal = refused(refusal_kind_t::not_found, "the storyboard has no sheet of that number");
      return plan;
    }
    // Sheets count from 1. With 60 cues and 25 a sheet, sheet 3 starts at cue 50 and ends before
    // cue 60, not 75.
    uint64_t const first = (name.segment - 1) * board.per_sheet;
    uint64_t const end = std::min(board.cues, first + board.per_sheet);
    for (uint64_t k = first; k != end; ++k)
      at.push_back(clip.start + rescale_time(k * board.every_ms, clip.scale, 1000, rounding_t::nearest));
    job.tile_width = board.tile.width;
    job.tile_height = board.tile.height;
    job.canvas_width = board.cols * board.tile.width;
    // Rows are rounded up, and a last sheet is only as high as its filled rows: 10 cues in 5
    // columns give (10 + 4) / 5 = 2 rows. The width stays that of all the columns.
    job.canvas_height = static_cast<uint32_t>((end - first + board.cols - 1) / board.cols) * board.tile.height;
  }
  std::vector<uint32_t> const shown = timeline_pictures(track->trak, *track->reader, clip.scale, at,
                                                        exact ? start_on_t::picture : start_on_t::keyframe);
  if (!movie.whole()) {
    plan.refusal = request_movie_t::torn();
    return plan;
  }
  // Each keyframe is decoded once, whatever number of tiles show it.
  std::map<uint32_t, uint32_t> pictures;
  // A sample seen for the first time takes the next index; emplace leaves a repeated one with the
  // index it had. Samples 1, 1 and 49 give the indexes 0, 0 and 1: three tiles but two pictures. A
  // thumbnail's single tile was placed above.
  for (size_t i = 0; i != shown.size(); ++i) {
    auto const placed = pictures.emplace(shown[i], static_cast<uint32_t>(pictures.size()));
    if (name.kind == stream_name_t::SHEET)
      job.tiles.push_back({placed.first->second, static_cast<uint32_t>(i % query.board.cols * job.tile_width),
                           static_cast<uint32_t>(i / query.board.cols * job.tile_height)});
  }
  job.pictures.resize(pictures.size());
  for (auto const& [sample, index] : pictures) {
    // An exact picture is predicted from earlier ones, so decoding starts at its sync sample: for
    // sample 130 with a sync sample at 97, 34 pictures are decoded. A keyframe starts at itself
    // and counts as 1.
    uint32_t const from = exact ? track->reader->sync_at_or_before(sample) : sample;
    if (sample - from + 1 > pool.max_decode) {
      plan.refusal = refused(refusal_kind_t::unsupported_media,
                             "the picture needs %u pictures decoded, more than the bound of %u",
                             sample - from + 1, pool.max_decode);
      return plan;
    }
    if (std::optional<refusal_t> refusal = read_picture(movie, *track->reader, from, sample, &job.pictures[index])) {
      plan.refusal = std::move(refusal);
      return plan;
    }
    // Named beyond the job, so that a decoder keeps a sheet's edges for the
    // next sheet (of a settled movie alone, as on disk).
    if (name.kind == stream_name_t::SHEET && movie.settled())
      job.pictures[index].key = text_key(movie.file().identity, std::to_string(sample));
    named.push_back(sample);
  }
  named.insert(named.end(), {job.tile_width, job.tile_height, job.canvas_width, job.canvas_height});
  // The libraries' versions are hashed in, so pictures made by other decoder libraries get another
  // digest and, through it, another key.
  plan.digest = digest_of(named, pool.versions);
  return plan;
}

// Plans the picture without decoding it. When a job is needed, pending is set and the answer has
// its type and digest but no body, which make_picture adds. A refusal or a WebVTT text leaves
// pending untouched.
reply_t picture_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity, stream_name_t const& name,
                             char const* args, mp4_split_options_t const* options, picture_pool_t const& pool,
                             std::optional<pending_picture_t>* pending) {
  return reply_guarded([&]() -> reply_t {
    if (pool.socket_path.empty())
      return refused(refusal_kind_t::not_found, "pictures are not served: the picture decoders are not installed");
    request_movie_t movie(file, cache, verbosity);
    picture_plan_t plan = plan_picture(movie, name, args, *options, pool);
    if (plan.refusal) return std::move(*plan.refusal);
    if (plan.text) return std::move(*plan.text);
    // The same key names the picture in the disk cache and in run_in_pool. The file's identity is
    // part of it, so equal digests of two movies do not meet.
    uint64_t const key =
        text_key(file.identity, std::string(reinterpret_cast<char const*>(&plan.digest), sizeof plan.digest));
    *pending = pending_picture_t{std::move(plan.job), key, movie.settled()};
    answer_t answer;
    answer.kind = answer_kind_t::stream;
    answer.content_type = "image/jpeg";
    answer.digest = plan.digest;
    return answer;
  });
}

reply_t make_picture(answer_t answer, pending_picture_t pending, picture_pool_t const& pool) {
  return reply_guarded([&]() -> reply_t {
    // A kept picture is answered before the pool is asked, so it needs no free decoder.
    if (std::optional<std::string> const kept = cached_picture(pool.cache, pending.key)) {
      bucket_insert_tail(answer.body.list(), bucket_init_memory(kept->data(), kept->size()));
      return std::move(answer);
    }
    pool_outcome_t const outcome = run_in_pool(pool, pending.key, std::move(pending.job));
    if (outcome.kind == pool_outcome_t::busy)
      return refused(refusal_kind_t::unavailable, "every picture decoder is busy");
    if (outcome.kind == pool_outcome_t::lost)
      return refused(refusal_kind_t::internal, "the picture decoder ended without an answer");
    picture_result_t const& result = outcome.result;
    // Running out of time is answered as unavailable, like a busy pool, while failed is an
    // internal error. Only ok goes on past the switch, so no failed result is ever kept.
    switch (result.status) {
      case picture_status_t::ok:
        break;
      case picture_status_t::unsupported:
        return refused(refusal_kind_t::unsupported_media, "%s", result.reason.c_str());
      case picture_status_t::timed_out:
        return refused(refusal_kind_t::unavailable, "%s", result.reason.c_str());
      case picture_status_t::failed:
      default:
        return refused(refusal_kind_t::internal, "%s", result.reason.c_str());
    }
    // keep is the movie's settled state from the planning: a picture of a movie still changing is
    // answered but not stored.
    if (pending.keep) keep_picture(pool.cache, pending.key, result.jpeg);
    bucket_insert_tail(answer.body.list(), bucket_init_memory(result.jpeg.data(), result.jpeg.size()));
    return std::move(answer);
  });
}
