// The output bucket ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "output_bucket.h"

namespace {

// Walks the ring both ways and checks that it is closed and consistent;
// returns the buckets in order from the head.
std::vector<bucket_t*> ring_of(bucket_t* head) {
  std::vector<bucket_t*> forward;
  if (head == nullptr) return forward;
  bucket_t* b = head;
  do {
    forward.push_back(b);
    EXPECT_EQ(b->next->prev, b);
    EXPECT_EQ(b->prev->next, b);
    b = b->next;
  } while (b != head && forward.size() < 1000);
  EXPECT_EQ(b, head) << "ring does not close";
  std::vector<bucket_t*> backward;
  b = head->prev;
  for (size_t i = 0; i < forward.size(); ++i, b = b->prev) backward.insert(backward.begin(), b);
  EXPECT_EQ(backward, forward);
  return forward;
}

TEST(Buckets, SingleBucketPointsToItself) {
  bucket_t* file = bucket_init_file(uint64_t{5} << 32, uint64_t{3} << 32);
  EXPECT_EQ(file->type, BUCKET_TYPE_FILE);
  EXPECT_EQ(file->offset, uint64_t{5} << 32);  // all 64 bits kept
  EXPECT_EQ(file->size, uint64_t{3} << 32);
  EXPECT_EQ(file->next, file);
  EXPECT_EQ(file->prev, file);
  buckets_exit(file);

  bucket_t* plain = bucket_init(BUCKET_TYPE_MEMORY);
  EXPECT_EQ(plain->type, BUCKET_TYPE_MEMORY);
  EXPECT_EQ(plain->next, plain);
  EXPECT_EQ(plain->prev, plain);
  bucket_exit(plain);
}

TEST(Buckets, MemoryBucketOwnsACopy) {
  char source[] = "ftyp-bytes";
  bucket_t* b = bucket_init_memory(source, sizeof source);
  std::memset(source, 'x', sizeof source);
  EXPECT_EQ(b->type, BUCKET_TYPE_MEMORY);
  ASSERT_EQ(b->size, sizeof source);
  EXPECT_NE(b->buf, reinterpret_cast<unsigned char*>(source));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->buf)), "ftyp-bytes");
  bucket_exit(b);

  bucket_t* empty = bucket_init_memory(nullptr, 0);
  EXPECT_EQ(empty->size, 0u);
  bucket_exit(empty);
}

TEST(Buckets, InsertTailKeepsByteOrder) {
  bucket_t* head = nullptr;
  bucket_t* first = bucket_init_file(0, 1);
  bucket_insert_tail(&head, first);
  EXPECT_EQ(head, first);
  EXPECT_EQ(ring_of(head), std::vector<bucket_t*>({first}));

  bucket_t* second = bucket_init_memory("ab", 2);
  bucket_t* third = bucket_init_file(10, 20);
  bucket_insert_tail(&head, second);
  bucket_insert_tail(&head, third);
  EXPECT_EQ(head, first);
  EXPECT_EQ(ring_of(head), std::vector<bucket_t*>({first, second, third}));
  EXPECT_EQ(third->next, head);
  EXPECT_EQ(head->prev, third);
  buckets_exit(head);  // the sanitizer's leak check sees every buf released
}

// Written bytes once sealed: a large block lives in a memory file that no
// one can change, grow or shrink, which a second open (the server's, by
// /proc) reads on its own offset; a small one stays in the heap. The
// bytes read the same either way.
TEST(SealedBytes, LargeBlocksAreSealedMemoryFilesSmallOnesStayInTheHeap) {
  for (size_t const size : {size_t{100}, sealed_bytes_t::MEMORY_FILE_MIN, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    sealed_bytes_t bytes;
    bytes.allocate(size);
    for (size_t i = 0; i != size; ++i) bytes.writable()[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    ASSERT_TRUE(bytes.seal());
    ASSERT_EQ(bytes.size(), size);
    bool equal = true;
    for (size_t i = 0; i != size; ++i)
      equal &= bytes.data()[i] == static_cast<unsigned char>(i * 7 + i / 4096);
    EXPECT_TRUE(equal);
    if (size < sealed_bytes_t::MEMORY_FILE_MIN) {
      EXPECT_EQ(bytes.fd(), -1);
      continue;
    }
    ASSERT_GE(bytes.fd(), 0);
    EXPECT_LT(write(bytes.fd(), "x", 1), 0) << "a sealed file takes no write";
    EXPECT_NE(ftruncate(bytes.fd(), 10), 0) << "nor shrinks";
    std::string const path = "/proc/self/fd/" + std::to_string(bytes.fd());
    int const again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    std::string read_back(size, '\0');
    EXPECT_EQ(pread(again, &read_back[0], size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(memcmp(read_back.data(), bytes.data(), size), 0);
    close(again);
  }
}

}  // namespace
