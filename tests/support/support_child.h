// Runs a piece of a support-library test in a forked child, for process-wide
// state (singletons, caches, the environment, namespaces) that must start
// fresh or must not leak into the rest of the test program.
#ifndef LUMBREL_SUPPORT_CHILD_H
#define LUMBREL_SUPPORT_CHILD_H

#include <functional>
#include <map>
#include <string>

namespace support_test {

struct ChildReport {
  bool exited = false;  // the child ran to its end (no crash, no signal)
  std::map<std::string, std::string> values;
  std::string text;  // everything the child reported, for failure messages
  std::string operator[](std::string const& key) const {
    auto found = values.find(key);
    return found == values.end() ? "<missing>" : found->second;
  }
};

// Report lines are "key=value"; the body adds them to the map it is given.
using ChildBody = std::function<void(std::map<std::string, std::string>& report)>;

ChildReport run_in_child(ChildBody const& body);

// Reads a "YYYY-MM-DD HH:MM:SS" stamp (exactly that shape) at the start of
// `text` as a UTC time; false when the text does not start with one.
bool parse_utc_stamp(std::string const& text, long long* seconds);

// Runs body(0) .. body(threads - 1) on that many threads, released together
// once all of them have started (so first uses really meet), and joins them.
void run_together(int threads, std::function<void(int)> const& body);

// Writes `script` as an executable file.
void write_script(std::string const& path, std::string const& script);

}  // namespace support_test

#endif
