// Segments built on the writer's records: the init segment is a moov
// view whose tables are empty, the media segment's moof a record tree of
// one traf.
#include "segment_writer.h"

#include <algorithm>

#include "mp4_io.h"
#include "mp4_io_query.h"
#include "mp4_writer.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// Sample flags of a fragment: a sync sample depends on no other one; any
// other depends on some and is not a sync sample.
constexpr uint32_t sync_sample_flags = 0x02000000;
constexpr uint32_t other_sample_flags = 0x01010000;

void append_ftyp(std::vector<unsigned char>* out) {
  static uint32_t const brands[] = {fourcc("iso6"), 0, fourcc("iso6"), fourcc("cmfc"), fourcc("mp41")};
  size_t const at = out->size();
  out->resize(at + 8 + sizeof brands);
  unsigned char* p = write_32(out->data() + at, static_cast<uint32_t>(8 + sizeof brands));
  p = write_32(p, fourcc("ftyp"));
  for (uint32_t brand : brands) p = write_32(p, brand);
}

}  // namespace

std::vector<unsigned char> write_init_segment(moov_t const* moov, stream_track_t const& track, bool clip) {
  trak_t const* trak = moov->traks[track.index].get();
  // Empty tables: the samples come in the fragments.
  stts_t const stts;
  stsc_t const stsc;
  stsz_t const stsz;
  stco_t const stco;
  trex_t trex;
  trex.track_id = track.track_id;
  trex.default_sample_description_index = 1;
  mvex_t mvex;
  mvex.trexs.emplace_back(new trex_t(trex));

  moov_write_t view;
  view.moov = moov;
  view.mvhd = moov->mvhd.get();
  view.mvex = &mvex;
  view.traks.push_back(trak_write_of(trak));
  trak_write_t& t = view.traks[0];
  t.stts = &stts;
  t.ctts = nullptr;
  t.stss = nullptr;
  t.stsc = &stsc;
  t.stsz = &stsz;
  t.stco = &stco;
  t.unknown_atoms = nullptr;  // references name tracks this moov does not hold

  // The fragments' own times place every sample where the progressive
  // answer shows it, none before 0; the one edit hides only the
  // composition delay they start with (ffmpeg's reader of fragments takes
  // it as a shift, and hides nothing). Written even when there is none: a
  // movie's edts would otherwise be written empty, which Chromium refuses.
  uint32_t const movie_scale = moov->mvhd->timescale;
  uint64_t const shown = rescale_time(track.time.back(), movie_scale, track.timescale);
  elst_t elst;
  elst.entry_count = 1;
  elst.version = 1;
  elst.entries.resize(1);
  elst.entries[0].media_time = static_cast<int64_t>(track.hidden);
  elst.entries[0].media_rate_integer = 1;
  elst.entries[0].segment_duration = shown;
  t.elst = &elst;
  // A clip shows its own duration.
  mvhd_t mvhd;
  tkhd_t tkhd;
  mdhd_t mdhd;
  if (clip) {
    mvhd = *moov->mvhd;
    mvhd.duration = shown;
    tkhd = *trak->tkhd;
    tkhd.duration = shown;
    mdhd = *trak->mdia->mdhd;
    mdhd.duration = track.time.back();
    view.mvhd = &mvhd;
    t.tkhd = &tkhd;
    t.mdhd = &mdhd;
  }

  std::vector<unsigned char> bytes;
  append_ftyp(&bytes);
  size_t const at = bytes.size();
  bytes.resize(at + moov_write_view(view, nullptr));
  moov_write_view(view, bytes.data() + at);
  return bytes;
}

namespace {

// The moof of segment k without its run's entries; entries are added by
// the caller (their count alone sets the size).
void segment_moof(stream_track_t const& track, uint32_t k, moof_t* out) {
  moof_t& moof = *out;
  moof.mfhd.reset(new mfhd_t);
  moof.mfhd->sequence_number = k + 1;
  moof.trafs.emplace_back(new traf_t);
  traf_t& traf = *moof.trafs[0];
  traf.tfhd.reset(new tfhd_t);
  traf.tfhd->flags = 0x020000 | 0x02;  // offsets from the moof; a sample description
  traf.tfhd->track_id = track.track_id;
  traf.tfdt.reset(new tfdt_t);
  traf.tfdt->version = 1;  // a 64-bit time: a long recording's ticks pass 32 bits
  // base_media_decode_time: set from the first sample's decoding time
  traf.truns.reset(new trun_t);
  trun_t& trun = *traf.truns;
  trun.flags = 0x001 | 0x100 | 0x200 | 0x400 | 0x800;
  trun.sample_count = track.first[k + 1] - track.first[k];
}

uint64_t mdat_header_size(uint64_t payload) { return payload > UINT32_MAX - 8 ? 16 : 8; }

}  // namespace

uint64_t media_segment_head_size(stream_track_t const& track, uint32_t k, uint64_t payload) {
  moof_t moof;
  segment_moof(track, k, &moof);
  moof.trafs[0]->truns->entries.resize(moof.trafs[0]->truns->sample_count);
  return moof_write(&moof, nullptr) + mdat_header_size(payload);
}

bool media_segment_t::worth_copying() const {
  // At least this many ranges, this small on average, this much in all.
  constexpr size_t min_ranges = 16;
  constexpr uint64_t max_average = 4 << 10;
  constexpr uint64_t max_payload = 1 << 20;
  return ranges.size() >= min_ranges && payload <= max_payload && payload / ranges.size() < max_average;
}

bool append_media_segment(stream_track_t const& track, uint32_t k, track_reader_t& reader, uint64_t filesize,
                          bucket_t** buckets) {
  media_segment_t segment;
  if (!make_media_segment(track, k, reader, filesize, &segment)) return false;
  append_media_segment(segment, buckets);
  return true;
}

void append_media_segment(media_segment_t const& segment, bucket_t** buckets) {
  bucket_insert_tail(buckets, bucket_init_memory(segment.head.data(), segment.head.size()));
  for (media_segment_t::range_t const& range : segment.ranges)
    bucket_insert_tail(buckets, bucket_init_file(range.offset, range.size));
}

bool make_media_segment(stream_track_t const& track, uint32_t k, track_reader_t& reader, uint64_t filesize,
                        media_segment_t* segment) {
  uint32_t const first = track.first[k];
  uint32_t const end = track.first[k + 1];
  moof_t moof;
  segment_moof(track, k, &moof);
  traf_t& traf = *moof.trafs[0];
  trun_t& trun = *traf.truns;
  trun.entries.reserve(end - first);

  // The samples' file ranges, contiguous ones joined.
  std::vector<media_segment_t::range_t>& ranges = segment->ranges;
  ranges.clear();
  ranges.reserve(end - first);
  uint64_t payload = 0;
  bool ok = reader.read(first, end, [&](sample_info_t const& sample) {
    // A table that points past the file makes no segment.
    if (sample.pos > filesize || sample.size > filesize - sample.pos) return false;
    int64_t const decoded = static_cast<int64_t>(sample.dts) + track.decode_offset;
    if (sample.number == first) {
      traf.tfhd->sample_description_index = sample.description;
      traf.tfdt->base_media_decode_time = static_cast<uint64_t>(std::max<int64_t>(decoded, 0));
    }
    // A picture shown before the timeline's start (one the keyframe leads
    // into, which the movie's edit hides) is shown at 0 instead: a player
    // that reads the fragments alone would start before 0.
    int64_t const cto = std::max<int64_t>(sample.cto, static_cast<int64_t>(track.hidden) - decoded);
    trun_entry_t entry;
    entry.sample_duration = static_cast<uint32_t>(std::min<uint64_t>(sample.duration, UINT32_MAX));
    entry.sample_size = sample.size;
    entry.sample_flags = sample.sync ? sync_sample_flags : other_sample_flags;
    entry.sample_composition_time_offset =
        static_cast<uint32_t>(static_cast<int32_t>(std::clamp<int64_t>(cto, INT32_MIN, INT32_MAX)));
    if (cto < 0) trun.version = 1;
    trun.entries.push_back(entry);
    if (!ranges.empty() && ranges.back().offset + ranges.back().size == sample.pos) {
      ranges.back().size += sample.size;
    } else {
      ranges.push_back({sample.pos, sample.size});
    }
    payload += sample.size;
    return true;
  });
  if (!ok || trun.entries.size() != trun.sample_count) return false;

  uint64_t const mdat_header = mdat_header_size(payload);
  bool const large = mdat_header == 16;
  uint64_t const moof_size = moof_write(&moof, nullptr);
  trun.data_offset = static_cast<int32_t>(moof_size + mdat_header);
  std::vector<unsigned char>& head = segment->head;
  head.assign(moof_size + mdat_header, 0);
  moof_write(&moof, head.data());
  unsigned char* p = head.data() + moof_size;
  if (large) {
    p = write_32(p, 1);
    p = write_32(p, fourcc("mdat"));
    write_64(p, payload + 16);
  } else {
    p = write_32(p, static_cast<uint32_t>(payload + 8));
    write_32(p, fourcc("mdat"));
  }
  segment->payload = payload;
  return true;
}
