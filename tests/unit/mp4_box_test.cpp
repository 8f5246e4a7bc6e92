// Box records: sample entries that move with their buffers, and release of
// long chains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "mp4_io_box.h"

// Every allocation of this test program is counted, so a released record
// can be checked to hand back exactly what it took.
namespace {
// Net number of live blocks: raised after each successful allocation, lowered by each non-null
// delete. Only the difference between two readings means anything, because the test framework
// allocates too. The count is a plain long without locking, so nothing on another thread may
// allocate between the two readings.
long g_live_allocations = 0;
}

// Replaces the global allocator for the whole program. A request for zero bytes becomes one byte,
// because malloc(0) may return null and that would be mistaken for exhaustion. The count rises
// only once malloc has succeeded, so a throw leaves it unchanged.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  ++g_live_allocations;
  return p;
}
// The array form goes through the scalar one, so a block is counted once whichever form asked for
// it.
void* operator new[](size_t n) { return operator new(n); }
// Reports failure as null instead of throwing, and then leaves the count alone, since no delete
// will follow to balance it.
void* operator new(size_t n, std::nothrow_t const&) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) ++g_live_allocations;
  return p;
}
void* operator new[](size_t n, std::nothrow_t const& t) noexcept { return operator new(n, t); }
// The other delete forms end here, so this is the one place where the count falls. Null must
// return before the decrement: deleting null is legal, but no allocation stands behind it. The
// block came from malloc and so goes back through free.
void operator delete(void* p) noexcept {
  if (!p) return;
  --g_live_allocations;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size is ignored, as free does not need it. The sized forms are replaced as well so that a
// delete which passes a size is still counted.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

sample_entry_t video_entry_with_avcc() {
  sample_entry_t entry;
  entry.fourcc = 0x61766331;  // avc1
  entry.len = 120;
  entry.buf.reset(new unsigned char[entry.len]);
  for (uint32_t i = 0; i != entry.len; ++i) entry.buf[i] = static_cast<unsigned char>(i);
  entry.codec_private_data = entry.buf.get() + 86;
  entry.codec_private_data_length = 30;
  entry.sps = entry.buf.get() + 94;
  entry.sps_length = 10;
  entry.pps = entry.buf.get() + 107;
  entry.pps_length = 4;
  return entry;
}

}  // namespace

// The borrowed pointers of an entry point into its own buffer, which moves
// with it: a description whose table grows keeps every entry readable (a
// stale pointer would show under the sanitizers, and the bytes would not
// match).
TEST(SampleEntry, MovesWithItsBuffer) {
  stsd_t stsd;
  for (int i = 0; i != 64; ++i) stsd.entries.push_back(video_entry_with_avcc());
  for (sample_entry_t const& entry : stsd.entries) {
    ASSERT_TRUE(entry.buf);
    EXPECT_EQ(entry.codec_private_data, entry.buf.get() + 86);
    EXPECT_EQ(entry.codec_private_data[0], 86);
    EXPECT_EQ(entry.sps[0], 94);
    EXPECT_EQ(entry.pps[3], 110);
  }
}

// ---------------------------------------------------------------------------
// The two lists a file can make as long as it likes (unknown children, the
// runs of a track fragment) have hand-written destructors that walk the list;
// a release recursing once per node would overflow the stack here.
template <class Node>
void expect_chain_released() {
  long before = g_live_allocations;
  {
    auto head = std::make_unique<Node>();
    Node* tail = head.get();
    for (int i = 0; i != 1000000; ++i) {
      tail->next = std::make_unique<Node>();
      tail = tail->next.get();
    }
  }
  EXPECT_EQ(g_live_allocations, before);
}

TEST(BoxRelease, LongChainsAreReleasedWithoutRecursion) {
  expect_chain_released<unknown_atom_t>();
  expect_chain_released<trun_t>();
}
