// The names below a movie's URL that ask for a streaming resource:
//   master.m3u8        HLS multivariant playlist
//   manifest.mpd       DASH manifest
//   track-T.m3u8       HLS media playlist of track T
//   iframes-T.m3u8     HLS I-frame playlist of track T (a video track)
//   init-T.mp4         init segment of track T
//   seg-T-N.m4s        media segment N of track T
//   seg-T-N.vtt        WebVTT segment N of subtitle track T (its media
//                      playlist is track-T.m3u8 as for any track)
//   thumb.jpg          a picture of the movie (pictures/)
//   storyboard.vtt     the storyboard's WebVTT cues
//   storyboard-N.jpg   sheet N of the storyboard's tiles
//   images.m3u8        the storyboard's sheets as an HLS image playlist
// T counts the movie's tracks from 1 in file order, N the segments (the
// sheets) from 1.
// Numbers are strict: digits only, no sign, no leading zero, no overflow.
#ifndef LUMBREL_STREAMING_STREAM_NAME_H
#define LUMBREL_STREAMING_STREAM_NAME_H

#include <cstdint>
#include <string>

struct stream_name_t {
  enum kind_t {
    NONE,
    MASTER,
    MPD,
    MEDIA_PLAYLIST,
    IFRAME_PLAYLIST,
    INIT,
    SEGMENT,
    WEBVTT,
    THUMBNAIL,
    STORYBOARD,
    SHEET,
    IMAGES
  } kind = NONE;
  uint32_t track = 0;    // 1-based
  uint32_t segment = 0;  // 1-based
};

// The resource one path segment (no slash) names; NONE for any other text.
stream_name_t parse_stream_name(char const* name);

// The name a resource is asked for by (the inverse of parse_stream_name).
std::string stream_name(stream_name_t const& name);

// Whether the resource is a playlist or manifest (text) rather than a
// segment.
inline bool is_stream_text(stream_name_t const& name) {
  return name.kind == stream_name_t::MASTER || name.kind == stream_name_t::MPD ||
         name.kind == stream_name_t::MEDIA_PLAYLIST || name.kind == stream_name_t::IFRAME_PLAYLIST ||
         name.kind == stream_name_t::IMAGES;
}

// Whether the resource is a picture of the movie or its storyboard, which
// LumbrelStreaming does not switch off.
inline bool is_picture_name(stream_name_t const& name) {
  return name.kind == stream_name_t::THUMBNAIL || name.kind == stream_name_t::STORYBOARD ||
         name.kind == stream_name_t::SHEET;
}

#endif
