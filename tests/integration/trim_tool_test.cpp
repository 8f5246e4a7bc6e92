// Real movies trimmed by the command-line tool: every response decodes,
// holds exactly the source samples of the keyframe-aligned range and
// carries recomputed durations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "trim_support.h"

namespace {

std::string const tool = std::string(LUMBREL_BINARY_DIR) + "/lumbrel";

using lt::trim_query;

// Each entry holds a query and the start and end expected of it in seconds. A negative start
// counts as 0, and start is measured from vbegin: 2 + 5 gives 7, while vend=12 stays the end.
std::vector<trim_query> const queries = lt::trim_queries({
    {"start=-5&end=6", 0, 6},
    {"vbegin=2&vend=12&start=5", 7, 12},
});

class TrimByTool : public ::testing::TestWithParam<lt::trim_movie> {};

TEST_P(TrimByTool, EveryQueryServesTheKeptSamples) {
  lt::trim_movie const& movie = GetParam();
  std::string const source_path = lt::trim_movie_path(movie);
  ASSERT_FALSE(source_path.empty());
  lt::probe_result const source = lt::probe_file(source_path);
  ASSERT_TRUE(source.ok) << source.error;
  lt::TempDir dir;
  for (trim_query const& q : queries) {
    // Every query writes to the same path, so the output has to be checked before the next round
    // replaces it.
    std::string const out = dir.file("out.mp4");
    lt::CommandResult r = lt::run_command({tool, "-o", out, source_path, q.query});
    ASSERT_EQ(0, r.exit_code) << q.query << ": " << r.err;
    EXPECT_EQ("", r.out) << "nothing on standard output without -v";
    // Position 0 means standard error begins with this text; when it is absent, find gives npos
    // and the check fails too.
    EXPECT_EQ(0u, r.err.find("lumbrel: 200 OK")) << r.err;
    lt::expect_trimmed(movie.name + " ?" + q.query, source, out, q.start, q.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, TrimByTool, ::testing::ValuesIn(lt::trim_movies()),
                         [](::testing::TestParamInfo<lt::trim_movie> const& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so trim_bframes.mp4 becomes trim_bframes_mp4.
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
