// Strict parsing of the streaming names: a name that is almost right is
// not a streaming name (and falls back to what the module did before).
#include "stream_name.h"

#include <cstring>

namespace {

// A decimal number from 1 to UINT32_MAX without sign or leading zero;
// moves text past it. False leaves value unset.
bool parse_number(char const** text, uint32_t* value) {
  char const* p = *text;
  // Refusing a leading zero gives each number one spelling: "track-01.m3u8" is no name. An empty
  // text stops here too.
  if (*p < '1' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the text is;
    // 4294967296 is refused.
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  *text = p;
  return true;
}

// text starts with prefix: moves past it.
bool take(char const** text, char const* prefix) {
  size_t const n = strlen(prefix);
  // On a mismatch text stays where it was. strncmp stops at the terminator, so a name shorter than
  // the prefix is not read past its end.
  if (strncmp(*text, prefix, n) != 0) return false;
  *text += n;
  return true;
}

}  // namespace

// Tries the fixed names, then a sheet, then the forms with a track number, and each must match to
// the last character. A null or unmatched name returns with the default kind. stream_name writes
// the same spellings, so a change to one needs the same change in the other.
stream_name_t parse_stream_name(char const* name) {
  stream_name_t parsed;
  if (name == nullptr) return parsed;
  struct fixed_t {
    char const* name;
    stream_name_t::kind_t kind;
  };
  static fixed_t const fixed[] = {
      {"master.m3u8", stream_name_t::MASTER},
      {"manifest.mpd", stream_name_t::MPD},
      {"thumb.jpg", stream_name_t::THUMBNAIL},
      {"storyboard.vtt", stream_name_t::STORYBOARD},
      {"images.m3u8", stream_name_t::IMAGES},
  };
  for (fixed_t const& f : fixed) {
    if (strcmp(name, f.name) != 0) continue;
    parsed.kind = f.kind;
    return parsed;
  }
  char const* sheet = name;
  if (take(&sheet, "storyboard-") && parse_number(&sheet, &parsed.segment) && strcmp(sheet, ".jpg") == 0) {
    parsed.kind = stream_name_t::SHEET;
    return parsed;
  }
  // A failed sheet match may have stored its number already: "storyboard-3.png" leaves 3 here.
  parsed.segment = 0;
  struct form_t {
    char const* prefix;
    bool segment;  // "-N" after the track
    char const* suffix;
    stream_name_t::kind_t kind;
  };
  static form_t const forms[] = {
      {"track-", false, ".m3u8", stream_name_t::MEDIA_PLAYLIST},
      {"iframes-", false, ".m3u8", stream_name_t::IFRAME_PLAYLIST},
      {"init-", false, ".mp4", stream_name_t::INIT},
      {"seg-", true, ".m4s", stream_name_t::SEGMENT},
      {"seg-", true, ".vtt", stream_name_t::WEBVTT},
  };
  for (form_t const& form : forms) {
    char const* p = name;
    // Each form starts again from the whole name with fresh numbers. "seg-2-7.vtt" first fails on
    // ".m4s" with 2 and 7 read, then is parsed anew by the last form and matches.
    stream_name_t got;
    if (!take(&p, form.prefix) || !parse_number(&p, &got.track)) continue;
    // A form without a segment leaves any "-N" in place, so "track-1-2.m3u8" fails the suffix
    // comparison.
    if (form.segment && (!take(&p, "-") || !parse_number(&p, &got.segment))) continue;
    if (strcmp(p, form.suffix) != 0) continue;
    got.kind = form.kind;
    return got;
  }
  return parsed;
}

// Builds the name parse_stream_name reads back. The numbers are not checked: they must be at least
// 1, as a 0 yields a name the parser refuses.
std::string stream_name(stream_name_t const& name) {
  std::string const track = std::to_string(name.track);
  switch (name.kind) {
    case stream_name_t::MASTER:
      return "master.m3u8";
    case stream_name_t::MPD:
      return "manifest.mpd";
    case stream_name_t::MEDIA_PLAYLIST:
      return "track-" + track + ".m3u8";
    case stream_name_t::IFRAME_PLAYLIST:
      return "iframes-" + track + ".m3u8";
    case stream_name_t::INIT:
      return "init-" + track + ".mp4";
    case stream_name_t::SEGMENT:
      return "seg-" + track + "-" + std::to_string(name.segment) + ".m4s";
    case stream_name_t::WEBVTT:
      return "seg-" + track + "-" + std::to_string(name.segment) + ".vtt";
    case stream_name_t::THUMBNAIL:
      return "thumb.jpg";
    case stream_name_t::STORYBOARD:
      return "storyboard.vtt";
    case stream_name_t::SHEET:
      return "storyboard-" + std::to_string(name.segment) + ".jpg";
    case stream_name_t::IMAGES:
      return "images.m3u8";
    case stream_name_t::NONE:
    default:
      return "";
  }
}
