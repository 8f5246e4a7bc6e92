// The texts that describe a segment list: HLS multivariant, media and
// I-frame playlists, and the DASH manifest (a subtitle track's media
// playlist lists its WebVTT segments, without an init segment, and the
// manifest gives it a text adaptation set). Every URI in them is relative
// (a name of stream_name.h) followed by `query`, the clip's keys ("" or
// "?start=…"), so that a clip's children are cut from the same clip.
#ifndef LUMBREL_STREAMING_PLAYLIST_H
#define LUMBREL_STREAMING_PLAYLIST_H

#include <string>

#include "segment_list.h"
#include "storyboard.h"

// A storyboard listed beside the streams (LumbrelStoryboards): its layout
// and the query its sheets' URIs carry (the storyboard's keys and the
// clip's).
struct image_set_t {
  storyboard_t board;
  std::string query;
};

// sizes: measure_segments of the list; images: null when no storyboard is
// listed, else an EXT-X-IMAGE-STREAM-INF naming images.m3u8.
std::string hls_multivariant_playlist(segment_list_t const& list, segment_sizes_t const& sizes,
                                      std::string const& query, image_set_t const* images);
// The storyboard's sheets as an HLS image playlist (EXT-X-IMAGES-ONLY,
// EXT-X-TILES).
std::string hls_image_playlist(image_set_t const& images);
std::string hls_media_playlist(segment_list_t const& list, stream_track_t const& track,
                               std::string const& query);
// The keyframe that starts each segment of a video track, as a range of
// its media segment (moof, mdat header, keyframe).
std::string hls_iframe_playlist(stream_track_t const& track, track_sizes_t const& sizes,
                                std::string const& query);
// images: as for the multivariant playlist, an image adaptation set of
// thumbnail tiles.
std::string dash_manifest(segment_list_t const& list, segment_sizes_t const& sizes, std::string const& query,
                          image_set_t const* images);

// The EXTINF value of a segment as the playlist writes it (seconds, six
// decimals): the target duration is the largest of these rounded.
std::string extinf_text(double seconds);

#endif
