/*
 * Converts between text and a count of nanoseconds since 1970, with integer arithmetic throughout
 * so that no digit is lost to rounding. The parsers walk a NUL-terminated string with one pointer
 * that the digit and fraction helpers advance, and they write the result only once the whole text
 * has been accepted. Dates go through a day count in both directions: parsing builds it from year,
 * month and day, and formatting takes it apart again. Nothing is kept between calls.
 */
#include "wall_time.h"

#include <cstdio>

namespace {

constexpr wall_ns_t NS_PER_MS = 1000000;

// Reads exactly n digits at *p.
bool take_digits(char const*& p, int n, int64_t* value) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i, ++p) {
    // The terminating NUL fails this test too, so a text that is too short stops here and is not
    // read past its end.
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}

// A fraction after the point: at least one digit, nanoseconds kept.
bool take_fraction(char const*& p, int64_t* ns) {
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Digits past the ninth are still stepped over, so that the caller's check for trailing text
    // looks at what follows the fraction.
    if (digits < 9) {
      v = v * 10 + (*p - '0');
      ++digits;
    }
  }
  // Scales to nanoseconds: ".25" leaves v = 25 after two digits, and seven more factors of ten
  // make it 250000000.
  for (; digits < 9; ++digits) v *= 10;
  *ns = v;
  return true;
}

// The month indexes the table, so it must already be 1 to 12; parse_rfc3339 tests that earlier in
// the same condition.
unsigned days_in_month(int64_t year, unsigned month) {
  static unsigned const days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The last second whose nanoseconds, a fraction included, a wall_ns_t holds:
// 2262-04-11T23:47:15Z (a later one would wrap into the past).
constexpr int64_t MAX_EPOCH_SECONDS = (INT64_MAX - (WALL_NS_PER_SECOND - 1)) / WALL_NS_PER_SECOND;

bool parse_epoch(char const* p, wall_ns_t* out) {
  int64_t seconds = 0;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    seconds = seconds * 10 + (*p - '0');
    // Tested after each digit, so a text of any length is refused long before the multiplication
    // could overflow.
    if (seconds > MAX_EPOCH_SECONDS) return false;
  }
  int64_t ns = 0;
  if (*p == '.' && !take_fraction(++p, &ns)) return false;
  if (*p != '\0') return false;
  *out = seconds * WALL_NS_PER_SECOND + ns;
  return true;
}

bool parse_rfc3339(char const* p, wall_ns_t* out) {
  int64_t year, month, day, hour, minute, second, ns = 0;
  if (!take_digits(p, 4, &year) || *p++ != '-' || !take_digits(p, 2, &month) || *p++ != '-' ||
      !take_digits(p, 2, &day))
    return false;
  if (*p != 'T' && *p != 't') return false;
  ++p;
  if (!take_digits(p, 2, &hour) || *p++ != ':' || !take_digits(p, 2, &minute) || *p++ != ':' ||
      !take_digits(p, 2, &second))
    return false;
  if (*p == '.' && !take_fraction(++p, &ns)) return false;
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int const sign = *p++ == '-' ? -1 : 1;
    int64_t oh, om;
    if (!take_digits(p, 2, &oh) || *p++ != ':' || !take_digits(p, 2, &om) || oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (*p != '\0') return false;
  // A leap second (:60) is read as the second after :59, as clocks show it.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  // Local time minus its offset is UTC: 14:05:00+01:00 becomes 13:05:00Z.
  int64_t const seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The year check alone is not enough, because the offset can move the moment:
  // 1970-01-01T00:30:00+01:00 comes to -1800 seconds.
  if (seconds < 0 || seconds > MAX_EPOCH_SECONDS) return false;
  *out = seconds * WALL_NS_PER_SECOND + ns;
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm: eras of 400 years from March 1st.
  year -= month <= 2;
  int64_t const era = (year >= 0 ? year : year - 399) / 400;
  unsigned const yoe = static_cast<unsigned>(year - era * 400);
  // Counting from March puts the leap day last in the year, so month lengths follow one formula:
  // April 1st gives (153 * 1 + 2) / 5 = 31.
  unsigned const doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool parse_wall_time(std::string const& text, wall_ns_t* out, std::string* reason) {
  bool const ok = text.find('-') == std::string::npos ? parse_epoch(text.c_str(), out)
                                                      : parse_rfc3339(text.c_str(), out);
  if (!ok && reason) *reason = "\"" + text.substr(0, 64) + "\" is neither an RFC 3339 time nor epoch seconds";
  return ok;
}

// The character filter lets "1.2.3" through; parse_epoch then refuses it at the second point.
bool parse_seconds(std::string const& text, int64_t* ns) {
  // Epoch seconds are seconds: the same digits, with a fraction, never a float.
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos && parse_epoch(text.c_str(), ns);
}

std::string format_wall_time(wall_ns_t t) {
  // Division truncates toward zero, so negative values are shifted first to round down: t = -1
  // gives ms = -1, then second -1 and millis 999, printed as 1969-12-31T23:59:59.999Z.
  int64_t const ms = (t >= 0 ? t : t - (NS_PER_MS - 1)) / NS_PER_MS;
  int64_t seconds = (ms >= 0 ? ms : ms - 999) / 1000;
  int64_t const millis = ms - seconds * 1000;
  int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  int64_t const in_day = seconds - days * 86400;
  // The inverse of days_from_civil.
  days += 719468;
  int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned const doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing: day 1460, the leap day ending the fourth year, gives
  // 1459 / 365 = 3, where a plain division would give 4.
  unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned const mp = (5 * doy + 2) / 153;
  unsigned const day = doy - (153 * mp + 2) / 5 + 1;
  unsigned const month = mp < 10 ? mp + 3 : mp - 9;
  int64_t const year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                month, day, static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60), static_cast<long long>(millis));
  return text;
}
