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

// sizes: measure_segments of the list.
std::string hls_multivariant_playlist(segment_list_t const& list, segment_sizes_t const& sizes,
                                      std::string const& query);
std::string hls_media_playlist(segment_list_t const& list, stream_track_t const& track,
                               std::string const& query);
// The keyframe that starts each segment of a video track, as a range of
// its media segment (moof, mdat header, keyframe).
std::string hls_iframe_playlist(stream_track_t const& track, track_sizes_t const& sizes,
                                std::string const& query);
std::string dash_manifest(segment_list_t const& list, segment_sizes_t const& sizes, std::string const& query);

// The EXTINF value of a segment as the playlist writes it (seconds, six
// decimals): the target duration is the largest of these rounded.
std::string extinf_text(double seconds);

#endif
