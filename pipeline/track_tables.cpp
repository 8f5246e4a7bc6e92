// The directory of a track read from its sample tables: each table in
// memory (the record's entries) or in the file (where the reader left it),
// with a mark every TABLE_MARK_ENTRIES entries of what a walk from the
// start would have counted there. A request's reader walks from the mark
// before what it asks for, reading one block of entries at a time.
#include <algorithm>
#include <limits>
#include <vector>

#include "entry_blocks.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "mp4_table_entries.h"
#include "track_directory.h"

namespace {

constexpr uint32_t K = TABLE_MARK_ENTRIES;
// Entries read at once while the preparation scans a table for its marks.
constexpr uint32_t SCAN_ENTRIES = 4096;  // at most 48 KiB: the heap's, not a mapping of its own

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Where one table's entries are.
template <class Entry>
struct table_t {
  Entry const* memory = nullptr;  // decoded entries; null: in the file
  uint64_t at = 0;                // file offset of entry 0
  uint32_t entry_bytes = 0;       // in the file
  uint32_t size = 0;              // entries
};

template <class Entry>
table_t<Entry> in_memory(std::vector<Entry> const& entries, uint32_t size) {
  table_t<Entry> t;
  t.memory = entries.data();
  t.size = static_cast<uint32_t>(std::min<size_t>(size, entries.size()));
  return t;
}

// The record's entries, or where the reader left them in the file.
template <class Entry, class Record>
table_t<Entry> table_of(Record const& record, std::vector<Entry> const& entries, uint32_t count,
                        uint32_t entry_bytes) {
  if (record.entries_at == 0) return in_memory(entries, count);
  table_t<Entry> t;
  t.at = record.entries_at;
  t.entry_bytes = entry_bytes;
  t.size = count;
  return t;
}

// A request's view of one table: its entries in memory, or blocks of
// them read from the file and decoded entry by entry as they are asked
// for (a segment asks for a few dozen entries of each block). After a
// failed read every entry is a zero one (the reader is failed by then).
template <class Entry>
class window_t {
 public:
  window_t(table_t<Entry> const& table, slice_reader_t& file)
      : table_(table), span_{0, table.at, table.size, table.entry_bytes}, blocks_(file, K) {}
  uint32_t size() const { return table_.size; }
  // Entry i, i below size().
  Entry at(uint32_t i) {
    if (table_.memory) return table_.memory[i];
    Entry e{};
    if (unsigned char const* p = blocks_.entry(span_, i)) decode_entry(p, table_.entry_bytes, &e);
    return e;
  }

 private:
  table_t<Entry> const& table_;
  entry_span_t span_;
  entry_blocks_t blocks_;
};

// What a walk from the start has counted at an entry of a run table.
struct mark_t {
  uint64_t sample = 0;  // the entry's first sample
  uint64_t time = 0;    // decoding time (stts), or first chunk (stsc)
};

class table_samples_t final : public track_samples_t {
 public:
  uint32_t count() const override { return count_; }
  uint64_t bytes() const override {
    return sizeof *this + table_bytes(stts_marks_) + table_bytes(ctts_marks_) + table_bytes(stsc_marks_) +
           table_bytes(stss_marks_) + table_bytes(stss_sorted_) + table_bytes(stsc_runs_) +
           table_bytes(chunk_marks_);
  }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  uint32_t count_ = 0;
  uint32_t chunks_ = 0;
  uint64_t end_time_ = 0;  // decoding time of sample count_

  table_t<stts_entry_t> stts_;
  std::vector<mark_t> stts_marks_;

  bool has_ctts_ = false;
  bool signed_ctts_ = false;  // a version 1 table
  table_t<ctts_entry_t> ctts_;
  std::vector<mark_t> ctts_marks_;
  uint64_t ctts_samples_ = 0;
  uint32_t ctts_last_ = 0;  // the last entry's offset
  int32_t ctts_least_ = 0;  // the most negative offset, 0 when none is

  bool has_stss_ = false;
  table_t<uint32_t> stss_;  // strictly increasing sample numbers, each at most count_
  std::vector<uint32_t> stss_marks_;   // the number at every K-th entry
  std::vector<uint32_t> stss_sorted_;  // stss_'s entries when the file's are out of order

  table_t<stsc_entry_t> stsc_;  // runs in chunk order, each starting before chunks_
  std::vector<mark_t> stsc_marks_;  // time: the run's first chunk
  std::vector<stsc_entry_t> stsc_runs_;  // when the file's runs are out of order

  uint32_t constant_size_ = 0;
  table_t<uint32_t> stsz_;
  table_t<uint64_t> stco_;
  // Inside chunks of more than K samples of their own sizes, every K-th
  // sample and its byte offset from the chunk's start, in sample order: a
  // sample deep in a long chunk is found without adding up every size
  // before it.
  struct chunk_mark_t {
    uint32_t sample;
    uint64_t bytes;
  };
  std::vector<chunk_mark_t> chunk_marks_;
  bool long_chunks_ = false;  // some run holds more than K samples a chunk
};

// ---------------------------------------------------------------------------
// A request's reader: a window and a current entry per table, so that
// reading in order walks each table once.

class table_reader_t final : public track_reader_t {
 public:
  table_reader_t(table_samples_t const& d, slice_reader_t& file)
      : d_(d),
        file_(file),
        stts_(d.stts_, file),
        ctts_(d.ctts_, file),
        stss_(d.stss_, file),
        stsc_(d.stsc_, file),
        stsz_(d.stsz_, file),
        stco_(d.stco_, file) {}

  uint32_t count() const override { return d_.count_; }
  uint32_t chunk_count() const override { return d_.chunks_; }
  bool has_sync_table() const override { return d_.has_stss_; }
  uint32_t constant_size() const override { return d_.constant_size_; }
  bool has_offsets() const override { return d_.has_ctts_; }
  bool signed_offsets() const override { return d_.signed_ctts_; }

  uint64_t time_of(uint32_t j) override {
    if (j >= d_.count_) return d_.end_time_;
    if (!seek_stts(j)) return 0;
    return stts_time_ + uint64_t{stts_entry_.sample_delta} * (j - stts_sample_);
  }

  uint32_t sample_at(uint64_t t) override {
    // The first run that ends at or after t, from the last mark before t.
    auto const& marks = d_.stts_marks_;
    auto it = std::lower_bound(marks.begin(), marks.end(), t,
                               [](mark_t const& m, uint64_t time) { return m.time < time; });
    size_t const m = it == marks.begin() ? 0 : static_cast<size_t>(it - marks.begin()) - 1;
    uint32_t i = static_cast<uint32_t>(m * K);
    uint64_t base = marks.empty() ? 0 : marks[m].time;
    uint64_t before = marks.empty() ? 0 : marks[m].sample;
    for (; i < stts_.size() && !file_.failed(); ++i) {
      stts_entry_t const& e = stts_.at(i);
      uint64_t const end = saturating_add(base, uint64_t{e.sample_count} * e.sample_delta);
      if (end >= t) {
        if (t <= base || e.sample_delta == 0) return clamp(before);
        uint64_t const delta = e.sample_delta;
        return clamp(before + std::min<uint64_t>((t - base + delta - 1) / delta, e.sample_count));
      }
      base = end;
      before += e.sample_count;
    }
    return clamp(before);
  }

  int32_t offset_of(uint32_t j) override {
    if (!d_.has_ctts_ || j >= d_.count_) return 0;
    if (j >= d_.ctts_samples_) {
      // The sample right after a short table takes its last offset, as
      // an index of it does.
      return j == d_.ctts_samples_ && d_.ctts_.size != 0 ? static_cast<int32_t>(d_.ctts_last_) : 0;
    }
    if (!seek_ctts(j)) return 0;
    return static_cast<int32_t>(ctts_entry_.sample_offset);
  }

  int32_t least_offset() const override { return d_.ctts_least_; }

  bool is_sync(uint32_t j) override {
    if (j >= d_.count_) return false;
    if (!d_.has_stss_) return true;
    uint32_t const i = first_sync_number_at_least(j + 1);
    return i < stss_.size() && stss_.at(i) == j + 1;
  }

  uint32_t sync_at_or_before(uint32_t j) override {
    uint32_t const n = d_.count_;
    if (!d_.has_stss_ || stss_.size() == 0 || n == 0) return std::min(j, n);
    uint32_t const last = std::min(j, n - 1) + 1;  // as a 1-based number
    uint32_t const i = first_sync_number_at_least(last + 1);
    uint32_t const number = i != 0 ? stss_.at(i - 1) : stss_.at(0);
    return file_.failed() ? 0 : number - 1;
  }

  uint32_t sync_after(uint32_t j) override {
    uint32_t const n = d_.count_;
    if (!d_.has_stss_) return j < n ? j + 1 : n;
    if (j >= n) return n;
    uint32_t const i = first_sync_number_at_least(j + 2);
    if (i >= stss_.size() || file_.failed()) return n;
    return stss_.at(i) - 1;
  }

  uint32_t chunk_of(uint32_t j) override {
    if (j >= d_.count_ || !seek_run_by_sample(j)) return 0;
    return static_cast<uint32_t>(run_.first_chunk + (j - run_.sample) / run_.per_chunk);
  }

  chunk_info_t chunk(uint32_t k) override {
    chunk_info_t c;
    if (k >= d_.chunks_) return c;
    c.offset = stco_.at(k);
    uint64_t first = 0;
    uint64_t n = 0;
    if (seek_run_by_chunk(k)) {
      first = run_.sample + (k - run_.first_chunk) * run_.per_chunk;
      n = run_.per_chunk;
      c.description = run_.description;
    }
    // Chunks past the samples the track has keep none of theirs.
    uint64_t const lo = std::min<uint64_t>(first, d_.count_);
    uint64_t const hi = std::min<uint64_t>(first + n, d_.count_);
    c.first_sample = static_cast<uint32_t>(lo);
    c.sample_count = static_cast<uint32_t>(hi - lo);
    return c;
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    end = std::min(end, d_.count_);
    if (first >= end) return !file_.failed();
    uint32_t k = chunk_of(first);
    chunk_info_t c = chunk(k);
    uint64_t const pos_in_chunk = offset_in_chunk(c.first_sample, first);
    uint64_t pos = c.offset + pos_in_chunk;
    uint32_t next_sync = d_.has_stss_ ? first_sync_number_at_least(first + 1) : 0;
    for (uint32_t j = first; j < end && !file_.failed(); ++j) {
      // Chunks that hold none of the samples are passed over.
      while (uint64_t{c.first_sample} + c.sample_count <= j && k + 1 < d_.chunks_ && !file_.failed()) {
        c = chunk(++k);
        pos = c.offset;
      }
      sample_info_t info;
      info.number = j;
      if (!seek_stts(j)) break;
      uint32_t const delta = stts_entry_.sample_delta;
      info.dts = stts_time_ + uint64_t{delta} * (j - stts_sample_);
      info.duration = delta;
      info.cto = offset_of(j);
      info.size = size_of(j);
      info.pos = pos;
      info.description = c.description;
      if (d_.has_stss_) {
        while (next_sync < stss_.size() && stss_.at(next_sync) < j + 1) ++next_sync;
        info.sync = next_sync < stss_.size() && stss_.at(next_sync) == j + 1;
      } else {
        info.sync = true;
      }
      if (file_.failed() || !each(info)) break;
      pos += info.size;
    }
    return !file_.failed();
  }

 private:
  uint32_t clamp(uint64_t j) const { return static_cast<uint32_t>(std::min<uint64_t>(j, d_.count_)); }

  uint32_t size_of(uint32_t j) { return d_.constant_size_ != 0 ? d_.constant_size_ : stsz_.at(j); }

  // The bytes of the samples [from, j) of one chunk: by the constant size,
  // else from the chunk's last mark at or before j, adding at most K sizes.
  uint64_t offset_in_chunk(uint32_t from, uint32_t j) {
    if (d_.constant_size_ != 0) return uint64_t{j - from} * d_.constant_size_;
    uint64_t bytes = 0;
    if (j - from > K) {
      auto const& marks = d_.chunk_marks_;
      auto const after = std::upper_bound(marks.begin(), marks.end(), j,
                                          [](uint32_t v, table_samples_t::chunk_mark_t const& m) { return v < m.sample; });
      if (after != marks.begin() && (after - 1)->sample > from) {
        bytes = (after - 1)->bytes;
        from = (after - 1)->sample;
      }
    }
    for (uint32_t s = from; s < j && !file_.failed(); ++s) bytes += size_of(s);
    return bytes;
  }

 public:
  // Decoding time after sample j (j below count_): where the next begins.
  uint64_t time_after(uint32_t j) {
    if (!seek_stts(j)) return 0;
    uint64_t const delta = stts_entry_.sample_delta;
    return stts_time_ + delta * (j - stts_sample_ + 1);
  }

 private:

  // The stts entry holding sample j (j below count_), then in
  // stts_entry_: stepping on from the current one when j lies at most a
  // block further, else from a mark.
  bool seek_stts(uint32_t j) {
    // The current entry itself (a walk in order asks it for every sample),
    // or on from it when j lies in its block, else from the mark before j:
    // never more than a block's entries walked.
    if (stts_valid_ && j >= stts_sample_ && j - stts_sample_ < stts_entry_.sample_count) return !file_.failed();
    bool const here = stts_valid_ && j >= stts_sample_ && mark_before(d_.stts_marks_, j) == stts_i_ / K;
    if (!here) {
      size_t const m = mark_before(d_.stts_marks_, j);
      stts_i_ = static_cast<uint32_t>(m * K);
      stts_sample_ = d_.stts_marks_[m].sample;
      stts_time_ = d_.stts_marks_[m].time;
      stts_valid_ = true;
    }
    while (stts_i_ < stts_.size() && !file_.failed()) {
      stts_entry_t const e = stts_.at(stts_i_);
      if (j < stts_sample_ + e.sample_count) {
        stts_entry_ = e;
        return !file_.failed();
      }
      stts_sample_ += e.sample_count;
      stts_time_ = saturating_add(stts_time_, uint64_t{e.sample_count} * e.sample_delta);
      ++stts_i_;
    }
    stts_valid_ = false;
    return false;
  }

  // The same for the ctts entry holding sample j, into ctts_entry_.
  bool seek_ctts(uint32_t j) {
    if (ctts_valid_ && j >= ctts_sample_ && j - ctts_sample_ < ctts_entry_.sample_count) return !file_.failed();
    bool const here = ctts_valid_ && j >= ctts_sample_ && mark_before(d_.ctts_marks_, j) == ctts_i_ / K;
    if (!here) {
      size_t const m = mark_before(d_.ctts_marks_, j);
      ctts_i_ = static_cast<uint32_t>(m * K);
      ctts_sample_ = d_.ctts_marks_[m].sample;
      ctts_valid_ = true;
    }
    while (ctts_i_ < ctts_.size() && !file_.failed()) {
      ctts_entry_t const e = ctts_.at(ctts_i_);
      if (j < ctts_sample_ + e.sample_count) {
        ctts_entry_ = e;
        return !file_.failed();
      }
      ctts_sample_ += e.sample_count;
      ++ctts_i_;
    }
    ctts_valid_ = false;
    return false;
  }

  // The last mark whose first sample is at or before j.
  static size_t mark_before(std::vector<mark_t> const& marks, uint64_t j) {
    auto const it = std::upper_bound(marks.begin(), marks.end(), j,
                                     [](uint64_t s, mark_t const& m) { return s < m.sample; });
    return it == marks.begin() ? 0 : static_cast<size_t>(it - marks.begin()) - 1;
  }

  // The index of the first sync number at or above number (stss_.size()
  // when none is).
  uint32_t first_sync_number_at_least(uint64_t number) {
    // Asked in order (the segmenter's boundaries, a read), the answer lies
    // a few entries past the last one.
    if (sync_hint_ < stss_.size() && stss_.at(sync_hint_) < number) {
      uint32_t const last = std::min(sync_hint_ + 8, stss_.size());
      for (uint32_t i = sync_hint_ + 1; i <= last; ++i)
        if (i == stss_.size() || stss_.at(i) >= number) return sync_hint_ = i;
    }
    sync_hint_ = first_sync_number_searched(number);
    return sync_hint_;
  }

  uint32_t first_sync_number_searched(uint64_t number) {
    auto const& marks = d_.stss_marks_;
    // The block whose first number is the last one below number.
    auto const it = std::lower_bound(marks.begin(), marks.end(), number,
                                     [](uint32_t m, uint64_t n) { return m < n; });
    // A binary search of that block and the entry after it (the next
    // block's first, at least number): the numbers only grow.
    uint32_t lo = it == marks.begin() ? 0 : static_cast<uint32_t>((it - marks.begin() - 1) * K);
    uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lo} + K + 1, stss_.size()));
    while (lo < hi && !file_.failed()) {
      uint32_t const mid = lo + (hi - lo) / 2;
      if (stss_.at(mid) < number) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // The chunk run holding sample j (j below count_).
  bool seek_run_by_sample(uint32_t j) {
    // The next run (a read in order steps there chunk by chunk) is one
    // step on, without a search of the marks.
    bool const here = run_.valid && j >= run_.sample &&
                      (j <= run_.sample + run_.samples || mark_before(d_.stsc_marks_, j) == run_.i / K);
    if (!here) set_run(mark_before(d_.stsc_marks_, j));
    while (run_.valid && j >= run_.sample + run_.samples) next_run();
    return run_.valid && !file_.failed();
  }

  // The run holding chunk k; false for a chunk before the first run.
  bool seek_run_by_chunk(uint32_t k) {
    auto const& marks = d_.stsc_marks_;
    auto mark_of = [&marks](uint64_t c) {
      return static_cast<size_t>(std::upper_bound(marks.begin(), marks.end(), c,
                                                  [](uint64_t x, mark_t const& m) { return x < m.time; }) -
                                 marks.begin());
    };
    bool const here =
        run_.valid && k >= run_.first_chunk && (k <= run_.end_chunk || mark_of(k) == run_.i / K + 1);
    if (!here) {
      size_t const after = mark_of(k);
      if (after == 0) return false;  // before the first run
      set_run(after - 1);
    }
    while (run_.valid && k >= run_.end_chunk) next_run();
    return run_.valid && !file_.failed();
  }

  void set_run(size_t m) {
    run_.sample = d_.stsc_marks_[m].sample;
    load_run(static_cast<uint32_t>(m * K));
  }
  void next_run() {
    run_.sample += run_.samples;
    load_run(run_.i + 1);
  }
  // Run i's chunks, samples and description (run_.sample already set).
  void load_run(uint32_t i) {
    run_.i = i;
    run_.valid = i < stsc_.size() && !file_.failed();
    if (!run_.valid) return;
    stsc_entry_t const e = stsc_.at(i);
    run_.first_chunk = e.first_chunk;
    run_.end_chunk = i + 1 < stsc_.size() ? stsc_.at(i + 1).first_chunk : d_.chunks_;
    run_.per_chunk = e.samples_per_chunk;
    run_.description = e.sample_description_index;
    run_.samples = (run_.end_chunk - run_.first_chunk) * run_.per_chunk;
    run_.valid = !file_.failed();
  }

  table_samples_t const& d_;
  slice_reader_t& file_;
  window_t<stts_entry_t> stts_;
  window_t<ctts_entry_t> ctts_;
  window_t<uint32_t> stss_;
  window_t<stsc_entry_t> stsc_;
  window_t<uint32_t> stsz_;
  window_t<uint64_t> stco_;

  // The stts and ctts entries the reader is at (valid: the last seek found
  // its sample in entry i_).
  bool stts_valid_ = false;
  uint32_t stts_i_ = 0;
  stts_entry_t stts_entry_{};
  uint64_t stts_sample_ = 0;
  uint64_t stts_time_ = 0;
  uint32_t sync_hint_ = 0;  // the last answer of first_sync_number_at_least
  bool ctts_valid_ = false;
  uint32_t ctts_i_ = 0;
  ctts_entry_t ctts_entry_{};
  uint64_t ctts_sample_ = 0;
  // The chunk run the reader is at.
  struct run_t {
    bool valid = false;
    uint32_t i = 0;
    uint64_t sample = 0;  // its first sample
    uint64_t first_chunk = 0;
    uint64_t end_chunk = 0;
    uint64_t samples = 0;
    uint32_t per_chunk = 0;
    uint32_t description = 0;
  } run_;
};

std::unique_ptr<track_reader_t> table_samples_t::open(slice_reader_t& file) const {
  return std::make_unique<table_reader_t>(*this, file);
}

// ---------------------------------------------------------------------------
// Building: one pass over each run table.

// A block of a table's entries as the file stores them, decoded as they
// are asked for: no second pass over a copy.
template <class Entry>
struct stored_entries_t {
  unsigned char const* bytes;
  uint32_t entry_bytes;
  Entry operator[](uint32_t k) const {
    Entry e{};
    decode_entry(bytes + size_t{k} * entry_bytes, entry_bytes, &e);
    return e;
  }
};

// Calls each(first, entries, n) for the entries of a table in order, a
// block at a time (entries[k] is entry first + k), as long as it returns
// true; false when the file could not be read. A long table is read
// SCAN_ENTRIES at a time. The
// builders loop over a block with their sums in locals: a sum kept behind
// a reference through every entry costs a store and a load an entry.
template <class Entry, class Each>
bool scan(table_t<Entry> const& table, slice_reader_t& file, Each each) {
  if (table.memory) {
    each(0u, table.memory, table.size);
    return true;
  }
  std::vector<unsigned char> bytes;
  for (uint32_t first = 0; first < table.size; first += SCAN_ENTRIES) {
    uint32_t const n = std::min(SCAN_ENTRIES, table.size - first);
    bytes.resize(size_t{n} * table.entry_bytes);
    if (!file.read(table.at + uint64_t{first} * table.entry_bytes, bytes.data(), bytes.size())) return false;
    if (!each(first, stored_entries_t<Entry>{bytes.data(), table.entry_bytes}, n)) break;
  }
  return true;
}

// Every entry of a table, in order, into all.
template <class Entry>
bool scan_all(table_t<Entry> const& table, slice_reader_t& file, std::vector<Entry>* all) {
  all->reserve(table.size);
  return scan(table, file, [all](uint32_t, auto const& e, uint32_t n) {
    for (uint32_t k = 0; k != n; ++k) all->push_back(e[k]);
    return true;
  });
}

bool build_stts(table_samples_t* d, slice_reader_t& file, uint64_t* samples) {
  uint64_t sample = 0;
  uint64_t time = 0;
  bool const ok = scan(d->stts_, file, [&](uint32_t first, auto const& e, uint32_t n) {
    uint64_t s = sample;
    uint64_t t = time;
    for (uint32_t k = 0; k != n; ++k) {
      if ((first + k) % K == 0) d->stts_marks_.push_back({s, t});
      stts_entry_t const entry = e[k];
      s += entry.sample_count;
      t = saturating_add(t, uint64_t{entry.sample_count} * entry.sample_delta);
    }
    sample = s;
    time = t;
    return true;
  });
  if (d->stts_marks_.empty()) d->stts_marks_.push_back({0, 0});
  *samples = sample;
  return ok;
}

bool build_ctts(table_samples_t* d, slice_reader_t& file) {
  uint64_t sample = 0;
  bool const ok = scan(d->ctts_, file, [&](uint32_t first, auto const& e, uint32_t n) {
    uint64_t s = sample;
    int32_t least = d->ctts_least_;
    for (uint32_t k = 0; k != n; ++k) {
      if ((first + k) % K == 0) d->ctts_marks_.push_back({s, 0});
      ctts_entry_t const entry = e[k];
      s += entry.sample_count;
      if (entry.sample_count != 0) least = std::min(least, static_cast<int32_t>(entry.sample_offset));
    }
    if (n != 0) d->ctts_last_ = e[n - 1].sample_offset;
    d->ctts_least_ = least;
    sample = s;
    return true;
  });
  if (d->ctts_marks_.empty()) d->ctts_marks_.push_back({0, 0});
  d->ctts_samples_ = sample;
  return ok;
}

// Runs in chunk order as a chunk table built from them would have them:
// each run reaches to the next one's first chunk; a run that an earlier one
// reaches past (out of order) is covered by it from there on, the way later
// runs are applied over earlier ones.
bool build_stsc(table_samples_t* d, slice_reader_t& file, uint64_t* samples) {
  uint32_t const chunks = d->chunks_;
  bool in_order = true;
  uint32_t used = 0;  // the runs in order that start before the last chunk
  stsc_entry_t last;     // the last run used
  stsc_entry_t read{};   // the last run read
  uint64_t sample = 0;   // the last run used's first sample
  bool long_chunks = false;
  bool const ok = scan(d->stsc_, file, [&](uint32_t first, auto const& entries, uint32_t n) {
    uint32_t k = 0;
    if (first == 0 && n != 0) {
      last = read = entries[0];
      long_chunks = last.samples_per_chunk > K;
      if (last.first_chunk < chunks) {
        d->stsc_marks_.push_back({0, last.first_chunk});
        used = 1;
      }
      k = 1;
    }
    // Sums in locals, the loops as short as they can be: the preparation
    // of a long movie walks tens of thousands of runs.
    uint32_t previous = read.first_chunk;
    uint32_t per_chunk = read.samples_per_chunk;
    uint64_t s = sample;
    uint32_t u = used;
    bool longer = long_chunks;
    stsc_entry_t l = last;
    // One run as it comes: false when it is out of order.
    auto step = [&](stsc_entry_t const& e, uint32_t i) {
      if (e.first_chunk <= previous) return false;
      longer = longer || e.samples_per_chunk > K;
      if (e.first_chunk < chunks) {
        s += uint64_t{e.first_chunk - previous} * per_chunk;
        u = i + 1;
        if (i % K == 0) d->stsc_marks_.push_back({s, e.first_chunk});
        l = e;
      }
      previous = e.first_chunk;
      per_chunk = e.samples_per_chunk;
      return true;
    };
    while (k != n && in_order) {
      uint32_t const i = first + k;
      if (i % K == 0 || k + 1 == n) {
        in_order = step(entries[k], i);
        ++k;
        continue;
      }
      // The runs up to the next mark at once, when all of them start
      // before the last chunk (the last does, in order) and are in order:
      // no branch an entry. Else one by one, from where they began.
      uint32_t const end = std::min(n, k + (K - i % K));
      stsc_entry_t const after = entries[end - 1];
      uint32_t at = previous;
      uint32_t each = per_chunk;
      uint64_t sum = s;
      bool ordered = after.first_chunk < chunks;
      bool many = false;
      for (uint32_t j = k; j != end; ++j) {
        stsc_entry_t const e = entries[j];
        ordered &= e.first_chunk > at;
        sum += uint64_t{e.first_chunk - at} * each;
        many |= e.samples_per_chunk > K;
        at = e.first_chunk;
        each = e.samples_per_chunk;
      }
      if (ordered) {
        previous = at;
        per_chunk = each;
        s = sum;
        longer = longer || many;
        u = first + end;
        l = after;
        k = end;
        continue;
      }
      for (; k != end && in_order; ++k) in_order = step(entries[k], first + k);
    }
    read.first_chunk = previous;
    read.samples_per_chunk = per_chunk;
    last = l;
    sample = s;
    used = u;
    long_chunks = longer;
    return in_order;
  });
  if (!ok) return false;
  if (in_order) {
    d->long_chunks_ = long_chunks;
    d->stsc_.size = used;
    if (used != 0) sample += uint64_t{chunks - last.first_chunk} * last.samples_per_chunk;
    *samples = sample;
    return true;
  }
  std::vector<stsc_entry_t> all;
  if (!scan_all(d->stsc_, file, &all)) return false;
  uint64_t bound = chunks;
  for (size_t i = all.size(); i-- != 0;) {
    if (all[i].first_chunk < bound) d->stsc_runs_.push_back(all[i]);
    bound = std::min<uint64_t>(bound, all[i].first_chunk);
  }
  std::reverse(d->stsc_runs_.begin(), d->stsc_runs_.end());
  d->long_chunks_ = std::any_of(d->stsc_runs_.begin(), d->stsc_runs_.end(),
                                [](stsc_entry_t const& e) { return e.samples_per_chunk > K; });
  d->stsc_ = in_memory(d->stsc_runs_, static_cast<uint32_t>(d->stsc_runs_.size()));
  d->stsc_marks_.clear();
  sample = 0;
  for (size_t i = 0; i != d->stsc_runs_.size(); ++i) {
    stsc_entry_t const& e = d->stsc_runs_[i];
    if (i % K == 0) d->stsc_marks_.push_back({sample, e.first_chunk});
    uint64_t const end = i + 1 != d->stsc_runs_.size() ? d->stsc_runs_[i + 1].first_chunk : chunks;
    sample += (end - e.first_chunk) * e.samples_per_chunk;
  }
  *samples = sample;
  return true;
}

// Sync numbers strictly increasing from 1 are used where they are, up to
// the last one that names a sample; any other table is sorted once, with
// the numbers that name no sample left out.
bool build_stss(table_samples_t* d, slice_reader_t& file) {
  uint32_t const count = d->count_;
  bool in_order = true;
  uint32_t used = 0;
  uint32_t previous = 0;
  if (!scan(d->stss_, file, [&](uint32_t first, auto const& numbers, uint32_t n) {
        for (uint32_t k = 0; k != n && in_order; ++k) {
          uint32_t const number = numbers[k];
          if (number <= previous) in_order = false;
          previous = number;
          if (!in_order || number > count) continue;
          used = first + k + 1;
          if ((first + k) % K == 0) d->stss_marks_.push_back(number);
        }
        return true;
      }))
    return false;
  if (in_order) {
    d->stss_.size = used;
    return true;
  }
  d->stss_marks_.clear();
  std::vector<uint32_t> numbers;
  if (!scan_all(d->stss_, file, &numbers)) return false;
  numbers.erase(std::remove_if(numbers.begin(), numbers.end(),
                               [count](uint32_t number) { return number == 0 || number > count; }),
                numbers.end());
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  d->stss_sorted_ = std::move(numbers);
  d->stss_ = in_memory(d->stss_sorted_, static_cast<uint32_t>(d->stss_sorted_.size()));
  for (size_t i = 0; i < d->stss_sorted_.size(); i += K) d->stss_marks_.push_back(d->stss_sorted_[i]);
  return true;
}

// The marks inside every chunk of more than K samples (see chunk_marks_):
// the sizes of those samples read once, in pieces of SCAN_ENTRIES.
bool build_chunk_marks(table_samples_t* d, slice_reader_t& file) {
  // Most movies have no long chunk: their runs are not walked again.
  if (d->constant_size_ != 0 || !d->long_chunks_) return true;
  window_t<stsc_entry_t> runs(d->stsc_, file);
  std::vector<unsigned char> bytes;
  std::vector<uint32_t> sizes;  // of a piece read from the file
  uint64_t sample = 0;  // the run's first sample
  for (uint32_t i = 0; i < runs.size() && sample < d->count_; ++i) {
    stsc_entry_t const run = runs.at(i);
    uint64_t const end_chunk = i + 1 < runs.size() ? runs.at(i + 1).first_chunk : d->chunks_;
    uint64_t const chunks = end_chunk > run.first_chunk ? end_chunk - run.first_chunk : 0;
    if (run.samples_per_chunk > K) {
      for (uint64_t c = 0; c != chunks; ++c) {
        uint64_t const first = sample + c * run.samples_per_chunk;
        uint64_t const end = std::min<uint64_t>(first + run.samples_per_chunk, d->count_);
        if (first >= end) break;
        uint64_t offset = 0;
        for (uint64_t at = first; at < end;) {
          uint32_t const n = static_cast<uint32_t>(std::min<uint64_t>(SCAN_ENTRIES, end - at));
          uint32_t const* got = sizes.data();
          if (d->stsz_.memory) {
            got = d->stsz_.memory + at;
          } else {
            bytes.resize(size_t{n} * STSZ_ENTRY_BYTES);
            sizes.resize(n);
            if (!file.read(d->stsz_.at + at * STSZ_ENTRY_BYTES, bytes.data(), bytes.size())) return false;
            decode_entries(bytes.data(), STSZ_ENTRY_BYTES, n, sizes.data());
            got = sizes.data();
          }
          for (uint32_t k = 0; k != n; ++k, ++at) {
            if ((at - first) % K == 0 && at != first)
              d->chunk_marks_.push_back({static_cast<uint32_t>(at), offset});
            offset += got[k];
          }
        }
      }
    }
    sample += chunks * run.samples_per_chunk;
  }
  return !file.failed();
}

}  // namespace

std::unique_ptr<track_samples_t const> samples_from_tables(trak_t const* trak, slice_reader_t& file,
                                                           uint64_t filesize, bool* outside_file) {
  if (outside_file) *outside_file = false;
  stbl_t const* stbl = trak_stbl(trak);
  if (!stbl || !stbl->stco || stbl->stco->entry_count == 0 || !stbl->stsc || !stbl->stsz || !stbl->stts)
    return nullptr;
  auto d = std::make_unique<table_samples_t>();
  stco_t const& stco = *stbl->stco;
  d->stco_ = table_of(stco, stco.chunk_offsets, stco.entry_count, stco.co64 ? CO64_ENTRY_BYTES : STCO_ENTRY_BYTES);
  d->chunks_ = d->stco_.size;
  if (d->chunks_ == 0) return nullptr;
  stsc_t const& stsc = *stbl->stsc;
  d->stsc_ = table_of(stsc, stsc.entries, stsc.entry_count, STSC_ENTRY_BYTES);
  stts_t const& stts = *stbl->stts;
  d->stts_ = table_of(stts, stts.entries, stts.entry_count, STTS_ENTRY_BYTES);
  stsz_t const& stsz = *stbl->stsz;
  d->constant_size_ = stsz.sample_size;

  uint64_t chunk_total = 0;
  uint64_t stts_total = 0;
  if (!build_stsc(d.get(), file, &chunk_total) || !build_stts(d.get(), file, &stts_total)) return nullptr;
  // The smallest count the sizes, the chunk runs and the decoding times
  // describe; a constant size also by the bytes the file has room for.
  uint64_t count = chunk_total;
  if (stsz.sample_size != 0) {
    if (!constant_sizes_fit(std::min(chunk_total, stts_total), stsz.sample_size, filesize)) {
      if (outside_file) *outside_file = true;
      return nullptr;
    }
  } else {
    d->stsz_ = table_of(stsz, stsz.entry_sizes, stsz.sample_count, STSZ_ENTRY_BYTES);
    count = d->stsz_.size;
  }
  count = std::min({count, chunk_total, stts_total});
  d->count_ = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX - 1));
  if (d->count_ == 0) return nullptr;

  if (stbl->ctts) {
    ctts_t const& ctts = *stbl->ctts;
    d->has_ctts_ = true;
    d->signed_ctts_ = ctts.version == 1;
    d->ctts_ = table_of(ctts, ctts.entries, ctts.entry_count, CTTS_ENTRY_BYTES);
    if (!build_ctts(d.get(), file)) return nullptr;
  }
  if (stbl->stss) {
    stss_t const& stss = *stbl->stss;
    d->has_stss_ = true;
    d->stss_ = table_of(stss, stss.sample_numbers, stss.entry_count, STSS_ENTRY_BYTES);
    if (!build_stss(d.get(), file)) return nullptr;
  }
  if (!build_chunk_marks(d.get(), file)) return nullptr;
  // The track's end: the decoding time after its last sample.
  d->end_time_ = table_reader_t(*d, file).time_after(d->count_ - 1);
  if (file.failed()) return nullptr;
  return d;
}
