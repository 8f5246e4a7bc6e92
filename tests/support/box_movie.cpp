/*
 * Builds a complete moov box as a byte string, from the inside out: each function joins its
 * fixed-width fields with child boxes that are already finished, then wraps the result in its own
 * box. Data flows from the options struct down to one trak per track, and from there to the sample
 * table and its sample entry. Nothing is shared between calls, so equal options give equal bytes.
 * Durations are derived from the sample list, in the track's timescale or the movie's depending on
 * the header.
 */
#include "box_movie.h"

#include "test_util.h"

namespace lt {

namespace {

// Nine values: the 1.0 entries of the first two columns are 16.16 fixed point (0x10000), the last
// one is 2.30 (0x40000000).
std::string unity_matrix() {
  return be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) + be32(0) +
         be32(0x40000000);
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// Neither entry carries a decoder configuration (avcC or esds), so the track can be parsed but not
// decoded. A handler other than "soun" gets the video entry.
std::string sample_entry(box_movie_track const& track) {
  if (track.handler == "soun") {
    // reserved(6) data_reference_index(2) then the 20 bytes of the ISO
    // audio sample entry: 2 channels, 16 bits, 44100 Hz.
    std::string body = zeros(6) + be16(1) + zeros(8) + be16(2) + be16(16) + be16(0) + be16(0) +
                       be16(44100) + be16(0);
    return box("mp4a", body);
  }
  // reserved(6) data_reference_index(2) and the 70 bytes of the visual
  // sample entry for a 320x240 picture.
  std::string body = zeros(6) + be16(1) + be16(0) + be16(0) + zeros(12) + be16(320) + be16(240) +
                     be32(0x00480000) + be32(0x00480000) + be32(0) + be16(1) + zeros(32) + be16(24) +
                     be16(0xffff);
  return box("avc1", body);
}

std::string stbl(box_movie_track const& track) {
  uint32_t count = static_cast<uint32_t>(track.sample_sizes.size());
  std::string sizes;
  for (uint32_t s : track.sample_sizes) sizes += be32(s);
  std::string out = full_box("stsd", 0, 0, be32(1) + sample_entry(track));
  // Given tables replace all four built ones, so with_stco and chunk_offset have no effect then;
  // the durations in the headers still come from sample_sizes and sample_delta.
  if (!track.tables.empty()) {
    out += track.tables;
  } else {
    out += full_box("stts", 0, 0, be32(1) + be32(count) + be32(track.sample_delta));
    // A single entry puts all samples into chunk 1, which is why one chunk offset is enough below.
    out += full_box("stsc", 0, 0, be32(1) + be32(1) + be32(count) + be32(1));
    // The leading 0 means that no common size applies and a size for each sample follows.
    out += full_box("stsz", 0, 0, be32(0) + be32(count) + sizes);
    if (track.with_stco) out += full_box("stco", 0, 0, be32(1) + be32(static_cast<uint32_t>(track.chunk_offset)));
  }
  out += track.extra_stbl;
  return box("stbl", out);
}

}  // namespace

uint64_t box_movie_track_duration(box_movie_track const& track) {
  return static_cast<uint64_t>(track.sample_delta) * track.sample_sizes.size();
}

std::string box_movie_ftyp() { return box("ftyp", std::string("isom") + be32(512) + "isomiso2avc1mp41"); }

// The movie lasts as long as its longest track, converted to the movie timescale and rounded down:
// 30 samples of 3000 at timescale 90000 are 90000 ticks, written as 1000 at movie timescale 1000.
// A track timescale of 0 is divided as 1.
std::string box_movie_mvhd(box_movie_options const& options) {
  uint64_t duration = 0;
  for (auto const& t : options.tracks) {
    uint64_t d = box_movie_track_duration(t) * options.timescale / (t.timescale ? t.timescale : 1);
    if (d > duration) duration = d;
  }
  // The last field is the next free track id, which holds only while the tracks are numbered from
  // 1 without gaps.
  std::string body = be32(0) + be32(0) + be32(options.timescale) + be32(static_cast<uint32_t>(duration)) +
                     be32(0x10000) + be16(0x100) + zeros(10) + unity_matrix() + zeros(24) +
                     be32(static_cast<uint32_t>(options.tracks.size() + 1));
  return full_box("mvhd", 0, 0, body);
}

std::string box_movie_trak(box_movie_options const& options, box_movie_track const& track) {
  bool video = track.handler != "soun";
  uint64_t movie_duration = box_movie_track_duration(track) * options.timescale / (track.timescale ? track.timescale : 1);
  // tkhd counts its duration in the movie timescale, while mdhd below uses the track's own. Flags
  // 7 mark the track as enabled and used in movie and preview; width and height are 16.16 fixed
  // point.
  std::string tkhd = full_box("tkhd", 0, 7,
                              be32(0) + be32(0) + be32(track.track_id) + be32(0) +
                                  be32(static_cast<uint32_t>(movie_duration)) + zeros(8) + be16(0) + be16(0) +
                                  be16(video ? 0 : 0x100) + be16(0) + unity_matrix() +
                                  be32(video ? 320u << 16 : 0) + be32(video ? 240u << 16 : 0));
  std::string mdhd = full_box("mdhd", 0, 0,
                              be32(0) + be32(0) + be32(track.timescale) +
                                  be32(static_cast<uint32_t>(box_movie_track_duration(track))) + be16(0x55c4) +
                                  be16(0));
  std::string hdlr = full_box("hdlr", 0, 0,
                              be32(0) + track.handler.substr(0, 4) + zeros(12) +
                                  (video ? std::string("VideoHandler") : std::string("SoundHandler")) +
                                  std::string(1, '\0'));
  std::string media_header = video ? full_box("vmhd", 0, 1, zeros(8)) : full_box("smhd", 0, 0, zeros(4));
  // Flag 1 on the "url " entry says that the media lies in this same file, so no location string
  // follows.
  std::string dinf = box("dinf", full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1, "")));
  std::string minf = box("minf", media_header + dinf + stbl(track));
  return box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
}

std::string box_movie_moov(box_movie_options const& options) {
  std::string body = box_movie_mvhd(options);
  for (auto const& t : options.tracks) body += box_movie_trak(options, t);
  body += options.extra_moov;
  return box("moov", body);
}

}  // namespace lt
