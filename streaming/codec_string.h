// Codec strings (RFC 6381) for playlists and manifests, built from a
// track's sample description: what a player asks its decoder for before it
// fetches a segment.
#ifndef LUMBREL_STREAMING_CODEC_STRING_H
#define LUMBREL_STREAMING_CODEC_STRING_H

#include <cstdint>
#include <string>

#include "mp4_io_box.h"

// HLS and DASH players spell two audio codecs differently: Apple's
// playlists say "Opus" and "fLaC", browsers' Media Source "opus" and
// "flac".
enum class codec_dialect_t { hls, dash };

// The codec string of a sample description of a track with the handler
// ('vide' or 'soun'); "" when none can be built (an unknown codec, or a
// configuration box missing or too short), and then the track is not
// streamed.
std::string codec_string(uint32_t handler_type, sample_entry_t const& entry, codec_dialect_t dialect);

// The channels a sound description decodes to, as playlists and manifests
// name them: the AAC configuration's channel configuration, or Opus's
// output channel count, where they say; otherwise the description's own
// count (which an MP4 of AAC sets to 2 whatever the sound has).
uint32_t sound_channels(sample_entry_t const& entry);

#endif
