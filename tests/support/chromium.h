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
// returns the fields of the page's first report, or nothing when none came
// within timeout_seconds.
std::map<std::string, std::string> chromium_report(ApacheServer const& server,
                                                   std::string const& path_and_query,
                                                   int timeout_seconds = 60);

}  // namespace lt

#endif
