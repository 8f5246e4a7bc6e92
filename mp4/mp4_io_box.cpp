// What the box records know of themselves: the kind of track a handler
// names.
#include "mp4_io_box.h"

namespace {

// Packs four characters with the first in the top byte, so "vide" gives 0x76696465; constexpr lets
// the results serve as case labels.
constexpr uint32_t handler(char const (&code)[5]) {
  // Going through unsigned char keeps a negative char from sign-extending over the other bytes.
  return uint32_t{static_cast<unsigned char>(code[0])} << 24 | uint32_t{static_cast<unsigned char>(code[1])} << 16 |
         uint32_t{static_cast<unsigned char>(code[2])} << 8 | uint32_t{static_cast<unsigned char>(code[3])};
}

}  // namespace

// A handler_type still at its initial 0 matches no case and yields other.
track_kind_t track_kind_of(uint32_t handler_type) {
  switch (handler_type) {
    case handler("vide"):
      return track_kind_t::video;
    case handler("soun"):
      return track_kind_t::sound;
    case handler("sbtl"):
    case handler("text"):
    case handler("subt"):
    case handler("clcp"):
      return track_kind_t::text;
    case handler("tmcd"):
      return track_kind_t::timecode;
    default:
      return track_kind_t::other;
  }
}
