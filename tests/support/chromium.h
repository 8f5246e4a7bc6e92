// Headless Chromium driven by the tests: it opens a page of the test's
// Apache, and the page reports what it saw as a request the access log
// records ("GET /report?key=value&...").
#ifndef LUMBREL_TEST_CHROMIUM_H
#define LUMBREL_TEST_CHROMIUM_H

#include <map>
#include <string>

#include "apache_server.h"

namespace lt {

extern char const* const chromium;

// Opens path_and_query of the server in a fresh headless Chromium and
// returns the fields of the page's first report (its values decoded), or
// nothing when none came within timeout_seconds.
std::map<std::string, std::string> chromium_report(ApacheServer const& server,
                                                   std::string const& path_and_query,
                                                   int timeout_seconds = 60);

// Opens path_and_query of the server in a fresh headless Chromium of
// 1200x1000 pixels, lets the page settle and writes what it shows to png;
// false when no picture came within timeout_seconds.
bool chromium_screenshot(ApacheServer const& server, std::string const& path_and_query,
                         std::string const& png, int timeout_seconds = 60);

}  // namespace lt

#endif
