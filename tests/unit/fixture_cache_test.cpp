// The cache of movies made with ffmpeg for the tests: one file per name and
// arguments, so that a test whose arguments change gets a new movie.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

std::vector<std::string> movie_of_size(std::string const& size) {
  return {"-f", "lavfi", "-i", "testsrc=duration=1:size=" + size + ":rate=5", "-c:v", "mpeg4"};
}

TEST(FfmpegFixture, ChangedArgumentsMakeANewMovieAndTheSameOnesTheCachedOne) {
  std::string const small = lt::ffmpeg_fixture("fixture_cache.mp4", movie_of_size("32x24"));
  std::string const large = lt::ffmpeg_fixture("fixture_cache.mp4", movie_of_size("64x48"));
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  EXPECT_NE(small, large);
  EXPECT_NE(lt::read_file(small), lt::read_file(large));
  // The container still follows the name's extension.
  EXPECT_EQ(small.substr(small.size() - 4), ".mp4");

  // Asked again with the same arguments: the same file, not made again.
  struct stat before;
  ASSERT_EQ(stat(small.c_str(), &before), 0);
  EXPECT_EQ(lt::ffmpeg_fixture("fixture_cache.mp4", movie_of_size("32x24")), small);
  struct stat after;
  ASSERT_EQ(stat(small.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
