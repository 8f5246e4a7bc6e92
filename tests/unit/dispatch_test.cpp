// The dispatch: FLV pass-through, fragment index lookup, the way on to the
// movie path, and refused memory.
#include "mp4_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "test_util.h"

// ---------------------------------------------------------------------------
// Allocation failure on demand: once armed, the allocation after the given
// number of successful ones and every one after it is refused, as when the
// server runs out of memory.
namespace {
thread_local long allocations_left = -1;  // -1: never refuse

bool refuse_allocation() {
  if (allocations_left < 0) return false;
  if (allocations_left == 0) return true;
  --allocations_left;
  return false;
}

void* allocate(std::size_t size) {
  if (refuse_allocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so the compiler does not see free() meet operator new.
[[gnu::noinline]] void release(void* p) { std::free(p); }

struct refuse_after {
  explicit refuse_after(long n) { allocations_left = n; }
  ~refuse_after() { allocations_left = -1; }
};
}  // namespace

void* operator new(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { release(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { release(p); }

namespace {

using options_ptr = std::unique_ptr<mp4_split_options_t>;

options_ptr options_for(std::string const& query) {
  auto options = std::make_unique<mp4_split_options_t>();
  EXPECT_EQ(mp4_split_options_set(options.get(), query.data(), static_cast<unsigned>(query.size())), 1) << query;
  return options;
}

// One bucket as the driver would see it.
struct piece {
  int type;
  uint64_t offset;  // file buckets
  uint64_t size;
  std::string bytes;  // memory buckets
  bool operator==(piece const& o) const {
    return type == o.type && offset == o.offset && size == o.size && bytes == o.bytes;
  }
};

std::ostream& operator<<(std::ostream& os, piece const& p) {
  return os << (p.type == BUCKET_TYPE_FILE ? "file(" : "memory(") << p.offset << ", " << p.size << ")";
}

piece file_piece(uint64_t offset, uint64_t size) { return {BUCKET_TYPE_FILE, offset, size, ""}; }

struct answer {
  int status;
  std::vector<piece> body;
};

std::vector<piece> take_body(bucket_t* head) {
  std::vector<piece> body;
  if (head == nullptr) return body;
  bucket_t* b = head;
  do {
    piece p{b->type, 0, b->size, ""};
    if (b->type == BUCKET_TYPE_FILE)
      p.offset = b->offset;
    else
      p.bytes.assign(reinterpret_cast<char const*>(b->buf), static_cast<size_t>(b->size));
    body.push_back(p);
    b = b->next;
  } while (b != head);
  buckets_exit(head);
  return body;
}

answer process(std::string const& path, uint64_t filesize, mp4_split_options_t const* options) {
  bucket_t* head = nullptr;
  int status = lt::take_reply(mp4_process(path.c_str(), filesize, 0, options), &head);
  return {status, take_body(head)};
}

answer process(std::string const& path, uint64_t filesize, std::string const& query) {
  options_ptr options = options_for(query);
  return process(path, filesize, options.get());
}

std::string const flv_header_bytes("\x46\x4C\x56\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09", 13);

piece header_piece() { return {BUCKET_TYPE_MEMORY, 0, 13, flv_header_bytes}; }

// ---------------------------------------------------------------------------
// FLV pass-through.

TEST(FlvPassThrough, SendsTheFileFromTheOffsetWithAHeaderInFront) {
  struct flv_case {
    char const* name;
    char const* path;
    uint64_t filesize;
    std::string query;
    std::vector<piece> body;
  };
  std::vector<flv_case> const cases = {
      {"whole file", "/srv/web/clip.flv", 5000, "", {file_piece(0, 5000)}},
      {"explicit zero", "/srv/web/clip.flv", 5000, "start=0", {file_piece(0, 5000)}},
      {"from 1000", "/srv/web/clip.flv", 5000, "start=1000", {header_piece(), file_piece(1000, 4000)}},
      {"last byte", "/srv/web/clip.flv", 5000, "start=4999", {header_piece(), file_piece(4999, 1)}},
      {"input=flv on any name", "/srv/web/stub.mp4", 5000, "input=flv&start=1000",
       {header_piece(), file_piece(1000, 4000)}},
      {"beyond 4 GiB", "/srv/web/big.flv", uint64_t{6} << 30, "start=4294967396",
       {header_piece(), file_piece(4294967396ull, (uint64_t{6} << 30) - 4294967396ull)}},
      {"times play no part", "/srv/web/clip.flv", 5000, "start=1000.9&end=3&video=5",
       {header_piece(), file_piece(1000, 4000)}},
      {"empty file", "/srv/web/empty.flv", 0, "", {file_piece(0, 0)}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = process(c.path, c.filesize, c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(FlvPassThrough, FromOffset1000Of5000BytesSends4013Bytes) {
  answer a = process("/srv/web/clip.flv", 5000, "start=1000");
  ASSERT_EQ(a.status, 200);
  uint64_t total = 0;
  for (auto const& p : a.body) total += p.size;
  EXPECT_EQ(total, 4013u);
}

TEST(FlvPassThrough, RefusesOffsetsOutsideTheFile) {
  struct refused_case {
    uint64_t filesize;
    std::string start;
  };
  std::vector<refused_case> const cases = {
      {5000, "-1"},
      {5000, "-9223372036854775808"},
      {5000, "5000"},
      {5000, "5001"},
      {5000, "99999999999999999999"},
      {0, "1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.start);
    answer a = process("/srv/web/clip.flv", c.filesize, "start=" + c.start);
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.body.empty());
  }
}

TEST(FlvPassThrough, OnlyTheFlvSuffixSelectsIt) {
  lt::TempDir dir;
  std::string const not_flv = dir.file("clipxflv");
  lt::write_file(not_flv, std::string(5000, 'x'));
  answer a = process(not_flv, 5000, "start=1000");
  // Not an FLV answer: the movie path refuses a file that is not a movie.
  EXPECT_EQ(a.status, 415);
  EXPECT_TRUE(a.body.empty());
  EXPECT_EQ(process(dir.file("clip.FLV"), 5000, "start=1000").status, 415);
}

// ---------------------------------------------------------------------------
// Fragment index lookup.

std::string record(uint64_t key, uint64_t offset, uint64_t size) {
  return lt::be64(key) + lt::be64(offset) + lt::be64(size);
}

class FragmentIndex : public testing::Test {
 protected:
  void SetUp() override {
    media_ = dir_.file("movie.mp4");
    lt::write_file(media_, std::string(media_size, 'm'));
  }
  void write_index(std::string const& contents) { lt::write_file(media_ + ".0.rxs", contents); }
  answer ask(std::string const& query) { return process(media_, media_size, query); }

  static constexpr uint64_t media_size = 10000;
  lt::TempDir dir_;
  std::string media_;
};

TEST_F(FragmentIndex, AnswersTheRangeOfTheFirstRecordWithTheKey) {
  write_index(record(100, 0, 10) + record(200, 1000, 500) + record(300, 2000, 7) + record(200, 30, 40) +
              record(5, 1, 1) + record((uint64_t{1} << 32) + 5, 2, 2) + record(uint64_t{7} << 32, 3, 3) +
              record(std::numeric_limits<uint64_t>::max(), 4, 4));
  struct lookup_case {
    std::string query;
    int status;
    std::vector<piece> body;
  };
  std::vector<lookup_case> const cases = {
      {"video=200", 200, {file_piece(1000, 500)}},  // the first of the two 200s
      {"audio=200", 200, {file_piece(1000, 500)}},  // the kind plays no part
      {"video=100", 200, {file_piece(0, 10)}},
      {"video=300", 200, {file_piece(2000, 7)}},
      {"video=250", 404, {}},
      {"video=5", 200, {file_piece(1, 1)}},
      {"video=4294967301", 200, {file_piece(2, 2)}},  // 2^32 + 5: all 64 bits compared
      {"video=0", 404, {}},                           // low word of 7 * 2^32 is 0
      {"video=30064771072", 200, {file_piece(3, 3)}},
      {"video=-1", 200, {file_piece(4, 4)}},  // the key is read as the same 64 bits
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    answer a = ask(c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(FragmentIndex, HighWordAloneDoesNotMatch) {
  write_index(record((uint64_t{1} << 32) + 5, 2, 2));
  EXPECT_EQ(ask("video=5").status, 404);
  EXPECT_EQ(ask("video=4294967301").status, 200);
}

TEST_F(FragmentIndex, TrailingPartialRecordIsIgnored) {
  std::string const whole = record(100, 0, 10) + record(200, 1000, 500);
  // A partial record whose key would match if it were read.
  for (size_t tail : {1u, 8u, 16u, 23u}) {
    SCOPED_TRACE(tail);
    write_index(whole + record(999, 50, 50).substr(0, tail));
    EXPECT_EQ(ask("video=999").status, 404);
    answer control = ask("video=200");
    EXPECT_EQ(control.status, 200);
    EXPECT_EQ(control.body, std::vector<piece>({file_piece(1000, 500)}));
  }
}

TEST_F(FragmentIndex, IndexShorterThanOneRecordHoldsNothing) {
  write_index(record(999, 50, 50).substr(0, 20));
  EXPECT_EQ(ask("video=999").status, 404);
}

TEST_F(FragmentIndex, RecordReachingOutsideTheMediaFileIsNotServed) {
  write_index(record(1, 9990, 20) + record(2, 10001, 0) + record(3, 5, std::numeric_limits<uint64_t>::max()) +
              record(4, uint64_t{1} << 63, 1) + record(5, 9990, 10) + record(6, 10000, 0) + record(1, 0, 1));
  struct outside_case {
    std::string query;
    int status;
    std::vector<piece> body;
  };
  std::vector<outside_case> const cases = {
      {"video=1", 404, {}},  // the first record with the key decides
      {"video=2", 404, {}},
      {"video=3", 404, {}},  // offset + size wraps
      {"video=4", 404, {}},
      {"video=5", 200, {file_piece(9990, 10)}},  // control: ends at the last byte
      {"video=6", 200, {file_piece(10000, 0)}},  // an empty fragment at the end
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    answer a = ask(c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(FragmentIndex, IndexLargerThanOneReadIsScannedThroughToTheEnd) {
  // More records than two reads take; key i + 1 for record i.
  uint64_t const per_read = FRAGMENT_INDEX_READ_RECORDS;
  uint64_t const count = 2 * per_read + 1000;
  std::string index;
  index.reserve(count * 24);
  for (uint64_t i = 0; i < count; ++i) index += record(i + 1, i % media_size, 0);
  write_index(index);
  // The last record of one read and the first of the next, at both seams.
  for (uint64_t n : {uint64_t{0}, per_read - 1, per_read, 2 * per_read - 1, 2 * per_read, count - 1}) {
    SCOPED_TRACE(n);
    answer a = ask("video=" + std::to_string(n + 1));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::vector<piece>({file_piece(n % media_size, 0)}));
  }
  EXPECT_EQ(ask("video=" + std::to_string(count + 1)).status, 404);
}

TEST_F(FragmentIndex, IndexLargerThanItsBoundIsRefusedUnscanned) {
  // Sparse: zero-key records up to the bound, then the one looked for.
  std::string const path = media_ + ".0.rxs";
  std::string const wanted = record(77, 123, 456);
  uint64_t const largest = FRAGMENT_INDEX_MAX_BYTES / 24 * 24;  // whole records at the bound
  for (uint64_t size : {largest, largest + 24, uint64_t{8} << 30}) {
    SCOPED_TRACE(size);
    lt::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size - 24)), 0);
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(wanted.data(), 1, wanted.size(), f), wanted.size());
    fclose(f);
    answer a = ask("video=77");
    if (size <= FRAGMENT_INDEX_MAX_BYTES) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, std::vector<piece>({file_piece(123, 456)}));
    } else {
      EXPECT_EQ(a.status, 404);
      EXPECT_TRUE(a.body.empty());
    }
  }
}

// One request's answer and its refusal's reason, as the module logs it.
struct logged_answer {
  int status;
  std::vector<piece> body;
  std::string reason;
};

logged_answer process_logged(std::string const& path, uint64_t filesize, std::string const& query) {
  options_ptr options = options_for(query);
  bucket_t* head = nullptr;
  std::string reason;
  int const status = lt::take_reply(mp4_process(path.c_str(), filesize, 0, options.get()), &head, &reason);
  return {status, take_body(head), reason};
}

TEST_F(FragmentIndex, KeyOfAMovieWithoutAnIndexIsNotFound) {
  // Movies of every kind, none with an index: the key is not there, whatever
  // the movie path would make of the file.
  std::string const reference = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/";
  for (std::string const& movie :
       {media_, reference + "faststart.mp4", reference + "smooth.ismv", reference + "fragmented.mp4"}) {
    SCOPED_TRACE(movie);
    for (std::string const query : {"video=200", "audio=200", "video=200&start=3"}) {
      SCOPED_TRACE(query);
      logged_answer a = process_logged(movie, get_filesize(movie.c_str()), query);
      EXPECT_EQ(a.status, 404);
      EXPECT_TRUE(a.body.empty());
      EXPECT_EQ(a.reason, "the movie has no fragment index");
    }
  }
  // An empty index, a folder or a pipe in its place (not waited on: no
  // writer ever comes) are no index either.
  std::string const index = media_ + ".0.rxs";
  write_index("");
  EXPECT_EQ(process_logged(media_, media_size, "video=200").reason, "the movie has no fragment index");
  ASSERT_EQ(unlink(index.c_str()), 0);
  ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
  EXPECT_EQ(ask("audio=200").status, 404);
  ASSERT_EQ(rmdir(index.c_str()), 0);
  ASSERT_EQ(mkfifo(index.c_str(), 0644), 0);
  EXPECT_EQ(ask("video=200").status, 404);

  // Control: with an index the same query is answered from it.
  ASSERT_EQ(unlink(index.c_str()), 0);
  write_index(record(200, 1, 2));
  EXPECT_EQ(ask("video=200").status, 200);
}

TEST_F(FragmentIndex, FlvTakesPrecedenceOverTheIndex) {
  write_index(record(200, 1, 2));
  answer a = ask("input=flv&video=200");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::vector<piece>({file_piece(0, media_size)}));
}

TEST_F(FragmentIndex, IndexShorterThanItsStatusSaysEndsTheScan) {
  // Kernel attribute files claim a size (a page) that reads do not give:
  // as an index truncated after its status was taken, the scan ends at
  // the bytes really there, with no signal and no read past them.
  char const* const attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  if (stat(attribute, &st) != 0 || st.st_size < 24) GTEST_SKIP() << "no sized kernel attribute file here";
  ASSERT_EQ(symlink(attribute, (media_ + ".0.rxs").c_str()), 0);
  answer a = ask("video=200");
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(a.body.empty());
}

// A media path of exactly the given length inside dir, in folders of at
// most 200 characters each (a name's own limit is 255).
std::string path_of_length(lt::TempDir const& dir, size_t length) {
  std::string path = dir.file("");
  while (length > path.size() + 200 + 4) {
    path += std::string(200, 'd');
    EXPECT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path.size();
    path += "/";
  }
  EXPECT_GT(length, path.size() + 4);
  return path + std::string(length - path.size() - 4, 'm') + ".mp4";
}

TEST(FragmentIndexName, AsLongAsThePathNeedsUpToTheSystemsLimit) {
  // The index name is the movie's and ".0.rxs"; PATH_MAX counts its end.
  size_t const longest = PATH_MAX - 1 - 6;
  for (size_t length : {size_t{225}, size_t{250}, size_t{255}, size_t{1000}, longest}) {
    SCOPED_TRACE(length);
    lt::TempDir dir;
    std::string const media = path_of_length(dir, length);
    ASSERT_EQ(media.size(), length);
    lt::write_file(media, std::string(5000, 'm'));
    lt::write_file(media + ".0.rxs", record(200, 1000, 2000));
    answer a = process(media, 5000, "video=200");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::vector<piece>({file_piece(1000, 2000)}));
  }
  // One more and the name cannot be opened: refused with the reason, not
  // served from some other file or as the whole movie.
  logged_answer a = process_logged("/" + std::string(longest, 'm'), 5000, "video=200");
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(a.body.empty());
  EXPECT_NE(a.reason.find("the fragment index name is " + std::to_string(PATH_MAX) + " bytes long"),
            std::string::npos)
      << a.reason;
}

// ---------------------------------------------------------------------------
// Media data of size 0: it runs to the end of the file.

TEST(MediaDataToTheEnd, IsCutLikeItsTwinWithTheSizeWritten) {
  std::string const twin = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/faststart.mp4";
  std::string bytes = lt::read_file(twin);
  size_t const mdat = bytes.rfind("mdat") - 4;  // the last atom of this movie
  ASSERT_EQ(lt::be32(static_cast<uint32_t>(bytes.size() - mdat)), bytes.substr(mdat, 4));
  bytes.replace(mdat, 4, lt::be32(0));
  lt::TempDir dir;
  std::string const to_end = dir.file("to_end.mp4");
  lt::write_file(to_end, bytes);
  for (std::string const query : {"", "start=1&end=3", "start=2.5", "start=1&end=2&exact=1"}) {
    SCOPED_TRACE(query);
    answer const expected = process(twin, bytes.size(), query);
    ASSERT_EQ(expected.status, 200);
    answer const a = process(to_end, bytes.size(), query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected.body);
  }
}

// ---------------------------------------------------------------------------
// Keys that players send and nothing depends on.

TEST(PassedOverKeys, AnswerAsTheQueryWithoutThem) {
  std::string const movie = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/faststart.mp4";
  uint64_t const size = lt::read_file(movie).size();
  for (std::string const query : {"", "start=1&end=3"}) {
    SCOPED_TRACE(query);
    answer const expected = process(movie, size, query);
    ASSERT_EQ(expected.status, 200);
    // Abbreviated keys name them too.
    for (std::string const keys : {"bitrate=1", "client=FLASH10", "b=800&c=FLASH"}) {
      answer const a = process(movie, size, query.empty() ? keys : query + "&" + keys);
      EXPECT_EQ(a.status, 200) << keys;
      EXPECT_EQ(a.body, expected.body) << keys;
    }
  }
}

// ---------------------------------------------------------------------------
// Refused memory.

// Refuses the n-th allocation inside mp4_process for n = 0, 1, ... until the
// request gets through; every refusal must come back as 500, never as an
// exception, and the sanitizer's leak check sees nothing left behind.
void check_refused_memory(std::string const& path, uint64_t filesize, std::string const& query,
                          long most = 100) {
  options_ptr options = options_for(query);
  answer const normal = process(path, filesize, options.get());
  ASSERT_EQ(normal.status, 200);
  int refusals = 0;
  for (long n = 0; n < most; ++n) {
    SCOPED_TRACE(n);
    bucket_t* head = nullptr;
    int status;
    std::string reason;
    {
      refuse_after guard(n);
      status = lt::take_reply(mp4_process(path.c_str(), filesize, 0, options.get()), &head, &reason);
    }
    std::vector<piece> body = take_body(head);
    if (status == 200) {
      EXPECT_EQ(body, normal.body);
      EXPECT_GT(refusals, 0);
      return;
    }
    EXPECT_EQ(status, 500) << reason;
    ++refusals;
  }
  ADD_FAILURE() << "the request never got through";
}

// Preparing and cutting a movie: a refusal anywhere (the sample index
// builder included) is a 500, never an answer with a track missing.
TEST(RefusedMemory, MoviePathAnswers500) {
  std::string const movie = std::string(LUMBREL_SOURCE_DIR) + "/tests/reference/faststart.mp4";
  struct stat st;
  ASSERT_EQ(stat(movie.c_str(), &st), 0);
  check_refused_memory(movie, static_cast<uint64_t>(st.st_size), "start=1&end=3", 400);
}

TEST(RefusedMemory, FlvBranchAnswers500) { check_refused_memory("/srv/web/clip.flv", 5000, "start=1000"); }

TEST_F(FragmentIndex, RefusedMemoryAnswers500) {
  write_index(record(100, 0, 10) + record(200, 1000, 500));
  check_refused_memory(media_, media_size, "video=200");
}

TEST(RefusedMemory, ParserRefusesTheRequestInsteadOfThrowing) {
  auto options = std::make_unique<mp4_split_options_t>();
  std::string const query = "start=12";
  int result;
  {
    refuse_after guard(0);
    result = mp4_split_options_set(options.get(), query.data(), static_cast<unsigned>(query.size()));
  }
  EXPECT_EQ(result, 0);
  // Control: with memory the same query passes.
  EXPECT_EQ(mp4_split_options_set(options.get(), query.data(), static_cast<unsigned>(query.size())), 1);
  EXPECT_EQ(options->start, 12.0f);
}

}  // namespace
