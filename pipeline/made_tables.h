// The sample tables of a kept track as the answer writes them: each
// sample's duration and composition offset at the written rate, the runs
// they make, and, for a track of millions of samples, tables made again
// for each stretch of their boxes that is sent instead of being held. The
// trim's one walk counts a made table's entries and marks, every few
// entries, where that entry's walk starts; a stretch is read from the mark
// before it.
#ifndef LUMBREL_PIPELINE_MADE_TABLES_H
#define LUMBREL_PIPELINE_MADE_TABLES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4_writer.h"
#include "track_samples.h"

// A sample's duration and composition offset as the answer writes them:
// at the written rate when that is not the track's own scale, each time
// at the nearest tick of the rate counted from the first kept sample, so
// that rounding never adds up.
struct kept_times_t {
  uint32_t rate = 0;  // 0: the track's own scale
  uint32_t scale = 0;
  uint64_t origin = 0;   // the first kept sample's decoding time
  uint64_t written = 0;  // where the durations so far end, at the rate

  uint64_t duration(sample_info_t const& sample);
  uint32_t offset(sample_info_t const& sample) const;
};

// A run-length table of per-sample values, built sample by sample: each
// entry is {sample_count, value}. Without entries it only counts them.
template <class Entry>
struct runs_t {
  std::vector<Entry>* entries;
  uint32_t Entry::*value;
  uint32_t count = 0;
  uint64_t previous = 0;

  // True when v starts an entry.
  bool add(uint64_t v) {
    if (count != 0 && v == previous) {
      if (entries) ++(*entries)[count - 1].sample_count;
      return false;
    }
    if (entries) {
      if (entries->size() <= count) entries->resize(size_t{count} + 1);
      (*entries)[count].sample_count = 1;
      (*entries)[count].*value = static_cast<uint32_t>(v);
    }
    previous = v;
    ++count;
    return true;
  }
};

// Tracks whose tables are made for each stretch sent: those of at least
// `samples` samples, marked every `marks` entries. 0: every table is held.
// A made track's table of at most `held` entries is held all the same (a
// walk from the mark of a table of a few long runs would be the track's).
struct piecewise_t {
  uint32_t samples = 0;
  uint32_t marks = 1024;
  uint32_t held = 4096;
};

// Where a stretch of the answer's media lies: the file ranges the mdat
// carries after its leading bytes, one after another.
struct media_piece_t {
  uint64_t offset;
  uint64_t size;
};

// Where a file offset goes in the answer's mdat payload.
class payload_map_t {
 public:
  payload_map_t(std::vector<media_piece_t> pieces, uint64_t leading);
  // False when no piece holds o.
  bool at(uint64_t o, uint64_t* place) const;

 private:
  std::vector<media_piece_t> pieces_;
  std::vector<uint64_t> before_;
};

// The made tables of one kept track, [s, e) of its reader, which must
// outlive them. Counted by the trim's walk (the note_ calls), then placed
// (chunk offsets need the payload and the shift); written by stretches.
class made_tables_t {
 public:
  made_tables_t(track_reader_t& samples, uint32_t s, uint32_t e, kept_times_t times, piecewise_t const& piecewise);
  made_tables_t(made_tables_t const&) = delete;
  made_tables_t& operator=(made_tables_t const&) = delete;

  // From the trim's walk: an entry of stts or ctts starts at sample j,
  // where the written durations before it end at written.
  void note_run(sample_table_t table, uint32_t index, uint32_t j, uint64_t written);
  void note_duration(uint64_t d) { duration_ += d; }
  void count_runs(uint32_t durations, uint32_t offsets);
  // A table of so few entries that the trim's walk holds them (the walk
  // from a mark of a table of long runs would be the whole track's): the
  // writer takes its record instead.
  void hold(sample_table_t table) { held_[table] = true; }
  uint32_t held_entries() const { return held_entries_; }
  uint64_t duration() const { return duration_; }
  // The sample-to-chunk and sync tables, counted over the track's chunks
  // and sync samples; the sample-to-chunk entries into *stsc while they
  // are few (then it is held).
  void count_chunks_and_syncs(bool syncs, std::vector<stsc_entry_t>* stsc);
  // Chunk offsets become places in the payload plus shift; false when a
  // chunk lies outside the answer's media. The largest, before the shift.
  bool place_chunks(payload_map_t const& payload, uint64_t* largest);
  void shift_chunks(uint64_t shift, bool co64) {
    shift_ = shift;
    co64_ = co64;
  }
  uint32_t chunk_count() const { return stco_.count_; }
  // Memory its marks hold.
  uint64_t held() const;

  // The entries the writer takes in place of the records' (null: the
  // track has no such table: a constant size, no sync table).
  table_entries_t const* entries(sample_table_t table) const;

 private:
  struct mark_t {
    uint32_t at;  // the sample (stts, ctts, stss) or chunk (stsc) the entry starts at
    uint64_t written;
  };
  // One made table: its kind, count, marks, and how a stretch is written.
  class table_t : public table_entries_t {
   public:
    table_t(made_tables_t const& owner, sample_table_t kind) : owner_(owner), kind_(kind) {}
    uint32_t count() const override { return count_; }
    bool write(uint32_t first, uint32_t end, unsigned char* out) const override;

    made_tables_t const& owner_;
    sample_table_t kind_;
    uint32_t count_ = 0;
    std::vector<mark_t> marks_;
  };
  bool write_runs(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const;
  bool write_sizes(uint32_t first, uint32_t end, unsigned char* out) const;
  bool write_syncs(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const;
  bool write_chunks(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const;
  bool write_offsets(uint32_t first, uint32_t end, unsigned char* out) const;
  void mark(table_t& table, uint32_t index, uint32_t at, uint64_t written);

  track_reader_t& samples_;
  uint32_t s_;
  uint32_t e_;
  kept_times_t times_;
  uint32_t every_;
  uint32_t held_entries_;
  uint64_t duration_ = 0;
  uint32_t first_chunk_ = 0;
  std::unique_ptr<payload_map_t> payload_;
  uint64_t shift_ = 0;
  bool co64_ = false;
  bool held_[TABLE_COUNT] = {};
  uint64_t lowest_chunk_ = 0;  // the kept chunks' offsets in the file
  uint64_t highest_chunk_ = 0;
  bool syncs_ = false;
  table_t stts_{*this, TABLE_STTS};
  table_t ctts_{*this, TABLE_CTTS};
  table_t stss_{*this, TABLE_STSS};
  table_t stsc_{*this, TABLE_STSC};
  table_t stsz_{*this, TABLE_STSZ};
  table_t stco_{*this, TABLE_STCO};
};

// The kept chunks of [s, e) from chunk k on, as the sample-to-chunk table
// holds them: entry(index, k, kept, description) for each entry that
// starts at chunk k (where the kept count or the description changes; the
// first chunk walked starts one, numbered first_entry), chunk(k, chunk)
// for every chunk, until either returns false or the kept samples end.
template <class Entry, class Chunk>
void walk_kept_chunks(track_reader_t& samples, uint32_t s, uint32_t e, uint32_t k, uint32_t first_entry,
                      Entry&& entry, Chunk&& chunk);

inline uint32_t kept_in_chunk(chunk_info_t const& chunk, uint32_t s, uint32_t e) {
  uint64_t const lo = std::max<uint64_t>(chunk.first_sample, s);
  uint64_t const hi = std::min<uint64_t>(uint64_t{chunk.first_sample} + chunk.sample_count, e);
  return hi > lo ? static_cast<uint32_t>(hi - lo) : 0;
}

template <class Entry, class Chunk>
void walk_kept_chunks(track_reader_t& samples, uint32_t s, uint32_t e, uint32_t k, uint32_t first_entry,
                      Entry&& entry, Chunk&& chunk) {
  uint32_t const chunks = samples.chunk_count();
  uint32_t index = first_entry;
  uint32_t count = 0;
  uint32_t description = 0;
  for (bool first = true; k < chunks; ++k, first = false) {
    chunk_info_t const c = samples.chunk(k);
    uint32_t const kept = kept_in_chunk(c, s, e);
    if (first || kept != count || c.description != description) {
      count = kept;
      description = c.description;
      if (!entry(index++, k, kept, description)) return;
    }
    if (!chunk(k, c)) return;
    if (uint64_t{c.first_sample} + c.sample_count >= e) return;
  }
}

#endif
