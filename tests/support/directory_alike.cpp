/*
 * Checks that two sources of sample information for one track, its tables and an index, give the
 * same answers. It compares the totals first, then single lookups by sample, time and chunk, and
 * finally sequential reads. The ASSERT macros return from the function at the first difference, so
 * later steps can rely on the counts already being equal.
 */
#include "directory_alike.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lt {

namespace {

std::vector<sample_info_t> all(track_reader_t& r, uint32_t first, uint32_t end) {
  std::vector<sample_info_t> v;
  r.read(first, end, [&v](sample_info_t const& s) {
    v.push_back(s);
    return true;
  });
  return v;
}

}  // namespace

void expect_directories_alike(track_samples_t const& tables, track_samples_t const& index, slice_reader_t* file) {
  slice_reader_t none(-1);
  // Only the tables may use the given file; the index is opened on `none` in either case and has
  // to answer without it.
  auto a = tables.open(file ? *file : none);
  auto b = index.open(none);
  uint32_t const n = b->count();
  ASSERT_EQ(a->count(), n);
  ASSERT_EQ(a->chunk_count(), b->chunk_count());
  ASSERT_EQ(a->has_sync_table(), b->has_sync_table());
  ASSERT_EQ(a->constant_size(), b->constant_size());
  ASSERT_EQ(a->has_offsets(), b->has_offsets());
  ASSERT_EQ(a->signed_offsets(), b->signed_offsets());
  // Goes on to n + 2 so that the answers for positions past the last sample are compared too.
  for (uint32_t j = 0; j <= n + 2; ++j) {
    SCOPED_TRACE("sample " + std::to_string(j));
    ASSERT_EQ(a->time_of(j), b->time_of(j));
    ASSERT_EQ(a->offset_of(j), b->offset_of(j));
    ASSERT_EQ(a->is_sync(j), b->is_sync(j));
    ASSERT_EQ(a->sync_at_or_before(j), b->sync_at_or_before(j));
    ASSERT_EQ(a->sync_after(j), b->sync_after(j));
    if (j < n) {
      ASSERT_EQ(a->chunk_of(j), b->chunk_of(j));
    }
  }
  // The same questions out of order: a reader that remembers where it
  // last was must not take that for where the answer lies.
  for (uint32_t step = 0, j = 0; step <= n + 2; ++step, j = (j + 7919) % (n + 3)) {
    SCOPED_TRACE("sample " + std::to_string(j) + " out of order");
    ASSERT_EQ(a->is_sync(j), b->is_sync(j));
    ASSERT_EQ(a->sync_at_or_before(j), b->sync_at_or_before(j));
    ASSERT_EQ(a->sync_after(j), b->sync_after(j));
    ASSERT_EQ(a->time_of(j), b->time_of(j));
  }
  // Tries each time unit, not just sample starts, so the cost grows with the track's duration in
  // its timescale.
  for (uint64_t t = 0; t <= b->time_of(n) + 2; ++t) ASSERT_EQ(a->sample_at(t), b->sample_at(t)) << "time " << t;
  for (uint32_t k = 0; k != b->chunk_count(); ++k) {
    chunk_info_t const x = a->chunk(k);
    chunk_info_t const y = b->chunk(k);
    ASSERT_EQ(x.first_sample, y.first_sample) << "chunk " << k;
    ASSERT_EQ(x.sample_count, y.sample_count) << "chunk " << k;
    ASSERT_EQ(x.description, y.description) << "chunk " << k;
    ASSERT_EQ(x.offset, y.offset) << "chunk " << k;
  }
  // In order from anywhere, the whole track and short stretches.
  for (uint32_t first : {0u, 1u, n / 2, n - 1}) {
    std::vector<sample_info_t> const x = all(*a, first, first == 0 ? n : first + 3);
    std::vector<sample_info_t> const y = all(*b, first, first == 0 ? n : first + 3);
    // Equal sizes are needed before the loop, which indexes y by x's length.
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i != x.size(); ++i) {
      SCOPED_TRACE("read from " + std::to_string(first) + ", sample " + std::to_string(x[i].number));
      ASSERT_EQ(x[i].number, y[i].number);
      ASSERT_EQ(x[i].dts, y[i].dts);
      ASSERT_EQ(x[i].duration, y[i].duration);
      ASSERT_EQ(x[i].cto, y[i].cto);
      ASSERT_EQ(x[i].size, y[i].size);
      ASSERT_EQ(x[i].pos, y[i].pos);
      ASSERT_EQ(x[i].description, y[i].description);
      ASSERT_EQ(x[i].sync, y[i].sync);
    }
  }
}

}  // namespace lt
