// A small but complete movie box built by hand: one audio or video track
// whose samples all sit in one chunk. Enough for the movie reader to accept
// it, so tests can open files without running ffmpeg.
#ifndef LUMBREL_BOX_MOVIE_H
#define LUMBREL_BOX_MOVIE_H

#include <cstdint>
#include <string>
#include <vector>

namespace lt {

struct box_movie_track {
  std::string handler = "vide";  // "vide" (avc1 entry) or "soun" (mp4a entry)
  uint32_t track_id = 1;
  uint32_t timescale = 1000;
  uint32_t sample_delta = 40;
  std::vector<uint32_t> sample_sizes = {100, 100, 100, 100};
  uint64_t chunk_offset = 0;  // file offset of the one chunk
  bool with_stco = true;      // false leaves the sample table without chunk offsets
  std::string extra_stbl;     // boxes appended inside stbl (e.g. an stss)
  std::string tables;         // when set: the stts, stsc, stsz and stco boxes instead of the built ones
};

struct box_movie_options {
  uint32_t timescale = 1000;  // movie timescale
  std::vector<box_movie_track> tracks = {box_movie_track()};
  std::string extra_moov;  // boxes appended inside moov (e.g. an mvex)
};

// The track's duration in its own timescale.
uint64_t box_movie_track_duration(box_movie_track const& track);

std::string box_movie_ftyp();
std::string box_movie_mvhd(box_movie_options const& options);
std::string box_movie_trak(box_movie_options const& options, box_movie_track const& track);
// The complete moov box, header included.
std::string box_movie_moov(box_movie_options const& options = box_movie_options());

}  // namespace lt

#endif
