// Moments on the wall clock as requests and answers write them.
#ifndef LUMBREL_TIMELINE_WALL_TIME_H
#define LUMBREL_TIMELINE_WALL_TIME_H

#include <string>

#include "recording.h"

// A time as a request gives it: RFC 3339 ("2027-01-02T14:05:00Z", with a
// fraction and an offset such as "+01:00" allowed; "t" and "z" too) or
// epoch seconds with an optional fraction ("1798207500.25"). Digits past
// nanoseconds are dropped. False, and *reason set, for anything else: a
// field out of its range, trailing text, a moment before 1970 or after 2262-04-11T23:47:15Z (the last a
// 64-bit count of nanoseconds holds).
bool parse_wall_time(std::string const& text, wall_ns_t* out, std::string* reason);

// A length of time in seconds with an optional fraction ("300", "0.5")
// into nanoseconds; false for anything else (a sign, a unit, trailing text).
bool parse_seconds(std::string const& text, int64_t* ns);

// RFC 3339 in UTC with milliseconds, rounded down: "2027-01-02T14:05:00.000Z".
std::string format_wall_time(wall_ns_t t);

// Days since 1970-01-01 of a proleptic Gregorian date; no time zone and no
// library call, so that any year of a name converts the same everywhere.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

#endif
