/*
 * Reads the picture keys of a request's query into a picture_query_t, whose defaults stand for
 * keys that are not given. The text is cut at each '&' and then at the first '='; the name picks
 * the field and the range its value must keep. The first bad value ends the parse with a reason,
 * and fields set before it stay set. A key given twice takes its last value.
 */
#include "picture_query.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "picture_job.h"

namespace {

bool read_number(std::string const& value, double low, double high, double* out) {
  char* end = nullptr;
  double const v = strtod(value.c_str(), &end);
  // strtod takes an empty string, "nan" and "inf" without complaint, so each is refused here; *end
  // catches trailing text such as "5s".
  if (value.empty() || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  *out = v;
  return true;
}

bool read_count(std::string const& value, uint32_t low, uint32_t high, uint32_t* out) {
  // Digits only, as strtoul would accept a sign or spaces; nine digits at most (999999999) fit
  // uint32_t.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) return false;
  unsigned long const v = strtoul(value.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::optional<std::string> parse_picture_query(char const* args, picture_query_t* query) {
  if (args == nullptr) return std::nullopt;
  std::string const text = args;
  size_t from = 0;
  while (from <= text.size()) {
    // Without another '&', find gives npos and min turns it into the text's end; from then passes
    // the size and the loop stops.
    size_t const amp = std::min(text.find('&', from), text.size());
    std::string const pair = text.substr(from, amp - from);
    from = amp + 1;
    size_t const equals = pair.find('=');
    if (equals == std::string::npos) continue;
    std::string const key = pair.substr(0, equals);
    std::string const value = pair.substr(equals + 1);
    bool ok = true;
    if (key == "t")
      ok = read_number(value, 0, 1e9, &query->t);
    else if (key == "w")
      ok = read_count(value, 1, PICTURE_MAX_SIDE, &query->width) &&
           read_count(value, 1, PICTURE_MAX_SIDE, &query->board.tile_width);
    else if (key == "h")
      ok = read_count(value, 1, PICTURE_MAX_SIDE, &query->height);
    else if (key == "q")
      ok = read_count(value, 1, 95, &query->quality);
    else if (key == "every")
      ok = read_number(value, 0.1, 86400, &query->board.every);
    else if (key == "cols")
      ok = read_count(value, 1, 32, &query->board.cols);
    else if (key == "rows")
      ok = read_count(value, 1, 32, &query->board.rows);
    else
      continue;
    if (!ok) return "the picture's key " + key + " is out of its range";
  }
  return std::nullopt;
}
