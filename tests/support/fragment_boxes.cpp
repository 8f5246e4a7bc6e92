/*
 * Writes fragment boxes at two levels. The single-box builders put down the flags, counts and
 * offsets they are given without checking that they agree, so tests can also make damaged boxes.
 * On top of them, fb_fragment works out matching flags and data offsets for a whole moof and mdat
 * pair. A fragmented file is fb_file_head, with an mvex among its extra boxes, followed by
 * fragments.
 */
#include "fragment_boxes.h"

#include "test_util.h"

namespace lt {

// The box stores the description index right after the track id, while here it is the last
// parameter.
std::string fb_trex(uint32_t track_id, uint32_t duration, uint32_t size, uint32_t flags,
                    uint32_t description) {
  return full_box("trex", 0, 0,
                  be32(track_id) + be32(description) + be32(duration) + be32(size) + be32(flags));
}

std::string fb_mvex(std::vector<std::string> const& trexs) {
  std::string body;
  for (auto const& t : trexs) body += t;
  return box("mvex", body);
}

// The optional fields must stay in this order, since a reader finds them from the flags alone.
// Flags without a field, such as 0x020000, change only the header.
std::string fb_tfhd(fb_tfhd_fields const& f) {
  std::string body = be32(f.track_id);
  if (f.flags & 0x01) body += be64(f.base_data_offset);
  if (f.flags & 0x02) body += be32(f.sample_description_index);
  if (f.flags & 0x08) body += be32(f.default_sample_duration);
  if (f.flags & 0x10) body += be32(f.default_sample_size);
  if (f.flags & 0x20) body += be32(f.default_sample_flags);
  return full_box("tfhd", 0, f.flags, body);
}

std::string fb_trun(uint32_t flags, std::vector<fb_sample> const& samples, int32_t data_offset,
                    uint32_t first_sample_flags, int64_t count, uint32_t version) {
  // A count of 0 or more is written as given, but the loop below still writes the real samples, so
  // the two can disagree on purpose.
  std::string body = be32(count < 0 ? static_cast<uint32_t>(samples.size()) : static_cast<uint32_t>(count));
  if (flags & 0x001) body += be32(static_cast<uint32_t>(data_offset));
  if (flags & 0x004) body += be32(first_sample_flags);
  // With flags 0x701 each sample takes 12 bytes (duration, size, flags), so two samples make a
  // body of 4 + 4 + 24 = 32 bytes.
  for (fb_sample const& s : samples) {
    if (flags & 0x100) body += be32(s.duration);
    if (flags & 0x200) body += be32(s.size);
    if (flags & 0x400) body += be32(s.flags);
    if (flags & 0x800) body += be32(s.composition_offset);
  }
  return full_box("trun", version, flags, body);
}

std::string fb_traf(std::string const& tfhd, std::vector<std::string> const& truns) {
  std::string body = tfhd;
  for (auto const& t : truns) body += t;
  return box("traf", body);
}

std::string fb_mfhd(uint32_t sequence_number) { return full_box("mfhd", 0, 0, be32(sequence_number)); }

std::string fb_moof(uint32_t sequence_number, std::vector<std::string> const& trafs) {
  std::string body = fb_mfhd(sequence_number);
  for (auto const& t : trafs) body += t;
  return box("moof", body);
}

reader_track fb_fragmented_track(std::string const& handler, uint32_t track_id) {
  reader_track track(handler);
  track.tkhd = rb_tkhd(track_id, 0);
  track.mdhd = fb_mdhd(0, 0);
  // The four tables are present but have no entries; the samples are left to the fragments.
  track.tables = full_box("stts", 0, 0, be32(0)) + full_box("stsc", 0, 0, be32(0)) +
                 full_box("stsz", 0, 0, be32(0) + be32(0)) + full_box("stco", 0, 0, be32(0));
  return track;
}

// Version 0 has 32-bit times and keeps the low 32 bits of the duration; any other value writes the
// version 1 layout with 64-bit times. The timescale has 32 bits in both.
std::string fb_mdhd(uint32_t version, uint64_t duration, uint32_t timescale) {
  if (version == 0)
    return full_box(
        "mdhd", 0, 0,
        be32(0) + be32(0) + be32(timescale) + be32(static_cast<uint32_t>(duration)) + be16(0x55C4) + be16(0));
  return full_box("mdhd", 1, 0,
                  be64(0) + be64(0) + be32(timescale) + be64(duration) + be16(0x55C4) + be16(0));
}

// A media_time of -1 becomes 0xffffffff, which marks an empty edit. The rate is written as 1 and
// 0, that is 1.0.
std::string fb_edts(uint64_t segment_duration, int64_t media_time) {
  return box("edts", full_box("elst", 0, 0,
                              be32(1) + be32(static_cast<uint32_t>(segment_duration)) +
                                  be32(static_cast<uint32_t>(media_time)) + be16(1) + be16(0)));
}

std::string fb_file_head(std::vector<reader_track> const& tracks, std::string const& moov_extra) {
  std::string const ftyp = box("ftyp", std::string("iso5") + be32(512) + "iso5iso6mp41");
  return ftyp + box("moov", rb_moov_payload(tracks) + moov_extra);
}

namespace {

// The flags hold for the whole run: one sample with a composition offset makes all of them carry
// the field, zeros included.
uint32_t run_flags(std::vector<fb_sample> const& samples) {
  uint32_t flags = 0x000701;  // data offset, duration, size, flags
  for (fb_sample const& s : samples)
    if (s.composition_offset != 0) flags |= 0x800;
  return flags;
}

// Needs one offset for each entry of trafs. The size of the result does not depend on the offset
// values, which fb_fragment relies on.
std::string fragment_moof(uint32_t sequence_number, std::vector<fb_track_fragment> const& trafs,
                          std::vector<int32_t> const& offsets) {
  std::vector<std::string> boxes;
  for (size_t i = 0; i != trafs.size(); ++i) {
    fb_tfhd_fields tfhd;
    tfhd.flags = 0x020000;  // default-base-is-moof: the base is the moof
    tfhd.track_id = trafs[i].track_id;
    boxes.push_back(
        fb_traf(fb_tfhd(tfhd), {fb_trun(run_flags(trafs[i].samples), trafs[i].samples, offsets[i])}));
  }
  return fb_moof(sequence_number, boxes);
}

}  // namespace

std::string fb_fragment(uint32_t sequence_number, std::vector<fb_track_fragment> const& trafs) {
  std::vector<int32_t> offsets(trafs.size(), 0);
  // The offsets count from the start of the moof and so depend on its size; a first build with
  // zeros measures it.
  uint64_t const moof_size = fragment_moof(sequence_number, trafs, offsets).size();
  std::string media;
  for (size_t i = 0; i != trafs.size(); ++i) {
    // 8 is the mdat header. Two tracks with one 100-byte sample each, without composition offsets,
    // give a moof of 136 bytes and offsets 144 and 244.
    offsets[i] = static_cast<int32_t>(moof_size + 8 + media.size());
    // The fill letter moves on with each sample, so neighbouring samples of a track differ and a
    // wrong offset shows in the bytes. In fragment 1 the first track starts with 'b', then 'c'.
    for (size_t k = 0; k != trafs[i].samples.size(); ++k)
      media += std::string(trafs[i].samples[k].size, static_cast<char>('a' + (sequence_number + i + k) % 26));
  }
  return fragment_moof(sequence_number, trafs, offsets) + box("mdat", media);
}

std::vector<fb_sample> fb_samples(uint32_t count, uint32_t duration, uint32_t size,
                                  std::vector<uint32_t> const& sync) {
  // 0x01010000 marks a sample as non-sync and dependent on others, 0x02000000 as a sync sample
  // that depends on none. Sync indexes at or beyond count are ignored.
  std::vector<fb_sample> samples(count, fb_sample{duration, size, 0x01010000, 0});
  for (uint32_t k : sync)
    if (k < count) samples[k].flags = 0x02000000;
  return samples;
}

}  // namespace lt
