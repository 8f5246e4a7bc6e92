// From a picture's request to its job: the video track, the samples
// shown at the asked moments (through the track's timeline), their bytes
// read on the request's descriptor, the sizes the picture is shown at.
#define MP4_UNIT "picture_process"

#include "picture_process.h"

#include <algorithm>
#include <map>

#include "codec_string.h"
#include "edit_list.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "mp4_process.h"
#include "stream_process.h"
#include "webvtt.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// The coded bytes one job may carry: a 4K keyframe is a few MB.
constexpr uint64_t max_job_samples_bytes = 48u << 20;

// The video track pictures are made from: the first of a codec the
// decoders know, with samples.
struct picture_track_t {
  trak_t const* trak = nullptr;
  sample_entry_t const* entry = nullptr;
  track_reader_t* reader = nullptr;
  picture_size_t coded;
  picture_size_t shown;
  uint32_t turns = 0;
};

bool decodable(uint32_t code) {
  switch (code) {
    case fourcc("avc1"):
    case fourcc("avc3"):
    case fourcc("hvc1"):
    case fourcc("hev1"):
    case fourcc("av01"):
    case fourcc("vp09"):
    case fourcc("mp4v"):
      return true;
    default:
      return false;
  }
}

// Clockwise quarter turns of the track's matrix (a, b, c, d in 16.16); a
// matrix that is no quarter turn shows the picture as it is.
uint32_t quarter_turns(tkhd_t const* tkhd) {
  if (tkhd == nullptr) return 0;
  auto const a = static_cast<int32_t>(tkhd->matrix[0]), b = static_cast<int32_t>(tkhd->matrix[1]);
  auto const c = static_cast<int32_t>(tkhd->matrix[3]), d = static_cast<int32_t>(tkhd->matrix[4]);
  if (a == 0 && d == 0 && b > 0 && c < 0) return 1;
  if (a < 0 && d < 0 && b == 0 && c == 0) return 2;
  if (a == 0 && d == 0 && b < 0 && c > 0) return 3;
  return 0;
}

std::optional<picture_track_t> picture_track(request_movie_t& movie) {
  moov_t const* moov = movie.moov();
  for (uint32_t i = 0; i != moov->traks.size(); ++i) {
    trak_t const* trak = moov->traks[i].get();
    stbl_t const* stbl = trak_stbl(trak);
    if (trak_kind(trak) != track_kind_t::video || stbl == nullptr || !stbl->stsd || stbl->stsd->entries.empty())
      continue;
    sample_entry_t const& entry = stbl->stsd->entries[0];
    track_reader_t* reader = movie.track(i);
    picture_size_t const coded = coded_picture(entry);
    if (!decodable(entry.fourcc) || coded.width == 0 || coded.height == 0 || reader == nullptr ||
        reader->count() == 0 || !trak->mdia->mdhd)
      continue;
    picture_track_t track;
    track.trak = trak;
    track.entry = &entry;
    track.reader = reader;
    track.coded = coded;
    track.shown = shown_picture(trak->tkhd.get(), coded.width, coded.height);
    track.turns = quarter_turns(trak->tkhd.get());
    return track;
  }
  return std::nullopt;
}

// The decoder's configuration of the description.
std::string configuration_of(sample_entry_t const& entry) {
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
  reader.read(first, shown + 1, [&](sample_info_t const& s) {
    bytes += s.size;
    fits = s.pos <= filesize && s.size <= filesize - s.pos && bytes <= max_job_samples_bytes;
    samples.push_back(s);
    return fits;
  });
  if (!movie.whole()) return request_movie_t::torn();
  if (!fits) return unsupported("a picture's samples lie outside the movie or are larger than any picture");
  for (sample_info_t const& s : samples) {
    picture_packets_t::packet_t packet;
    packet.pts = static_cast<int64_t>(s.dts) + s.cto;
    packet.bytes.resize(s.size);
    if (!movie.reads().slices.read(s.pos, packet.bytes.data(), s.size)) return request_movie_t::torn();
    if (s.number == shown) picture->shown_pts = packet.pts;
    picture->packets.push_back(std::move(packet));
  }
  return std::nullopt;
}

// The clip's stretch of the timeline in movie ticks: [start, end).
struct clip_t {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t scale = 0;
};

clip_t clip_of(moov_t const& moov, picture_track_t const& track, mp4_split_options_t const& options) {
  clip_t clip;
  clip.scale = moov.mvhd ? moov.mvhd->timescale : 0;
  if (clip.scale == 0) return clip;
  uint32_t const media_scale = track.trak->mdia->mdhd->timescale;
  uint64_t const track_end = rescale_time(track.reader->time_of(track.reader->count()), clip.scale, media_scale);
  uint64_t const movie_end = moov.mvhd->duration != 0 ? moov.mvhd->duration : track_end;
  auto ticks = [&](float seconds) { return static_cast<uint64_t>(0.5 + static_cast<double>(seconds) * clip.scale); };
  clip.start = options.start > 0 ? std::min(ticks(options.start), movie_end) : 0;
  clip.end = options.end > 0 ? std::min(ticks(options.end), movie_end) : movie_end;
  clip.end = std::max(clip.end, clip.start);
  return clip;
}

// The storyboard's layout of a clip.
struct storyboard_t {
  uint64_t every_ms = 0;
  uint64_t length_ms = 0;
  uint64_t cues = 0;
  uint64_t per_sheet = 0;
  picture_size_t tile;
  uint64_t sheets() const { return (cues + per_sheet - 1) / per_sheet; }
};

storyboard_t storyboard_of(clip_t const& clip, picture_track_t const& track, picture_query_t const& query) {
  storyboard_t board;
  board.every_ms = std::max<uint64_t>(1, static_cast<uint64_t>(query.every * 1000 + 0.5));
  board.length_ms = rescale_time(clip.end - clip.start, 1000, clip.scale);
  board.cues = (board.length_ms + board.every_ms - 1) / board.every_ms;
  board.per_sheet = uint64_t{query.cols} * query.rows;
  board.tile = fit_picture(track.shown, query.tile_width, 0);
  return board;
}

std::string storyboard_vtt(storyboard_t const& board, picture_query_t const& query, std::string const& uris) {
  std::string text = "WEBVTT\n";
  for (uint64_t k = 0; k != board.cues; ++k) {
    uint64_t const i = k % board.per_sheet;
    uint64_t const x = i % query.cols * board.tile.width;
    uint64_t const y = i / query.cols * board.tile.height;
    text += "\n" + webvtt_time(k * board.every_ms) + " --> " +
            webvtt_time(std::min((k + 1) * board.every_ms, board.length_ms)) + "\nstoryboard-" +
            std::to_string(k / board.per_sheet + 1) + ".jpg" + uris + "#xywh=" + std::to_string(x) + "," +
            std::to_string(y) + "," + std::to_string(board.tile.width) + "," + std::to_string(board.tile.height) +
            "\n";
  }
  return text;
}

uint64_t digest_of(std::vector<uint32_t> const& values, std::string const& text) {
  uint64_t digest = fnv1a(values.data(), values.size() * sizeof(uint32_t));
  digest = fnv1a(text.data(), text.size(), digest);
  return digest != 0 ? digest : 1;
}

}  // namespace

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
  clip_t const clip = clip_of(*movie.moov(), *track, options);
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
  std::vector<uint32_t> named = {static_cast<uint32_t>(name.kind), name.segment, job.quality, job.quarter_turns};
  bool const exact = name.kind == stream_name_t::THUMBNAIL && options.exact_asked && options.exact_cut;
  if (name.kind == stream_name_t::THUMBNAIL) {
    picture_size_t const size = fit_picture(track->shown, query.width, query.height);
    job.tile_width = job.canvas_width = size.width;
    job.tile_height = job.canvas_height = size.height;
    at.push_back(clip.start + static_cast<uint64_t>(query.t * clip.scale + 0.5));
    job.tiles.push_back({0, 0, 0});
  } else {
    storyboard_t const board = storyboard_of(clip, *track, query);
    if (board.cues == 0) {
      plan.refusal = refused(refusal_kind_t::not_found, "the clip shows nothing to make a storyboard of");
      return plan;
    }
    std::string const clip_text = clip_query(options);
    std::string const uris = "?" + storyboard_query(query) + (clip_text.empty() ? "" : "&" + clip_text.substr(1));
    if (name.kind == stream_name_t::STORYBOARD) {
      answer_t text;
      text.kind = answer_kind_t::stream;
      text.content_type = "text/vtt; charset=utf-8";
      std::string const vtt = storyboard_vtt(board, query, uris);
      bucket_insert_tail(text.body.list(), bucket_init_memory(vtt.data(), vtt.size()));
      text.digest = digest_of(named, uris + std::to_string(board.tile.width) + "x" + std::to_string(board.tile.height));
      plan.text = std::move(text);
      return plan;
    }
    if (name.segment > board.sheets()) {
      plan.refusal = refused(refusal_kind_t::not_found, "the storyboard has no sheet of that number");
      return plan;
    }
    uint64_t const first = (name.segment - 1) * board.per_sheet;
    uint64_t const end = std::min(board.cues, first + board.per_sheet);
    for (uint64_t k = first; k != end; ++k)
      at.push_back(clip.start + rescale_time(k * board.every_ms, clip.scale, 1000, rounding_t::nearest));
    job.tile_width = board.tile.width;
    job.tile_height = board.tile.height;
    job.canvas_width = query.cols * board.tile.width;
    job.canvas_height = static_cast<uint32_t>((end - first + query.cols - 1) / query.cols) * board.tile.height;
  }
  std::vector<uint32_t> const shown = timeline_pictures(track->trak, *track->reader, clip.scale, at,
                                                        exact ? start_on_t::picture : start_on_t::keyframe);
  if (!movie.whole()) {
    plan.refusal = request_movie_t::torn();
    return plan;
  }
  // Each keyframe is decoded once, whatever number of tiles show it.
  std::map<uint32_t, uint32_t> pictures;
  for (size_t i = 0; i != shown.size(); ++i) {
    auto const placed = pictures.emplace(shown[i], static_cast<uint32_t>(pictures.size()));
    if (name.kind == stream_name_t::SHEET)
      job.tiles.push_back({placed.first->second, static_cast<uint32_t>(i % query.cols * job.tile_width),
                           static_cast<uint32_t>(i / query.cols * job.tile_height)});
  }
  job.pictures.resize(pictures.size());
  for (auto const& [sample, index] : pictures) {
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
    named.push_back(sample);
  }
  named.insert(named.end(), {job.tile_width, job.tile_height, job.canvas_width, job.canvas_height});
  plan.digest = digest_of(named, pool.versions);
  return plan;
}

reply_t picture_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity, stream_name_t const& name,
                             char const* args, mp4_split_options_t const* options, picture_pool_t const& pool) {
  return reply_guarded([&]() -> reply_t {
    if (pool.socket_path.empty())
      return refused(refusal_kind_t::not_found, "pictures are not served: the picture decoders are not installed");
    request_movie_t movie(file, cache, verbosity);
    picture_plan_t plan = plan_picture(movie, name, args, *options, pool);
    if (plan.refusal) return std::move(*plan.refusal);
    if (plan.text) return std::move(*plan.text);
    pool_outcome_t const outcome = run_in_pool(pool, std::move(plan.job));
    if (outcome.kind == pool_outcome_t::busy)
      return refused(refusal_kind_t::unavailable, "every picture decoder is busy");
    if (outcome.kind == pool_outcome_t::lost)
      return refused(refusal_kind_t::internal, "the picture decoder ended without an answer");
    picture_result_t const& result = outcome.result;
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
    answer_t answer;
    answer.kind = answer_kind_t::stream;
    answer.content_type = "image/jpeg";
    answer.digest = plan.digest;
    bucket_insert_tail(answer.body.list(), bucket_init_memory(result.jpeg.data(), result.jpeg.size()));
    return answer;
  });
}
