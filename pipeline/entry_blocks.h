// A request's blocks of table entries read from the file, kept as the
// file stores them: the last few blocks asked for (a cut asks about its
// first and last samples and the track's first one, then walks its range
// in order). A walk that runs on past the end of a block reads its next
// block twice as long, up to RUN_ON_BYTES, so that walking a whole table
// costs a few reads instead of one every block; any other miss reads one
// block. One block at a time is allowed to grow, so that what a reader
// holds stays bounded (RUN_ON_BYTES and BLOCKS - 1 short blocks) and goes
// with it.
#ifndef LUMBREL_PIPELINE_ENTRY_BLOCKS_H
#define LUMBREL_PIPELINE_ENTRY_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "track_samples.h"

// Where a table's entries lie: `size` entries of `entry_bytes` each from
// file offset `at`; `key` tells apart the tables one reader reads.
struct entry_span_t {
  uint32_t key = 0;
  uint64_t at = 0;
  uint32_t size = 0;
  uint32_t entry_bytes = 0;
};

class entry_blocks_t {
 public:
  static constexpr uint32_t RUN_ON_BYTES = 64 << 10;
  // Blocks of `block` entries (and the one after, so that a run's
  // successor is at hand) read through file.
  entry_blocks_t(slice_reader_t& file, uint32_t block) : file_(file), block_(block) {}
  entry_blocks_t(entry_blocks_t const&) = delete;
  entry_blocks_t& operator=(entry_blocks_t const&) = delete;

  // The stored bytes of entry i (below table.size); null when the file
  // could not be read.
  unsigned char const* entry(entry_span_t const& table, uint32_t i) {
    block_t* b = last_;
    // (i below first wraps to past count)
    if (!b || b->key != table.key || i - b->first >= b->count) b = find(table, i);
    return b ? b->bytes.get() + size_t{i - b->first} * table.entry_bytes : nullptr;
  }

 private:
  static constexpr size_t BLOCKS = 4;
  struct block_t {
    uint32_t key = 0;
    uint32_t first = 0;
    uint32_t count = 0;  // 0: empty
    std::unique_ptr<unsigned char[]> bytes;  // not cleared: every byte used is read
    size_t room = 0;
    uint64_t used = 0;  // when it was last asked for
  };

  // The block holding entry i, read when none does.
  block_t* find(entry_span_t const& table, uint32_t i);
  block_t* load(entry_span_t const& table, uint32_t i);
  // The block a walk runs on from: i lies less than a block past its end.
  block_t* ran_off(uint32_t key, uint32_t i);
  static void release(block_t* b) {
    b->bytes.reset();
    b->room = 0;
    b->count = 0;
  }

  slice_reader_t& file_;
  uint32_t block_;
  block_t blocks_[BLOCKS];
  block_t* last_ = nullptr;
  block_t* run_on_ = nullptr;  // the one block longer than block_ + 1 entries
  uint64_t clock_ = 0;
};

#endif
