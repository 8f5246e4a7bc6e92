#include "playlist_rules.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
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
  for (char const* before : {":", ","}) {
    size_t at = line.find(before + name + "=");
    if (at == std::string::npos) continue;
    at += name.size() + 2;
    if (at < line.size() && line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find(',', at) - at);
  }
  return "";
}

std::vector<std::string> parts_of(std::string const& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  return parts;
}

bool made_of(std::string const& text, int (*allowed)(int), size_t least, size_t most) {
  if (text.size() < least || text.size() > most) return false;
  for (char c : text)
    if (!allowed(static_cast<unsigned char>(c))) return false;
  return true;
}

bool digits(std::string const& text, size_t least = 1, size_t most = 10) {
  return made_of(text, isdigit, least, most);
}
bool hex(std::string const& text, size_t least, size_t most) { return made_of(text, isxdigit, least, most); }

}  // namespace

bool parsable_codec(std::string const& codec) {
  for (char const* plain : {"ac-3", "ec-3", "Opus", "fLaC", "alac"})
    if (codec == plain) return true;
  std::vector<std::string> const p = parts_of(codec);
  if (p.empty() || codec.back() == '.') return false;
  std::string const& kind = p[0];
  if (kind == "avc1" || kind == "avc3") return p.size() == 2 && hex(p[1], 6, 6);
  if (kind == "hvc1" || kind == "hev1") {
    if (p.size() < 4 || p.size() > 10) return false;
    std::string profile = p[1];
    if (!profile.empty() && profile[0] >= 'A' && profile[0] <= 'C') profile = profile.substr(1);
    if (!digits(profile) || !hex(p[2], 1, 8) || p[3].size() < 2 || (p[3][0] != 'L' && p[3][0] != 'H') ||
        !digits(p[3].substr(1)))
      return false;
    for (size_t i = 4; i != p.size(); ++i)
      if (!hex(p[i], 1, 2)) return false;
    return true;
  }
  if (kind == "av01")
    return p.size() == 4 && digits(p[1], 1, 1) && p[2].size() == 3 && digits(p[2].substr(0, 2), 2, 2) &&
           (p[2][2] == 'M' || p[2][2] == 'H') && digits(p[3], 2, 2);
  if (kind == "vp09") return p.size() == 4 && digits(p[1], 2, 2) && digits(p[2], 2, 2) && digits(p[3], 2, 2);
  if (kind == "mp4a") return p.size() == 3 && p[1] == "40" && digits(p[2], 1, 3);
  return false;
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
      if (next != lines.size() && starts(lines[next], "#EXT-X-BYTERANGE:"))
        segment.range = lines[next++].substr(17);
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
      p.faults.push_back("EXTINF " + std::to_string(s.duration) + " rounds above the target " +
                         std::to_string(p.target));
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
    v.bandwidth = strtoull(attribute(line, "BANDWIDTH").c_str(), nullptr, 10);
    v.average_bandwidth = strtoull(attribute(line, "AVERAGE-BANDWIDTH").c_str(), nullptr, 10);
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
