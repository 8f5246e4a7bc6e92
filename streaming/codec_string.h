// What playlists and manifests say of a track beside its segments: codec
// strings (RFC 6381) built from its sample description, what a player asks
// its decoder for before it fetches a segment, and the channels and
// picture size it picks a rendition by.
#ifndef LUMBREL_STREAMING_CODEC_STRING_H
#define LUMBREL_STREAMING_CODEC_STRING_H

#include <cstdint>
#include <string>

#include "mp4_io.h"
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
// name them: the AAC configuration's channel configuration, Opus's output
// channel count, or the AC-3 and E-AC-3 configurations' coding mode and
// LFE (with an E-AC-3 main programme's dependent substreams), where they
// say; otherwise the description's own count (which an MP4 of AAC, AC-3
// or E-AC-3 sets to 2 whatever the sound has).
uint32_t sound_channels(sample_entry_t const& entry);

// The payload of the description's first child box of the given type (a
// failed cursor when there is none): the configuration boxes (avcC, hvcC,
// av1C, vpcC, dOps ...) the reader does not decode itself.
cursor_t sample_entry_child(uint32_t handler_type, sample_entry_t const& entry, uint32_t type);

struct picture_size_t {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The coded size a video description gives (after the visual fields'
// reserved and predefined bytes); 0 x 0 when it is too short.
picture_size_t coded_picture(sample_entry_t const& entry);

// The picture of a video track as players show it, in square pixels: the
// track header's size (the pixel aspect applied), width and height
// swapped where its matrix turns the picture a quarter (90 or 270
// degrees); the coded size of the description where the header gives no
// size.
picture_size_t shown_picture(tkhd_t const* tkhd, uint32_t coded_width, uint32_t coded_height);

#endif
