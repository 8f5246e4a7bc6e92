/*
 * Answers every question about the joined track by turning a joined number into a part and a
 * number in that part's own directory, asking the part's reader, and translating the answer back.
 * The reader's constructor walks the parts once, in order, and fixes where each begins in joined
 * samples, chunks and time. Later lookups by sample or chunk number search those bases. Part
 * readers come from a small pool, so reaching one part can close another's reader. File offsets
 * are moved into the joined address space last, because inserts are matched by the offsets the
 * part's own file uses.
 */
#include "joined_samples.h"

#include <algorithm>

#include "mp4_io_query.h"

// An insert at pos itself is not counted, so a sample with bytes in front of it is placed where
// those bytes begin. With base 1000, lo 100 and one insert of 10 bytes at 120, offset 120 goes to
// 1020 and offset 121 to 1031. Stopping at the first insert at or past pos relies on the list
// being sorted.
uint64_t joined_file_t::place(uint64_t pos) const {
  if (pos < lo || pos >= hi) return JOINED_OUTSIDE;
  uint64_t moved = 0;
  for (insert_t const& insert : inserts) {
    if (insert.at >= pos) break;
    moved += insert.size;
  }
  return base + (pos - lo) + moved;
}

uint32_t joined_file_t::inserted_at(uint64_t pos) const {
  for (insert_t const& insert : inserts)
    if (insert.at == pos) return insert.size;
  return 0;
}

uint64_t joined_file_t::size() const {
  uint64_t bytes = hi - lo;
  for (insert_t const& insert : inserts) bytes += insert.size;
  return bytes;
}

namespace {

// One part as a request reads it: its reader and where it lies in the
// joined track's samples, chunks and time.
struct part_reader_t {
  joined_part_t const* part;
  std::unique_ptr<track_reader_t> reader;
  uint32_t first = 0;        // its first sample in its own directory
  uint32_t count = 0;        // samples it adds
  uint32_t sample_base = 0;  // its first sample in the joined track
  uint32_t first_chunk = 0;  // the chunk of its first sample, in its own directory
  uint32_t chunks = 0;
  uint32_t chunk_base = 0;
  uint64_t origin = 0;  // its first sample's decoding time, in its own ticks
  uint64_t time = 0;    // where it starts in the joined track
  uint64_t end = 0;     // where the next part starts (its own end for the last)
  uint64_t used = 0;    // when it was last reached
};

// Own and joined numbers differ by a constant within a part: with first 40 and sample_base 100,
// joined sample 105 is own sample 45. Answers from a part's reader may lie outside its stretch,
// since that reader knows the whole directory, so they are checked or clipped before being
// translated.
class joined_reader_t : public track_reader_t {
 public:
  joined_reader_t(std::vector<joined_part_t> const& parts, uint32_t scale, joined_files_t* files,
                  slice_reader_t& file)
      : scale_(scale), files_(files), file_(file) {
    uint32_t samples = 0;
    uint32_t chunks = 0;
    parts_.reserve(parts.size());
    for (joined_part_t const& part : parts) {
      parts_.emplace_back();
      part_reader_t& p = parts_.back();
      p.part = &part;
      track_reader_t& r = reader(p);
      // Both bounds are clipped to the directory, so a part that starts past its end adds no
      // samples instead of making the subtraction wrap.
      uint32_t const end = std::min(part.end, r.count());
      p.first = std::min(part.first, end);
      p.count = end - p.first;
      p.sample_base = samples;
      p.chunk_base = chunks;
      if (p.count != 0) {
        p.first_chunk = r.chunk_of(p.first);
        p.chunks = r.chunk_of(end - 1) + 1 - p.first_chunk;
      }
      p.origin = r.time_of(p.first);
      uint64_t const length = joined_ticks(p, r.time_of(end) - p.origin);
      uint64_t const follows = parts_.size() == 1 ? 0 : parts_[parts_.size() - 2].end;
      // Parts never overlap: a time before the previous part's end is moved up to it, and a later
      // one stretches the previous part. If that part ends at 1000, asking for 1200 sets its end
      // to 1200, while asking for 900 starts this part at 1000.
      p.time = part.time == JOINED_FOLLOWS ? follows : std::max(part.time, follows);
      p.end = p.time + length;
      if (parts_.size() > 1) parts_[parts_.size() - 2].end = p.time;
      samples += p.count;
      chunks += p.chunks;
      if (p.count == 0) continue;
      sync_table_ = sync_table_ || r.has_sync_table();
      offsets_ = offsets_ || r.has_offsets();
      signed_ = signed_ || r.signed_offsets();
      least_ = std::min<int32_t>(least_, joined_offset(p, r.least_offset()));
      // Inserted bytes make sizes vary, so such a part counts as having no constant size. The
      // joined size stays set only while each part with samples agrees: 4 and 4 give 4, 4 and 6
      // give 0, and once 0 it stays 0. first_size_ tells "no part seen yet" from that 0.
      bool const inserts = part.file && !part.file->inserts.empty();
      uint32_t const size = inserts ? 0 : r.constant_size();
      constant_ = first_size_ ? size : (constant_ == size ? size : 0);
      first_size_ = false;
    }
    count_ = samples;
    chunk_count_ = chunks;
  }

  uint32_t count() const override { return count_; }
  uint32_t chunk_count() const override { return chunk_count_; }
  bool has_sync_table() const override { return sync_table_; }
  uint32_t constant_size() const override { return constant_; }
  bool has_offsets() const override { return offsets_; }
  bool signed_offsets() const override { return signed_; }
  int32_t least_offset() const override { return least_; }

  uint64_t time_of(uint32_t j) override {
    if (j >= count_) return parts_.empty() ? 0 : parts_.back().end;
    part_reader_t& p = part_of(j);
    return p.time + joined_ticks(p, reader(p).time_of(p.first + (j - p.sample_base)) - p.origin);
  }

  // Finds the first sample decoded at or after t. A t inside a part's last sample gives the number
  // after that part, which is the next part's first sample or count().
  uint32_t sample_at(uint64_t t) override {
    for (part_reader_t& p : parts_) {
      // Every sample of a part is decoded before the next part starts.
      if (p.count == 0 || t >= p.end) continue;
      if (t <= p.time) return p.sample_base;
      // A first guess in its own ticks, then the exact one by the joined times.
      uint64_t const own = p.part->scale != 0 && p.part->scale != scale_
                               ? rescale_time(t - p.time, p.part->scale, scale_)
                               : t - p.time;
      // The own reader may answer past this stretch, hence the clamp. The loops below then correct
      // the guess both ways, since rescaling rounds and the joined times are the ones that decide.
      uint32_t j = std::min(reader(p).sample_at(p.origin + own), p.first + p.count) - p.first;
      while (j != 0 && time_of(p.sample_base + j - 1) >= t) --j;
      while (j < p.count && time_of(p.sample_base + j) < t) ++j;
      return p.sample_base + j;
    }
    return count_;
  }

  int32_t offset_of(uint32_t j) override {
    if (j >= count_) return 0;
    part_reader_t& p = part_of(j);
    return joined_offset(p, reader(p).offset_of(p.first + (j - p.sample_base)));
  }

  bool is_sync(uint32_t j) override {
    if (j >= count_) return false;
    part_reader_t& p = part_of(j);
    return reader(p).is_sync(p.first + (j - p.sample_base));
  }

  uint32_t sync_at_or_before(uint32_t j) override {
    if (count_ == 0) return 0;
    uint32_t const at = std::min(j, count_ - 1);
    // Walks back from the part holding the sample to the first part. For an earlier part, last is
    // clamped to its final sample: with sample_base 100 and count 50, sample 120 gives 20 and
    // sample 170 gives 49.
    for (size_t q = index_of(at) + 1; q-- != 0;) {
      part_reader_t& p = parts_[q];
      if (p.count == 0) continue;
      uint32_t const last = std::min(at - std::min(at, p.sample_base), p.count - 1);
      uint32_t const k = reader(p).sync_at_or_before(p.first + last);
      // A sync sample before p.first belongs to the directory but not to this part, so it is
      // rejected and the search goes on in the part before.
      if (k >= p.first && k <= p.first + last && reader(p).is_sync(k)) return p.sample_base + (k - p.first);
    }
    uint32_t const first = first_sync_from(0);
    return first < count_ ? first : std::min(j, count_);
  }

  uint32_t sync_after(uint32_t j) override {
    if (j + 1 >= count_) return count_;
    part_reader_t& p = part_of(j);
    uint32_t const k = reader(p).sync_after(p.first + (j - p.sample_base));
    // A sync sample past the part's end is not in the joined track; the next one is then looked
    // for from the following part on.
    if (k < p.first + p.count) return p.sample_base + (k - p.first);
    return first_sync_from(index_of(j) + 1);
  }

  uint32_t chunk_of(uint32_t j) override {
    if (count_ == 0) return 0;
    j = std::min(j, count_ - 1);
    part_reader_t& p = part_of(j);
    return p.chunk_base + (reader(p).chunk_of(p.first + (j - p.sample_base)) - p.first_chunk);
  }

  chunk_info_t chunk(uint32_t k) override {
    // The last part whose chunks start at or before k, past parts without.
    auto const after = std::upper_bound(parts_.begin() + 1, parts_.end(), k,
                                        [](uint32_t v, part_reader_t const& p) { return v < p.chunk_base; });
    auto q = static_cast<size_t>(after - parts_.begin()) - 1;
    while (parts_[q].chunks == 0 && q + 1 < parts_.size()) ++q;
    part_reader_t& p = parts_[q];
    chunk_info_t c = reader(p).chunk(p.first_chunk + (k - p.chunk_base));
    // Its part of the part's samples: a part may start or end inside a chunk.
    uint32_t const lo = std::max(c.first_sample, p.first);
    uint32_t const hi = std::min(c.first_sample + c.sample_count, p.first + p.count);
    // The chunk's offset is that of its first sample, so it must move when the front is cut off.
    // If an own chunk holds samples 90 to 109 and the part starts at 100, the joined chunk has 10
    // samples and starts at sample 100's position.
    if (lo != c.first_sample) c.offset = sample_position(reader(p), lo);
    c.sample_count = hi > lo ? hi - lo : 0;
    c.first_sample = p.sample_base + (lo - p.first);
    c.description = description(p, c.description);
    c.offset = p.part->file ? p.part->file->place(c.offset) : c.offset;
    return c;
  }

  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    end = std::min(end, count_);
    for (size_t q = first < count_ ? index_of(first) : parts_.size(); q < parts_.size() && first < end; ++q) {
      part_reader_t& p = parts_[q];
      if (p.count == 0) continue;
      uint32_t const from = first - p.sample_base;
      uint32_t const to = std::min(end - p.sample_base, p.count);
      bool more = true;
      // more remembers whether the caller asked to stop, which the part's reader does not report
      // as a failure; without it the walk would go on into the next part.
      bool const read = reader(p).read(p.first + from, p.first + to, [&](sample_info_t const& own) {
        return more = each(joined_sample(p, own));
      });
      if (!read) return false;
      if (!more) return true;
      first = p.sample_base + to;
    }
    return true;
  }

 private:
  // A part's reader, opened when reached; at most OPEN_PARTS stay open
  // (each holds blocks of its file's tables), the one reached longest ago
  // closed first. A day's export joins 1,440 parts a track.
  track_reader_t& reader(part_reader_t& p) {
    // Told on each call, even when the reader is already open, because that reader may still have
    // to read from its file.
    if (files_) files_->reach(p.part->file_index);
    p.used = ++clock_;
    if (p.reader) return *p.reader;
    // A returned reader stays open until eight other parts have been reached after it, so
    // references should not be kept across a walk over parts.
    if (open_.size() == OPEN_PARTS) {
      auto const oldest = std::min_element(open_.begin(), open_.end(), [&](size_t a, size_t b) {
        return parts_[a].used < parts_[b].used;
      });
      parts_[*oldest].reader.reset();
      *oldest = static_cast<size_t>(&p - parts_.data());
    } else {
      open_.push_back(static_cast<size_t>(&p - parts_.data()));
    }
    p.reader = p.part->samples->open(p.part->reads ? *p.part->reads : file_);
    return *p.reader;
  }

  bool rescaled(part_reader_t const& p) const { return p.part->scale != 0 && p.part->scale != scale_; }
  uint64_t joined_ticks(part_reader_t const& p, uint64_t own) const {
    return rescaled(p) ? rescale_time(own, scale_, p.part->scale, rounding_t::nearest) : own;
  }
  int32_t joined_offset(part_reader_t const& p, int32_t own) const {
    return rescaled(p) ? static_cast<int32_t>(rescale_signed(own, scale_, p.part->scale, rounding_t::nearest))
                       : own;
  }
  uint32_t description(part_reader_t const& p, uint32_t own) const {
    auto const& list = p.part->descriptions;
    // Indexes count from 1. With the list {3, 5}, index 2 becomes 5, while 0 and indexes past the
    // list are left as they are.
    return own != 0 && own <= list.size() ? list[own - 1] : own;
  }

  size_t index_of(uint32_t j) const {
    // Empty parts share their base with the part after them, and taking the last base at or below
    // j skips them: counts 10, 0, 5 give bases 0, 10, 10, and sample 10 is found in the third
    // part.
    auto const after = std::upper_bound(parts_.begin(), parts_.end(), j,
                                        [](uint32_t v, part_reader_t const& p) { return v < p.sample_base; });
    size_t q = static_cast<size_t>(after - parts_.begin()) - 1;
    while (parts_[q].count == 0 && q + 1 < parts_.size()) ++q;
    return q;
  }
  part_reader_t& part_of(uint32_t j) { return parts_[index_of(j)]; }

  // The first sync sample of the parts from q on; count() when none.
  uint32_t first_sync_from(size_t q) {
    for (; q < parts_.size(); ++q) {
      part_reader_t& p = parts_[q];
      if (p.count == 0) continue;
      // sync_after looks only past the sample it is given, so the part's first sample is tested
      // separately.
      uint32_t const k = reader(p).is_sync(p.first) ? p.first : reader(p).sync_after(p.first);
      if (k < p.first + p.count) return p.sample_base + (k - p.first);
    }
    return count_;
  }

  sample_info_t joined_sample(part_reader_t const& p, sample_info_t const& own) const {
    sample_info_t s = own;
    uint32_t const local = own.number - p.first;
    s.number = p.sample_base + local;
    // Durations are differences of rounded times, not rounded durations, so each sample ends where
    // the next begins. Three samples of one tick at 3 a second, joined at 10 a second, start at 0,
    // 3 and 7 and last 3, 4 and 3.
    uint64_t const start = own.dts - p.origin;
    s.dts = p.time + joined_ticks(p, start);
    // The last sample lasts to where the next part starts.
    s.duration =
        local + 1 == p.count ? p.end - s.dts : p.time + joined_ticks(p, start + own.duration) - s.dts;
    s.cto = joined_offset(p, own.cto);
    s.description = description(p, own.description);
    if (joined_file_t const* file = p.part->file) {
      // Size and position change together: place() points at the start of the inserted bytes, so
      // the size has to cover them too. Both take the sample's offset in its own file.
      s.size += file->inserted_at(own.pos);
      s.pos = file->place(own.pos);
    }
    return s;
  }

  static constexpr size_t OPEN_PARTS = 8;

  std::vector<part_reader_t> parts_;  // reserved whole: open_ names them by place
  uint32_t scale_;
  joined_files_t* files_;
  slice_reader_t& file_;
  std::vector<size_t> open_;  // the parts whose readers are open
  uint64_t clock_ = 0;
  uint32_t count_ = 0;
  uint32_t chunk_count_ = 0;
  bool sync_table_ = false;
  bool offsets_ = false;
  bool signed_ = false;
  // Starts at 0, so it is never positive even when every offset is.
  int32_t least_ = 0;
  uint32_t constant_ = 0;
  bool first_size_ = true;
};

}  // namespace

joined_samples_t::joined_samples_t(std::vector<joined_part_t> parts, uint32_t scale, joined_files_t* files)
    : parts_(std::move(parts)), scale_(scale), files_(files) {}

// Clips each part the same way as the reader's constructor, without opening any reader; the two
// must stay in step.
uint32_t joined_samples_t::count() const {
  uint32_t n = 0;
  for (joined_part_t const& part : parts_) {
    uint32_t const end = std::min(part.end, part.samples->count());
    n += end - std::min(part.first, end);
  }
  return n;
}

// A directory used by several parts is counted once for each of them.
uint64_t joined_samples_t::bytes() const {
  uint64_t n = sizeof *this + parts_.size() * sizeof(joined_part_t);
  for (joined_part_t const& part : parts_) n += part.samples->bytes();
  return n;
}

// The reader keeps pointers into parts_ and a reference to file, so this object and file must both
// outlive it.
std::unique_ptr<track_reader_t> joined_samples_t::open(slice_reader_t& file) const {
  return std::make_unique<joined_reader_t>(parts_, scale_, files_, file);
}
