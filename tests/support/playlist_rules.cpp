/*
 * Checks HLS playlists and DASH manifests given as text and collects what breaks the rules as
 * readable faults in the returned object. The two playlist parsers split the text into lines and
 * read tags by prefix, keeping the values for the tests to look at. The manifest parser works in
 * two stages: a small XML reader gathers the elements, then a table of rules checks their
 * attributes, and the second stage runs only when the first found no fault. Codec strings of both
 * formats go through parsable_codec.
 */
#include "playlist_rules.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace lt {

namespace {

// Empty lines are dropped, so the parsers can take entry i + 1 as the next meaningful line and
// read its first character. A carriage return is kept and makes exact comparisons fail.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can only match at the start, so the rest of the line is not
// scanned.
bool starts(std::string const& line, char const* prefix) { return line.rfind(prefix, 0) == 0; }

// The value of a quoted or plain attribute of a tag line, "" if absent.
std::string attribute(std::string const& line, std::string const& name) {
  // The name must follow the tag's colon or a comma. Otherwise BANDWIDTH would be found inside
  // AVERAGE-BANDWIDTH: in "AVERAGE-BANDWIDTH=900,BANDWIDTH=1000" only the second one has a comma
  // right before it.
  for (char const* before : {":", ","}) {
    size_t at = line.find(before + name + "=");
    if (at == std::string::npos) continue;
    // Past the separator, the name and the equals sign.
    at += name.size() + 2;
    // A quoted value runs to its closing quote, so the commas of a CODECS list stay in it.
    if (at < line.size() && line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    // Without a further comma the length becomes huge and substr cuts it at the end of the line.
    return line.substr(at, line.find(',', at) - at);
  }
  return "";
}

// Empty parts in the middle are kept, but a trailing dot adds none: "a.b." gives two parts.
// Callers who care must look at the last character themselves.
std::vector<std::string> parts_of(std::string const& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  return parts;
}

// Both limits are inclusive. The characters go to the ctype function as unsigned char, since a
// negative value would be undefined there.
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

// Says whether a codec string has the exact shape expected of its kind, without judging whether
// the values make sense together. Names are compared with their case, and an unknown kind is
// refused.
bool parsable_codec(std::string const& codec) {
  for (char const* plain : {"ac-3", "ec-3", "Opus", "fLaC", "alac"})
    if (codec == plain) return true;
  std::vector<std::string> const p = parts_of(codec);
  // The empty string has no parts, so back() is not called on it. The dot is tested here because
  // parts_of drops it.
  if (p.empty() || codec.back() == '.') return false;
  std::string const& kind = p[0];
  // Profile, constraint flags and level, two hex digits each, as in avc1.64001f.
  if (kind == "avc1" || kind == "avc3") return p.size() == 2 && hex(p[1], 6, 6);
  if (kind == "hvc1" || kind == "hev1") {
    // Kind, profile, compatibility flags and tier with level, then up to six constraint bytes.
    // "hvc1.2.4.L123.B0" has five parts and passes.
    if (p.size() < 4 || p.size() > 10) return false;
    std::string profile = p[1];
    // A letter A to C for the profile space may precede the profile number. A letter alone leaves
    // an empty string, which digits refuses.
    if (!profile.empty() && profile[0] >= 'A' && profile[0] <= 'C') profile = profile.substr(1);
    if (!digits(profile) || !hex(p[2], 1, 8) || p[3].size() < 2 || (p[3][0] != 'L' && p[3][0] != 'H') ||
        !digits(p[3].substr(1)))
      return false;
    for (size_t i = 4; i != p.size(); ++i)
      if (!hex(p[i], 1, 2)) return false;
    return true;
  }
  // Only the short form of four parts, such as av01.0.08M.10; one with the optional colour fields
  // is refused.
  if (kind == "av01")
    return p.size() == 4 && digits(p[1], 1, 1) && p[2].size() == 3 && digits(p[2].substr(0, 2), 2, 2) &&
           (p[2][2] == 'M' || p[2][2] == 'H') && digits(p[3], 2, 2);
  if (kind == "vp09") return p.size() == 4 && digits(p[1], 2, 2) && digits(p[2], 2, 2) && digits(p[3], 2, 2);
  // Only object type 40, MPEG-4 audio, followed by the audio object type, as in mp4a.40.2.
  if (kind == "mp4a") return p.size() == 3 && p[1] == "40" && digits(p[2], 1, 3);
  return false;
}

// Reads a media playlist in one pass and then judges it as a whole, because most rules depend on
// tags that may stand anywhere. A fault does not stop the pass, so one call can report several.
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
      // The conversion stops at the comma after the number: "6.006," gives 6.006.
      segment.duration = std::stod(line.substr(8));
      size_t next = i + 1;
      // A byte range counts only directly after the EXTINF line; next then moves on to where the
      // URI must be.
      if (next != lines.size() && starts(lines[next], "#EXT-X-BYTERANGE:"))
        segment.range = lines[next++].substr(17);
      if (next == lines.size() || lines[next][0] == '#') {
        p.faults.push_back("EXTINF without a URI: " + line);
      } else {
        segment.uri = lines[next];
      }
      // Kept even without a URI, so the segment count matches the EXTINF count.
      p.segments.push_back(segment);
    }
  }
  if (!version) p.faults.push_back("no EXT-X-VERSION");
  if (!vod || !end) p.faults.push_back("not a VOD playlist with EXT-X-ENDLIST");
  if (p.target <= 0) p.faults.push_back("no EXT-X-TARGETDURATION");
  // WebVTT segments stand alone; fragments need their init segment.
  size_t vtt = 0;
  for (PlaylistSegment const& s : p.segments) {
    // The query is cut off first, so "a.vtt?x=1" still counts as WebVTT.
    std::string const path = s.uri.substr(0, s.uri.find('?'));
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".vtt") == 0) ++vtt;
  }
  // False for a playlist without segments, which is therefore also asked for an EXT-X-MAP.
  p.webvtt = vtt != 0 && vtt == p.segments.size();
  if (vtt != 0 && !p.webvtt) p.faults.push_back("WebVTT segments mixed with others");
  if (p.webvtt && !p.map_uri.empty()) p.faults.push_back("EXT-X-MAP before WebVTT segments");
  if (!p.webvtt && p.map_uri.empty()) p.faults.push_back("no EXT-X-MAP with a URI");
  if (p.segments.empty()) p.faults.push_back("no segment");
  // HLS compares the duration rounded to the nearest integer. With a target of 6, 6.4 rounds to 6
  // and passes, while 6.5 rounds to 7 and is a fault.
  for (PlaylistSegment const& s : p.segments)
    if (std::lround(s.duration) > p.target)
      p.faults.push_back("EXTINF " + std::to_string(s.duration) + " rounds above the target " +
                         std::to_string(p.target));
  return p;
}

namespace {

// The attributes of a multivariant playlist's tag line that have a form
// of their own, where the line has them.
void check_forms(std::string const& line, std::vector<std::string>* faults) {
  struct form_t {
    char const* name;
    char const* expression;
  };
  static form_t const forms[] = {
      {"RESOLUTION", "[1-9][0-9]*x[1-9][0-9]*"},
      {"FRAME-RATE", "[0-9]+(\\.[0-9]+)?"},
      {"CHANNELS", "[1-9][0-9]*(/.*)?"},  // the count, then what Apple adds after a slash
  };
  for (form_t const& f : forms) {
    // Absent and empty look the same here and both pass. The expression must match the whole
    // value: "23.976" is a frame rate, "24." is not.
    std::string const value = attribute(line, f.name);
    if (!value.empty() && !std::regex_match(value, std::regex(f.expression)))
      faults->push_back(std::string(f.name) + "=" + value + " is not of its form: " + line);
  }
}

}  // namespace

// Reads the renditions, I-frame variants and variants of a multivariant playlist. An entry with a
// missing attribute is reported and still stored with an empty string, so the lists keep one entry
// per tag.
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
      // The five rendition lists grow together: the same index in each describes the same
      // rendition, which the group check at the end depends on.
      p.rendition_uris.push_back(uri);
      p.rendition_channels.push_back(attribute(line, "CHANNELS"));
      p.rendition_types.push_back(attribute(line, "TYPE"));
      p.rendition_groups.push_back(attribute(line, "GROUP-ID"));
      p.rendition_languages.push_back(attribute(line, "LANGUAGE"));
      check_forms(line, &p.faults);
    }
    if (starts(line, "#EXT-X-I-FRAME-STREAM-INF:")) {
      std::string const uri = attribute(line, "URI");
      if (uri.empty() || attribute(line, "BANDWIDTH").empty() || attribute(line, "CODECS").empty())
        p.faults.push_back("I-frame variant without URI, BANDWIDTH or CODECS: " + line);
      // An I-frame variant carries its URI as an attribute, whereas an ordinary variant has it on
      // the following line.
      p.iframe_uris.push_back(uri);
      p.iframe_resolutions.push_back(attribute(line, "RESOLUTION"));
      check_forms(line, &p.faults);
    }
    if (!starts(line, "#EXT-X-STREAM-INF:")) continue;
    Variant v;
    v.codecs = attribute(line, "CODECS");
    v.audio_group = attribute(line, "AUDIO");
    v.subtitle_group = attribute(line, "SUBTITLES");
    v.resolution = attribute(line, "RESOLUTION");
    v.frame_rate = attribute(line, "FRAME-RATE");
    check_forms(line, &p.faults);
    // A missing value becomes 0 here; its absence is reported separately below.
    v.bandwidth = strtoull(attribute(line, "BANDWIDTH").c_str(), nullptr, 10);
    v.average_bandwidth = strtoull(attribute(line, "AVERAGE-BANDWIDTH").c_str(), nullptr, 10);
    if (attribute(line, "BANDWIDTH").empty()) p.faults.push_back("variant without BANDWIDTH: " + line);
    if (v.codecs.empty()) p.faults.push_back("variant without CODECS: " + line);
    // Split at commas without trimming, so a space after a comma makes the next codec a fault.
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
  // Each group a variant names holds renditions of its type.
  for (Variant const& v : p.variants) {
    // Done after all lines are read, as a rendition may stand below the variant that names its
    // group. A variant without a group is not asked for one.
    for (auto const& [type, group] :
         {std::pair<char const*, std::string const&>{"AUDIO", v.audio_group},
          std::pair<char const*, std::string const&>{"SUBTITLES", v.subtitle_group}}) {
      bool found = false;
      for (size_t r = 0; r != p.rendition_types.size(); ++r)
        found = found || (p.rendition_types[r] == type && p.rendition_groups[r] == group);
      if (!group.empty() && !found)
        p.faults.push_back(std::string("no ") + type + " rendition in group " + group);
    }
  }
  return p;
}

namespace {

// The whole value has to match, so the expressions need no anchors.
bool pattern(std::string const& value, char const* expression) {
  return std::regex_match(value, std::regex(expression));
}

// A decimal of at most `most` (XML Schema allows a plus sign).
bool unsigned_up_to(std::string const& value, uint64_t most) {
  // Checked first because strtoull would also take leading spaces and a minus sign, wrapping the
  // negative number to a large one.
  if (!pattern(value, "\\+?[0-9]+")) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good value. For 64 bits this is the only limit that can fail: 18446744073709551616 is
  // caught here and not by the comparison.
  errno = 0;
  unsigned long long const v = std::strtoull(value.c_str(), nullptr, 10);
  return errno != ERANGE && v <= most;
}

bool unsigned_int(std::string const& v) { return unsigned_up_to(v, UINT32_MAX); }
bool unsigned_long(std::string const& v) { return unsigned_up_to(v, UINT64_MAX); }
// Signed, unlike the others: the repeat count of an S element may be -1.
bool integer(std::string const& v) { return pattern(v, "[+-]?[0-9]+"); }
bool boolean(std::string const& v) { return v == "true" || v == "false" || v == "1" || v == "0"; }
bool any_string(std::string const&) { return true; }

// PnYnMnDTnHnMnS, each part optional but one, no T without a time.
bool duration(std::string const& v) {
  // Every part is optional in the expression, so "P" and "PT" would match it; the digit test
  // refuses them. "P1DT" has a digit and is refused for its final T. "PT6.5S" passes.
  return pattern(v,
                 "-?P([0-9]+Y)?([0-9]+M)?([0-9]+D)?"
                 "(T([0-9]+H)?([0-9]+M)?([0-9]+(\\.[0-9]+)?S)?)?") &&
         v.find_first_of("0123456789") != std::string::npos && v.back() != 'T';
}

// A whole number or a fraction with a non-zero denominator: 30000/1001 passes, 29.97 and 25/0 do
// not.
bool frame_rate(std::string const& v) { return pattern(v, "[0-9]+(/[1-9][0-9]*)?"); }
// Either side may be empty, so ":" alone passes.
bool ratio(std::string const& v) { return pattern(v, "[0-9]*:[0-9]*"); }
bool language(std::string const& v) { return pattern(v, "[a-zA-Z]{1,8}(-[a-zA-Z0-9]{1,8})*"); }
// A scheme's identifier: an absolute URI.
bool absolute_uri(std::string const& v) { return pattern(v, "[A-Za-z][A-Za-z0-9+.-]*:[^\\s]+"); }
bool no_whitespace(std::string const& v) { return pattern(v, "[^\\s]*"); }
bool sap(std::string const& v) { return unsigned_up_to(v, 6); }
// Either a number or a truth value, as the alignment attributes take both.
bool conditional_uint(std::string const& v) { return unsigned_int(v) || boolean(v); }
bool profiles(std::string const& v) { return pattern(v, "[^,\\s]+(,[^,\\s]+)*"); }
bool presentation(std::string const& v) { return v == "static" || v == "dynamic"; }
bool content(std::string const& v) { return pattern(v, "text|image|audio|video|application|font"); }
// type/subtype (RFC 6838).
bool mime(std::string const& v) { return pattern(v, "[a-z]+/[A-Za-z0-9.+-]+"); }
// A StringVectorType of sample rates: one, or the two of HE-AAC.
bool sampling_rate(std::string const& v) { return pattern(v, "[0-9]+( [0-9]+)?"); }
bool mpd_namespace(std::string const& v) { return v == "urn:mpeg:dash:schema:mpd:2011"; }

// RFC 6381's list, each as browsers spell it.
bool codecs(std::string const& v) {
  // getline gives no empty last entry, so a trailing comma has to be caught here. A doubled comma
  // does give an empty codec, which parsable_codec refuses.
  if (v.empty() || v.back() == ',') return false;
  std::istringstream in(v);
  for (std::string codec; std::getline(in, codec, ',');)
    if (!parsable_codec(codec) && codec != "opus" && codec != "flac") return false;
  return true;
}

// A SegmentTemplate URL: each $…$ one of the template's identifiers (a
// number's with a printf width), or $$.
bool url_template(std::string const& v) {
  // Takes the text apart pair by pair. In "$RepresentationID$-$Number%05d$.m4s" the names are
  // "RepresentationID" and "Number%05d", and both pass. A template without a dollar sign passes
  // too.
  std::string rest = v;
  for (size_t at = rest.find('$'); at != std::string::npos; at = rest.find('$')) {
    size_t const end = rest.find('$', at + 1);
    // A dollar sign without its partner.
    if (end == std::string::npos) return false;
    std::string const name = rest.substr(at + 1, end - at - 1);
    // An empty name is the escape $$. RepresentationID stands apart because it takes no width.
    if (!name.empty() && name != "RepresentationID" &&
        !pattern(name, "(Number|Bandwidth|Time|SubNumber)(%0[0-9]+d)?"))
      return false;
    // Continues behind the closing sign, which would otherwise open the next pair.
    rest = rest.substr(end + 1);
  }
  return true;
}

// One row of the table: an attribute an element may have, the check for its value and whether it
// must be there. An attribute without a row is a fault, so a new one in the manifests needs a row
// here.
struct attribute_rule_t {
  char const* element;
  char const* attribute;
  char const* type;  // the schema's name, for the fault's text
  bool (*valid)(std::string const&);
  bool required;
};

// The MPD schema's types of the attributes a manifest may carry here.
// RepresentationBaseType's attributes go on adaptation sets and
// representations alike.
std::vector<attribute_rule_t> const& attribute_rules() {
  // Built once and kept for the life of the program, so pointers to its rows stay valid.
  static std::vector<attribute_rule_t> const rules = [] {
    std::vector<attribute_rule_t> r = {
        {"MPD", "xmlns", "the MPD namespace", mpd_namespace, true},
        {"MPD", "profiles", "ListOfProfilesType", profiles, true},
        {"MPD", "type", "PresentationType", presentation, false},
        {"MPD", "mediaPresentationDuration", "xs:duration", duration, false},
        {"MPD", "minBufferTime", "xs:duration", duration, true},
        {"MPD", "id", "xs:string", any_string, false},
        {"Period", "id", "xs:string", any_string, false},
        {"Period", "start", "xs:duration", duration, false},
        {"Period", "duration", "xs:duration", duration, false},
        {"AdaptationSet", "id", "xs:unsignedInt", unsigned_int, false},
        {"AdaptationSet", "contentType", "ContentType", content, false},
        {"AdaptationSet", "lang", "xs:language", language, false},
        {"AdaptationSet", "segmentAlignment", "ConditionalUintType", conditional_uint, false},
        {"AdaptationSet", "subsegmentAlignment", "ConditionalUintType", conditional_uint, false},
        {"AdaptationSet", "bitstreamSwitching", "xs:boolean", boolean, false},
        {"Representation", "id", "StringNoWhitespaceType", no_whitespace, true},
        {"Representation", "bandwidth", "xs:unsignedInt", unsigned_int, true},
        {"Role", "schemeIdUri", "xs:anyURI", absolute_uri, true},
        {"Role", "value", "xs:string", any_string, false},
        {"EssentialProperty", "schemeIdUri", "xs:anyURI", absolute_uri, true},
        {"EssentialProperty", "value", "xs:string", any_string, false},
        {"AudioChannelConfiguration", "schemeIdUri", "xs:anyURI", absolute_uri, true},
        {"AudioChannelConfiguration", "value", "xs:string", any_string, false},
        {"SegmentTemplate", "timescale", "xs:unsignedInt", unsigned_int, false},
        {"SegmentTemplate", "startNumber", "xs:unsignedInt", unsigned_int, false},
        {"SegmentTemplate", "duration", "xs:unsignedInt", unsigned_int, false},
        {"SegmentTemplate", "presentationTimeOffset", "xs:unsignedLong", unsigned_long, false},
        {"SegmentTemplate", "initialization", "URL template", url_template, false},
        {"SegmentTemplate", "media", "URL template", url_template, false},
        {"S", "t", "xs:unsignedLong", unsigned_long, false},
        {"S", "n", "xs:unsignedLong", unsigned_long, false},
        {"S", "d", "xs:unsignedLong", unsigned_long, true},
        {"S", "r", "xs:integer", integer, false},
    };
    // The shared attributes get a row for each of the two elements, since the lookup compares
    // element names exactly.
    for (char const* element : {"AdaptationSet", "Representation"}) {
      std::vector<attribute_rule_t> const base = {
          {element, "mimeType", "xs:string (a media type)", mime, false},
          {element, "codecs", "xs:string (RFC 6381 codecs)", codecs, false},
          {element, "width", "xs:unsignedInt", unsigned_int, false},
          {element, "height", "xs:unsignedInt", unsigned_int, false},
          {element, "sar", "RatioType", ratio, false},
          {element, "frameRate", "FrameRateType", frame_rate, false},
          {element, "audioSamplingRate", "StringVectorType (sample rates)", sampling_rate, false},
          {element, "startWithSAP", "SAPType", sap, false},
      };
      r.insert(r.end(), base.begin(), base.end());
    }
    return r;
  }();
  return rules;
}

// An element is known when some rule names it. SegmentTimeline has no attributes and so no rule,
// which is why it is named here; an attribute on it is reported as a fault.
bool known_element(std::string const& name) {
  if (name == "SegmentTimeline") return true;
  for (attribute_rule_t const& rule : attribute_rules())
    if (name == rule.element) return true;
  return false;
}

// An attribute value with its entities decoded; false at a '<' or an
// entity XML does not know.
bool decoded(std::string const& raw, std::string* out) {
  // On failure the part decoded so far stays in out.
  out->clear();
  for (size_t i = 0; i != raw.size(); ++i) {
    if (raw[i] == '<') return false;
    if (raw[i] != '&') {
      *out += raw[i];
      continue;
    }
    size_t const end = raw.find(';', i);
    if (end == std::string::npos) return false;
    std::string const name = raw.substr(i + 1, end - i - 1);
    static std::map<std::string, char> const named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    auto const found = named.find(name);
    if (found != named.end()) {
      *out += found->second;
    } else if (pattern(name, "#[0-9]{1,7}|#x[0-9A-Fa-f]{1,6}")) {
      *out += '?';  // a character reference: the character itself matters to no check
    } else {
      return false;
    }
    // The loop's own step then passes the semicolon. In "a&amp;b" the entity spans 1 to 5, and
    // reading goes on at 6 with the b.
    i = end;
  }
  return true;
}

// Digits, hyphens and dots may follow in a name but not begin it. The colon is allowed, so a
// prefixed name is read as one word.
bool name_char(char c, bool first) {
  return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && (isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'));
}

// The elements of the text, or a fault where it is no XML a manifest
// writes.
void parse_elements(std::string const& text, Manifest* m) {
  // The position in the text, shared by the two helpers below, which move it forward. Comments,
  // CDATA and text between tags are not accepted: each ends the reading with a fault.
  size_t at = 0;
  if (starts(text, "<?xml")) {
    at = text.find("?>");
    if (at == std::string::npos) {
      m->faults.push_back("an XML declaration without its end");
      return;
    }
    at += 2;
  }
  auto space = [&] {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  // Returns an empty string and stays in place when no name starts here; the callers turn that
  // into a fault.
  auto name = [&] {
    size_t const begin = at;
    while (at < text.size() && name_char(text[at], at == begin)) ++at;
    return text.substr(begin, at - begin);
  };
  // The names of the elements still open, innermost last. An end tag must match the last one,
  // which enforces proper nesting.
  std::vector<std::string> open;
  size_t roots = 0;
  for (;;) {
    space();
    if (at == text.size()) break;
    if (text[at] != '<') {
      m->faults.push_back("text outside the elements at " + std::to_string(at));
      return;
    }
    ++at;
    if (at < text.size() && text[at] == '/') {
      ++at;
      std::string const closed = name();
      space();
      if (open.empty() || open.back() != closed || at == text.size() || text[at] != '>') {
        m->faults.push_back("</" + closed + "> closes no open element");
        return;
      }
      open.pop_back();
      ++at;
      continue;
    }
    ManifestElement element;
    element.name = name();
    if (element.name.empty()) {
      m->faults.push_back("a tag without a name at " + std::to_string(at));
      return;
    }
    // An element that starts while none is open is a root; the count is judged at the end.
    if (open.empty()) ++roots;
    bool closed = false;
    for (;;) {
      size_t const before = at;
      space();
      if (at == text.size()) {
        m->faults.push_back("<" + element.name + " without its end");
        return;
      }
      if (text[at] == '>' || text.compare(at, 2, "/>") == 0) {
        // For a self-closing tag, which has no end tag to come and so must not go on the stack.
        closed = text[at] == '/';
        at += closed ? 2 : 1;
        break;
      }
      std::string const attribute = name();
      if (attribute.empty() || at == before || at + 1 >= text.size() || text[at] != '=' ||
          text[at + 1] != '"') {
        m->faults.push_back("<" + element.name + "> has an attribute that is not name=\"value\"");
        return;
      }
      at += 2;
      size_t const end = text.find('"', at);
      if (end == std::string::npos) {
        m->faults.push_back(element.name + "@" + attribute + " has no closing quote");
        return;
      }
      std::string value;
      // The closing quote is known, so a bad value is noted and reading goes on, unlike the faults
      // that return.
      if (!decoded(text.substr(at, end - at), &value))
        m->faults.push_back(element.name + "@" + attribute + " has a '<' or an unknown entity");
      // emplace does not overwrite, so the first of two equal names keeps its value.
      if (!element.attributes.emplace(attribute, value).second)
        m->faults.push_back(element.name + "@" + attribute + " twice");
      at = end + 1;
    }
    // The name is copied before the element is moved away on the next line.
    if (!closed) open.push_back(element.name);
    // Stored at the start tag, so elements are in document order and the root comes first.
    m->elements.push_back(std::move(element));
  }
  // Only the innermost open element is named.
  if (!open.empty()) m->faults.push_back("<" + open.back() + "> is not closed");
  if (roots != 1) m->faults.push_back(std::to_string(roots) + " root elements");
}

}  // namespace

// Collects the values in document order. Elements without the attribute are left out, so positions
// in the result need not match those of the elements.
std::vector<std::string> Manifest::values(std::string const& element, std::string const& attribute) const {
  std::vector<std::string> found;
  for (ManifestElement const& e : elements) {
    auto const a = e.attributes.find(attribute);
    if (e.name == element && a != e.attributes.end()) found.push_back(a->second);
  }
  return found;
}

// Reads the elements, then checks each against the rule table in three steps: the attributes it
// has, the required ones it lacks and the type its scheme gives a value.
Manifest parse_manifest(std::string const& text) {
  Manifest m;
  parse_elements(text, &m);
  // Malformed text may have left the list of elements incomplete, and checking it would add
  // misleading faults.
  if (!m.faults.empty()) return m;
  if (m.elements.empty() || m.elements[0].name != "MPD") m.faults.push_back("the root is not MPD");
  for (ManifestElement const& e : m.elements) {
    if (!known_element(e.name)) {
      m.faults.push_back("<" + e.name + "> is none of the manifest's elements");
      // No rules exist for its attributes, so each would only repeat the fault.
      continue;
    }
    for (auto const& [name, value] : e.attributes) {
      attribute_rule_t const* rule = nullptr;
      for (attribute_rule_t const& r : attribute_rules())
        if (e.name == r.element && name == r.attribute) rule = &r;
      if (rule == nullptr) {
        m.faults.push_back(e.name + "@" + name + " is no attribute of " + e.name);
      } else if (!rule->valid(value)) {
        m.faults.push_back(e.name + "@" + name + "=\"" + value + "\" is no " + rule->type);
      }
    }
    // A separate pass over the rules, as the loop above sees only attributes that are present.
    for (attribute_rule_t const& r : attribute_rules())
      if (r.required && e.name == r.element && e.attributes.count(r.attribute) == 0)
        m.faults.push_back(e.name + " without its " + r.attribute);
    // The channel configuration's scheme gives its value a type: a count.
    auto const scheme = e.attributes.find("schemeIdUri");
    if (e.name == "AudioChannelConfiguration" && scheme != e.attributes.end() &&
        scheme->second == "urn:mpeg:dash:23003:3:audio_channel_configuration:2011") {
      auto const value = e.attributes.find("value");
      // The order matters: unsigned_int ensures digits within 32 bits, so stoul cannot throw. "6"
      // passes, "0" is a fault.
      if (value == e.attributes.end() || !unsigned_int(value->second) || std::stoul(value->second) == 0)
        m.faults.push_back("AudioChannelConfiguration@value is no channel count");
    }
  }
  return m;
}

}  // namespace lt
