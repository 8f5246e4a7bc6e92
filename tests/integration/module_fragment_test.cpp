// Fragment requests through the module: the byte range from the index next
// to the movie, or 404, also when there is no index.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

std::string const version_value = "version=2.2.7";

class ModuleFragments : public lt::ModuleSuite {
 protected:
  void SetUp() override {
    lt::ModuleSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Bytes that are no movie, every one different from its neighbours.
    media_.clear();
    for (uint32_t i = 0; i < 10000; ++i) media_ += static_cast<char>((i * 7 + i / 251) & 0xff);
    env_->media.put_media(media_, lt::fixture_mtime);
    env_->media.put_index(lt::index_record(100, 10, 20) + lt::index_record(200, 1000, 500) +
                          lt::index_record(200, 3000, 10) +
                          lt::index_record((uint64_t{1} << 32) + 5, 5000, 7) + lt::index_record(5, 6000, 9) +
                          lt::index_record(300, 9990, 100) + lt::index_record(400, 0, 10000));
  }

  void TearDown() override {
    lt::ModuleSuite::TearDown();
    if (env_ != nullptr) {
      env_->media.remove_index();
    }
  }

  static lt::HttpResponse get(std::string const& query, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url("/video?" + query), args);
  }

  std::string media_;
};


TEST_F(ModuleFragments, KeysAnswerTheirRangeOfTheMovie) {
  struct Case {
    std::string query;
    size_t offset;
    size_t size;
  };
  std::vector<Case> const cases = {
      {"video=100", 10, 20},         {"video=200", 1000, 500},  // the first of two records with the key
      {"audio=200", 1000, 500},                                 // the kind takes no part in the lookup
      {"video=4294967301", 5000, 7}, {"video=5", 6000, 9},      // the same low word without the high one
      {"video=400", 0, 10000},
  };
  for (Case const& c : cases) {
    lt::HttpResponse const r = get(c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.curl_error;
    EXPECT_TRUE(r.body == media_.substr(c.offset, c.size)) << c.query << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.size)) << c.query;
    EXPECT_EQ(r.header("Content-Type"), "video/mp4") << c.query;
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value) << c.query;
  }
}

TEST_F(ModuleFragments, UnknownKeysAndRangesOutsideTheMovieAreNotFound) {
  for (std::string const query : {"video=250", "video=0", "audio=4294967296", "video=-100", "video=300"}) {
    lt::HttpResponse const r = get(query);
    EXPECT_EQ(r.status, 404) << query;
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value) << query;
  }
}

TEST_F(ModuleFragments, FragmentsHonourRangesAndConditions) {
  lt::HttpResponse const full = get("video=200");
  ASSERT_EQ(full.status, 200);
  lt::HttpResponse const part = get("video=200", {"-r", "10-19"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == media_.substr(1010, 10));
  EXPECT_EQ(get("video=200", {"-H", "If-None-Match: " + full.header("ETag")}).status, 304);
}

TEST_F(ModuleFragments, WithoutAnIndexTheKeyIsNotFound) {
  env_->media.remove_index();
  // Whatever the file is (bytes that are no movie, a movie, a Smooth
  // Streaming one), a key without an index is not there; the file itself
  // is still served.
  std::string const reference = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/";
  for (std::string const& movie : {std::string(), reference + "faststart.mp4", reference + "smooth.ismv"}) {
    SCOPED_TRACE(movie);
    if (!movie.empty()) env_->media.put_media(lt::read_file(movie), lt::fixture_mtime);
    lt::HttpResponse const r = get("video=200");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);
    EXPECT_EQ(get("audio=200&start=2").status, 404);
    if (!movie.empty()) {
      EXPECT_EQ(get("").status, 200);
    }
  }
  // An empty index is no index either.
  env_->media.put_index("");
  EXPECT_EQ(get("video=200").status, 404);
}

TEST_F(ModuleFragments, TrailingPartialRecordIsNoRecord) {
  std::string const whole = lt::index_record(100, 10, 20);
  env_->media.put_index(whole + whole.substr(0, 23));
  EXPECT_EQ(get("video=100").status, 200);  // control
  env_->media.put_index(lt::index_record(7, 1, 1) + lt::index_record(100, 10, 20).substr(0, 16));
  EXPECT_EQ(get("video=100").status, 404);
}

}  // namespace
