// Movie boxes built by hand for the box reader tests: every child of a
// minimal valid track can be replaced, and a payload is read with
// moov_read from an exactly sized heap copy (so the sanitizers see any read
// past it) while its trace lines are captured.
#ifndef LUMBREL_READER_BOXES_H
#define LUMBREL_READER_BOXES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4_io_box.h"
#include "mp4_io_open.h"

namespace lt {

std::string rb_mvhd();
std::string rb_tkhd(uint32_t track_id = 1, uint64_t duration = 1000);
std::string rb_mdhd();
// `pre_defined` "mhlr" writes the name counted, anything else terminated.
std::string rb_hdlr(std::string const& handler_type, std::string const& name = "",
                    std::string const& pre_defined = std::string(4, '\0'));
std::string rb_vmhd();
std::string rb_smhd();
std::string rb_dinf();
// An avc1 entry whose avcC holds one SPS and one PPS.
std::string rb_avc1_entry(std::string const& avcc_payload = "");
std::string rb_avcc_payload(std::string const& sps, std::string const& pps, unsigned int nal_length_minus_one = 3);
// An ISO audio sample entry with the given children after its 28 bytes.
std::string rb_mp4a_entry(std::string const& children);
// An esds payload (version/flags included) for an AAC decoder configuration.
std::string rb_esds_payload(uint32_t object_type_id, uint32_t max_bitrate, uint32_t avg_bitrate,
                            std::string const& decoder_specific_info);
std::string rb_stsd(std::vector<std::string> const& entries);
// stts, stsc, stsz and stco for `samples` samples in one chunk.
std::string rb_sample_tables(uint32_t samples = 2);

struct reader_track {
  explicit reader_track(std::string const& handler = "vide");
  std::string tkhd, mdhd, hdlr, media_header, dinf, stsd, tables;
  std::string stbl_extra, minf_extra, mdia_extra, trak_extra;  // appended last
};
std::string rb_stbl(reader_track const& track);
std::string rb_trak(reader_track const& track);
// mvhd followed by the tracks.
std::string rb_moov_payload(std::vector<reader_track> const& tracks);

// A heap copy of exactly the payload's bytes.
struct exact_bytes {
  explicit exact_bytes(std::string const& bytes);
  unsigned char const* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  uint64_t size_;
};

struct read_result {
  std::unique_ptr<moov_t> moov;
  std::string out;  // what the reader printed
};
read_result read_moov(std::string const& payload, int verbosity = 1);

// The payload of the first top-level moov of a file's bytes (from byte 8 of
// the atom, as mp4_open hands it over), or "" when there is none.
std::string moov_payload_of(std::string const& file);

}  // namespace lt

#endif
