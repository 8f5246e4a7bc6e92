// What a picture's query asks for, and the sizes that follow from it.
//   thumb.jpg       t (seconds from the clip's start), w, h (the box the
//                   picture fits in), q (JPEG quality 1-95), exact (the
//                   split's key: the picture shown at t, not its keyframe)
//   storyboard.vtt  every (seconds a tile stands for), w (a tile's
//   storyboard-N    width), cols, rows (tiles of a sheet), q
// Other keys are the split's (start, end) or ignored.
#ifndef LUMBREL_PICTURES_PICTURE_QUERY_H
#define LUMBREL_PICTURES_PICTURE_QUERY_H

#include <cstdint>
#include <optional>
#include <string>

#include "codec_string.h"

struct picture_query_t {
  double t = 0;
  uint32_t width = 0;  // 0: not asked
  uint32_t height = 0;
  uint32_t quality = 75;
  double every = 10;
  uint32_t tile_width = 160;
  uint32_t cols = 5;
  uint32_t rows = 5;
};

// The query's picture keys; the reason when a value is out of its range.
std::optional<std::string> parse_picture_query(char const* args, picture_query_t* query);

// The size of a picture shown at `shown` fitted in width x height (either
// 0: not bound), aspect kept, never larger than shown nor than
// PICTURE_MAX_OUTPUT_SIDE on a side, at least a pixel.
picture_size_t fit_picture(picture_size_t shown, uint32_t width, uint32_t height);

// The keys of a storyboard the sheets' URIs carry, in one spelling.
std::string storyboard_query(picture_query_t const& query);

#endif
