// Queries nobody should send, and many requests at once: every one gets one
// of the module's answers and no worker dies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

std::string const version_value = "version=2.2.7";
// The length is given because the bytes include zeros: built from the bare literal, the string
// would end after its first five bytes.
std::string const flv_header("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09", 13);

class ModuleHostile : public lt::ModuleSuite {
 protected:
  void SetUp() override {
    lt::ModuleSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // Three seconds at 10 frames a second, 30 frames in all, with a keyframe at least every 10
  // frames. Callers check for an empty path before reading the file.
  static std::string movie() {
    return lt::ffmpeg_fixture(
        "front_testsrc.mp4",
        {"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-c:v", "mpeg4", "-g", "10"});
  }

  // The query goes into the URL as written, with no escaping here, so that malformed ones such as
  // "%00" or "==" are not tidied up first.
  static lt::HttpResponse get(std::string const& query, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url("/video?" + query), args);
  }

};


// Whatever the movie path makes of them, the answer is one of the module's.
TEST_F(ModuleHostile, OddQueriesGetOneOfTheModulesStatuses) {
  std::string const path = movie();
  ASSERT_FALSE(path.empty());
  env_->media.put_media(lt::read_file(path), lt::fixture_mtime);
  // The request line may hold 8190 bytes; these values stay just below.
  std::string const long_digits(8100, '9');
  // The longest stay under the limit: "GET /video?" (11), "start=1e" (8), 8100 digits and "
  // HTTP/1.1" (9) make 8128 bytes.
  std::vector<std::string> const queries = {
      "start=nan",
      "start=NaN&end=nan",
      "start=inf",
      "start=-inf",
      "end=infinity",
      "start=1e39",
      "start=-1e39",
      "end=-1e39",
      "start=1e-50",
      "start=99999999999999999999999999",
      "start=-99999999999999999999999999",
      "end=-5",
      "start=5&end=1",
      "start=2.9&end=2.95",
      "vbegin=nan&vend=nan&start=5",
      "vbegin=inf&start=inf",
      "vbegin=-inf&vend=inf",
      "vbegin=1e39&vend=1e39",
      "vbegin=0.5&vend=0.5",
      "=",
      "==",
      "===",
      "&",
      "&&&&",
      "=&=&=&",
      "&=&=",
      "?",
      "??start=1",
      "start=",
      "=5",
      "start==5",
      "start=5=6",
      "start=1&start=2&start=3&start=99999",
      "video=&audio=",
      "video=abc",
      "video=99999999999999999999999",
      "format=",
      "format=ts",
      "format=flv",
      "input=",
      "adaptive",
      "adaptive=",
      "adaptive=1&start=1",
      "%00",
      "start=%00",
      "start=1%2E5",
      "bitrate=-1",
      "bitrate=99999999999999999999",
      "client=FLASH",
      "start=" + long_digits,
      "start=0." + long_digits,
      "start=1e" + long_digits,
      std::string(8100, '&'),
      std::string(8100, '='),
      "end=" + std::string(8000, '-'),
  };
  // 414 is left out on purpose, so a long query that the server itself refused would fail here
  // too.
  std::set<int> const module_statuses = {200, 403, 404, 415};
  for (std::string const& query : queries) {
    lt::HttpResponse const r = get(query);
    std::string const shown = query.size() > 60 ? query.substr(0, 60) + "..." : query;
    EXPECT_EQ(module_statuses.count(r.status), 1u)
        << shown << " answered " << r.status << " " << r.curl_error;
    // Checked for refusals as well, since a status alone does not show that the module gave the
    // answer.
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value) << shown;
    if (r.status == 200) {
      // A body cut short on the way would be smaller than the length announced.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << shown;
    }
  }
  // Past the server's limit the server itself refuses the request line.
  EXPECT_EQ(get("start=" + std::string(9000, '9')).status, 414);
}

// With "input=flv" the offset is read as a saturating integer and must
// name a byte of the file.
TEST_F(ModuleHostile, OddFlvOffsets) {
  std::string media;
  // Neighbouring bytes differ, so a body that starts one byte off does not match.
  for (int i = 0; i < 4000; ++i) media += static_cast<char>(i % 253);
  env_->media.put_media(media, lt::fixture_mtime);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A start of 0 or none gives the plain file; any other valid one gives the header and then the
  // rest. "1e3" reads as 1, so the body is 13 + 3999 = 4012 bytes; 3999 is the last byte, so 14
  // come back. Of two starts the last counts.
  std::vector<Case> const cases = {
      {"input=flv&start=", 200, media},
      {"input=flv&start=1e3", 200, flv_header + media.substr(1)},  // the integer reading stops at "e"
      {"input=flv&start=99999999999999999999999", 403, ""},
      {"input=flv&start=-99999999999999999999999", 403, ""},
      {"input=flv&start=" + std::string(8100, '9'), 403, ""},
      {"input=flv&start=-1", 403, ""},
      {"input=flv&start=3999", 200, flv_header + media.substr(3999)},
      {"input=flv&start=100&start=200", 200, flv_header + media.substr(200)},
      {"i=f&s=300", 200, flv_header + media.substr(300)},
  };
  for (Case const& c : cases) {
    std::string const shown = c.query.size() > 60 ? c.query.substr(0, 60) + "..." : c.query;
    lt::HttpResponse const r = get(c.query);
    EXPECT_EQ(r.status, c.status) << shown << " " << r.curl_error;
    // The empty bodies listed with the 403 cases are never compared.
    if (c.status == 200) {
      EXPECT_TRUE(r.body == c.body) << shown << ": " << r.body.size() << " bytes, expected " << c.body.size();
    }
  }
  // Times that are no finite numbers: whether the options parser refuses
  // them is its own affair, but an offset read from them is 0.
  for (std::string const query : {"input=flv&start=nan", "input=flv&start=inf", "input=flv&start=-inf"}) {
    lt::HttpResponse const r = get(query);
    EXPECT_TRUE(r.status == 200 || r.status == 403) << query << " answered " << r.status;
    if (r.status == 200) {
      // Offset 0 means the whole file without the FLV header.
      EXPECT_TRUE(r.body == media) << query << ": " << r.body.size() << " bytes";
    }
  }
}

TEST_F(ModuleHostile, ConcurrentRequestsGetIdenticalBodies) {
  std::string media;
  // The i / 977 term shifts the pattern as it goes; without it the bytes would repeat every 256
  // and a range misplaced by 256 would still match.
  for (int i = 0; i < 300000; ++i) media += static_cast<char>((i * 31 + i / 977) & 0xff);
  env_->media.put_media(media, lt::fixture_mtime);
  // One record of key, offset and size: key 7 names bytes 1234 to 201233, well inside the 300000
  // of the file.
  env_->media.put_index(lt::be64(7) + lt::be64(1234) + lt::be64(200000));

  struct Kind {
    std::string query;
    std::string body;
  };
  // The three bodies differ in length (295692, 300000 and 200000 bytes), so an answer given to the
  // wrong request shows at once.
  std::vector<Kind> const kinds = {
      {"input=flv&start=4321", flv_header + media.substr(4321)},
      {"input=flv", media},
      {"video=7", media.substr(1234, 200000)},
  };
  int const requests = 60;
  lt::TempDir dir;
  // One curl process keeps up to 24 transfers going. The doubled backslash hands curl the two
  // characters \n, which it prints as a line end after each status.
  std::vector<std::string> argv = {
      "curl",           "-s", "--globoff", "--max-time",     "120", "--parallel", "--parallel-immediate",
      "--parallel-max", "24", "-w",        "%{http_code}\\n"};
  for (int i = 0; i < requests; ++i) {
    argv.push_back(env_->server.url("/video?" + kinds[static_cast<size_t>(i) % kinds.size()].query));
    // curl pairs each -o with a URL in order. A URL without one would send its body to standard
    // output, among the status lines.
    argv.push_back("-o");
    argv.push_back(dir.file("body" + std::to_string(i)));
  }
  lt::CommandResult const r = lt::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Transfers finish in no fixed order, but the expected lines are all alike, so only a wrong or
  // absent status changes the text.
  EXPECT_EQ(r.out, [&] {
    std::string all;
    for (int i = 0; i < requests; ++i) all += "200\n";
    return all;
  }());
  for (int i = 0; i < requests; ++i) {
    // The same remainder as when the URLs were built: request 5 is of kind 2, "video=7".
    std::string const& expected = kinds[static_cast<size_t>(i) % kinds.size()].body;
    std::string const body = lt::read_file(dir.file("body" + std::to_string(i)));
    EXPECT_TRUE(body == expected) << "request " << i << ": " << body.size() << " bytes, expected "
                                  << expected.size();
  }
  // The server and its media folder are shared by the tests of this suite, so the index must not
  // stay behind. The checks above are EXPECTs, which let the test run on to this line when they
  // fail.
  env_->media.remove_index();
}

}  // namespace
