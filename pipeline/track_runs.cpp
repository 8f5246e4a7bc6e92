// The directory of a fragmented movie's track read from its runs
// (trak_t::runs): the runs and their marks are all the preparation kept.
// A request places a sample by a binary search of the runs and of the
// run's marks, then reads at most RUN_MARK_ENTRIES of the run's entries
// from the file (a block at a time); the movie's own samples, before the
// fragments, are read from their index.
#include <algorithm>
#include <vector>

#include "entry_blocks.h"
#include "mp4_io.h"
#include "mp4_reader_fragment.h"
#include "track_directory.h"

namespace {

constexpr uint32_t K = RUN_MARK_ENTRIES;

class run_samples_t final : public track_samples_t {
 public:
  explicit run_samples_t(trak_t const* trak) : trak_(trak), runs_(trak->runs) {}
  uint32_t count() const override { return count_; }
  uint64_t bytes() const override { return sizeof *this + table_bytes(trak_->runs) + table_bytes(trak_->run_marks); }
  std::unique_ptr<track_reader_t> open(slice_reader_t& file) const override;

  trak_t const* trak_;
  std::vector<trak_run_t> const& runs_;
  uint32_t count_ = 0;
  uint32_t chunks_ = 0;
  uint32_t syncs_ = 0;
  uint64_t origin_ = 0;  // the first sample's decoding time
  uint32_t constant_size_ = 0;
  bool offsets_ = false;
  int32_t least_offset_ = 0;
};

// One sample's entry as the track's times count it.
struct entry_t {
  uint64_t duration = 0;  // to the next sample of its run
  uint32_t size = 0;
  int32_t cto = 0;
  bool sync = false;
};

// Where a walk of the samples is: at entry i of run r, with the decoding
// time, file offset and sync samples before it.
struct place_t {
  uint32_t r = 0;
  uint32_t i = 0;
  uint64_t time = 0;
  uint64_t pos = 0;
  uint32_t syncs = 0;
};

class run_reader_t final : public track_reader_t {
 public:
  run_reader_t(run_samples_t const& d, slice_reader_t& file)
      : d_(d),
        file_(file),
        runs_(d.runs_),
        marks_(d.trak_->run_marks),
        samples_(d.trak_->samples),
        blocks_(file, K) {}

  uint32_t count() const override { return d_.count_; }
  uint32_t chunk_count() const override { return d_.chunks_; }
  bool has_sync_table() const override { return d_.syncs_ != d_.count_; }
  uint32_t constant_size() const override { return d_.constant_size_; }
  bool has_offsets() const override { return d_.offsets_; }
  bool signed_offsets() const override { return d_.least_offset_ < 0; }

  uint64_t time_of(uint32_t j) override {
    if (j >= count()) return d_.trak_->runs_end - d_.origin_;
    return place(j).time - d_.origin_;
  }

  uint32_t sample_at(uint64_t t) override {
    uint64_t const origin = d_.origin_;
    auto const it = std::partition_point(runs_.begin(), runs_.end(),
                                         [origin, t](trak_run_t const& run) { return run.start - origin < t; });
    if (it == runs_.begin()) return 0;
    uint32_t const r = static_cast<uint32_t>(it - runs_.begin()) - 1;
    trak_run_t const& run = runs_[r];
    auto const marks = marks_of(run);
    uint32_t const m = static_cast<uint32_t>(
        std::partition_point(marks.first, marks.second,
                             [&run, origin, t](trak_run_mark_t const& k) { return run.start + k.time - origin < t; }) -
        marks.first);
    place_t p = at_mark(r, m);
    while (p.i < run.count && p.time - origin < t && !file_.failed()) step(&p);
    return run.first_sample + p.i;
  }

  int32_t offset_of(uint32_t j) override { return j < count() ? entry_of(j).cto : 0; }
  int32_t least_offset() const override { return d_.least_offset_; }
  bool is_sync(uint32_t j) override { return j < count() && entry_of(j).sync; }

  uint32_t sync_at_or_before(uint32_t j) override {
    uint32_t const n = count();
    if (!has_sync_table() || d_.syncs_ == 0 || n == 0) return std::min(j, n);
    uint32_t const through = syncs_before(std::min(j, n - 1) + 1);
    return sample_of_sync(through == 0 ? 0 : through - 1);
  }

  uint32_t sync_after(uint32_t j) override {
    uint32_t const n = count();
    if (!has_sync_table()) return j < n ? j + 1 : n;
    if (j >= n) return n;
    uint32_t const through = syncs_before(j + 1);
    return through < d_.syncs_ ? sample_of_sync(through) : n;
  }

  uint32_t chunk_of(uint32_t j) override { return j < count() ? runs_[run_of(j)].chunk : 0; }

  chunk_info_t chunk(uint32_t k) override {
    if (k >= d_.chunks_) return {};
    auto const first = std::partition_point(runs_.begin(), runs_.end(),
                                            [k](trak_run_t const& run) { return run.chunk < k; });
    auto const last = std::partition_point(first, runs_.end(), [k](trak_run_t const& run) { return run.chunk <= k; }) - 1;
    return {first->first_sample, last->first_sample + last->count - first->first_sample, first->description,
            first->pos};
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    end = std::min(end, count());
    if (first >= end) return !file_.failed();
    place_t p = place(first);
    for (uint32_t j = first; j < end && !file_.failed(); ++j) {
      trak_run_t const& run = runs_[p.r];
      entry_t const e = entry(p.r, p.i);
      bool const last = p.i + 1 == run.count;
      sample_info_t info;
      info.number = j;
      info.dts = p.time - d_.origin_;
      // A run's last sample lasts until the next run starts (a fragment's
      // decode time moves it), the track's last until the track's end.
      info.duration = last ? next_start(p.r) - p.time : e.duration;
      info.cto = e.cto;
      info.size = e.size;
      info.pos = p.pos;
      info.description = run.description;
      info.sync = e.sync;
      if (file_.failed() || !each(info)) break;
      if (!last) {
        advance(&p, e);
      } else if (p.r + 1 < runs_.size()) {
        p = at_mark(p.r + 1, 0);
      }
    }
    return !file_.failed();
  }

 private:
  uint64_t next_start(uint32_t r) const { return r + 1 < runs_.size() ? runs_[r + 1].start : d_.trak_->runs_end; }

  uint32_t run_of(uint32_t j) const {
    auto const it = std::partition_point(runs_.begin(), runs_.end(),
                                         [j](trak_run_t const& run) { return run.first_sample <= j; });
    return static_cast<uint32_t>(it - runs_.begin()) - 1;
  }

  // The run's marks: at its entries K, 2K, ... below its count.
  std::pair<trak_run_mark_t const*, trak_run_mark_t const*> marks_of(trak_run_t const& run) const {
    trak_run_mark_t const* first = marks_.data() + run.first_mark;
    return {first, first + (run.count - 1) / K};
  }

  place_t at_mark(uint32_t r, uint32_t m) const {
    trak_run_t const& run = runs_[r];
    if (m == 0) return {r, 0, run.start, run.pos, run.syncs_before};
    trak_run_mark_t const& k = marks_[run.first_mark + m - 1];
    return {r, m * K, run.start + k.time, run.pos + k.bytes, run.syncs_before + k.syncs};
  }

  // Past entry e, the one p is at.
  static void advance(place_t* p, entry_t const& e) {
    p->time += e.duration;
    p->pos += e.size;
    p->syncs += e.sync ? 1 : 0;
    ++p->i;
  }
  void step(place_t* p) { advance(p, entry(p->r, p->i)); }

  // Sample j (below count()), walked to from its run's mark before it.
  place_t place(uint32_t j) {
    uint32_t const r = run_of(j);
    uint32_t const i = j - runs_[r].first_sample;
    place_t p = at_mark(r, i / K);
    while (p.i < i && !file_.failed()) step(&p);
    return p;
  }

  // The sync samples before sample j (all of them for j at count()).
  uint32_t syncs_before(uint32_t j) { return j >= count() ? d_.syncs_ : place(j).syncs; }

  // The n-th sync sample (0-based, n below the track's syncs).
  uint32_t sample_of_sync(uint32_t n) {
    auto const it = std::partition_point(runs_.begin(), runs_.end(),
                                         [n](trak_run_t const& run) { return run.syncs_before <= n; });
    uint32_t const r = static_cast<uint32_t>(it - runs_.begin()) - 1;
    trak_run_t const& run = runs_[r];
    uint32_t const in_run = n - run.syncs_before;
    auto const marks = marks_of(run);
    uint32_t const m = static_cast<uint32_t>(
        std::partition_point(marks.first, marks.second,
                             [in_run](trak_run_mark_t const& k) { return k.syncs <= in_run; }) -
        marks.first);
    place_t const p = at_mark(r, m);
    uint32_t syncs = p.syncs;
    for (uint32_t i = p.i; i < run.count && !file_.failed(); ++i) {
      if (!entry(r, i).sync) continue;
      if (syncs == n) return run.first_sample + i;
      ++syncs;
    }
    return count();  // a failed read
  }

  entry_t entry_of(uint32_t j) {
    uint32_t const r = run_of(j);
    return entry(r, j - runs_[r].first_sample);
  }

  // Entry i of run r: the movie's own samples from their index, a
  // fragment's from its block of entries.
  entry_t entry(uint32_t r, uint32_t i) {
    trak_run_t const& run = runs_[r];
    entry_t e;
    if (run.entries_at == 0) {
      trak_sample_t const& s = samples_[run.first_sample + i];
      e.duration = samples_[run.first_sample + i + 1].pts - s.pts;
      e.size = s.size;
      e.cto = static_cast<int32_t>(s.cto);
      e.sync = (s.flags & SAMPLE_FLAG_SYNC) != 0;
      return e;
    }
    unsigned int const entry_size = trun_entry_size(run.layout.flags);
    unsigned char const* bytes = nullptr;
    if (entry_size != 0) {
      bytes = blocks_.entry({r, run.entries_at, run.count, entry_size}, i);
      if (!bytes) return e;
    }
    trun_entry_t const t = trun_entry_of(run.layout, bytes, i == 0);
    e.duration = std::max<uint32_t>(t.sample_duration, 1);
    e.size = t.sample_size;
    e.cto = static_cast<int32_t>(t.sample_composition_time_offset);
    e.sync = trun_entry_is_sync(t);
    return e;
  }

  run_samples_t const& d_;
  slice_reader_t& file_;
  std::vector<trak_run_t> const& runs_;
  std::vector<trak_run_mark_t> const& marks_;
  std::vector<trak_sample_t> const& samples_;
  entry_blocks_t blocks_;  // of the runs' entries, each run by its number
};

std::unique_ptr<track_reader_t> run_samples_t::open(slice_reader_t& file) const {
  return std::make_unique<run_reader_t>(*this, file);
}

}  // namespace

std::unique_ptr<track_samples_t const> samples_from_runs(trak_t const* trak, uint64_t filesize,
                                                         bool* outside_file) {
  *outside_file = false;
  if (trak->runs.empty()) return nullptr;
  auto d = std::make_unique<run_samples_t>(trak);
  trak_run_t const& last = trak->runs.back();
  d->count_ = last.first_sample + last.count;
  d->chunks_ = last.chunk + 1;
  d->syncs_ = last.syncs_before + last.syncs;
  d->origin_ = trak->runs.front().start;
  d->constant_size_ = trak->runs.front().size;
  for (trak_run_t const& run : trak->runs) {
    if (!run_inside(run, filesize)) {
      *outside_file = true;
      return nullptr;
    }
    if (run.size != d->constant_size_) d->constant_size_ = 0;
    d->offsets_ = d->offsets_ || run.offsets;
    d->least_offset_ = std::min(d->least_offset_, run.least_offset);
  }
  return d;
}
