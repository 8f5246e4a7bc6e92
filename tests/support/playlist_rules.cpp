#include "playlist_rules.h"

#include <cmath>
#include <regex>
#include <sstream>

namespace lt {

namespace {

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool starts(std::string const& line, char const* prefix) { return line.rfind(prefix, 0) == 0; }

// The value of a quoted or plain attribute of a tag line, "" if absent.
std::string attribute(std::string const& line, std::string const& name) {
  std::regex const pattern("[:,]" + name + "=(\"([^\"]*)\"|([^,]*))");
  std::smatch m;
  if (!std::regex_search(line, m, pattern)) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

}  // namespace

bool parsable_codec(std::string const& codec) {
  static std::regex const forms(
      "avc[13]\\.[0-9a-fA-F]{6}|(hvc1|hev1)\\.[ABC]?[0-9]+\\.[0-9a-fA-F]+\\.[LH][0-9]+(\\.[0-9a-fA-F]{1,2}){0,6}|"
      "av01\\.[0-9]\\.[0-9]{2}[MH]\\.[0-9]{2}|vp09\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}|mp4a\\.40\\.[0-9]+|"
      "ac-3|ec-3|Opus|fLaC|alac");
  return std::regex_match(codec, forms);
}

MediaPlaylist parse_media_playlist(std::string const& text) {
  MediaPlaylist p;
  std::vector<std::string> const lines = lines_of(text);
  if (lines.empty() || lines[0] != "#EXTM3U") p.faults.push_back("#EXTM3U is not the first line");
  bool version = false;
  bool vod = false;
  bool end = false;
  for (size_t i = 0; i != lines.size(); ++i) {
    std::string const& line = lines[i];
    if (starts(line, "#EXT-X-VERSION:")) version = true;
    if (line == "#EXT-X-PLAYLIST-TYPE:VOD") vod = true;
    if (line == "#EXT-X-ENDLIST") end = true;
    if (line == "#EXT-X-I-FRAMES-ONLY") p.iframes_only = true;
    if (starts(line, "#EXT-X-TARGETDURATION:")) p.target = std::stol(line.substr(22));
    if (starts(line, "#EXT-X-MAP:")) p.map_uri = attribute(line, "URI");
    if (starts(line, "#EXTINF:")) {
      PlaylistSegment segment;
      segment.duration = std::stod(line.substr(8));
      size_t next = i + 1;
      if (next != lines.size() && starts(lines[next], "#EXT-X-BYTERANGE:")) segment.range = lines[next++].substr(17);
      if (next == lines.size() || lines[next][0] == '#') {
        p.faults.push_back("EXTINF without a URI: " + line);
      } else {
        segment.uri = lines[next];
      }
      p.segments.push_back(segment);
    }
  }
  if (!version) p.faults.push_back("no EXT-X-VERSION");
  if (!vod || !end) p.faults.push_back("not a VOD playlist with EXT-X-ENDLIST");
  if (p.target <= 0) p.faults.push_back("no EXT-X-TARGETDURATION");
  if (p.map_uri.empty()) p.faults.push_back("no EXT-X-MAP with a URI");
  if (p.segments.empty()) p.faults.push_back("no segment");
  for (PlaylistSegment const& s : p.segments)
    if (std::lround(s.duration) > p.target)
      p.faults.push_back("EXTINF " + std::to_string(s.duration) + " rounds above the target " + std::to_string(p.target));
  return p;
}

MultivariantPlaylist parse_multivariant_playlist(std::string const& text) {
  MultivariantPlaylist p;
  std::vector<std::string> const lines = lines_of(text);
  if (lines.empty() || lines[0] != "#EXTM3U") p.faults.push_back("#EXTM3U is not the first line");
  for (size_t i = 0; i != lines.size(); ++i) {
    std::string const& line = lines[i];
    if (starts(line, "#EXT-X-MEDIA:")) {
      std::string const uri = attribute(line, "URI");
      if (uri.empty()) p.faults.push_back("rendition without URI: " + line);
      if (attribute(line, "NAME").empty() || attribute(line, "GROUP-ID").empty())
        p.faults.push_back("rendition without NAME or GROUP-ID: " + line);
      p.rendition_uris.push_back(uri);
    }
    if (starts(line, "#EXT-X-I-FRAME-STREAM-INF:")) {
      std::string const uri = attribute(line, "URI");
      if (uri.empty() || attribute(line, "BANDWIDTH").empty() || attribute(line, "CODECS").empty())
        p.faults.push_back("I-frame variant without URI, BANDWIDTH or CODECS: " + line);
      p.iframe_uris.push_back(uri);
    }
    if (!starts(line, "#EXT-X-STREAM-INF:")) continue;
    Variant v;
    v.codecs = attribute(line, "CODECS");
    v.audio_group = attribute(line, "AUDIO");
    if (attribute(line, "BANDWIDTH").empty()) p.faults.push_back("variant without BANDWIDTH: " + line);
    if (v.codecs.empty()) p.faults.push_back("variant without CODECS: " + line);
    std::istringstream codecs(v.codecs);
    for (std::string codec; std::getline(codecs, codec, ',');)
      if (!parsable_codec(codec)) p.faults.push_back("codec not parsable: " + codec);
    if (i + 1 == lines.size() || lines[i + 1][0] == '#') {
      p.faults.push_back("variant without a URI: " + line);
    } else {
      v.uri = lines[i + 1];
    }
    p.variants.push_back(v);
  }
  if (p.variants.empty()) p.faults.push_back("no variant");
  return p;
}

}  // namespace lt
