// The job and result records on the wire: big-endian counts and sizes,
// each length-prefixed field checked against what is left.
#include "picture_job.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mp4_io.h"

namespace {

constexpr uint32_t job_magic = MP4_FOURCC('L', 'P', 'J', '1');
constexpr uint32_t result_magic = MP4_FOURCC('L', 'P', 'R', '1');

void put_32(std::string* out, uint32_t v) {
  unsigned char bytes[4];
  write_32(bytes, v);
  out->append(reinterpret_cast<char const*>(bytes), 4);
}

void put_64(std::string* out, uint64_t v) {
  put_32(out, static_cast<uint32_t>(v >> 32));
  put_32(out, static_cast<uint32_t>(v));
}

void put_text(std::string* out, std::string const& text) {
  put_32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// The length counts for nothing until take has yielded that many bytes, so a field claiming more
// than is left fails here with text untouched.
bool take_text(cursor_t* in, std::string* text) {
  uint32_t const size = in->u32();
  unsigned char const* bytes = in->take(size);
  if (bytes == nullptr) return false;
  text->assign(reinterpret_cast<char const*>(bytes), size);
  return true;
}

}  // namespace

std::string encode_job(picture_job_t const& job) {
  std::string out;
  put_32(&out, job_magic);
  // The fields carry no tags, so this order is the format: decode_job reads the same nine words in
  // the same order, and a change on one side alone would put values into the wrong members.
  for (uint32_t v : {job.codec, job.coded_width, job.coded_height, job.quarter_turns, job.tile_width,
                     job.tile_height, job.canvas_width, job.canvas_height, job.quality})
    put_32(&out, v);
  put_64(&out, job.deadline_ms);
  put_text(&out, job.configuration);
  put_32(&out, static_cast<uint32_t>(job.pictures.size()));
  for (picture_packets_t const& picture : job.pictures) {
    put_64(&out, static_cast<uint64_t>(picture.shown_pts));
    put_64(&out, picture.key);
    put_32(&out, static_cast<uint32_t>(picture.packets.size()));
    for (picture_packets_t::packet_t const& packet : picture.packets) {
      put_64(&out, static_cast<uint64_t>(packet.pts));
      put_text(&out, packet.bytes);
    }
  }
  put_32(&out, static_cast<uint32_t>(job.tiles.size()));
  for (picture_tile_t const& tile : job.tiles) {
    put_32(&out, tile.picture);
    put_32(&out, tile.x);
    put_32(&out, tile.y);
  }
  return out;
}

std::optional<picture_job_t> decode_job(unsigned char const* bytes, uint64_t size) {
  if (size > PICTURE_MAX_JOB_BYTES) return std::nullopt;
  cursor_t in(bytes, size);
  if (in.u32() != job_magic) return std::nullopt;
  picture_job_t job;
  for (uint32_t* v : {&job.codec, &job.coded_width, &job.coded_height, &job.quarter_turns, &job.tile_width,
                      &job.tile_height, &job.canvas_width, &job.canvas_height, &job.quality})
    *v = in.u32();
  job.deadline_ms = in.u64();
  if (!take_text(&in, &job.configuration)) return std::nullopt;
  // A picture takes at least 20 bytes (shown_pts 8, key 8, packet count 4), a packet 12 (pts 8,
  // length 4) and a tile 12 (three words). With 100 bytes left, a count of 6 pictures is refused
  // before the resize.
  uint32_t const pictures = in.u32();
  // One allowance for the whole job, not for each picture: if the first picture takes 4000 of the
  // 4096, a second that names 97 is refused.
  uint32_t packets_left = PICTURE_MAX_PACKETS;
  // Each picture and packet takes at least its header's bytes: counts are
  // checked against them before anything is reserved.
  if (pictures > PICTURE_MAX_TILES || !in.fits(pictures, 20)) return std::nullopt;
  job.pictures.resize(pictures);
  for (picture_packets_t& picture : job.pictures) {
    picture.shown_pts = static_cast<int64_t>(in.u64());
    picture.key = in.u64();
    uint32_t const count = in.u32();
    if (count > packets_left || !in.fits(count, 12)) return std::nullopt;
    packets_left -= count;
    picture.packets.resize(count);
    for (picture_packets_t::packet_t& packet : picture.packets) {
      packet.pts = static_cast<int64_t>(in.u64());
      if (!take_text(&in, &packet.bytes)) return std::nullopt;
    }
  }
  uint32_t const tiles = in.u32();
  if (tiles > PICTURE_MAX_TILES || !in.fits(tiles, 12)) return std::nullopt;
  job.tiles.resize(tiles);
  for (picture_tile_t& tile : job.tiles) {
    tile.picture = in.u32();
    tile.x = in.u32();
    tile.y = in.u32();
  }
  // The single words above are read without a check after each, so ok() answers for them together
  // here. Leftover bytes refuse the job too, so a record must be exactly one job.
  if (!in.ok() || in.remaining() != 0) return std::nullopt;
  return job;
}

// decoded is left out, so a result read back by decode_result has its default of 0.
std::string encode_result(picture_result_t const& result) {
  std::string out;
  put_32(&out, result_magic);
  put_32(&out, static_cast<uint32_t>(result.status));
  put_text(&out, result.reason);
  put_text(&out, result.jpeg);
  return out;
}

std::optional<picture_result_t> decode_result(unsigned char const* bytes, uint64_t size) {
  cursor_t in(bytes, size);
  if (in.u32() != result_magic) return std::nullopt;
  picture_result_t result;
  uint32_t const status = in.u32();
  // Checked before the cast, so that status holds only named values. The bound is the last status:
  // one added after failed needs it moved.
  if (status > static_cast<uint32_t>(picture_status_t::failed)) return std::nullopt;
  result.status = static_cast<picture_status_t>(status);
  if (!take_text(&in, &result.reason) || !take_text(&in, &result.jpeg) || in.remaining() != 0)
    return std::nullopt;
  return result;
}

// Sends until the whole record is out, as one send may take only part of it. MSG_NOSIGNAL makes a
// gone peer a false return instead of a SIGPIPE; run_alone then reads errno to tell a timed-out
// send from a lost decoder.
bool send_record(int fd, std::string const& bytes) {
  std::string record;
  put_32(&record, static_cast<uint32_t>(bytes.size()));
  record += bytes;
  for (size_t sent = 0; sent != record.size();) {
    ssize_t const n = send(fd, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The stream ending before size bytes is a failure, like an error. A size of 0 succeeds without a
// read, so an empty record can be received.
bool read_exactly(int fd, void* to, size_t size) {
  auto* bytes = static_cast<char*>(to);
  for (size_t got = 0; got != size;) {
    ssize_t const n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool receive_record(int fd, uint64_t max_bytes, std::string* bytes) {
  unsigned char length[4];
  if (!read_exactly(fd, length, sizeof length)) return false;
  uint32_t const size = read_32(length);
  // The length is the peer's word and can name almost 4 GiB, so it is held to max_bytes before the
  // buffer is sized by it.
  if (size > max_bytes) return false;
  bytes->resize(size);
  return read_exactly(fd, bytes->data(), size);
}
