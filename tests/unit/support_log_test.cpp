// Log collection, ring and sinks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "basicLogCollection.h"
#include "objectFileLoggingService.h"
#include "support_child.h"
#include "test_util.h"

namespace {

struct CaptureSink final : basicLoggingService {
  std::vector<std::string> lines;
  // The line is copied, so the tests can read it after Log has returned.
  void logMessage(const char* line) override { lines.emplace_back(line); }
};

// Appends "<tag>:<line>" to a shared record, to see the delivery order.
struct TaggedSink final : basicLoggingService {
  TaggedSink(std::string t, std::vector<std::string>* r) : tag(std::move(t)), record(r) {}
  std::string tag;
  // The record is borrowed and shared by several sinks, so it must outlive them.
  std::vector<std::string>* record;
  void logMessage(const char* line) override { record->push_back(tag + ":" + line); }
};

// Null pointers print differently between C libraries, so expected lines are built with the same
// %p format instead of a fixed text.
std::string pointer_text(void* p) {
  char text[64];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// A line is delivered when its severity number is not above the threshold; lower numbers are more
// severe. With EE_LOG_INFO, which is 3, severities 3 and 2 pass and 4 does not. A negative
// severity passes even EE_LOG_FATAL.
TEST(SupportLogCollection, FiltersBySeverityAgainstThreshold) {
  struct Case {
    EE_LOG_LEVEL threshold;
    int severity;
    bool delivered;
  };
  const Case cases[] = {
      {EE_LOG_INFO, 3, true},  {EE_LOG_INFO, 4, false}, {EE_LOG_INFO, 2, true},
      {EE_LOG_CRITICAL, 2, false}, {EE_LOG_CRITICAL, 1, true}, {EE_LOG_FATAL, -1, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " severity " + std::to_string(c.severity));
    basicLogCollection log;
    // The sink lives on the stack, so the collection may only borrow the pointer and must not
    // delete it.
    CaptureSink sink;
    log.addHandler(&sink);
    log.setLogLevel(c.threshold);
    log.Log("src", nullptr, static_cast<EE_LOG_LEVEL>(c.severity), "message");
    EXPECT_EQ(sink.lines.size(), c.delivered ? 1u : 0u);
  }
}

TEST(SupportLogCollection, NewCollectionThresholdIsThree) {
  basicLogCollection log;
  EXPECT_EQ(log.level, 3);
  // The ring exists from construction on, empty, so it can be read before any sink is added.
  EXPECT_EQ(log.sinks->count, 0);
}

// Calls without a level skip the threshold. Of the four calls only the one at EE_LOG_ERROR is
// dropped, because the threshold is EE_LOG_CRITICAL, so three lines arrive.
TEST(SupportLogCollection, LevelLessOverloadsAlwaysDeliver) {
  basicLogCollection log;
  CaptureSink sink;
  log.addHandler(&sink);
  log.setLogLevel(EE_LOG_CRITICAL);
  // A writable array converts to char*, so the calls below cover that argument type besides const
  // char*.
  char message[] = "mutable";
  log.Log("src", nullptr, EE_LOG_ERROR, "settings failure");  // filtered
  log.Log("src", nullptr, "constant");
  log.Log("src", nullptr, message);
  log.Log("src", nullptr, EE_LOG_CRITICAL, message);
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_NE(sink.lines[0].find("constant"), std::string::npos);
  EXPECT_NE(sink.lines[1].find("mutable"), std::string::npos);
  EXPECT_NE(sink.lines[2].find("mutable"), std::string::npos);
}

TEST(SupportLogCollection, FormatsObjectNameAndMessage) {
  basicLogCollection log;
  CaptureSink sink;
  log.addHandler(&sink);
  int reporter = 0;
  log.Log("BasicSettings", &reporter, EE_LOG_ERROR, "Error Parsing Config File");
  log.Log("basic Functionality", nullptr, "Garbolt!");
  ASSERT_EQ(sink.lines.size(), 2u);
  // The line starts with a blank and carries neither severity nor time; the file sink puts the
  // time in front.
  EXPECT_EQ(sink.lines[0], " " + pointer_text(&reporter) + " BasicSettings: Error Parsing Config File");
  EXPECT_EQ(sink.lines[1], " " + pointer_text(nullptr) + " basic Functionality: Garbolt!");
}

TEST(SupportLogCollection, CutsLongLinesToTheBuffer) {
  basicLogCollection log;
  CaptureSink sink;
  log.addHandler(&sink);
  std::string message(3000, 'x');
  log.Log("src", nullptr, message.c_str());
  ASSERT_EQ(sink.lines.size(), 1u);
  // 1023 characters and the terminator fill 1024 bytes. The cut falls at the end, so pointer and
  // name survive.
  EXPECT_EQ(sink.lines[0].size(), 1023u);
  // The 1 is the leading blank and the 7 is the length of " src: x".
  EXPECT_EQ(sink.lines[0].substr(0, 1 + pointer_text(nullptr).size() + 7), " " + pointer_text(nullptr) + " src: x");
}

TEST(SupportLogCollection, DeliversToSinksInOrderOfAddition) {
  basicLogCollection log;
  std::vector<std::string> record;
  TaggedSink a("A", &record), b("B", &record);
  basicLoggingService silent;  // the base sink takes lines to no effect
  log.addHandler(&a);
  log.addHandler(&silent);
  log.addHandler(&b);
  log.Log("src", nullptr, "one");
  log.Log("src", nullptr, "two");
  std::string prefix = " " + pointer_text(nullptr) + " src: ";
  // The first line reaches A and B before the second reaches either, and the silent sink between
  // them does not stop the walk.
  EXPECT_EQ(record, (std::vector<std::string>{"A:" + prefix + "one", "B:" + prefix + "one", "A:" + prefix + "two",
                                              "B:" + prefix + "two"}));
  auto* ring = log.sinks;
  ASSERT_EQ(ring->count, 3);
  EXPECT_EQ(ring->head->item, &a);
  EXPECT_EQ(ring->head->prev, nullptr);
  // The ids are consecutive because no other ring appends between these two calls.
  EXPECT_EQ(ring->head->next->id, ring->head->id + 1);
  EXPECT_EQ(ring->tail->item, &b);
  EXPECT_EQ(ring->tail->prev->next, ring->tail);
  // Despite its name the ring is not circular: both ends are null, so a walk along next
  // terminates.
  EXPECT_EQ(ring->tail->next, nullptr);
}

TEST(SupportLogCollection, SingletonIsCreatedOnceWithDefaults) {
  basicLogCollection* first = basicLogCollection::getInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(basicLogCollection::getInstance(), first);
  EXPECT_EQ(basicLogCollection::_instance, first);
  // The instance is shared by the whole process, so this holds only while no earlier test in it
  // has changed the singleton's threshold.
  EXPECT_EQ(first->level, EE_LOG_INFO);
}

// Threads that ask first at the same moment all get the one instance. In a
// child, so that the singleton does not exist yet.
TEST(SupportLogCollection, ConcurrentFirstUseMakesOneInstance) {
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    constexpr int kThreads = 16;
    // Each thread writes only its own slot, so the array needs no lock.
    basicLogCollection* seen[kThreads] = {};
    support_test::run_together(kThreads, [&seen](int i) { seen[i] = basicLogCollection::getInstance(); });
    int distinct = 0;
    // This counts the slots that differ from the first, so 0 means all agree. They would also
    // agree if all were null, which is why that is reported separately.
    for (int i = 0; i < kThreads; ++i) distinct += seen[i] != seen[0];
    out["null"] = seen[0] ? "0" : "1";
    out["others"] = std::to_string(distinct);
    out["kept"] = basicLogCollection::_instance == seen[0] ? "1" : "0";
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["null"], "0");
  EXPECT_EQ(report["others"], "0");
  EXPECT_EQ(report["kept"], "1");
}

// Lines of the most severe level pass every threshold, whatever another
// thread sets meanwhile; a line at the threshold's edge may go either way.
TEST(SupportLogCollection, ThresholdChangesWhileOthersLog) {
  struct CountingSink final : basicLoggingService {
    std::atomic<int> fatal{0}, other{0};
    // The message text picks the counter; neither the source name nor a printed pointer can
    // contain "fatal".
    void logMessage(const char* line) override { ++(strstr(line, "fatal") ? fatal : other); }
  };
  basicLogCollection log;
  CountingSink sink;
  log.addHandler(&sink);
  constexpr int kLines = 2000;
  support_test::run_together(4, [&log](int i) {
    for (int n = 0; n < kLines; ++n) {
      // Thread 0 only switches the threshold, and the other three log 2000 lines of each kind, so
      // exactly 6000 fatal lines must arrive.
      if (i == 0) {
        // Even rounds set EE_LOG_FATAL and odd ones EE_LOG_DEBUG. The last round is 1999, so the
        // threshold ends at EE_LOG_DEBUG.
        log.setLogLevel(n % 2 ? EE_LOG_DEBUG : EE_LOG_FATAL);
      } else {
        log.Log("src", nullptr, EE_LOG_FATAL, "fatal");
        log.Log("src", nullptr, EE_LOG_ERROR, "error");
      }
    }
  });
  EXPECT_EQ(sink.fatal, 3 * kLines);
  // Only an upper bound can be checked, as an error line is dropped whenever it meets the
  // EE_LOG_FATAL threshold.
  EXPECT_LE(sink.other, 3 * kLines);
  EXPECT_EQ(log.level, EE_LOG_DEBUG);  // the last one set
}

// Every line reaches every sink before the next line starts, and sinks added
// by another thread meanwhile never break a walk.
TEST(SupportLogCollection, BroadcastsAreSerialisedWhileSinksAreAdded) {
  struct ExclusiveSink final : basicLoggingService {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> received{0};
    void logMessage(const char*) override {
      // fetch_add returns the earlier value, so anything but 0 means another thread is still
      // inside this sink.
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++received;
      inside.fetch_sub(1);
    }
  };
  basicLogCollection log;
  ExclusiveSink first;
  log.addHandler(&first);
  // All sinks are created up front because the log keeps their addresses; a vector that grew would
  // move its elements.
  std::vector<ExclusiveSink> added(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log] {
      for (int i = 0; i < 500; ++i) log.Log("src", nullptr, "line");
    });
  threads.emplace_back([&] {
    for (auto& sink : added) log.addHandler(&sink);
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(first.overlapped);
  // This sink was added before any thread started, so it gets all 4 * 500 lines. The later ones
  // can miss some.
  EXPECT_EQ(first.received, 2000);
  EXPECT_EQ(log.sinks->count, 65);
  // A sink added after the threads' last line has received nothing so far; this line gives every
  // sink at least one.
  log.Log("src", nullptr, "after");
  for (auto& sink : added) EXPECT_GE(sink.received, 1);
}

TEST(SupportRing, TeardownReleasesNodesButNotItems) {
  int items[3] = {1, 2, 3};
  auto* ring = new basicRing<int>;
  // The counter holds the next id to hand out, so the first node takes exactly this value and
  // three appends raise it by three.
  int before = basicRingRing_ID_INTERATOR;
  for (int& item : items) ASSERT_TRUE(ring->append(&item));
  EXPECT_EQ(basicRingRing_ID_INTERATOR, before + 3);
  EXPECT_EQ(ring->head->id, before);
  EXPECT_EQ(ring->tail->id, before + 2);
  std::vector<int> seen;
  ring->forEach([&seen](int* item) { seen.push_back(*item); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  delete ring;  // the sanitizers see any node left behind or item freed
  EXPECT_EQ(items[0] + items[1] + items[2], 6);
  // Ids are shared by all rings and never reused.
  basicRing<int> other;
  other.append(&items[0]);
  // The deleted ring had used before to before + 2, so a new ring goes on at before + 3 instead of
  // starting over.
  EXPECT_EQ(other.head->id, before + 3);
}

// Every append takes its own id, whether the appending threads share one
// ring (one lock) or each has its own (the counter is all they share).
TEST(SupportRing, ConcurrentAppendsTakeUniqueIds) {
  constexpr int kThreads = 8;
  constexpr int kAppends = 25000;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one ring" : "a ring per thread");
    // The rings are built in place and the vector never grows afterwards, so references taken by
    // the threads stay valid.
    std::vector<basicRing<int>> rings(shared ? 1 : kThreads);
    int item = 0;
    support_test::run_together(kThreads, [&](int i) {
      basicRing<int>& ring = rings[shared ? 0 : i];
      // A failing ASSERT leaves only this lambda and ends that thread's appends; the total checked
      // below then comes out short.
      for (int n = 0; n < kAppends; ++n) ASSERT_TRUE(ring.append(&item));
    });
    std::vector<int> ids;
    for (auto& ring : rings) {
      int walked = 0;
      // Walking the links and comparing with count finds a node that was counted but lost its
      // link, as two unguarded appends could cause.
      for (auto* node = ring.head; node; node = node->next, ++walked) ids.push_back(node->id);
      EXPECT_EQ(walked, ring.count);
    }
    // Eight threads with 25000 appends each make 200000 ids in both modes.
    ASSERT_EQ(ids.size(), size_t{kThreads} * kAppends);  // no append lost
    // std::unique drops only neighbouring duplicates, so the ids have to be sorted first.
    std::sort(ids.begin(), ids.end());
    size_t distinct = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    EXPECT_EQ(distinct, size_t{kThreads} * kAppends) << "ids handed out more than once";
  }
}

class SupportFileSink : public ::testing::Test {
 protected:
  lt::TempDir dir;
  // Members are initialised in the order of declaration, so dir must stay above file. This only
  // builds a path; the file itself does not exist yet.
  std::string file = dir.file("log.txt");
};

// A file line: UTC date and time, a blank, then the line as given.
struct FileLine {
  long long when = 0;
  std::string line;
};

// The stamp takes characters 0 to 18 and the blank is at index 19, so the given line starts at 20.
// The length is tested before text[19] is read, and a stamp with nothing behind it is rejected.
bool parse_file_line(std::string const& text, FileLine* out) {
  if (!support_test::parse_utc_stamp(text, &out->when) || text.size() < 20 || text[19] != ' ') return false;
  out->line = text.substr(20);
  return true;
}

TEST_F(SupportFileSink, WritesUtcTimestampedLines) {
  // A zone far from UTC shows whether local time sneaks in.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  objectFileLoggingService sink(file.c_str());
  time_t before = time(nullptr);
  sink.logMessage(" 0x1 src: first");
  char mutable_line[] = " 0x2 src: second";
  sink.logMessage(mutable_line);
  time_t after = time(nullptr);
  // As the checks below can leave the test early, the zone is restored first.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  std::string content = lt::read_file(file);
  ASSERT_FALSE(content.empty());
  // A closing newline guarantees that the find in the loop below succeeds for each line.
  ASSERT_EQ(content.back(), '\n');
  std::vector<std::string> lines;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  const char* expected[] = {" 0x1 src: first", " 0x2 src: second"};
  for (size_t i = 0; i < 2; ++i) {
    FileLine parsed;
    ASSERT_TRUE(parse_file_line(lines[i], &parsed)) << lines[i];
    EXPECT_EQ(parsed.line, expected[i]);
    EXPECT_GE(parsed.when, before);
    EXPECT_LE(parsed.when, after);
  }
  // Seconds and the reporting object are two blanks apart.
  EXPECT_EQ(lines[0].substr(19, 6), "  0x1 ");
}

// The sink has to open the file by its path for each line. A handle kept open would go on writing
// to the deleted file, and "b" would not be found here.
TEST_F(SupportFileSink, RecreatesTheFileAfterDeletion) {
  objectFileLoggingService sink(file.c_str());
  sink.logMessage(" a");
  ASSERT_EQ(unlink(file.c_str()), 0);
  sink.logMessage(" b");
  std::string content = lt::read_file(file);
  // 19 characters of stamp, the blank, the two of " b" and the newline make 23.
  EXPECT_EQ(content.size(), 23u);
  EXPECT_EQ(content.substr(19), "  b\n");
}

TEST_F(SupportFileSink, UnopenableFilePrintsTotallyLost) {
  // The parent directories are missing and the sink does not create them, so the open fails and
  // the line is given up with a message on standard output.
  std::string missing = dir.file("no/such/dir/log.txt");
  objectFileLoggingService sink(missing.c_str());
  testing::internal::CaptureStdout();
  sink.logMessage(" lost line");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Totally Lost\n");
  EXPECT_FALSE(lt::read_file(missing).size());
}

TEST_F(SupportFileSink, DisabledSinkWritesNothing) {
  objectFileLoggingService sink(file.c_str());
  EXPECT_TRUE(sink.enabled);
  sink.enabled = false;
  sink.logMessage(" nothing");
  // The file must not even exist, so neither the constructor nor a disabled logMessage may create
  // it.
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(SupportFileSink, LongPathAndLongLineAreCut) {
  std::string long_path(2000, 'p');
  objectFileLoggingService cut(long_path.c_str());
  // The path is stored inside the sink, at most 1023 characters of it, so the caller's string need
  // not stay alive.
  EXPECT_EQ(std::string(cut.path), long_path.substr(0, 1023));

  objectFileLoggingService sink(file.c_str());
  sink.logMessage(std::string(3000, 'x').c_str());
  std::string content = lt::read_file(file);
  // The limit covers the whole file line: stamp, blank, 3000 characters and newline would be 3021,
  // so the newline is cut off too and the last byte is an 'x'.
  EXPECT_EQ(content.size(), 1023u);
  EXPECT_EQ(content.back(), 'x');
}

TEST_F(SupportFileSink, ReceivesLinesFromACollection) {
  basicLogCollection log;
  objectFileLoggingService sink(file.c_str());
  log.addHandler(&sink);
  int reporter = 0;
  log.Log("BasicSettings", &reporter, EE_LOG_ERROR, "Error while writing file");
  FileLine parsed;
  std::string content = lt::read_file(file);
  ASSERT_FALSE(content.empty());
  // The newline is removed first, because parse_file_line takes everything after the stamp as the
  // line.
  ASSERT_TRUE(parse_file_line(content.substr(0, content.size() - 1), &parsed)) << content;
  EXPECT_EQ(parsed.line, " " + pointer_text(&reporter) + " BasicSettings: Error while writing file");
}

}  // namespace
