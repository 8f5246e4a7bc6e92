/*
 * Builds two tracks that are made rather than copied: a sped-up run of a picture track's
 * keyframes, and a text track of the wall clock. For each, a samples object works out its whole
 * table in its constructor, and open() hands out a reader that refers back to that object, so the
 * object must outlive its readers. The timelapse stores sample numbers and new times and goes back
 * to the source track's reader for positions and sizes. The clock keeps its own bytes and reports
 * positions from a base the caller picks. clock_trak makes the headers that go with the clock's
 * samples.
 */
#include "export_tracks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mp4_io.h"
#include "mp4_io_query.h"
#include "wall_time.h"

namespace {

constexpr uint32_t NS_SCALE = 1000000000;

}  // namespace

timelapse_samples_t::timelapse_samples_t(track_reader_t& track, uint32_t s, uint32_t e, uint32_t speed,
                                         uint32_t scale)
    : track_(track) {
  // An empty range leaves no pictures and an end of 0.
  if (s >= e) return;
  uint64_t const origin = track.time_of(s);
  uint64_t last = 0;
  // Starts at the first sync sample at or after s and hops from one to the next, so the samples
  // between are not visited.
  for (uint32_t j = track.is_sync(s) ? s : track.sync_after(s); j < e; j = track.sync_after(j)) {
    uint64_t const time = (track.time_of(j) - origin) / speed;
    // Compares the gap since the last kept picture with 1/30 s without dividing. At scale 90000
    // and speed 120, keyframes 2 s apart land 1500 ticks apart: 1500 * 30 = 45000 is under 90000,
    // so that one is dropped, and the next, at 3000, gives exactly 90000 and stays. The first
    // picture is kept whatever its time.
    if (!pictures_.empty() && (time - last) * TIMELAPSE_MAX_RATE < scale) continue;
    pictures_.push_back({j, time});
    last = time;
  }
  end_ = (track.time_of(e) - origin) / speed;
  // Dividing by speed can round the end down onto the last picture: ticks 1000 and 1003 at speed
  // 60 both give 16. The end then moves to 17, so that the last picture keeps a duration above
  // zero.
  if (!pictures_.empty() && end_ <= pictures_.back().time) end_ = pictures_.back().time + 1;
}

namespace {

class timelapse_reader_t : public track_reader_t {
 public:
  explicit timelapse_reader_t(timelapse_samples_t const& lapse) : lapse_(lapse) {}
  uint32_t count() const override { return lapse_.count(); }
  // Every picture is a chunk of its own, because the kept samples need not lie next to each other
  // in the source file.
  uint32_t chunk_count() const override { return count(); }
  // Every sample here is a sync sample, which MP4 expresses by leaving the sync table out.
  bool has_sync_table() const override { return false; }
  uint32_t constant_size() const override { return 0; }
  bool has_offsets() const override { return false; }
  bool signed_offsets() const override { return false; }
  // One past the last picture answers with the end, which is what lets read() take the last
  // duration as a plain difference.
  uint64_t time_of(uint32_t j) override { return j < count() ? lapse_.pictures()[j].time : lapse_.end(); }
  // The first picture at or after t, or count() when t lies past them all.
  uint32_t sample_at(uint64_t t) override {
    auto const at =
        std::lower_bound(lapse_.pictures().begin(), lapse_.pictures().end(), t,
                         [](timelapse_samples_t::picture_t const& p, uint64_t v) { return p.time < v; });
    return static_cast<uint32_t>(at - lapse_.pictures().begin());
  }
  int32_t offset_of(uint32_t) override { return 0; }
  int32_t least_offset() const override { return 0; }
  bool is_sync(uint32_t j) override { return j < count(); }
  uint32_t sync_at_or_before(uint32_t j) override { return std::min(j, count()); }
  uint32_t sync_after(uint32_t j) override { return std::min(j + 1, count()); }
  uint32_t chunk_of(uint32_t j) override { return j; }
  // A chunk's place is its single sample's place, so it is fetched by reading that one sample;
  // returning false stops the read there.
  chunk_info_t chunk(uint32_t k) override {
    chunk_info_t c;
    c.first_sample = k;
    c.sample_count = 1;
    read(k, k + 1, [&c](sample_info_t const& s) {
      c.offset = s.pos;
      c.description = s.description;
      return false;
    });
    return c;
  }
  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    // Each picture is read from the source track on its own. The inner callback returns false to
    // end that one-sample read, so the caller's wish to stop travels in more instead. A stop asked
    // for by the caller still returns true; false means that the source could not be read.
    for (uint32_t j = first; j < std::min(end, count()); ++j) {
      bool more = true;
      bool const read = lapse_.track().read(lapse_.pictures()[j].sample, lapse_.pictures()[j].sample + 1,
                                            [&](sample_info_t const& own) {
                                              // The copy keeps the source's size, position and
                                              // description, while number and timing become the
                                              // timelapse's. The composition offset goes to 0
                                              // because a run of keyframes is shown in the order
                                              // it is decoded.
                                              sample_info_t s = own;
                                              s.number = j;
                                              s.dts = time_of(j);
                                              s.duration = time_of(j + 1) - s.dts;
                                              s.cto = 0;
                                              s.sync = true;
                                              more = each(s);
                                              return false;
                                            });
      if (!read) return false;
      if (!more) break;
    }
    return true;
  }

 private:
  timelapse_samples_t const& lapse_;
};

}  // namespace

std::unique_ptr<track_reader_t> timelapse_samples_t::open(slice_reader_t&) const {
  return std::make_unique<timelapse_reader_t>(*this);
}

// time must hold one entry more than files, as its last entry is the end of the timeline and is
// read without a check.
clock_samples_t::clock_samples_t(std::vector<int64_t> const& time,
                                 std::vector<placed_recording_t> const& files, uint64_t base)
    : base_(base) {
  end_ = rescale_time(static_cast<uint64_t>(time.back()), CLOCK_SCALE, NS_SCALE);
  size_t k = 0;
  // One sample for each second begun: a timeline of 2.5 s gives samples at 0, 1 and 2 s. k follows
  // the file that covers the moment, and a file starting inside a second is taken up at the next
  // whole one.
  for (int64_t at = 0; at < time.back(); at += NS_SCALE) {
    while (k + 1 < files.size() && time[k + 1] <= at) ++k;
    // The wall clock is the file's own start plus the time since then on the timeline, so the text
    // jumps over gaps between files. The first 19 characters end with the seconds and drop the
    // fraction and zone.
    std::string text = format_wall_time(files[k].start + (at - time[k])).substr(0, 19);
    text[10] = ' ';
    offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
    // A tx3g sample is a 16-bit big-endian length and then the text: here 0, 19 and 19 characters,
    // 21 bytes in all.
    bytes_.push_back(static_cast<unsigned char>(text.size() >> 8));
    bytes_.push_back(static_cast<unsigned char>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  // The closing offset bounds the last sample; count() relies on it by subtracting one.
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
}

namespace {

class clock_reader_t : public track_reader_t {
 public:
  explicit clock_reader_t(clock_samples_t const& clock) : clock_(clock) {}
  uint32_t count() const override { return clock_.count(); }
  uint32_t chunk_count() const override { return count() != 0 ? 1 : 0; }
  bool has_sync_table() const override { return false; }
  uint32_t constant_size() const override { return 0; }
  bool has_offsets() const override { return false; }
  bool signed_offsets() const override { return false; }
  uint64_t time_of(uint32_t j) override { return j < count() ? uint64_t{j} * CLOCK_SCALE : clock_.end(); }
  // Rounds up to the first sample at or after t: 1000 gives 1 and 1500 gives 2. The limit is
  // applied in 64 bits, before the value is narrowed.
  uint32_t sample_at(uint64_t t) override {
    return static_cast<uint32_t>(std::min<uint64_t>((t + CLOCK_SCALE - 1) / CLOCK_SCALE, count()));
  }
  int32_t offset_of(uint32_t) override { return 0; }
  int32_t least_offset() const override { return 0; }
  bool is_sync(uint32_t j) override { return j < count(); }
  uint32_t sync_at_or_before(uint32_t j) override { return std::min(j, count()); }
  uint32_t sync_after(uint32_t j) override { return std::min(j + 1, count()); }
  uint32_t chunk_of(uint32_t) override { return 0; }
  chunk_info_t chunk(uint32_t) override { return {0, count(), 1, clock_.base()}; }
  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    for (uint32_t j = first; j < std::min(end, count()); ++j) {
      sample_info_t s;
      s.number = j;
      s.dts = time_of(j);
      // 1000 ticks for each sample but the last, which gets what is left until the end.
      s.duration = time_of(j + 1) - s.dts;
      s.size = clock_.offset(j + 1) - clock_.offset(j);
      s.pos = clock_.base() + clock_.offset(j);
      s.description = 1;
      s.sync = true;
      if (!each(s)) break;
    }
    return true;
  }

 private:
  clock_samples_t const& clock_;
};

// A tx3g description: centred at the bottom, white 18-point text.
sample_entry_t clock_description() {
  // The closing ftab box carries its own size: 4 bytes of size, 4 of type, 2 of count, 2 of font
  // id, 1 of name length and 4 of name make 17. Another font name changes both the 17 and the 4,
  // and its id must stay the one the style uses.
  static unsigned char const body[] = {
      0, 0,    0, 0,  0,   0,   0,   1,                        // reserved, data reference 1
      0, 0,    0, 0,                                           // display flags
      1, 0xff,                                                 // centred, at the bottom
      0, 0,    0, 0,                                           // background
      0, 0,    0, 0,  0,   0,   0,   0,                        // text box
      0, 0,    0, 0,  0,   1,   0,   18,  255, 255, 255, 255,  // style: font 1, 18 points, white
      0, 0,    0, 17, 'f', 't', 'a', 'b', 0,   1,   0,   1,   4, 'S', 'a', 'n', 's'};
  sample_entry_t entry;
  entry.fourcc = MP4_FOURCC('t', 'x', '3', 'g');
  entry.len = sizeof body;
  entry.buf.reset(new unsigned char[sizeof body]);
  memcpy(entry.buf.get(), body, sizeof body);
  return entry;
}

}  // namespace

std::unique_ptr<track_reader_t> clock_samples_t::open(slice_reader_t&) const {
  return std::make_unique<clock_reader_t>(*this);
}

// pictures must have its mdia, mdhd and minf, which are read unchecked; its tkhd and data
// references may be absent.
std::unique_ptr<trak_t> clock_trak(trak_t const* pictures, uint32_t track_id) {
  auto trak = std::make_unique<trak_t>();
  trak->tkhd = std::make_unique<tkhd_t>();
  if (pictures->tkhd) *trak->tkhd = *pictures->tkhd;
  trak->tkhd->track_id = track_id;
  trak->tkhd->width = trak->tkhd->height = 0;
  trak->tkhd->volume = 0;
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->mdhd = std::make_unique<mdhd_t>(*pictures->mdia->mdhd);
  trak->mdia->mdhd->timescale = CLOCK_SCALE;
  trak->mdia->hdlr = std::make_unique<hdlr_t>();
  trak->mdia->hdlr->handler_type = MP4_FOURCC('s', 'b', 't', 'l');
  trak->mdia->hdlr->name = std::string("Wall clock");
  trak->mdia->minf = std::make_unique<minf_t>();
  minf_t* minf = trak->mdia->minf.get();
  minf->unknown_atoms = std::make_unique<unknown_atom_t>();
  // A whole nmhd box written by hand: size 12, type, then zero version and flags.
  minf->unknown_atoms->atom = {0, 0, 0, 12, 'n', 'm', 'h', 'd', 0, 0, 0, 0};
  minf_t const* from = pictures->mdia->minf.get();
  if (from->dinf && from->dinf->dref) {
    minf->dinf = std::make_unique<dinf_t>();
    // The text description points at data reference 1, so the track needs a reference list of its
    // own to resolve it.
    minf->dinf->dref = std::make_unique<dref_t>(*from->dinf->dref);
  }
  minf->stbl = std::make_unique<stbl_t>();
  minf->stbl->stsd = std::make_unique<stsd_t>();
  minf->stbl->stsd->entries.push_back(clock_description());
  minf->stbl->stsd->entry_count = 1;
  return trak;
}
