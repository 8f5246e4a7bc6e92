// Fragment boxes built by hand for the fragment reader and output tests:
// movie defaults, movie fragments with their runs, random access indexes,
// and whole fragmented files (ftyp, a movie without samples, fragments,
// their media data).
#ifndef LUMBREL_FRAGMENT_BOXES_H
#define LUMBREL_FRAGMENT_BOXES_H

#include <cstdint>
#include <string>
#include <vector>

#include "reader_boxes.h"

namespace lt {

std::string fb_trex(uint32_t track_id, uint32_t duration = 0, uint32_t size = 0, uint32_t flags = 0,
                    uint32_t description = 1);
std::string fb_mvex(std::vector<std::string> const& trexs);

// A tfhd with the given flags; the optional fields are written only when
// their flag is set.
struct fb_tfhd_fields {
  uint32_t flags = 0;
  uint32_t track_id = 1;
  uint64_t base_data_offset = 0;
  uint32_t sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
};
std::string fb_tfhd(fb_tfhd_fields const& fields);

struct fb_sample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t composition_offset = 0;
};
// A trun with the given flags: data_offset and first_sample_flags and each
// per-sample field written only when its flag is set. `count` overrides
// the sample count written (to damage it); -1 writes samples.size().
std::string fb_trun(uint32_t flags, std::vector<fb_sample> const& samples, int32_t data_offset = 0,
                    uint32_t first_sample_flags = 0, int64_t count = -1, uint32_t version = 0);
std::string fb_traf(std::string const& tfhd, std::vector<std::string> const& truns);
std::string fb_mfhd(uint32_t sequence_number);
std::string fb_moof(uint32_t sequence_number, std::vector<std::string> const& trafs);

// A track whose movie part holds no samples (empty tables, as fragmented
// files carry them).
reader_track fb_fragmented_track(std::string const& handler = "vide", uint32_t track_id = 1);
// An mdhd of the given version with time scale 1000 and this duration.
std::string fb_mdhd(uint32_t version, uint64_t duration, uint32_t timescale = 1000);
// edts with one edit.
std::string fb_edts(uint64_t segment_duration, int64_t media_time);

// ftyp + moov (mvhd, the tracks, then `moov_extra`) as a file's bytes.
std::string fb_file_head(std::vector<reader_track> const& tracks, std::string const& moov_extra);

// One fragment of a fragmented file, the way ffmpeg writes them: a moof
// whose every traf has one run with its data offset pointing into the mdat
// right after the moof, the tracks' samples one after the other.
struct fb_track_fragment {
  uint32_t track_id = 1;
  std::vector<fb_sample> samples;
};
// Returns the moof followed by its mdat; the data offsets are relative to
// the moof, wherever it lies in the file.
std::string fb_fragment(uint32_t sequence_number, std::vector<fb_track_fragment> const& trafs);

// `count` samples of this duration and size; sync flags at the listed
// indexes, the others marked non-sync.
std::vector<fb_sample> fb_samples(uint32_t count, uint32_t duration, uint32_t size,
                                  std::vector<uint32_t> const& sync = {0});

}  // namespace lt

#endif
