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

#include "storyboard.h"

struct picture_query_t {
  double t = 0;
  uint32_t width = 0;  // 0: not asked
  uint32_t height = 0;
  uint32_t quality = 75;
  storyboard_keys_t board;
};

// The query's picture keys; the reason when a value is out of its range.
std::optional<std::string> parse_picture_query(char const* args, picture_query_t* query);

#endif
