/*
 * Builds the bytes of a small movie header from its innermost boxes outwards and runs moov_read on
 * them. The constructor of reader_track keeps each child of a track as a string of its own;
 * rb_trak and rb_moov_payload join those strings when they are called, so a child has to be
 * replaced before that. read_moov then copies the payload to the heap and returns the parsed tree
 * with the captured trace. moov_payload_of gets the same kind of payload out of a whole file's
 * bytes.
 */
#include "reader_boxes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mp4_io.h"
#include "mp4_reader.h"
#include "test_util.h"

namespace lt {

namespace {
std::string zeros(size_t n) { return std::string(n, '\0'); }
}  // namespace

// Version 0, so times are 32 bits wide. Timescale 1000 and duration 1000 make one second; rate and
// volume are 1.0 in fixed point.
std::string rb_mvhd() {
  return full_box("mvhd", 0, 0,
                  be32(0) + be32(0) + be32(1000) + be32(1000) + be32(0x00010000) + be16(0x0100) + zeros(10) +
                      zeros(36) + zeros(24) + be32(2));
}

// Flags 7 mark the track enabled, in the movie and in the preview. The version 0 field holds 32
// bits, so a larger duration loses its upper half.
std::string rb_tkhd(uint32_t track_id, uint64_t duration) {
  return full_box("tkhd", 0, 7,
                  be32(0) + be32(0) + be32(track_id) + be32(0) + be32(static_cast<uint32_t>(duration)) + zeros(8) +
                      zeros(8) + zeros(36) + be32(0) + be32(0));
}

// 0x55C4 packs the language "und" at five bits a letter: 21, 14 and 4.
std::string rb_mdhd() { return full_box("mdhd", 0, 0, be32(0) + be32(0) + be32(1000) + be32(1000) + be16(0x55C4) + be16(0)); }

// Both handler_type and pre_defined have to be four bytes long, or the fields after them shift.
std::string rb_hdlr(std::string const& handler_type, std::string const& name, std::string const& pre_defined) {
  std::string body = pre_defined + handler_type + zeros(12);
  // The counted form has one length byte, so it can describe at most 255 characters.
  if (pre_defined == "mhlr")
    body += be8(static_cast<uint32_t>(name.size())) + name;
  else
    body += name + std::string(1, '\0');
  return full_box("hdlr", 0, 0, body);
}

std::string rb_vmhd() { return full_box("vmhd", 0, 1, be16(0) + be16(0) + be16(0) + be16(0)); }
std::string rb_smhd() { return full_box("smhd", 0, 0, be16(0) + be16(0)); }

// Flag 1 on the url entry says that the media is in the same file, which is why it carries no
// location.
std::string rb_dinf() { return box("dinf", full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1, ""))); }

std::string rb_avcc_payload(std::string const& sps, std::string const& pps, unsigned int nal_length_minus_one) {
  // The lower two bits of the fifth byte are the NAL length size less one: 3 gives 0xFF, four-byte
  // lengths. Larger arguments would run into the reserved bits. 0xE1 is three reserved bits and a
  // count of one SPS.
  return be8(1) + be8(0x64) + be8(0) + be8(0x1E) + be8(0xFC | nal_length_minus_one) + be8(0xE1) +
         be16(static_cast<uint32_t>(sps.size())) + sps + be8(1) + be16(static_cast<uint32_t>(pps.size())) + pps;
}

// An empty argument selects the default payload, so an avcC without content cannot be made here.
std::string rb_avc1_entry(std::string const& avcc_payload) {
  std::string const avcc = avcc_payload.empty() ? rb_avcc_payload("\x67\x64\x00\x1E", "\x68\xEE") : avcc_payload;
  // 70 bytes of visual sample entry after the 8-byte sample entry header.
  std::string const visual = zeros(6) + be16(1) + zeros(16) + be16(64) + be16(48) + be32(0x00480000) +
                             be32(0x00480000) + be32(0) + be16(1) + zeros(32) + be16(24) + be16(0xFFFF);
  return box("avc1", visual + box("avcC", avcc));
}

std::string rb_mp4a_entry(std::string const& children) {
  // The rate is 16.16 fixed point, written as two 16-bit halves: 44100 and a fraction of 0.
  std::string const audio = zeros(6) + be16(1) + zeros(8) + be16(2) + be16(16) + be16(0) + be16(0) +
                            be16(44100) + be16(0);
  return box("mp4a", audio + children);
}

// Built from the inside out, because each descriptor's length counts the ones nested in it. With
// two bytes of decoder info the lengths are 2, 17 (13 + 4) and 25 (3 + 19 + 3). They are written
// as single bytes, which hold up to 127, so the info may have at most 104 bytes.
std::string rb_esds_payload(uint32_t object_type_id, uint32_t max_bitrate, uint32_t avg_bitrate,
                            std::string const& decoder_specific_info) {
  std::string const dsi = be8(5) + be8(static_cast<uint32_t>(decoder_specific_info.size())) + decoder_specific_info;
  std::string const config = be8(4) + be8(static_cast<uint32_t>(13 + dsi.size())) + be8(object_type_id) +
                             be8(0x15) + be24(0) + be32(max_bitrate) + be32(avg_bitrate) + dsi;
  std::string const sl = be8(6) + be8(1) + be8(2);
  std::string const es = be8(3) + be8(static_cast<uint32_t>(3 + config.size() + sl.size())) + be16(1) + be8(0) +
                         config + sl;
  return be32(0) + es;
}

std::string rb_stsd(std::vector<std::string> const& entries) {
  std::string body = be32(static_cast<uint32_t>(entries.size()));
  for (std::string const& entry : entries) body += entry;
  return full_box("stsd", 0, 0, body);
}

// A stsz constant size of 0 makes the per-sample list count. The default gives two samples of 100
// bytes, 40 ticks each, in a chunk at offset 48.
std::string rb_sample_tables(uint32_t samples) {
  std::string sizes;
  for (uint32_t i = 0; i != samples; ++i) sizes += be32(100);
  return full_box("stts", 0, 0, be32(1) + be32(samples) + be32(40)) +
         full_box("stsc", 0, 0, be32(1) + be32(1) + be32(samples) + be32(1)) +
         full_box("stsz", 0, 0, be32(0) + be32(samples) + sizes) + full_box("stco", 0, 0, be32(1) + be32(48));
}

// Any handler but "soun" gets the video boxes, while hdlr still carries the handler as given.
reader_track::reader_track(std::string const& handler)
    : tkhd(rb_tkhd()),
      mdhd(rb_mdhd()),
      hdlr(rb_hdlr(handler, handler == "soun" ? "SoundHandler" : "VideoHandler")),
      media_header(handler == "soun" ? rb_smhd() : rb_vmhd()),
      dinf(rb_dinf()),
      stsd(rb_stsd({handler == "soun" ? rb_mp4a_entry(box("esds", rb_esds_payload(0x40, 128000, 128000, "\x12\x10")))
                                      : rb_avc1_entry()})),
      tables(rb_sample_tables()) {}

std::string rb_stbl(reader_track const& track) { return box("stbl", track.stsd + track.tables + track.stbl_extra); }

std::string rb_trak(reader_track const& track) {
  std::string const minf = box("minf", track.media_header + track.dinf + rb_stbl(track) + track.minf_extra);
  std::string const mdia = box("mdia", track.mdhd + track.hdlr + minf + track.mdia_extra);
  return box("trak", track.tkhd + mdia + track.trak_extra);
}

// Each reader_track starts with track id 1, so several tracks share it unless a test replaces
// their tkhd. The result has no moov header of its own.
std::string rb_moov_payload(std::vector<reader_track> const& tracks) {
  std::string payload = rb_mvhd();
  for (reader_track const& track : tracks) payload += rb_trak(track);
  return payload;
}

exact_bytes::exact_bytes(std::string const& bytes) : data_(new unsigned char[bytes.size()]), size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

read_result read_moov(std::string const& payload, int verbosity) {
  mp4_context_t context;
  context.verbosity = verbosity;
  exact_bytes const bytes(payload);
  read_result result;
  // Capturing starts right before the reader and ends right after it, so the text holds what
  // moov_read printed and no message of the check below.
  testing::internal::CaptureStderr();
  result.moov = moov_read(&context, bytes.data(), bytes.size());
  result.out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(context.atom_depth, 0) << "the walk left its depth counter raised";
  return result;
}

std::string moov_payload_of(std::string const& file) {
  uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    auto const* p = reinterpret_cast<unsigned char const*>(file.data() + pos);
    uint64_t size = read_32(p);
    // A 32-bit size of 1 announces a 64-bit one after the type. If the file is too short for that,
    // size stays 1 and the next test rejects it, as it does size 0.
    if (size == 1 && pos + 16 <= file.size()) size = read_64(p + 8);
    if (size < 8 || size > file.size() - pos) return "";
    // A moov at 24 with size 100 gives the 92 bytes from 32. With a 64-bit size, those eight size
    // bytes lead the payload.
    if (read_32(p + 4) == MP4_FOURCC('m', 'o', 'o', 'v')) return file.substr(pos + 8, size - 8);
    pos += size;
  }
  return "";
}

}  // namespace lt
