// Two Apache servers with the module behind Varnish, configured as
// docs/DEPLOYMENT.md says (docs/varnish/): trims cached by URL, ranges
// served from the cache, revalidation by entity tag after the movie changes;
// the streaming playlists and segments, thumbnails, storyboards and their
// sheets cached and revalidated the same way;
// equal cuts asked with their keys in another order, abbreviated or beside
// keys the module ignores are one object, cuts that differ are not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "stream_support.h"
#include "test_util.h"

namespace {

std::string const docs = std::string(LUMBREL_SOURCE_DIR) + "/docs/varnish";
// Written as the cache rewrites it (keys sorted), so that the origins' logs
// name it as it was asked.
std::string const trim = "/video?end=5&start=2";
// Long enough that every hit below falls within it however slowly the
// test runs: the test ends lifetimes itself (see expire).
int const max_age_seconds = 600;

std::string movie(char const* name, char const* source) {
  return lt::ffmpeg_fixture(
      name, {"-f", "lavfi", "-i", std::string(source) + "=duration=8:size=160x120:rate=10", "-c:v", "mpeg4",
             "-g", "10"});
}

std::string replaced(std::string text, std::string const& from, std::string const& to) {
  auto const at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

int count_of_line(std::vector<std::string> const& lines, std::string const& wanted) {
  int n = 0;
  for (auto const& line : lines) n += line == wanted ? 1 : 0;
  return n;
}

std::string joined(std::vector<std::string> const& lines) {
  std::string text;
  for (auto const& line : lines) text += line + "\n";
  return text;
}

// A header value as the access log writes it (quotes escaped).
std::string logged(std::string const& value) {
  std::string out;
  for (char c : value) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out;
}

// Varnish's X-Varnish header holds the request's id, and on a hit also the
// id of the request that stored the object.
bool from_the_cache(lt::HttpResponse const& r) {
  return r.header("X-Varnish").find(' ') != std::string::npos;
}

// Bodies compared without printing them (they are movies).
::testing::AssertionResult same_bytes(std::string const& got, std::string const& wanted) {
  if (got == wanted) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "bodies differ: " << got.size() << " and " << wanted.size() << " bytes";
}

class CacheInFront : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt::MediaFolder::is_scratch()) GTEST_SKIP() << "the media path of this build is not a scratch path";
    settings_ = std::make_unique<lt::SettingsFolder>();
    media_ = std::make_unique<lt::MediaFolder>();
    for (auto& origin : origins_) {
      origin.server = std::make_unique<lt::ApacheServer>(origin.folder.path(), origin_config(origin.folder));
      ASSERT_TRUE(origin.server->running()) << origin.server->start_failure();
    }
    std::string vcl = lt::read_file(docs + "/lumbrel.vcl");
    vcl = replaced(vcl, "\"8081\"", "\"" + std::to_string(origins_[0].server->port()) + "\"");
    vcl = replaced(vcl, "\"8082\"", "\"" + std::to_string(origins_[1].server->port()) + "\"");
    vcl = replaced(vcl, "import directors;", "import directors;\nimport purge;") + expiring_vcl;
    cache_ = std::make_unique<lt::VarnishServer>(cache_folder_.path(), vcl);
    ASSERT_TRUE(cache_->running()) << cache_->start_failure();
  }

  void TearDown() override {
    cache_.reset();
    for (auto& origin : origins_) {
      if (origin.server == nullptr) continue;
      origin.server->stop();
      EXPECT_FALSE(origin.server->worker_crashed()) << origin.server->error_log();
    }
  }

  // The documented origin configuration with a lifetime of the test's, and
  // a log of what the cache asked (with its validator).
  static std::string origin_config(lt::TempDir const& folder) {
    return "LoadModule expires_module /usr/lib/apache2/modules/mod_expires.so\n"
           "Include \"" +
           docs +
           "/origin.conf\"\n"
           "<Location \"/video\">\n" +
           lifetime("video/mp4") + lifetime("audio/mp4") + lifetime("application/vnd.apple.mpegurl") +
           lifetime("application/dash+xml") + lifetime("image/jpeg") + lifetime("text/vtt") + "</Location>\n" + "CustomLog \"" + folder.file("asked.log") +
           "\" \"%r %>s [%{If-None-Match}i]\"\n";
  }

  static std::string lifetime(char const* type) {
    return "    ExpiresByType " + std::string(type) + " \"access plus " + std::to_string(max_age_seconds) +
           " seconds\"\n";
  }

  // The origins' log lines for `path` (the order among origins is lost).
  std::vector<std::string> asked(std::string const& path) const {
    std::vector<std::string> lines;
    std::string const prefix = "GET " + path + " HTTP/1.1 ";
    for (auto const& origin : origins_) {
      std::string const log = lt::read_file(origin.folder.file("asked.log"));
      for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string const line = log.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
      }
    }
    return lines;
  }

  // An origin logs a request once it has answered it, just after the
  // client has the answer: waits (bounded) for the count to be reached.
  std::vector<std::string> asked_at_least(std::string const& path, size_t count) const {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines = asked(path);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = asked(path);
    }
    return lines;
  }

  // Ends the lifetime of the cache's object for path, as if its max-age
  // had run out: a soft purge sets its time to live to 0 and leaves its
  // grace and keep as the documented configuration set them, so that the
  // next request is answered as past the lifetime.
  void expire(std::string const& path) const {
    lt::HttpResponse const r = lt::http_fetch(cache_->url(path), {"-X", "EXPIRE"});
    EXPECT_EQ(r.status, 200) << "no object to expire for " << path;
  }

  // What the tests add to the documented configuration: the EXPIRE method.
  static constexpr char const* expiring_vcl = R"(
sub vcl_recv {
    if (req.method == "EXPIRE") { return (hash); }
}
sub vcl_hit {
    if (req.method == "EXPIRE") { purge.soft(0s); return (synth(200, "expired")); }
}
sub vcl_miss {
    if (req.method == "EXPIRE") { return (synth(404, "not in the cache")); }
}
)";

  struct origin_t {
    lt::TempDir folder;
    std::unique_ptr<lt::ApacheServer> server;
  };

  std::unique_ptr<lt::SettingsFolder> settings_;
  std::unique_ptr<lt::MediaFolder> media_;
  origin_t origins_[2];
  lt::TempDir cache_folder_;
  std::unique_ptr<lt::VarnishServer> cache_;
};

TEST_F(CacheInFront, TrimsAreCachedRangesServedAndChangesRevalidated) {
  std::string const first = movie("cache_first.mp4", "testsrc");
  std::string const second = movie("cache_second.mp4", "testsrc2");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  media_->put_media(lt::read_file(first), lt::fixture_mtime);

  // First fetch: from an origin, with the lifetime mod_expires gave it.
  lt::HttpResponse const fetched = lt::http_fetch(cache_->url(trim));
  ASSERT_EQ(fetched.status, 200) << fetched.curl_error;
  EXPECT_EQ(fetched.header("Cache-Control"), "max-age=" + std::to_string(max_age_seconds));
  EXPECT_EQ(fetched.header("X-Mod-Lumbrel"), "version=2.2.7");
  std::string const etag = fetched.header("ETag");
  ASSERT_FALSE(etag.empty());
  lt::HttpResponse const direct = lt::http_fetch(origins_[0].server->url(trim));
  ASSERT_EQ(direct.status, 200);
  EXPECT_TRUE(same_bytes(fetched.body, direct.body));
  EXPECT_EQ(asked_at_least(trim, 2).size(), 2u) << "the cache's fetch and the direct one";

  // Again, and a range of it: both from the cache (Varnish names the
  // request and the one that stored the object), no origin asked.
  lt::HttpResponse const hit = lt::http_fetch(cache_->url(trim));
  EXPECT_EQ(hit.status, 200);
  EXPECT_TRUE(same_bytes(hit.body, fetched.body));
  EXPECT_NE(hit.header("Age"), "");
  EXPECT_TRUE(from_the_cache(hit)) << hit.header("X-Varnish");
  lt::HttpResponse const part = lt::http_fetch(cache_->url(trim), {"-r", "100-1099"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-1099/" + std::to_string(fetched.body.size()));
  EXPECT_TRUE(same_bytes(part.body, fetched.body.substr(100, 1000)));
  EXPECT_TRUE(from_the_cache(part)) << part.header("X-Varnish");
  // Another query is another object, fetched from an origin; once that is
  // logged, so would be anything the cache had asked before it.
  lt::HttpResponse const other = lt::http_fetch(cache_->url("/video?start=4"));
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(same_bytes(other.body, fetched.body));
  EXPECT_FALSE(from_the_cache(other)) << other.header("X-Varnish");
  EXPECT_EQ(asked_at_least("/video?start=4", 1).size(), 1u);
  EXPECT_EQ(asked(trim).size(), 2u) << "the hit and the range came from the cache";

  // Past its lifetime the unchanged trim is revalidated by its tag: 304.
  expire(trim);
  lt::HttpResponse const revalidated = lt::http_fetch(cache_->url(trim));
  EXPECT_EQ(revalidated.status, 200);
  EXPECT_TRUE(same_bytes(revalidated.body, fetched.body));
  std::vector<std::string> lines = asked_at_least(trim, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(count_of_line(lines, "304 [" + logged(etag) + "]"), 1) << joined(lines);

  // The movie changes: the first answer past the lifetime is the new one.
  media_->put_media(lt::read_file(second), lt::fixture_mtime + 100);
  expire(trim);
  lt::HttpResponse const changed = lt::http_fetch(cache_->url(trim));
  EXPECT_EQ(changed.status, 200);
  lt::HttpResponse const new_direct = lt::http_fetch(origins_[1].server->url(trim));
  ASSERT_EQ(new_direct.status, 200);
  EXPECT_FALSE(same_bytes(new_direct.body, fetched.body));
  EXPECT_TRUE(same_bytes(changed.body, new_direct.body));
  EXPECT_NE(changed.header("ETag"), etag);
  lines = asked_at_least(trim, 5);
  EXPECT_EQ(count_of_line(lines, "200 [" + logged(etag) + "]"), 1)
      << "a conditional request the new movie fails\n"
      << joined(lines);
}

// The cache rewrites the query to what the module reads (docs/varnish):
// each group below is one object, fetched once, its body the one each of
// its URLs answers at an origin. Queries whose order matters (a key given
// twice, video beside audio) and different values stay objects of their own.
TEST_F(CacheInFront, EqualCutsAskedDifferentlyAreOneObject) {
  std::string const source = movie("cache_first.mp4", "testsrc");
  ASSERT_FALSE(source.empty());
  media_->put_media(lt::read_file(source), lt::fixture_mtime);
  struct group_t {
    char const* name;
    std::vector<std::string> urls;  // one object: the first fetched, the others hits
    std::string asked;              // what the origins were asked for, once
  };
  std::vector<group_t> const groups = {
      {"order, abbreviations, unknown and no-effect keys",
       {"/video?start=2&end=5", "/video?end=5&start=2", "/video?s=2&e=5", "/video?e=5&sta=2&utm_source=mail",
        "/video?start=2&end=5&client=FLASH10&bitrate=900", "/video?nonsense&start=2&x=1=2&end=5&START=9"},
       "/video?end=5&start=2"},
      {"only unknown keys: the whole movie", {"/video", "/video?utm_source=mail", "/video?"}, "/video"},
      {"exact and a window",
       {"/video?ex=1&vb=1&ve=7&s=1", "/video?start=1&exact=1&vend=7&vbegin=1"},
       "/video?exact=1&start=1&vbegin=1&vend=7"},
  };
  for (group_t const& g : groups) {
    SCOPED_TRACE(g.name);
    lt::HttpResponse const first = lt::http_fetch(cache_->url(g.urls[0]));
    ASSERT_EQ(first.status, 200);
    EXPECT_FALSE(from_the_cache(first)) << first.header("X-Varnish");
    std::vector<std::string> bodies;
    for (std::string const& url : g.urls) {
      lt::HttpResponse const again = lt::http_fetch(cache_->url(url));
      EXPECT_EQ(again.status, 200) << url;
      if (url != g.urls[0]) {
        EXPECT_TRUE(from_the_cache(again)) << url << ": " << again.header("X-Varnish");
      }
      bodies.push_back(again.body);
    }
    EXPECT_EQ(asked_at_least(g.asked, 1).size(), 1u) << "asked for " << g.asked;
    // The one object is the answer each of these URLs gets from an origin.
    for (size_t i = 0; i != g.urls.size(); ++i)
      EXPECT_TRUE(same_bytes(bodies[i], lt::http_fetch(origins_[0].server->url(g.urls[i])).body))
          << g.urls[i];
  }

  // Pairs that must not share an object: each is fetched from an origin.
  struct pair_t {
    char const* name;
    std::string first, second;
    bool same_body;  // what the origins answer for both
  };
  pair_t const apart[] = {
      {"another value", "/video?start=2&end=5", "/video?start=2&end=6", false},
      {"a value written otherwise", "/video?start=2&end=5", "/video?start=2.0&end=5", true},
      {"a key twice: the later wins", "/video?start=1&start=3", "/video?start=3&start=1", false},
      {"video and audio: the later wins", "/video?video=100&audio=200", "/video?audio=200&video=100", true},
  };
  for (pair_t const& p : apart) {
    SCOPED_TRACE(p.name);
    lt::HttpResponse const one = lt::http_fetch(cache_->url(p.first));
    lt::HttpResponse const other = lt::http_fetch(cache_->url(p.second));
    EXPECT_FALSE(from_the_cache(other)) << p.first << " and " << p.second << " share an object";
    EXPECT_EQ(same_bytes(one.body, other.body), p.same_body);
  }
}

TEST_F(CacheInFront, PlaylistsAndSegmentsAreCachedAndRevalidated) {
  std::string const source = lt::stream_movie("stream_av.mp4");
  ASSERT_FALSE(source.empty());
  media_->put_media(lt::read_file(source), lt::fixture_mtime);
  std::vector<std::string> paths = {"/video/master.m3u8", "/video/manifest.mpd", "/video/track-2.m3u8",
                                    "/video/init-1.mp4", "/video/seg-1-2.m4s", "/video/seg-2-1.m4s"};
#ifdef LUMBREL_PICTURES
  for (char const* picture : {"/video/thumb.jpg?t=1&w=160", "/video/storyboard.vtt?every=2",
                              "/video/storyboard-1.jpg?every=2&w=160&cols=5&rows=5"})
    paths.push_back(picture);
#endif
  for (std::string const& path : paths) {
    SCOPED_TRACE(path);
    lt::HttpResponse const fetched = lt::http_fetch(cache_->url(path));
    ASSERT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.header("Cache-Control"), "max-age=" + std::to_string(max_age_seconds));
    EXPECT_TRUE(same_bytes(fetched.body, lt::http_fetch(origins_[0].server->url(path)).body));
    // Varnish names the request and the one that stored the object it
    // answered from: two numbers for a hit, the origin not asked.
    auto from_the_cache = [](lt::HttpResponse const& r) {
      return r.header("X-Varnish").find(' ') != std::string::npos;
    };
    EXPECT_FALSE(from_the_cache(fetched));
    lt::HttpResponse const hit = lt::http_fetch(cache_->url(path));
    EXPECT_TRUE(same_bytes(hit.body, fetched.body));
    EXPECT_NE(hit.header("Age"), "");
    EXPECT_TRUE(from_the_cache(hit)) << hit.header("X-Varnish");
    lt::HttpResponse const part = lt::http_fetch(cache_->url(path), {"-r", "10-19"});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(same_bytes(part.body, fetched.body.substr(10, 10)));
    EXPECT_TRUE(from_the_cache(part)) << part.header("X-Varnish");
  }
  // Past their lifetime, unchanged: revalidated by their tags.
  std::vector<std::string> revalidated = {"/video/track-1.m3u8", "/video/seg-1-1.m4s"};
#ifdef LUMBREL_PICTURES
  revalidated.push_back("/video/thumb.jpg?t=2");
#endif
  for (std::string const& path : revalidated) {
    SCOPED_TRACE(path);
    std::string const etag = lt::http_fetch(origins_[1].server->url(path)).header("ETag");
    lt::HttpResponse const first = lt::http_fetch(cache_->url(path));
    ASSERT_EQ(first.status, 200);
    expire(path);
    EXPECT_EQ(lt::http_fetch(cache_->url(path)).status, 200);
    std::vector<std::string> const lines = asked_at_least(path, 3);
    EXPECT_EQ(count_of_line(lines, "304 [" + logged(etag) + "]"), 1) << joined(lines);
  }
}

}  // namespace
