// Request options: the query string of one request, parsed into
// mp4_split_options_t.
#define MP4_UNIT "moov"

#include "split.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mp4_io.h"

int ends_with(char const* str, char const* tail) {
  size_t const str_length = strlen(str);
  size_t const tail_length = strlen(tail);
  if (tail_length > str_length) return 0;
  return memcmp(str + str_length - tail_length, tail, tail_length) == 0 ? 1 : 0;
}

namespace {

// The keys in the order they are tried; a key matches every name it is a
// prefix of, and the first such name wins. New keys go last, so that every
// abbreviation keeps the meaning it had.
enum option_name {
  OPTION_CLIENT,
  OPTION_START,
  OPTION_END,
  OPTION_VBEGIN,
  OPTION_VEND,
  OPTION_ADAPTIVE,
  OPTION_BITRATE,
  OPTION_VIDEO,
  OPTION_AUDIO,
  OPTION_FORMAT,
  OPTION_INPUT,
  OPTION_EXACT,
  OPTION_NONE,
};

char const* const option_names[] = {"client", "start", "end",   "vbegin", "vend",  "adaptive",
                                    "bitrate", "video", "audio", "format", "input", "exact"};

// True when the first length characters of text are a prefix of name.
bool is_prefix_of(char const* text, size_t length, char const* name) {
  return length <= strlen(name) && memcmp(text, name, length) == 0;
}

option_name find_option(char const* key, size_t key_length) {
  for (int i = OPTION_CLIENT; i != OPTION_NONE; ++i)
    if (is_prefix_of(key, key_length, option_names[i])) return static_cast<option_name>(i);
  return OPTION_NONE;
}

// strtod narrowed to single precision; a magnitude beyond the float range
// becomes an infinity rather than an undefined conversion.
float read_seconds(char const* value) {
  double const seconds = strtod(value, nullptr);
  if (seconds > FLT_MAX) return HUGE_VALF;
  if (seconds < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(seconds);
}

struct window_t {
  float vbegin = 0;
  float vend = 0;
};

void apply_option(mp4_split_options_t* options, window_t* window, option_name name, char const* value,
                  size_t value_length) {
  switch (name) {
    // Accepted for the players that send them; nothing depends on them.
    case OPTION_CLIENT:
    case OPTION_BITRATE: break;
    case OPTION_START:
      options->start = read_seconds(value);
      options->start_offset = atoi64(value);
      break;
    case OPTION_END: options->end = read_seconds(value); break;
    case OPTION_VBEGIN: window->vbegin = read_seconds(value); break;
    case OPTION_VEND: window->vend = read_seconds(value); break;
    case OPTION_ADAPTIVE: options->adaptive = 1; break;
    case OPTION_VIDEO:
    case OPTION_AUDIO:
      options->index_lookup = 1;
      options->fragment_key = atoi64(value);
      break;
    case OPTION_FORMAT:
      if (is_prefix_of(value, value_length, "flv"))
        options->output_format = OUTPUT_FORMAT_FLV;
      else if (is_prefix_of(value, value_length, "ts"))
        options->output_format = OUTPUT_FORMAT_TS;
      break;
    case OPTION_INPUT:
      if (is_prefix_of(value, value_length, "flv")) options->input_format = INPUT_FORMAT_FLV;
      break;
    // "exact=0" cuts at keyframes where the directory cuts exactly.
    case OPTION_EXACT:
      options->exact_cut = strcmp(value, "0") != 0 ? 1 : 0;
      options->exact_asked = 1;
      break;
    case OPTION_NONE: break;
  }
}

// One pair "key=value" (no terminator inside); false when the value cannot
// be copied.
bool parse_pair(mp4_split_options_t* options, window_t* window, char const* pair, size_t length) {
  char const* equals = nullptr;
  for (char const* p = pair; p != pair + length; ++p)
    if (*p == '=') equals = p;
  if (equals == nullptr) return true;
  option_name const name = find_option(pair, static_cast<size_t>(equals - pair));
  if (name == OPTION_NONE) return true;
  size_t const value_length = static_cast<size_t>(pair + length - (equals + 1));
  // The number readers need a terminated copy of the value.
  std::unique_ptr<char[]> value(new (std::nothrow) char[value_length + 1]);
  if (!value) return false;
  memcpy(value.get(), equals + 1, value_length);
  value[value_length] = '\0';
  apply_option(options, window, name, value.get(), value_length);
  return true;
}

}  // namespace

int mp4_split_options_set(mp4_split_options_t* options, char const* args_data, unsigned int args_size) {
  window_t window;
  if (args_data == nullptr) args_size = 0;
  char const* const end = args_data + args_size;
  char const* pair = args_data;
  if (args_size != 0 && *pair == '?') ++pair;
  for (char const* p = pair;; ++p) {
    if (p == end || *p == '&' || *p == '\0') {
      if (!parse_pair(options, &window, pair, static_cast<size_t>(p - pair))) return 0;
      if (p == end) break;
      pair = p + 1;
    }
  }

  options->start = options->start + window.vbegin;
  options->end = options->end != 0 ? options->end + window.vbegin : window.vend;

  // Times that are not finite numbers are accepted as read: the split turns
  // them into movie ticks with saturation (NaN and negatives to 0).
  if (window.vbegin != 0 && (options->start < window.vbegin || (options->end != 0 && options->end < window.vbegin)))
    return 0;
  if (window.vend != 0 && (options->start > window.vend || (options->end != 0 && options->end > window.vend)))
    return 0;
  return 1;
}
