/*
 * Makes the entries of a kept track's sample tables for any requested stretch [first, end). The
 * counting calls must run first: they set the entry counts and leave a mark at regular entries. A
 * write then divides first by the mark spacing, restarts the walk at that mark and passes over
 * what lies before first. Sizes and chunk offsets need no marks, being reached by index, but
 * offsets also need place_chunks and shift_chunks to have run. A false from a write means the
 * stretch was not fully made.
 */
#include "made_tables.h"

#include <algorithm>

#include "mp4_io.h"
#include "mp4_io_query.h"

// Rounds where the sample ends, not its length, and returns the distance from the previous rounded
// end. With scale 3 and rate 10, samples of 1 tick end at 3, 7 and 10, giving 3, 4, 3. Since
// written carries over, samples must come in order without gaps.
uint64_t kept_times_t::duration(sample_info_t const& sample) {
  if (rate == 0) return sample.duration;
  uint64_t const end = rescale_time(sample.dts + sample.duration - origin, rate, scale, rounding_t::nearest);
  uint64_t const d = end - written;
  written = end;
  return d;
}

// A negative offset is returned as its two's complement bits, so -2 becomes 0xfffffffe.
uint32_t kept_times_t::offset(sample_info_t const& sample) const {
  return static_cast<uint32_t>(rate != 0 ? rescale_signed(sample.cto, rate, scale, rounding_t::nearest)
                                         : sample.cto);
}

payload_map_t::payload_map_t(std::vector<media_piece_t> pieces, uint64_t leading) : pieces_(std::move(pieces)) {
  for (media_piece_t const& p : pieces_) {
    // Leading 16 with pieces of 100 and 50 bytes gives before_ 16 and 116.
    before_.push_back(leading);
    leading += p.size;
  }
}

bool payload_map_t::at(uint64_t o, uint64_t* place) const {
  // Finds the first piece starting after o and steps back one, so pieces must be sorted by file
  // offset. Given pieces {1000, 100} and {5000, 50} with leading 16, o 5010 maps to 116 + 10 =
  // 126, while 1100 is just past the first piece and is refused.
  auto const after = std::upper_bound(pieces_.begin(), pieces_.end(), o,
                                      [](uint64_t v, media_piece_t const& p) { return v < p.offset; });
  if (after == pieces_.begin()) return false;
  size_t const i = static_cast<size_t>(after - pieces_.begin()) - 1;
  if (o - pieces_[i].offset >= pieces_[i].size) return false;
  *place = before_[i] + (o - pieces_[i].offset);
  return true;
}

made_tables_t::made_tables_t(track_reader_t& samples, uint32_t s, uint32_t e, kept_times_t times,
                             piecewise_t const& piecewise)
    : samples_(samples),
      s_(s),
      e_(e),
      times_(times),
      every_(std::max<uint32_t>(piecewise.marks, 1)),
      held_entries_(piecewise.held) {
  stsz_.count_ = samples.constant_size() == 0 ? e - s : 0;
}

// Entries must be reported in order from index 0: the writers take marks_[m] to be entry m *
// every_.
void made_tables_t::mark(table_t& table, uint32_t index, uint32_t at, uint64_t written) {
  if (index % every_ == 0) table.marks_.push_back({at, written});
}

void made_tables_t::note_run(sample_table_t table, uint32_t index, uint32_t j, uint64_t written) {
  mark(table == TABLE_STTS ? stts_ : ctts_, index, j, written);
}

void made_tables_t::count_runs(uint32_t durations, uint32_t offsets) {
  stts_.count_ = durations;
  ctts_.count_ = offsets;
}

void made_tables_t::count_chunks_and_syncs(bool syncs, std::vector<stsc_entry_t>* stsc) {
  syncs_ = syncs;
  stsc->clear();
  if (s_ == e_) return;
  first_chunk_ = samples_.chunk_of(s_);
  walk_kept_chunks(
      samples_, s_, e_, first_chunk_, 0,
      [&](uint32_t index, uint32_t k, uint32_t kept, uint32_t description) {
        mark(stsc_, index, k, 0);
        // Counting goes on past the held limit, because the final count decides below whether the
        // collected entries stay or are cleared.
        stsc_.count_ = index + 1;
        if (index < held_entries_) {
          stsc_entry_t entry;
          // Zero-based here, whereas write_chunks adds 1 when it writes the entry itself.
          entry.first_chunk = k - first_chunk_;
          entry.samples_per_chunk = kept;
          entry.sample_description_index = description;
          stsc->push_back(entry);
        }
        return true;
      },
      [&](uint32_t, chunk_info_t const& chunk) {
        // The cut may begin inside a chunk, so the first offset is that of the first kept sample,
        // not of the chunk.
        uint64_t const offset = stco_.count_ == 0 ? sample_position(samples_, s_) : chunk.offset;
        lowest_chunk_ = stco_.count_ == 0 ? offset : std::min(lowest_chunk_, offset);
        highest_chunk_ = std::max(highest_chunk_, offset);
        ++stco_.count_;
        return true;
      });
  if (stsc_.count_ <= held_entries_)
    hold(TABLE_STSC);
  else
    stsc->clear();
  if (!syncs) return;
  for (uint32_t j = samples_.is_sync(s_) ? s_ : samples_.sync_after(s_); j < e_; j = samples_.sync_after(j))
    mark(stss_, stss_.count_++, j, 0);
}

// A made track's chunks hold pictures or sound, which lie in one piece of
// the payload (media_pieces): its lowest and highest chunk in the same
// piece put every chunk between them there, in order.
bool made_tables_t::place_chunks(payload_map_t const& payload, uint64_t* largest) {
  payload_ = std::make_unique<payload_map_t>(payload);
  *largest = 0;
  if (stco_.count_ == 0) return true;
  uint64_t low = 0;
  // Equal distances in the file and in the payload show that no gap was dropped between the two.
  // With the pieces {1000, 100} and {5000, 50}, chunks at 1000 and 5000 land 100 apart instead of
  // 4000 and are refused.
  return payload_->at(lowest_chunk_, &low) && payload_->at(highest_chunk_, largest) &&
         *largest - low == highest_chunk_ - lowest_chunk_;
}

uint64_t made_tables_t::held() const {
  size_t marks = 0;
  for (table_t const* t : {&stts_, &ctts_, &stss_, &stsc_}) marks += t->marks_.size();
  return sizeof *this + marks * sizeof(mark_t);
}

table_entries_t const* made_tables_t::entries(sample_table_t table) const {
  // Indexed by the enum's value, so the order here must match sample_table_t.
  table_t const* const tables[TABLE_COUNT] = {&stts_, &ctts_, &stss_, &stsc_, &stsz_, &stco_};
  return held_[table] ? nullptr : tables[table];
}

bool made_tables_t::table_t::write(uint32_t first, uint32_t end, unsigned char* out) const {
  // The write functions below rely on this bound; write_offsets, for one, loops until i equals
  // end.
  if (first > end || end > count_) return false;
  if (first == end) return true;
  switch (kind_) {
    case TABLE_STTS:
    case TABLE_CTTS:
      return owner_.write_runs(*this, first, end, out);
    case TABLE_STSS:
      return owner_.write_syncs(*this, first, end, out);
    case TABLE_STSC:
      return owner_.write_chunks(*this, first, end, out);
    case TABLE_STSZ:
      return owner_.write_sizes(first, end, out);
    case TABLE_STCO:
      return owner_.write_offsets(first, end, out);
    default:
      return false;
  }
}

// The runs from the mark before first, each sample's value as the trim's
// walk took it; the entries before first are passed over.
bool made_tables_t::write_runs(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const {
  // With every_ 1024 and first 2500, m is 2: the walk starts at entry 2048 and passes over 452
  // entries.
  size_t const m = first / every_;
  if (m >= table.marks_.size()) return false;
  mark_t const mark = table.marks_[m];
  auto index = static_cast<uint32_t>(m * every_);
  // Works on a copy, so that stretches can be written in any order; the mark's written restores
  // the rounding state at its sample.
  kept_times_t times = times_;
  times.written = mark.written;
  bool const durations = table.kind_ == TABLE_STTS;
  bool open = false;
  uint32_t run = 0;
  uint64_t value = 0;
  auto const close = [&] {
    if (index >= first) {
      unsigned char* const at = out + uint64_t{index - first} * 8;
      write_32(at, run);
      write_32(at + 4, static_cast<uint32_t>(value));
    }
    ++index;
  };
  bool const read = samples_.read(mark.at, e_, [&](sample_info_t const& sample) {
    uint64_t const v = durations ? times.duration(sample) : times.offset(sample);
    if (open && v == value) {
      ++run;
      return true;
    }
    // A run's length is known once a different value arrives, so the entry is written then, and
    // the walk stops as soon as end is reached.
    if (open) {
      close();
      if (index == end) {
        open = false;
        return false;
      }
    }
    open = true;
    run = 1;
    value = v;
    return true;
  });
  // The track's last run has no later value to close it.
  if (open && index < end) close();
  return read && index == end;
}

bool made_tables_t::write_sizes(uint32_t first, uint32_t end, unsigned char* out) const {
  uint32_t n = 0;
  bool const read = samples_.read(s_ + first, s_ + end, [&](sample_info_t const& sample) {
    write_32(out + uint64_t{n++} * 4, sample.size);
    return true;
  });
  return read && n == end - first;
}

// Sync samples numbered from 1 at the first kept sample.
bool made_tables_t::write_syncs(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const {
  size_t const m = first / every_;
  if (m >= table.marks_.size()) return false;
  auto index = static_cast<uint32_t>(m * every_);
  for (uint32_t j = table.marks_[m].at; index < end && j < e_; j = samples_.sync_after(j), ++index)
    if (index >= first) write_32(out + uint64_t{index - first} * 4, j + 1 - s_);
  return index == end;
}

bool made_tables_t::write_chunks(table_t const& table, uint32_t first, uint32_t end, unsigned char* out) const {
  size_t const m = first / every_;
  if (m >= table.marks_.size()) return false;
  uint32_t written = 0;
  walk_kept_chunks(
      samples_, s_, e_, table.marks_[m].at, static_cast<uint32_t>(m * every_),
      [&](uint32_t index, uint32_t k, uint32_t kept, uint32_t description) {
        // Entry end is the first one not wanted; returning false ends the walk there.
        if (index >= end) return false;
        if (index >= first) {
          unsigned char* const at = out + uint64_t{index - first} * 12;
          write_32(at, k - first_chunk_ + 1);
          write_32(at + 4, kept);
          write_32(at + 8, description);
          ++written;
        }
        return true;
      },
      [](uint32_t, chunk_info_t const&) { return true; });
  return written == end - first;
}

bool made_tables_t::write_offsets(uint32_t first, uint32_t end, unsigned char* out) const {
  for (uint32_t i = first; i != end; ++i) {
    // Entry 0 must use the same position that count_chunks_and_syncs measured, or the range
    // checked in place_chunks would not cover it.
    uint64_t const offset = i == 0 ? sample_position(samples_, s_) : samples_.chunk(first_chunk_ + i).offset;
    uint64_t place = 0;
    if (!payload_ || !payload_->at(offset, &place)) return false;
    place += shift_;
    // The 32-bit form keeps the low half of place, so co64 must be set when the largest place plus
    // shift_ does not fit.
    if (co64_)
      write_64(out + uint64_t{i - first} * 8, place);
    else
      write_32(out + uint64_t{i - first} * 4, static_cast<uint32_t>(place));
  }
  return true;
}
