// Helpers that ask external programs: the program starter, the video device
// listing with "v4l2-ctl" and the local address discovery with "ifconfig".
// Stand-in programs placed first on PATH answer for the real ones and record
// how they were started.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "basicFunctionality.h"
#include "support_child.h"
#include "test_util.h"

namespace {

// Splits at newlines. A newline at the very end adds no empty line, so "-d\nx\n-D\n" gives three
// lines, while text after the last newline still counts as one. Empty lines in the middle are
// kept.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A scratch folder holding the stand-ins, made the working directory and
// put first on PATH for the test's duration.
class SupportCommands : public ::testing::Test {
 protected:
  // The old PATH stays behind the scratch folder, because the scripts and tests still need real
  // programs such as cat, printf and false. The folder also becomes the working directory: a shell
  // that ran "touch PWNED" would leave the file there, where the tests look for it.
  void SetUp() override {
    const char* path = getenv("PATH");
    old_path = path ? path : "";
    setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
    char cwd[4096];
    old_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before the member "dir" is destroyed, so the process has left the scratch folder by then.
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(chdir(old_cwd.c_str()), 0);
  }
  // A "v4l2-ctl" that appends its arguments, one a line, to "args" and then
  // prints the file "answer".
  void install_v4l2(std::string const& answer) {
    // The answer goes through a file and not into the script's text, so quotes, tabs and newlines
    // in it need no escaping.
    lt::write_file(dir.file("answer"), answer);
    // Arguments are appended, so calls add up in "args". A test that wants the record of a single
    // call has to remove the file first.
    support_test::write_script(dir.file("v4l2-ctl"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("args") +
                                                         "'\ncat '" + dir.file("answer") + "'\n");
  }
  lt::TempDir dir;
  std::string old_path, old_cwd;
};

// printf repeats its format for each further argument, which makes the argument borders visible:
// "a b" stays one piece, "$(x)" is not expanded, and the empty argument shows as the last bar in
// "a b|c;d|$(x)||".
TEST_F(SupportCommands, StartsProgramsWithExactArguments) {
  const char* argv[] = {"printf", "%s|", "a b", "c;d", "$(x)", "", nullptr};
  pid_t child = 0;
  FILE* output = openCommand(argv, &child);
  ASSERT_NE(output, nullptr);
  char text[256] = "";
  // One byte is held back for the terminator written next.
  size_t n = fread(text, 1, sizeof text - 1, output);
  text[n] = '\0';
  // The result is a wait status, not an exit code, so it has to be taken apart with WIFEXITED and
  // WEXITSTATUS.
  int status = closeCommand(output, child);
  EXPECT_STREQ(text, "a b|c;d|$(x)||");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const char* failing[] = {"false", nullptr};
  output = openCommand(failing, &child);
  ASSERT_NE(output, nullptr);
  status = closeCommand(output, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

  // A program that cannot be started shows as a null stream from openCommand, unlike "false"
  // above, which starts and reports its failure on closing. A list without even a program name is
  // refused the same way. There is nothing to close in either case.
  const char* missing[] = {"lumbrel-no-such-program", nullptr};
  EXPECT_EQ(openCommand(missing, &child), nullptr);
  const char* none[] = {nullptr};
  EXPECT_EQ(openCommand(none, &child), nullptr);
}

TEST_F(SupportCommands, DeviceNamesNeverReachAShell) {
  install_v4l2("");
  const std::string hostile[] = {
      "/dev/video0;touch PWNED", "/dev/video$(touch PWNED)", "/dev/video`touch PWNED`",
      "/dev/video0' ; touch PWNED ; '", "/dev/video0 -x && touch PWNED", "/dev/video0\ntouch PWNED",
  };
  for (auto const& name : hostile) {
    SCOPED_TRACE(name);
    // Without this the record would still hold the calls made for the earlier names.
    unlink(dir.file("args").c_str());
    // Old content shows that the call itself empties the buffer when the answer has no bus line.
    char bus[256] = "stale";
    EXPECT_TRUE(readBusInfo(name.c_str(), bus, sizeof bus));
    EXPECT_STREQ(bus, "");
    EXPECT_EQ(lt::read_file(dir.file("args")), "-d\n" + name + "\n-D\n");
    EXPECT_NE(access(dir.file("PWNED").c_str(), F_OK), 0);
  }
}

// The value starts after the first colon, since it may contain colons itself, as
// "usb-0000:00:14.0-1" does. A missing value is still a success with an empty string. The buffer
// has 256 bytes, so a value of 400 characters is cut to 255 plus the terminator.
TEST_F(SupportCommands, BusInfoIsTakenFromTheLastBusInfoLine) {
  struct Case {
    const char* name;
    std::string answer;
    std::string bus;
  };
  const Case cases[] = {
      {"typical",
       "Driver Info:\n\tDriver name      : uvcvideo\n\tCard type        : USB Camera\n"
       "\tBus info         : usb-0000:00:14.0-1\n\tDriver version   : 6.1.0\n",
       "usb-0000:00:14.0-1"},
      {"none", "Driver Info:\n\tDriver name      : uvcvideo\n", ""},
      {"no colon", "\tBus info missing\n", ""},
      {"later replaces", "Bus info : first\nBus info : platform:bcm2835-isp\n", "platform:bcm2835-isp"},
      {"blanks trimmed", "Bus info:   padded value  \t\n", "padded value"},
      {"empty value", "Bus info:\n", ""},
      {"no newline at end", "Bus info: last", "last"},
      {"long value cut", "Bus info: " + std::string(400, 'b') + "\n", std::string(255, 'b')},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    install_v4l2(c.answer);
    char bus[256] = "stale";
    EXPECT_TRUE(readBusInfo("/dev/video0", bus, sizeof bus));
    EXPECT_EQ(std::string(bus), c.bus);
  }
}

// A program that cannot be started gives false, unlike an answer without a bus line, which gives
// true. The buffer is emptied in both cases, so a caller never sees the old text.
TEST_F(SupportCommands, MissingV4l2CtlLeavesBusInfoEmpty) {
  setenv("PATH", dir.path().c_str(), 1);  // neither the stand-in nor a real one
  char bus[256] = "stale";
  EXPECT_FALSE(readBusInfo("/dev/video0", bus, sizeof bus));
  EXPECT_STREQ(bus, "");
}

// The refusal comes before the old records are released: the list keeps its entry, and the test
// still owns it and deletes it.
TEST_F(SupportCommands, EnumerateRefusesNullArguments) {
  std::vector<DeviceInfo*> devices = {new DeviceInfo()};
  EXPECT_FALSE(enumerateDevices(&devices, nullptr));
  EXPECT_EQ(devices.size(), 1u);  // unchanged
  EXPECT_FALSE(enumerateDevices(nullptr, "video"));
  delete devices[0];
}

// The system's own /dev: "null" and "zero" exist everywhere; a prefix that is
// not a video one asks no program.
TEST_F(SupportCommands, EnumerateMatchesTheFirstFiveCharacters) {
  // If the program were asked after all, this answer would show up in bus_info and the call in
  // "args".
  install_v4l2("Bus info: never\n");
  struct Case {
    const char* prefix;
    std::set<std::string> expected;
  };
  // A name shorter than five characters takes part in the comparison with its terminator. "null"
  // therefore matches just the name null, and "nul" already differs from it at the fourth
  // character.
  const Case cases[] = {
      {"null", {"/dev/null"}},
      {"zero", {"/dev/zero"}},
      {"nul", {}},        // shorter than five: must match the whole name
      {"nullx", {}},      // longer than the name
      {"stdin", {}},      // a symbolic link, not a device
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<DeviceInfo*> devices = {new DeviceInfo(), new DeviceInfo()};  // released by the call
    ASSERT_TRUE(enumerateDevices(&devices, c.prefix));
    // A set, because the order in which a directory is read is not fixed.
    std::set<std::string> found;
    for (DeviceInfo* device : devices) {
      found.insert(device->path);
      EXPECT_STREQ(device->bus_info, "");
      // The records that the call puts into the list belong to the caller.
      delete device;
    }
    EXPECT_EQ(found, c.expected);
  }
  EXPECT_NE(access(dir.file("args").c_str(), F_OK), 0);
}

// A private /dev in a mount namespace, with device names that would run
// commands if a shell saw them.
TEST_F(SupportCommands, EnumerateVideoDevicesAsksV4l2CtlPerDevice) {
  install_v4l2("");
  // This script replaces the one just installed. Its second argument is the device path after
  // "-d", so the bus text tells which call answered for which device: "/dev/video0" must get "at
  // /dev/video0".
  support_test::write_script(dir.file("v4l2-ctl"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("args") +
                                                       "'\necho \"Bus info : at $2\"\n");
  const std::vector<std::string> devices = {"video0", "video1;touch PWNED", "video$(touch PWNED)", "videoblk"};
  std::string work = dir.path();
  // A child process does this, so that the new /dev stays out of the test's own process. Results
  // come back as strings in the map and are checked by the parent.
  auto report = support_test::run_in_child([&](std::map<std::string, std::string>& out) {
    // The mounts are made private before the tmpfs is placed on /dev, or it could spread to the
    // namespace outside. These steps need privileges, so a failure is handed back as a reason to
    // skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
      out["skip"] = std::string("no private /dev: ") + strerror(errno);
      return;
    }
    // Four entries should be listed under "video": three character devices and a block device. The
    // others must be left out: "vid" is too short, "audio0" has another prefix, and the directory,
    // the link and the plain file made below are not devices.
    bool made = mknod("/dev/video0", S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                mknod("/dev/video1;touch PWNED", S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                mknod("/dev/video$(touch PWNED)", S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                mknod("/dev/videoblk", S_IFBLK | 0600, makedev(7, 0)) == 0 &&
                mknod("/dev/vid", S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                mknod("/dev/audio0", S_IFCHR | 0600, makedev(1, 3)) == 0 && mkdir("/dev/video-dir", 0755) == 0 &&
                symlink("video0", "/dev/video-link") == 0;
    lt::write_file("/dev/video-file", "");
    if (!made) {
      out["skip"] = std::string("cannot make device files: ") + strerror(errno);
      return;
    }
    std::vector<DeviceInfo*> found;
    // "video9" has to give the same list as "video", since the sixth character is not compared.
    // The second call receives the list with the first call's records still in it and releases
    // them, so they are not deleted here.
    for (const char* prefix : {"video", "video9"}) {
      out[std::string("ok_") + prefix] = enumerateDevices(&found, prefix) ? "1" : "0";
      std::string list;
      for (DeviceInfo* device : found) list += std::string(device->path) + "=" + device->bus_info + "|";
      out[std::string("list_") + prefix] = list;
    }
    for (DeviceInfo* device : found) delete device;
    // The records are already deleted. Left in the list, they would be released a second time by
    // the next call.
    found.clear();
    out["ok_audio"] = enumerateDevices(&found, "audio") ? "1" : "0";
    out["audio"] = found.size() == 1 ? found[0]->path : "";
    for (DeviceInfo* device : found) delete device;
    out["pwned"] = access((work + "/PWNED").c_str(), F_OK) == 0 ? "1" : "0";
  });
  ASSERT_TRUE(report.exited) << report.text;
  // Skipping has to happen here in the parent, where the test framework keeps its result.
  if (report.values.count("skip")) GTEST_SKIP() << report["skip"];
  for (const char* prefix : {"video", "video9"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(report[std::string("ok_") + prefix], "1");
    std::set<std::string> listed, expected;
    std::string text = report[std::string("list_") + prefix];
    // Each record ends with a bar and none of the device names contains one, so the search always
    // finds the end.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('|', at);
      listed.insert(text.substr(at, end - at));
      at = end + 1;
    }
    for (auto const& name : devices) expected.insert("/dev/" + name + "=at /dev/" + name);
    EXPECT_EQ(listed, expected);
  }
  EXPECT_EQ(report["ok_audio"], "1");
  EXPECT_EQ(report["audio"], "/dev/audio0");
  EXPECT_EQ(report["pwned"], "0");
  // Each video device was asked once per listing, with its path as one
  // argument; the audio listing asked nothing.
  std::vector<std::string> args = lines_of(lt::read_file(dir.file("args")));
  // Three arguments for each of four devices in two listings make 24 lines. None of these names
  // contains a newline, so the lines can be taken in groups of three.
  ASSERT_EQ(args.size(), 3 * 2 * devices.size());
  // A multiset keeps repeats, which lets the test count that each path was asked about twice.
  std::multiset<std::string> paths;
  for (size_t i = 0; i < args.size(); i += 3) {
    EXPECT_EQ(args[i], "-d");
    EXPECT_EQ(args[i + 2], "-D");
    paths.insert(args[i + 1]);
  }
  for (auto const& name : devices) EXPECT_EQ(paths.count("/dev/" + name), 2u) << name;
}

// An "ifconfig" stand-in that counts its runs and prints the file "answer".
const char kIfconfigAnswer[] =
    "eth0 adapter\n"
    "   IP Address: 192.168.1.20\n"
    "   Subnet Mask: 255.255.255.0\n"
    "   Default Gateway: 192.168.1.1\n"
    "wlan0 adapter\n"
    "   IP Address: 10.0.0.7\n"
    "   Subnet Mask: 255.0.0.0\n"
    "   Default Gateway: 10.0.0.1\n"
    "usb0 adapter\n"
    "   IP Address: 192.168.100.200 (preferred)\n"  // cut to 15 characters
    "   Subnet Mask: 255.255.0.0\n"
    "   Default Gateway: 0.0.0.0\n"  // seven characters: no address
    "ppp0 adapter\n"
    "   IP Address: 1.2.3.4\n"
    "   Subnet Mask: 255.255.255.252\n"
    "   Default Gateway\n"  // no colon: not a value
    "   Default Gateway: 100.64.0.1\n"
    "eth1 adapter\n"
    "   IP Address: 172.16.5.9\n";  // never completed

class SupportLocalIp : public SupportCommands {
 protected:
  void install_ifconfig() {
    lt::write_file(dir.file("answer"), kIfconfigAnswer);
    support_test::write_script(dir.file("ifconfig"), "#!/bin/sh\necho run >> '" + dir.file("runs") + "'\ncat '" +
                                                         dir.file("answer") + "'\n");
  }
  // Gives "run\n" once per start of the program, and an empty string if it was never started.
  std::string runs() { return lt::read_file(dir.file("runs")); }
};

// Empty fields stay visible between the slashes: a record without a gateway ends in "/|".
std::string describe(std::vector<S_localIp4Info*> const& records) {
  std::string text;
  for (S_localIp4Info* r : records)
    text += std::string(r->ip) + "/" + r->mask + "/" + r->broadcast + "/" + r->gateway + "|";
  return text;
}

// The cache is process-wide, so each case runs in a fresh child.
TEST_F(SupportLocalIp, DiscoversOnceAndCaches) {
  install_ifconfig();
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    out["flag_before"] = g_bAdressesAreDiscovered ? "1" : "0";
    std::vector<S_localIp4Info*>* first = getLocalIP();
    out["first"] = describe(*first);
    out["is_global"] = first == &g_vLocalIpAdressess ? "1" : "0";
    out["flag_after"] = g_bAdressesAreDiscovered ? "1" : "0";
    std::vector<S_localIp4Info*>* second = getLocalIP();
    out["same"] = second == first ? "1" : "0";
    out["second"] = describe(*second);
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["flag_before"], "0");
  EXPECT_EQ(report["flag_after"], "1");
  EXPECT_EQ(report["is_global"], "1");
  EXPECT_EQ(report["first"],
            "192.168.1.20/255.255.255.0/192.168.1.255/192.168.1.1|"
            "10.0.0.7/255.0.0.0/10.255.255.255/10.0.0.1|"
            "192.168.100.200/255.255.0.0/192.168.255.255/|"
            "/255.255.255.252//100.64.0.1|");
  EXPECT_EQ(report["same"], "1");
  EXPECT_EQ(report["second"], report["first"]);
  EXPECT_EQ(runs(), "run\n");  // the second call ran nothing
}

// Threads asking first at the same time share one discovery and each sees
// the finished list.
TEST_F(SupportLocalIp, ConcurrentFirstCallsDiscoverOnce) {
  install_ifconfig();
  auto report = support_test::run_in_child([](std::map<std::string, std::string>& out) {
    constexpr int kThreads = 8;
    size_t sizes[kThreads] = {};
    // Each thread writes its own array element, so the sizes need no lock.
    support_test::run_together(kThreads, [&sizes](int i) { sizes[i] = getLocalIP()->size(); });
    std::string seen;
    for (size_t size : sizes) seen += std::to_string(size);
    out["sizes"] = seen;
  });
  ASSERT_TRUE(report.exited) << report.text;
  // Eight threads, each seeing the four finished records, give eight fours. A thread that got the
  // list too early would show a smaller digit.
  EXPECT_EQ(report["sizes"], "44444444");
  EXPECT_EQ(runs(), "run\n");
}

TEST_F(SupportLocalIp, MissingIfconfigStillEndsDiscovery) {
  install_ifconfig();
  std::string stand_in_dir = dir.path();
  auto report = support_test::run_in_child([stand_in_dir](std::map<std::string, std::string>& out) {
    // Changes the child's environment alone; the parent keeps its PATH.
    setenv("PATH", "/lumbrel/nowhere", 1);
    out["first"] = std::to_string(getLocalIP()->size());
    out["flag"] = g_bAdressesAreDiscovered ? "1" : "0";
    setenv("PATH", stand_in_dir.c_str(), 1);  // now it could run, but must not
    out["second"] = std::to_string(getLocalIP()->size());
  });
  ASSERT_TRUE(report.exited) << report.text;
  EXPECT_EQ(report["first"], "0");
  EXPECT_EQ(report["flag"], "1");
  EXPECT_EQ(report["second"], "0");
  EXPECT_EQ(runs(), "");
}

}  // namespace
