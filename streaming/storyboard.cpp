/*
 * Chooses the video track that pictures are made from, places the requested clip on the movie's
 * timeline and derives the storyboard's tile size and cue count. The track found by picture_track
 * feeds picture_clip, and storyboard_of combines both with the query's keys. Clip positions are in
 * movie ticks until storyboard_of turns their difference into milliseconds. A picture_track_t only
 * borrows pointers to the movie's records and reader, so it must not outlive them.
 */
#include "storyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mp4_io.h"
#include "mp4_io_query.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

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
  // The matrix is stored in rows of three, so c and d are at 3 and 4. With a = d = 0, b = 65536
  // and c = -65536 the result is one clockwise turn.
  auto const a = static_cast<int32_t>(tkhd->matrix[0]), b = static_cast<int32_t>(tkhd->matrix[1]);
  auto const c = static_cast<int32_t>(tkhd->matrix[3]), d = static_cast<int32_t>(tkhd->matrix[4]);
  if (a == 0 && d == 0 && b > 0 && c < 0) return 1;
  if (a < 0 && d < 0 && b == 0 && c == 0) return 2;
  if (a == 0 && d == 0 && b < 0 && c > 0) return 3;
  return 0;
}

}  // namespace

std::optional<picture_track_t> picture_track(request_movie_t& movie) {
  moov_t const* moov = movie.moov();
  for (uint32_t i = 0; i != moov->traks.size(); ++i) {
    trak_t const* trak = moov->traks[i].get();
    stbl_t const* stbl = trak_stbl(trak);
    if (trak_kind(trak) != track_kind_t::video || stbl == nullptr || !stbl->stsd || stbl->stsd->entries.empty())
      continue;
    sample_entry_t const& entry = stbl->stsd->entries[0];
    picture_size_t const coded = coded_picture(entry);
    // The media header is required here because picture_clip reads its timescale without a check.
    if (!decodable(entry.fourcc) || coded.width == 0 || coded.height == 0 || !trak->mdia->mdhd) continue;
    track_reader_t* reader = movie.track(i);
    if (reader == nullptr || reader->count() == 0) continue;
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

picture_clip_t picture_clip(moov_t const& moov, picture_track_t const& track, mp4_split_options_t const& options) {
  picture_clip_t clip;
  clip.scale = moov.mvhd ? moov.mvhd->timescale : 0;
  if (clip.scale == 0) return clip;
  uint32_t const media_scale = track.trak->mdia->mdhd->timescale;
  uint64_t const track_end = rescale_time(track.reader->time_of(track.reader->count()), clip.scale, media_scale);
  uint64_t const movie_end = moov.mvhd->duration != 0 ? moov.mvhd->duration : track_end;
  // Adding 0.5 rounds to the nearest tick: 0.0012 s at scale 600 is 0.72, which becomes tick 1.
  auto ticks = [&](float seconds) { return static_cast<uint64_t>(0.5 + static_cast<double>(seconds) * clip.scale); };
  clip.start = options.start > 0 ? std::min(ticks(options.start), movie_end) : 0;
  clip.end = options.end > 0 ? std::min(ticks(options.end), movie_end) : movie_end;
  // An end before the start gives an empty clip, which keeps the unsigned end - start in
  // storyboard_of from wrapping.
  clip.end = std::max(clip.end, clip.start);
  return clip;
}

picture_size_t fit_picture(picture_size_t shown, uint32_t width, uint32_t height) {
  if (shown.width == 0 || shown.height == 0) return {0, 0};
  // Starting at 1 means the bounds can only shrink. For 1920x1080 and width 160 the scale is 1/12,
  // giving 160x90.
  double scale = 1;
  auto bound = [&](uint32_t box, uint32_t side) {
    if (box != 0) scale = std::min(scale, double(box) / side);
  };
  bound(width, shown.width);
  bound(height, shown.height);
  bound(PICTURE_MAX_OUTPUT_SIDE, shown.width);
  bound(PICTURE_MAX_OUTPUT_SIDE, shown.height);
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * scale))); };
  return {std::min(side(shown.width), shown.width), std::min(side(shown.height), shown.height)};
}

std::string storyboard_query(storyboard_keys_t const& keys, uint32_t quality) {
  char every[32];
  snprintf(every, sizeof every, "%g", keys.every);
  std::string text = "every=" + std::string(every) + "&w=" + std::to_string(keys.tile_width) +
                     "&cols=" + std::to_string(keys.cols) + "&rows=" + std::to_string(keys.rows);
  if (quality != 75) text += "&q=" + std::to_string(quality);
  return text;
}

storyboard_t storyboard_of(picture_clip_t const& clip, picture_track_t const& track, storyboard_keys_t const& keys) {
  storyboard_t board;
  // At least 1 ms, since the next steps divide by it.
  board.every_ms = std::max<uint64_t>(1, static_cast<uint64_t>(keys.every * 1000 + 0.5));
  board.length_ms = rescale_time(clip.end - clip.start, 1000, clip.scale);
  // Rounds up so that a partial last stretch gets a cue: 95000 ms at 10000 gives 10, and an empty
  // clip gives 0.
  board.cues = (board.length_ms + board.every_ms - 1) / board.every_ms;
  // Zero cues make sheets() zero as well; too_long tells this case from an empty clip.
  if (board.cues > STORYBOARD_MAX_CUES) {
    board.cues = 0;
    board.too_long = true;
  }
  // Widened before multiplying, so the product cannot overflow 32 bits.
  board.per_sheet = uint64_t{keys.cols} * keys.rows;
  board.cols = keys.cols;
  board.tile = fit_picture(track.shown, keys.tile_width, 0);
  return board;
}
