// Apple's rules for HLS playlists and the DASH MPD schema's attribute
// types for manifests, checked on the text: what each test of a playlist
// or a manifest runs, whichever way it was made.
#ifndef LUMBREL_TEST_PLAYLIST_RULES_H
#define LUMBREL_TEST_PLAYLIST_RULES_H

#include <map>
#include <string>
#include <vector>

namespace lt {

// Whether a codec string has a form players parse.
bool parsable_codec(std::string const& codec);

// One media segment line of a media playlist.
struct PlaylistSegment {
  double duration = 0;
  std::string range;  // EXT-X-BYTERANGE, "" when the whole resource
  std::string uri;
};

struct MediaPlaylist {
  long target = 0;
  bool iframes_only = false;
  std::string map_uri;
  bool webvtt = false;  // its segments are WebVTT (and need no EXT-X-MAP)
  std::vector<PlaylistSegment> segments;
  std::vector<std::string> faults;  // rules broken, one line each
};

// Parses a media (or I-frame) playlist and checks: #EXTM3U first, a
// version, VOD with an end, EXT-X-TARGETDURATION, EXT-X-MAP with a URI
// (none before WebVTT segments, which are all or none of the playlist's),
// every EXTINF rounded at most the target, a URI after each EXTINF (and
// its byte range).
MediaPlaylist parse_media_playlist(std::string const& text);

struct Variant {
  std::string codecs;
  std::string uri;
  std::string audio_group;
  std::string subtitle_group;
  std::string resolution;  // "" when it has none
  std::string frame_rate;
  unsigned long long bandwidth = 0;          // BANDWIDTH (0 when absent)
  unsigned long long average_bandwidth = 0;  // AVERAGE-BANDWIDTH (0 when absent)
};

struct MultivariantPlaylist {
  std::vector<Variant> variants;
  std::vector<std::string> rendition_uris;      // EXT-X-MEDIA URIs
  std::vector<std::string> rendition_channels;  // their CHANNELS ("" where none)
  std::vector<std::string> rendition_types;     // their TYPE
  std::vector<std::string> rendition_groups;    // their GROUP-ID
  std::vector<std::string> rendition_languages;  // their LANGUAGE
  std::vector<std::string> iframe_uris;         // EXT-X-I-FRAME-STREAM-INF URIs
  std::vector<std::string> iframe_resolutions;  // their RESOLUTION
  std::vector<std::string> faults;
};

// Parses a multivariant playlist and checks: BANDWIDTH and CODECS on every
// variant, each codec a form players parse (avc1.PPCCLL, hvc1/hev1, av01,
// vp09, mp4a.40.N, ac-3, ec-3, Opus, fLaC, alac), a URI after each;
// RESOLUTION a WxH of whole numbers, FRAME-RATE a decimal, CHANNELS a
// count, where they are given; each AUDIO and SUBTITLES group a variant
// names has a rendition of that type.
MultivariantPlaylist parse_multivariant_playlist(std::string const& text);

// One element of a manifest, its attributes' values with the entities
// decoded.
struct ManifestElement {
  std::string name;
  std::map<std::string, std::string> attributes;
};

struct Manifest {
  std::vector<ManifestElement> elements;  // in document order
  std::vector<std::string> faults;
  // The values of that attribute on each element of that name that has
  // it, in order.
  std::vector<std::string> values(std::string const& element, std::string const& attribute) const;
};

// Parses a manifest (XML as a manifest writes it: a declaration, nested
// elements, attributes in double quotes, no text) and checks every
// attribute of every element against the MPD schema: the element has
// that attribute there, and its value is of the attribute's type
// (xs:unsignedInt, xs:duration, FrameRateType, RatioType, xs:language,
// codecs, URL templates, ...); the attributes it must have are there.
Manifest parse_manifest(std::string const& text);

}  // namespace lt

#endif
