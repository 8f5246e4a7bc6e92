/*
 * Replaces the global new and delete with versions built on malloc and free, which share two plain
 * globals with the watch. Constructing a watch clears the maximum and starts recording; destroying
 * it stops recording, so watches must not overlap.
 */
#include "largest_allocation.h"

#include <cstdlib>
#include <new>

namespace {
bool g_watching = false;
size_t g_largest = 0;

void* counted_malloc(size_t n) {
  // Noted before the allocation is tried, so a huge request that fails still counts.
  if (g_watching && n > g_largest) g_largest = n;
  // malloc(0) may return null, which operator new would report as bad_alloc.
  return std::malloc(n ? n : 1);
}
// Out of line, so that the compiler does not pair a new-expression with free.
__attribute__((noinline)) void counted_free(void* p) { std::free(p); }
}  // namespace

namespace lt {
largest_allocation_watch::largest_allocation_watch() {
  g_largest = 0;
  g_watching = true;
}
largest_allocation_watch::~largest_allocation_watch() { g_watching = false; }
size_t largest_allocation_watch::largest() const { return g_largest; }
}  // namespace lt

void* operator new(size_t n) {
  void* p = counted_malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::nothrow_t const&) noexcept { return counted_malloc(n); }
void* operator new[](size_t n, std::nothrow_t const&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
