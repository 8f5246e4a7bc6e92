// The engine's replies: the refusal kinds' table, and a refusal's reason
// travelling from where it is decided to the reply.
#include "answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_process.h"
#include "test_util.h"

namespace {

TEST(RefusalKinds, EachKindHasItsStatusAndLogLevel) {
  struct kind_case {
    refusal_kind_t kind;
    int status;
    int level;  // the client's mistakes are information, what cannot be served an error
  };
  std::vector<kind_case> const cases = {
      {refusal_kind_t::bad_request, 400, MP4_LOG_INFO},
      {refusal_kind_t::forbidden, 403, MP4_LOG_INFO},
      {refusal_kind_t::not_found, 404, MP4_LOG_INFO},
      {refusal_kind_t::method_not_allowed, 405, MP4_LOG_INFO},
      {refusal_kind_t::conflict, 409, MP4_LOG_INFO},
      {refusal_kind_t::precondition_failed, 412, MP4_LOG_INFO},
      {refusal_kind_t::unsupported_media, 415, MP4_LOG_ERROR},
      {refusal_kind_t::range_not_satisfiable, 416, MP4_LOG_INFO},
      {refusal_kind_t::internal, 500, MP4_LOG_ERROR},
      {refusal_kind_t::unavailable, 503, MP4_LOG_ERROR},
  };
  for (kind_case const& c : cases) {
    SCOPED_TRACE(c.status);
    refusal_kind_row_t const& row = refusal_row(c.kind);
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.log_level, c.level);
    EXPECT_NE(std::string(row.status_text), "");
    // A status another part decided finds its kind back.
    EXPECT_EQ(refusal_kind_of_status(c.status), c.kind);
    EXPECT_EQ(reply_t(refused(c.kind, "why")).status(), c.status);
  }
  EXPECT_EQ(refusal_kind_of_status(418), refusal_kind_t::internal);
  EXPECT_EQ(reply_t(answer_t()).status(), 200);
}

TEST(Refusal, TheReasonIsFormattedWhateverItsLength) {
  refusal_t const r = refused(refusal_kind_t::not_found, "track %u of %s", 3u, "the movie");
  EXPECT_EQ(r.kind, refusal_kind_t::not_found);
  EXPECT_EQ(r.reason, "track 3 of the movie");
  EXPECT_EQ(refused(refusal_kind_t::internal, "%s", std::string(5000, 'x').c_str()).reason,
            std::string(5000, 'x'));
}

// A movie's refusal names the parser's reason, with no sink installed to
// catch a log line and no trace shown: the reason is the reply's.
TEST(Refusal, AParserFailureReachesTheReplyWithoutTheTrace) {
  lt::TempDir dir;
  struct movie_case {
    char const* name;
    std::string bytes;
    char const* reason;
  };
  std::vector<movie_case> const cases = {
      {"no moov", lt::box("ftyp", "isom") + lt::box("mdat", "x"), "moov atom not found"},
      {"an atom past the end", lt::box("ftyp", "isom") + lt::be32(1000) + "moov",
       "Reached end of file prematurely"},
      {"an atom shorter than its header", lt::box("ftyp", "isom") + lt::be32(4) + "free",
       "invalid atom size"},
  };
  for (movie_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file(std::string(c.name) + ".mp4");
    lt::write_file(path, c.bytes);
    mp4_split_options_t options;
    testing::internal::CaptureStderr();
    reply_t const reply = mp4_process(path.c_str(), c.bytes.size(), 0, &options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(reply.answered());
    EXPECT_EQ(reply.refusal().kind, refusal_kind_t::unsupported_media);
    EXPECT_EQ(reply.refusal().reason, c.reason);
  }
}

}  // namespace
