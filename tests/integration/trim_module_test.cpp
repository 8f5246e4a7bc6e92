// Trimmed movies served by the module inside Apache: the length it
// announces, byte ranges of the trimmed body, and the same body as the
// command-line tool makes from the same file and query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache_server.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

std::string const tool = std::string(LUMBREL_BINARY_DIR) + "/lumbrel";

// The suite shares one server and one media path through env_, so a test has to call serve()
// before get(), and the movie it placed stays there until the next call replaces it.
class TrimByModule : public lt::ModuleSuite {
 protected:
  void SetUp() override {
    lt::ModuleSuite::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check a skipped test would go on to dereference env_, which is null when the media path is
    // not a scratch path.
    if (IsSkipped() || HasFatalFailure()) return;
    // The folder outlives the single test, so an index file left there is removed before the next
    // one begins.
    env_->media.remove_index();
  }

  // Puts the movie in place as the served file; returns its bytes.
  static std::string serve(std::string const& name) {
    for (auto const& m : lt::trim_movies())
      if (m.name == name) {
        std::string const bytes = lt::read_file(lt::trim_movie_path(m));
        env_->media.put_media(bytes, lt::fixture_mtime);
        return bytes;
      }
    // ADD_FAILURE records the failure but does not return; the empty string is what lets the
    // caller's ASSERT_FALSE stop the test.
    ADD_FAILURE() << "no movie " << name;
    return "";
  }

  // The query brings its own question mark here, unlike in tool_body. The args go to curl ahead of
  // the URL, as {"-r", "0-99"} does for a range.
  static lt::HttpResponse get(std::string const& query, std::vector<std::string> const& args = {}) {
    return lt::http_fetch(env_->server.url("/video" + query), args);
  }

  // Reads the movie from the path the server uses, so it cuts whatever serve() placed last.
  static std::string tool_body(std::string const& query) {
    lt::TempDir dir;
    std::string const out = dir.file("out.mp4");
    lt::CommandResult r = lt::run_command({tool, "-o", out, lt::MediaFolder::media_path(), query});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return lt::read_file(out);
  }
};

TEST_F(TrimByModule, BodyEqualsTheToolsAndItsLength) {
  for (char const* movie :
       {"trim_faststart.mp4", "trim_moov_end.mp4", "trim_bframes.mp4", "trim_eight.mp4"}) {
    ASSERT_FALSE(serve(movie).empty());
    for (std::string const query : {"", "start=5&end=9", "start=12.1", "end=3", "start=4&adaptive=1"}) {
      SCOPED_TRACE(std::string(movie) + " ?" + query);
      lt::HttpResponse const r = get("?" + query);
      ASSERT_EQ(200, r.status) << r.curl_error;
      EXPECT_EQ("video/mp4", r.header("Content-Type"));
      EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
      // Two empty bodies would also compare equal below, so a floor on the size comes first.
      EXPECT_GT(r.body.size(), 1000u);
      EXPECT_EQ(tool_body(query), r.body);
    }
  }
}

// The content type follows the movie, cut or whole: sound alone, a
// QuickTime movie, any other movie.
TEST_F(TrimByModule, ContentTypeFollowsTheMovie) {
  struct type_case {
    char const* movie;
    char const* type;
  };
  for (type_case const& c : {type_case{"trim_audio.mp4", "audio/mp4"}, type_case{"trim_quicktime.mov", "video/quicktime"},
                             type_case{"trim_video.mp4", "video/mp4"}, type_case{"trim_subtitles.mp4", "video/mp4"}}) {
    ASSERT_FALSE(serve(c.movie).empty());
    for (std::string const query : {"", "start=5&end=9"}) {
      SCOPED_TRACE(std::string(c.movie) + " ?" + query);
      lt::HttpResponse const r = get("?" + query);
      ASSERT_EQ(200, r.status) << r.curl_error;
      EXPECT_EQ(c.type, r.header("Content-Type"));
    }
  }
}

TEST_F(TrimByModule, TrimmedBodyDecodes) {
  // The probed source and the served movie are both taken from element 2, so they have to change
  // together, and reordering trim_movies() changes what is tested.
  std::string const source_path = lt::trim_movie_path(lt::trim_movies()[2]);  // B-frames
  ASSERT_FALSE(serve(lt::trim_movies()[2].name).empty());
  lt::probe_result const source = lt::probe_file(source_path);
  ASSERT_TRUE(source.ok) << source.error;
  lt::HttpResponse const r = get("?start=4.5&end=13.2");
  ASSERT_EQ(200, r.status);
  lt::TempDir dir;
  lt::write_file(dir.file("served.mp4"), r.body);
  lt::expect_trimmed("served by the module", source, dir.file("served.mp4"), 4.5, 13.2);
}

TEST_F(TrimByModule, RangeRequestIsASliceOfTheTrimmedBody) {
  ASSERT_FALSE(serve("trim_faststart.mp4").empty());
  std::string const query = "?start=5&end=9";
  lt::HttpResponse const full = get(query);
  ASSERT_EQ(200, full.status);
  size_t const n = full.body.size();
  // Keeps 1000-4999 inside the body and n - 300 from wrapping below zero; with n = 5001 the tail
  // is 4701-5000.
  ASSERT_GT(n, 5000u);
  // Inside the headers, across the mdat header into the media, the tail.
  for (std::string const& range_text : {std::string("0-99"), std::string("1000-4999"),
                                  std::to_string(n - 300) + "-" + std::to_string(n - 1)}) {
    lt::HttpResponse const part = get(query, {"-r", range_text});
    ASSERT_EQ(206, part.status) << range_text;
    size_t const dash = range_text.find('-');
    size_t const first = std::stoul(range_text.substr(0, dash));
    size_t const last = std::stoul(range_text.substr(dash + 1));
    // Both ends of an HTTP byte range are inclusive, hence the + 1: 1000-4999 is 4000 bytes.
    EXPECT_EQ(full.body.substr(first, last - first + 1), part.body) << range_text;
    EXPECT_EQ("bytes " + range_text + "/" + std::to_string(n), part.header("Content-Range"));
  }
}

TEST_F(TrimByModule, RefusedCutsAnswer415) {
  ASSERT_FALSE(serve("trim_faststart.mp4").empty());
  EXPECT_EQ(415, get("?start=5&end=4").status);  // an end before the start
  EXPECT_EQ(415, get("?start=5&format=ts").status);
  // The same movie with a valid cut succeeds, so the two refusals come from their queries.
  EXPECT_EQ(200, get("?start=5&end=9").status);  // control
}

}  // namespace
