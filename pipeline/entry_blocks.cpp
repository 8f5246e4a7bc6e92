// A request's blocks of table entries, growing along a walk.
#include "entry_blocks.h"

#include <algorithm>

entry_blocks_t::block_t* entry_blocks_t::find(entry_span_t const& table, uint32_t i) {
  for (block_t& b : blocks_)
    if (b.key == table.key && i - b.first < b.count) {
      b.used = ++clock_;
      return last_ = &b;
    }
  return load(table, i);
}

entry_blocks_t::block_t* entry_blocks_t::ran_off(uint32_t key, uint32_t i) {
  for (block_t& b : blocks_)
    if (b.count != 0 && b.key == key && i >= b.first + b.count && i - (b.first + b.count) < block_) return &b;
  return nullptr;
}

entry_blocks_t::block_t* entry_blocks_t::load(entry_span_t const& table, uint32_t i) {
  uint64_t first = 0;
  uint64_t n = 0;
  block_t* b = ran_off(table.key, i);
  if (b) {
    // From its last entry on (still at hand for a run's successor), twice
    // as long, and the one block that may be that long.
    first = b->first + b->count - 1;
    uint64_t const longest = std::max<uint64_t>(block_ + 1, RUN_ON_BYTES / table.entry_bytes);
    n = std::max<uint64_t>(std::min<uint64_t>(uint64_t{b->count} * 2, longest), i - first + 1);
    if (run_on_ && run_on_ != b) release(run_on_);
    run_on_ = b;
  } else {
    b = &blocks_[0];
    for (block_t& c : blocks_)
      if (c.used < b->used) b = &c;
    if (b == run_on_) {
      release(b);
      run_on_ = nullptr;
    }
    first = i / block_ * block_;
    n = block_ + 1;
  }
  n = std::min<uint64_t>(n, table.size - first);
  b->count = 0;
  last_ = nullptr;
  b->key = table.key;
  b->first = static_cast<uint32_t>(first);
  size_t const bytes = static_cast<size_t>(n) * table.entry_bytes;
  if (b->room < bytes) {
    b->bytes.reset(new unsigned char[bytes]);
    b->room = bytes;
  }
  if (!file_.read(table.at + first * table.entry_bytes, b->bytes.get(), bytes)) return nullptr;
  b->count = static_cast<uint32_t>(n);
  b->used = ++clock_;
  return last_ = b;
}
