// A movie's storyboard as everything that names it sees it: the track its
// pictures come from, the clip's stretch of the timeline, the tiles'
// size and the sheets. The pictures (pictures/) make its WebVTT and
// sheets from it, the manifests list it as an image set, so that both
// count the same sheets.
#ifndef LUMBREL_STREAMING_STORYBOARD_H
#define LUMBREL_STREAMING_STORYBOARD_H

#include <cstdint>
#include <optional>
#include <string>

#include "codec_string.h"
#include "request_movie.h"
#include "split.h"

// No picture is made larger than this on a side.
constexpr uint32_t PICTURE_MAX_OUTPUT_SIDE = 1920;

// The video track pictures are made from: the first of a codec the
// picture decoders know (H.264, HEVC, AV1, VP9, MPEG-4 Part 2), with
// samples; its size as players show it and the clockwise quarter turns of
// its matrix.
struct picture_track_t {
  trak_t const* trak = nullptr;
  sample_entry_t const* entry = nullptr;
  track_reader_t* reader = nullptr;
  picture_size_t coded;
  picture_size_t shown;
  uint32_t turns = 0;
};
std::optional<picture_track_t> picture_track(request_movie_t& movie);

// The clip's stretch of the timeline in movie ticks, [start, end): the
// whole movie, or the query's start and end within it (scale 0: the movie
// has no time scale).
struct picture_clip_t {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t scale = 0;
};
picture_clip_t picture_clip(moov_t const& moov, picture_track_t const& track, mp4_split_options_t const& options);

// The size of a picture shown at `shown` fitted in width x height (either
// 0: not bound), aspect kept, never larger than shown nor than
// PICTURE_MAX_OUTPUT_SIDE on a side, at least a pixel.
picture_size_t fit_picture(picture_size_t shown, uint32_t width, uint32_t height);

// What a storyboard is asked with (the query keys every, w, cols, rows).
struct storyboard_keys_t {
  double every = 10;
  uint32_t tile_width = 160;
  uint32_t cols = 5;
  uint32_t rows = 5;
};

// The keys the sheets' URIs carry, in one spelling, with q where it is
// not the default.
std::string storyboard_query(storyboard_keys_t const& keys, uint32_t quality);

// A clip's storyboard: a cue every `every_ms`, `per_sheet` tiles a sheet.
// The most cues one storyboard holds (55 hours at a cue a second, 550 at
// the default ten): a movie whose length a damaged header makes years
// long gives none rather than a text of gigabytes.
constexpr uint64_t STORYBOARD_MAX_CUES = 200000;

struct storyboard_t {
  uint64_t every_ms = 0;
  uint64_t length_ms = 0;
  uint64_t cues = 0;  // 0 as well when it would be more than STORYBOARD_MAX_CUES (too_long)
  bool too_long = false;
  uint64_t per_sheet = 0;
  uint32_t cols = 0;
  picture_size_t tile;
  uint64_t sheets() const { return per_sheet == 0 ? 0 : (cues + per_sheet - 1) / per_sheet; }
};
storyboard_t storyboard_of(picture_clip_t const& clip, picture_track_t const& track, storyboard_keys_t const& keys);

#endif
