// Movies whose boxes claim far more than they hold: one changed field must
// not make a request allocate in proportion to the claim. The largest
// block asked for while a request is answered is recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fcntl.h>

#include "box_movie.h"
#include "largest_allocation.h"
#include "split.h"
#include "mp4_process.h"
#include "prepared_movie.h"
#include "test_util.h"

namespace {

std::string const reference = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/faststart.mp4";

void put_32(std::string* bytes, size_t at, uint32_t v) { bytes->replace(at, 4, lt::be32(v)); }

struct answer_t {
  int status;
  size_t largest;
};

answer_t answer(std::string const& path, char const* query) {
  mp4_split_options_t options;
  mp4_split_options_set(&options, query, static_cast<unsigned int>(strlen(query)));
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  bucket_t* head = nullptr;
  int status = 0;
  size_t largest = 0;
  {
    lt::largest_allocation_watch watch;
    status = lt::take_reply(mp4_process(path.c_str(), static_cast<uint64_t>(st.st_size), 0, &options), &head);
    largest = watch.largest();
  }
  if (head) buckets_exit(head);
  return {status, largest};
}

TEST(AmplifiedTables, ASampleCountIsTheSmallestItsTablesAgreeOn) {
  // The video track's sizes made constant (1 byte) and its first chunk run
  // claiming four billion samples a chunk: only its 150 decoding times
  // agree with no other table, and they bound the track.
  std::string movie = lt::read_file(reference);
  size_t const stsz = movie.find("stsz");
  size_t const stsc = movie.find("stsc");
  ASSERT_NE(stsz, std::string::npos);
  ASSERT_NE(stsc, std::string::npos);
  lt::TempDir dir;
  struct change_case {
    char const* name;
    bool sizes;
    bool runs;
  };
  for (change_case const& c : {change_case{"control", false, false}, change_case{"sizes", true, false},
                               change_case{"runs", false, true}, change_case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    std::string changed = movie;
    if (c.sizes) put_32(&changed, stsz + 8, 1);           // sample_size
    if (c.runs) put_32(&changed, stsc + 16, 0xFFFFFFFF);  // first run's samples per chunk
    std::string const path = dir.file(std::string(c.name) + ".mp4");
    lt::write_file(path, changed);
    answer_t const a = answer(path, "start=1&end=3");
    EXPECT_TRUE(a.status == 200 || a.status == 415) << a.status;
    // The movie's own moov is the largest thing read; an index of the
    // file's 70,000 bytes as samples would be 2 MB.
    EXPECT_LT(a.largest, 256u << 10);
  }
}

TEST(AmplifiedTables, AHugeFtypIsRefusedUncopied) {
  // An ftyp in the 64-bit form claiming 4 GiB + 48 bytes of a sparse file,
  // with a parsable movie behind it: refused before its bytes are copied.
  std::string const movie = lt::read_file(reference);
  size_t const moov = movie.find("moov") - 4;
  lt::TempDir dir;
  std::string const path = dir.file("big_ftyp.mp4");
  uint64_t const ftyp_size = (uint64_t{4} << 30) + 48;
  lt::write_file(path, lt::be32(1) + "ftyp" + lt::be64(ftyp_size));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(ftyp_size)), 0);
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::string const rest = movie.substr(moov);
  ASSERT_EQ(fwrite(rest.data(), 1, rest.size(), f), rest.size());
  fclose(f);
  answer_t const a = answer(path, "start=1&end=3");
  EXPECT_EQ(a.status, 415);
  EXPECT_LT(a.largest, 1u << 20);
  // Control: the same movie with its own small ftyp is served.
  EXPECT_EQ(answer(reference, "start=1&end=3").status, 200);
}

TEST(AmplifiedTables, MillionsOfSamplesInAFewHundredBytesCostThoseBytes) {
  // 4 Mi one-byte samples of a 4 MiB mdat, described by a moov of a few
  // hundred bytes: a constant size, one decoding-time run, and chunk runs
  // that begin at the second chunk (the first holds none). A sample index
  // of it would take 128 MiB; its directory holds a few marks.
  uint32_t const samples = 4u << 20;
  lt::box_movie_track track;
  track.sample_delta = 1;
  track.tables = lt::full_box("stts", 0, 0, lt::be32(1) + lt::be32(samples) + lt::be32(1)) +
                 lt::full_box("stsc", 0, 0, lt::be32(1) + lt::be32(2) + lt::be32(samples) + lt::be32(1)) +
                 lt::full_box("stsz", 0, 0, lt::be32(1) + lt::be32(samples)) +
                 lt::full_box("stco", 0, 0, lt::be32(2) + lt::be32(0) + lt::be32(0));
  lt::box_movie_options options;
  options.tracks = {track};
  std::string const head = lt::box_movie_ftyp() + lt::box_movie_moov(options);
  ASSERT_LT(head.size(), 1024u);
  uint32_t const media = static_cast<uint32_t>(head.size()) + 8;
  std::string movie = head + lt::be32(samples + 8) + "mdat";
  size_t const stco = movie.find("stco");
  put_32(&movie, stco + 16, media);  // the second chunk: every sample
  movie.resize(movie.size() + samples, '\x01');
  lt::TempDir dir;
  std::string const path = dir.file("crafted.mp4");
  lt::write_file(path, movie);

  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  file_identity_t identity;
  ASSERT_TRUE(file_identity_of(fd, &identity));
  size_t largest = 0;
  std::shared_ptr<prepared_movie_t const> prepared;
  {
    lt::largest_allocation_watch watch;
    prepared = prepare_movie(fd, path.c_str(), identity.size, identity, OPEN_ALL, 0);
    largest = watch.largest();
  }
  close(fd);
  ASSERT_FALSE(prepared->refusal) << prepared->refusal->reason;
  ASSERT_NE(prepared->samples(0), nullptr);
  EXPECT_EQ(prepared->samples(0)->count(), samples);
  EXPECT_LT(largest, 64u << 10);
  EXPECT_LT(prepared->bytes, 64u << 10);
  // And a cut of it reads a slice: the samples from the middle on.
  answer_t const a = answer(path, "start=2000&end=2001");
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(a.largest, 1u << 20);
}

}  // namespace
