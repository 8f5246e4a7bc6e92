// What the worker asks a decoder process for, and what it answers: the
// pictures' coded bytes (taken from the movie's samples by the worker,
// which alone reads the file), where each goes on the canvas, and the
// JPEG made of them. The decoder trusts nothing of it: every count and
// size is checked as it is read.
#ifndef LUMBREL_PICTURES_PICTURE_JOB_H
#define LUMBREL_PICTURES_PICTURE_JOB_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest picture on a side a decoder is asked to make or decode, and
// the most bytes a job or an answer may carry.
constexpr uint32_t PICTURE_MAX_SIDE = 8192;
constexpr uint64_t PICTURE_MAX_JOB_BYTES = 64u << 20;
constexpr uint32_t PICTURE_MAX_PACKETS = 4096;
constexpr uint32_t PICTURE_MAX_TILES = 1024;
// What one decode may take above an idle decoder, and of it the largest
// picture (its planes at its bit depth) a decoder is let fill: the rest is
// for the picture it is predicted from, the decoder's tables and the job.
constexpr uint64_t PICTURE_DECODE_BUDGET = 64u << 20;
constexpr uint64_t PICTURE_MAX_FRAME_BYTES = PICTURE_DECODE_BUDGET / 2;

// One picture to decode: its group's samples in decoding order, from its
// sync sample, and the presentation time of the one shown.
struct picture_packets_t {
  struct packet_t {
    int64_t pts = 0;
    std::string bytes;
  };
  std::vector<packet_t> packets;
  int64_t shown_pts = 0;
  // Names the picture beyond the job (the movie's version and the sample),
  // so that a decoder can keep it at a sheet's edge; 0: kept by none.
  uint64_t key = 0;
};

// Where a decoded picture lands on the canvas, its top-left corner; the
// picture is scaled to the job's tile size and turned first.
struct picture_tile_t {
  uint32_t picture = 0;  // index into the job's pictures
  uint32_t x = 0;
  uint32_t y = 0;
};

struct picture_job_t {
  uint32_t codec = 0;        // the sample description's four-character code
  std::string configuration;  // avcC, hvcC, av1C, vpcC payload or MPEG-4 decoder info
  uint32_t coded_width = 0;
  uint32_t coded_height = 0;
  uint32_t quarter_turns = 0;  // clockwise, as the track's matrix shows the picture
  uint32_t tile_width = 0;     // shown (turned) size of each tile
  uint32_t tile_height = 0;
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  uint32_t quality = 75;
  // When the asking request stops waiting (CLOCK_REALTIME, ms; 0: never):
  // a decoder that takes the job later leaves it undone.
  uint64_t deadline_ms = 0;
  std::vector<picture_packets_t> pictures;
  std::vector<picture_tile_t> tiles;
};

// How a decode ended: a JPEG, or why not (mapped to an HTTP status by the
// worker).
enum class picture_status_t : uint32_t { ok = 0, unsupported = 1, timed_out = 2, failed = 3 };

struct picture_result_t {
  picture_status_t status = picture_status_t::failed;
  std::string reason;  // empty when ok
  std::string jpeg;
  uint32_t decoded = 0;  // pictures the decoder decoded for it (not sent)
};

std::string encode_job(picture_job_t const& job);
// Null when the bytes are no job or break a bound.
std::optional<picture_job_t> decode_job(unsigned char const* bytes, uint64_t size);

std::string encode_result(picture_result_t const& result);
std::optional<picture_result_t> decode_result(unsigned char const* bytes, uint64_t size);

// One record on a socket: its length (32 bits) and its bytes. False when
// the peer went or the record is longer than max_bytes.
bool send_record(int fd, std::string const& bytes);
bool receive_record(int fd, uint64_t max_bytes, std::string* bytes);

#endif
