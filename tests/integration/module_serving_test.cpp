// The module inside a real Apache: what it answers, with which headers, and
// when it lets the server answer instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"

namespace {

std::string const flv_header("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09", 13);
std::string const version_value = "version=2.2.7";

class ModuleServing : public lt::ModuleSuite {
 protected:
  void SetUp() override {
    lt::ModuleSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    flv_ = lt::read_file(flv_fixture());
    ASSERT_GT(flv_.size(), 1000u);
    env_->media.remove_index();
    env_->media.put_media(flv_, lt::fixture_mtime);
  }

  static std::string flv_fixture() {
    return lt::ffmpeg_fixture(
        "front_testsrc.flv",
        {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "flv1"});
  }

  static lt::HttpResponse get(std::string const& path_and_query, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url(path_and_query), args);
  }

  // Offset of the second tag of an FLV file: after the 9-byte header, the
  // first previous-tag size, the first tag's 11-byte header, its data and
  // its trailing size.
  static size_t second_tag_offset(std::string const& flv) {
    size_t const first = 13;
    size_t const data_size = (static_cast<unsigned char>(flv[first + 1]) << 16) |
                             (static_cast<unsigned char>(flv[first + 2]) << 8) |
                             static_cast<unsigned char>(flv[first + 3]);
    return first + 11 + data_size + 4;
  }

  std::string flv_;
};


TEST_F(ModuleServing, LoadsAndAnswersWithItsVersionHeader) {
  lt::HttpResponse const r = get("/video?input=flv");
  EXPECT_EQ(r.status, 200) << r.curl_error;
  EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);
  EXPECT_EQ(r.header_count("X-Mod-Lumbrel"), 1);
  EXPECT_EQ(env_->server.error_log().find("[error]"), std::string::npos) << env_->server.error_log();
}

TEST_F(ModuleServing, WholeFlvFileWithItsHeaders) {
  lt::HttpResponse const r = get("/video?input=flv");
  ASSERT_EQ(r.status, 200) << r.curl_error;
  EXPECT_TRUE(r.body == flv_) << "body of " << r.body.size() << " bytes differs from the file";
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(flv_.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Last-Modified"), "Thu, 04 Mar 2021 05:06:07 GMT");
  std::string const etag = r.header("ETag");
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"') << etag;
  EXPECT_EQ(etag.back(), '"') << etag;
  // The whole file as it stands keeps the file's own tag.
  EXPECT_EQ(etag.find(';'), std::string::npos) << etag;
  // A request without a query string is served with the defaults too.
  EXPECT_EQ(get("/video").header("X-Mod-Lumbrel"), version_value);
}

TEST_F(ModuleServing, FlvFromAnOffsetIsHeaderAndRestOfFile) {
  size_t const offset = second_tag_offset(flv_);
  ASSERT_LT(offset, flv_.size());
  lt::HttpResponse const r = get("/video?input=flv&start=" + std::to_string(offset));
  ASSERT_EQ(r.status, 200) << r.curl_error;
  std::string const expected = flv_header + flv_.substr(offset);
  EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes, expected " << expected.size();
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));

  // What a player gets is still an FLV stream.
  lt::TempDir dir;
  lt::write_file(dir.file("rest.flv"), r.body);
  lt::CommandResult const probe =
      lt::run_command({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0",
                       dir.file("rest.flv")});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "flv\n");
}

TEST_F(ModuleServing, FlvOffsetsMustNameAByteOfTheFile) {
  std::string const size = std::to_string(flv_.size());
  struct Case {
    std::string start;
    int status;
  };
  std::vector<Case> const cases = {
      {"-1", 403},
      {size, 403},
      {std::to_string(flv_.size() + 1), 403},
      {"9223372036854775807", 403},
      {"-9223372036854775808", 403},
      {std::to_string(flv_.size() - 1), 200},  // control: the last byte
  };
  for (Case const& c : cases) {
    lt::HttpResponse const r = get("/video?input=flv&start=" + c.start);
    EXPECT_EQ(r.status, c.status) << "start=" << c.start << " " << r.curl_error;
    EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value) << "start=" << c.start;
    if (c.status == 200) {
      EXPECT_TRUE(r.body == flv_header + flv_.substr(flv_.size() - 1));
    }
  }
}

TEST_F(ModuleServing, RangeRequestIsASliceOfTheFullBody) {
  std::string const query = "/video?input=flv&start=" + std::to_string(second_tag_offset(flv_));
  lt::HttpResponse const full = get(query);
  ASSERT_EQ(full.status, 200);
  // A slice across the memory header and the file range, and one inside
  // the file range only.
  for (auto const& range : std::vector<std::pair<size_t, size_t>>{{5, 40}, {100, 1099}}) {
    std::string const range_text = std::to_string(range.first) + "-" + std::to_string(range.second);
    lt::HttpResponse const part = get(query, {"-r", range_text});
    EXPECT_EQ(part.status, 206) << range_text;
    EXPECT_TRUE(part.body == full.body.substr(range.first, range.second - range.first + 1)) << range_text;
    EXPECT_EQ(part.header("Content-Range"), "bytes " + range_text + "/" + std::to_string(full.body.size()));
    EXPECT_EQ(part.header("X-Mod-Lumbrel"), version_value);
  }
  // Both at once: each part of the multipart answer ends in a checked
  // byte of its own, and every part is whole.
  lt::HttpResponse const parts = get(query, {"-r", "5-40,100-1099"});
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.header("Content-Type").rfind("multipart/byteranges", 0), 0u) << parts.header("Content-Type");
  EXPECT_NE(parts.body.find(full.body.substr(5, 36)), std::string::npos);
  EXPECT_NE(parts.body.find(full.body.substr(100, 1000)), std::string::npos);
}

TEST_F(ModuleServing, HeadAnswersTheHeadersWithoutBody) {
  lt::HttpResponse const full = get("/video?input=flv&start=100");
  ASSERT_EQ(full.status, 200);
  std::string const answer = lt::raw_http(
      env_->server.port(), "HEAD /video?input=flv&start=100 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  auto const end_of_headers = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_headers, std::string::npos) << answer;
  EXPECT_EQ(answer.size(), end_of_headers + 4) << "a body followed the headers";
  std::string const headers = answer.substr(0, end_of_headers + 2);
  EXPECT_NE(headers.find("\r\nContent-Length: " + full.header("Content-Length") + "\r\n"), std::string::npos)
      << headers;
  EXPECT_NE(headers.find("\r\nETag: " + full.header("ETag") + "\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nContent-Type: video/mp4\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nX-Mod-Lumbrel: version=2.2.7\r\n"), std::string::npos) << headers;
}

TEST_F(ModuleServing, ConditionalRequestsFollowTheServedFile) {
  std::string const query = "/video?input=flv&start=100";
  lt::HttpResponse const first = get(query);
  ASSERT_EQ(first.status, 200);
  std::string const etag = first.header("ETag");
  std::string const modified = first.header("Last-Modified");
  ASSERT_FALSE(etag.empty());

  lt::HttpResponse const again = get(query, {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.header("X-Mod-Lumbrel"), version_value);
  EXPECT_EQ(get(query, {"-H", "If-Modified-Since: " + modified}).status, 304);
  // Control: another cut of the same file has another tag.
  EXPECT_EQ(get("/video?input=flv&start=200", {"-H", "If-None-Match: " + etag}).status, 200);
  lt::HttpResponse const failed = get(query, {"-H", "If-Match: \"something else\""});
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(failed.header("X-Mod-Lumbrel"), version_value);

  // A new movie of the same size: the old validators no longer match.
  std::string replaced = flv_;
  for (size_t i = 200; i < 300; ++i) replaced[i] = static_cast<char>(~replaced[i]);
  env_->media.put_media(replaced, lt::fixture_mtime + 3600);
  lt::HttpResponse const after = get(query, {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == flv_header + replaced.substr(100));
  EXPECT_NE(after.header("ETag"), etag);
  EXPECT_EQ(after.header("Last-Modified"), "Thu, 04 Mar 2021 06:06:07 GMT");
  EXPECT_EQ(get(query, {"-H", "If-Modified-Since: " + modified}).status, 200);

  // A movie changed within a second of the request gets a weak tag, well
  // formed too. (Dated a minute ahead, later than the request however
  // slowly it comes: "now" could be more than a second old by then.)
  env_->media.put_media(flv_, time(nullptr) + 60);
  lt::HttpResponse const fresh = get(query);
  std::string const weak = fresh.header("ETag");
  EXPECT_EQ(weak.rfind("W/\"", 0), 0u) << weak;
  EXPECT_EQ(weak.back(), '"') << weak;
  EXPECT_EQ(get(query, {"-H", "If-None-Match: " + weak}).status, 304);
}

TEST_F(ModuleServing, LargeMovieOffsetsAndLengthsAreSixtyFourBit) {
  uint64_t const size = (uint64_t{3} << 31) + 1000;  // 6 GiB and a bit, sparse
  uint64_t const marker_at = (uint64_t{1} << 32) + 100;
  std::string const marker = "bytes beyond four gigabytes";
  env_->media.put_sparse_media(size, marker_at, marker, lt::fixture_mtime);

  // The whole file: its length does not fit 32 bits.
  lt::HttpResponse const whole =
      get("/video?input=flv",
          {"-r", std::to_string(marker_at) + "-" + std::to_string(marker_at + marker.size() - 1)});
  EXPECT_EQ(whole.status, 206) << whole.curl_error;
  EXPECT_EQ(whole.body, marker);
  EXPECT_EQ(whole.header("Content-Range"), "bytes " + std::to_string(marker_at) + "-" +
                                               std::to_string(marker_at + marker.size() - 1) + "/" +
                                               std::to_string(size));

  // From an offset past 4 GiB: the header, then the file from there.
  uint64_t const offset = marker_at - 10;
  lt::HttpResponse const rest = get("/video?input=flv&start=" + std::to_string(offset), {"-r", "0-49"});
  EXPECT_EQ(rest.status, 206) << rest.curl_error;
  EXPECT_TRUE(rest.body == flv_header + std::string(10, '\0') + marker.substr(0, 27)) << rest.body.size();
  EXPECT_EQ(rest.header("Content-Range"), "bytes 0-49/" + std::to_string(size - offset + 13));

  // A client that leaves in the middle of the body leaves a server that
  // goes on serving.
  lt::CommandResult const left = lt::run_command({"curl", "-s", "--max-time", "1", "--limit-rate", "200k",
                                                  "-o", "/dev/null", env_->server.url("/video?input=flv")});
  EXPECT_NE(left.exit_code, 0);
  EXPECT_EQ(get("/video?input=flv", {"-r", "0-9"}).status, 206);
}

TEST_F(ModuleServing, RefusedWindowIsForbiddenBeforeTheFileIsLookedAt) {
  env_->media.remove_media();
  lt::HttpResponse const refused = get("/video?vbegin=100&vend=200&start=150");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("X-Mod-Lumbrel"), version_value);
  // Without the movie an accepted query is declined; the server's own
  // handler finds no file for the URI either.
  lt::HttpResponse const declined = get("/video?vbegin=100&vend=200&start=50");
  EXPECT_EQ(declined.status, 404);
  EXPECT_EQ(get("/video").status, 404);
  EXPECT_EQ(get("/video?input=flv").status, 404);
}

TEST_F(ModuleServing, RefusedWindowWithTheMovieInPlace) {
  EXPECT_EQ(get("/video?input=flv&vbegin=100&vend=200&start=150").status, 403);
  EXPECT_EQ(get("/video?input=flv&vbegin=100&vend=200&start=50").status, 200);  // control
}

TEST_F(ModuleServing, HandlerNameDifferingInCaseIsDeclined) {
  lt::HttpResponse const r = get("/casecheck?input=flv");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == "served from the document root\n") << r.body.size() << " bytes";
  EXPECT_FALSE(r.has_header("X-Mod-Lumbrel"));
  // Control: the exact name, set the same way, is taken.
  lt::HttpResponse const exact = get("/lowercheck?input=flv");
  EXPECT_EQ(exact.status, 200);
  EXPECT_TRUE(exact.body == flv_);
  EXPECT_EQ(exact.header("X-Mod-Lumbrel"), version_value);
}

TEST_F(ModuleServing, DeclinedRequestCarriesNoVersionHeader) {
  // Without the movie the module declines, and the server's own handler
  // answers from the document root, as if the module had not been asked.
  env_->media.remove_media();
  lt::HttpResponse const declined = get("/lowercheck?input=flv");
  EXPECT_EQ(declined.status, 200);
  EXPECT_TRUE(declined.body == "served from the document root\n") << declined.body.size() << " bytes";
  EXPECT_FALSE(declined.has_header("X-Mod-Lumbrel"));
}

TEST_F(ModuleServing, MovieThatCannotBeOpenedIsForbidden) {
  // Unreadable for the workers (they never run as root), but it exists.
  chmod(lt::MediaFolder::media_path().c_str(), 0);
  lt::HttpResponse const unreadable = get("/video?input=flv");
  EXPECT_EQ(unreadable.status, 403);
  EXPECT_EQ(unreadable.header("X-Mod-Lumbrel"), version_value);

  // A folder in place of the movie is no file to serve.
  env_->media.remove_media();
  lt::make_dirs(lt::MediaFolder::media_path(), 0755);
  lt::HttpResponse const folder = get("/video?input=flv");
  lt::remove_tree(lt::MediaFolder::media_path());
  EXPECT_EQ(folder.status, 403);
  EXPECT_EQ(folder.header("X-Mod-Lumbrel"), version_value);

  // Nor is a pipe, which nobody writes to.
  ASSERT_EQ(mkfifo(lt::MediaFolder::media_path().c_str(), 0644), 0);
  lt::HttpResponse const pipe = get("/video?input=flv", {"--max-time", "10"});
  env_->media.remove_media();
  EXPECT_EQ(pipe.status, 403) << pipe.curl_error;
}

TEST_F(ModuleServing, MovieThatCannotBeSplitIsUnsupported) {
  // The FLV bytes are no MP4: the movie path cannot open them.
  lt::HttpResponse const r = get("/video?start=1");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.header("X-Mod-Lumbrel"), version_value);
}

}  // namespace
