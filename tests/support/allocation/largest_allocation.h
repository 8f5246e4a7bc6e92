// The largest block a piece of code asks for: linking this in replaces the
// global operator new of the test executable, which records the largest
// request while a watch is alive. Proves that a size read from a damaged
// file is never allocated.
#ifndef LUMBREL_TEST_LARGEST_ALLOCATION_H
#define LUMBREL_TEST_LARGEST_ALLOCATION_H

#include <cstddef>

namespace lt {

class largest_allocation_watch {
 public:
  largest_allocation_watch();
  ~largest_allocation_watch();
  largest_allocation_watch(largest_allocation_watch const&) = delete;
  largest_allocation_watch& operator=(largest_allocation_watch const&) = delete;
  // The largest block asked for since the watch began.
  size_t largest() const;
};

}  // namespace lt

#endif
