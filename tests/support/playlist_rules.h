// Apple's rules for HLS playlists, checked on the text: what each test of
// a playlist runs, whichever way the playlist was made.
#ifndef LUMBREL_TEST_PLAYLIST_RULES_H
#define LUMBREL_TEST_PLAYLIST_RULES_H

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
  std::vector<PlaylistSegment> segments;
  std::vector<std::string> faults;  // rules broken, one line each
};

// Parses a media (or I-frame) playlist and checks: #EXTM3U first, a
// version, VOD with an end, EXT-X-TARGETDURATION, EXT-X-MAP with a URI,
// every EXTINF rounded at most the target, a URI after each EXTINF (and
// its byte range).
MediaPlaylist parse_media_playlist(std::string const& text);

struct Variant {
  std::string codecs;
  std::string uri;
  std::string audio_group;
  unsigned long long bandwidth = 0;          // BANDWIDTH (0 when absent)
  unsigned long long average_bandwidth = 0;  // AVERAGE-BANDWIDTH (0 when absent)
};

struct MultivariantPlaylist {
  std::vector<Variant> variants;
  std::vector<std::string> rendition_uris;  // EXT-X-MEDIA URIs
  std::vector<std::string> iframe_uris;     // EXT-X-I-FRAME-STREAM-INF URIs
  std::vector<std::string> faults;
};

// Parses a multivariant playlist and checks: BANDWIDTH and CODECS on every
// variant, each codec a form players parse (avc1.PPCCLL, hvc1/hev1, av01,
// vp09, mp4a.40.N, ac-3, ec-3, Opus, fLaC, alac), a URI after each.
MultivariantPlaylist parse_multivariant_playlist(std::string const& text);

}  // namespace lt

#endif
