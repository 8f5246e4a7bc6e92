// One job: decode, scale, turn, lay out, encode.
#include "picture_decode.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "mp4_io.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

picture_result_t refuse(picture_status_t status, std::string reason) {
  picture_result_t result;
  result.status = status;
  result.reason = std::move(reason);
  return result;
}

// The decoder of a sample description's code; AV1 through libdav1d, which
// decodes without hardware.
AVCodec const* decoder_of(uint32_t codec) {
  switch (codec) {
    case fourcc("avc1"):
    case fourcc("avc3"):
      return avcodec_find_decoder(AV_CODEC_ID_H264);
    case fourcc("hvc1"):
    case fourcc("hev1"):
      return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    case fourcc("av01"): {
      AVCodec const* dav1d = avcodec_find_decoder_by_name("libdav1d");
      return dav1d != nullptr ? dav1d : avcodec_find_decoder(AV_CODEC_ID_AV1);
    }
    case fourcc("vp09"):
      return avcodec_find_decoder(AV_CODEC_ID_VP9);
    case fourcc("mp4v"):
      return avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    default:
      return nullptr;
  }
}

struct codec_closer_t {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_closer_t {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_closer_t {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct sws_closer_t {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using codec_ptr = std::unique_ptr<AVCodecContext, codec_closer_t>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer_t>;

// The job's sizes and indexes, checked before anything is decoded.
char const* job_fault(picture_job_t const& job) {
  auto side = [](uint32_t v) { return v != 0 && v <= PICTURE_MAX_SIDE; };
  if (!side(job.coded_width) || !side(job.coded_height)) return "the coded picture is larger than 8192 pixels";
  if (!side(job.tile_width) || !side(job.tile_height) || !side(job.canvas_width) || !side(job.canvas_height))
    return "the asked picture has no size or is larger than 8192 pixels";
  if (job.quarter_turns > 3 || job.quality < 1 || job.quality > 95) return "the job's turn or quality is out of range";
  for (picture_tile_t const& tile : job.tiles)
    if (tile.picture >= job.pictures.size() || tile.x > job.canvas_width - job.tile_width ||
        tile.y > job.canvas_height - job.tile_height)
      return "a tile lies outside the canvas";
  return nullptr;
}

// The decoder's frames as libavcodec makes them, but none larger than
// PICTURE_MAX_FRAME_BYTES at the size and pixel format the samples really
// have: a refused frame fails the decode before anything is decoded into
// it, and the bytes it asked for (in the context's opaque) are the reason.
int budgeted_frame(AVCodecContext* context, AVFrame* frame, int flags) {
  int const bytes =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
  if (bytes < 0 || static_cast<uint64_t>(bytes) > PICTURE_MAX_FRAME_BYTES) {
    *static_cast<uint64_t*>(context->opaque) = bytes < 0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
    return AVERROR(ENOMEM);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

// The decoder's settings that bound its memory: one thread (a frame
// thread holds a picture of its own), frames within the budget.
void bound_memory(AVCodec const* codec, AVCodecContext* context, uint64_t* refused_bytes) {
  context->thread_count = 1;
  context->thread_type = FF_THREAD_SLICE;
  context->opaque = refused_bytes;
  if (codec->capabilities & AV_CODEC_CAP_DR1) {
    context->get_buffer2 = budgeted_frame;
    context->max_pixels = int64_t{PICTURE_MAX_SIDE} * PICTURE_MAX_SIDE;
  } else {
    // A decoder with frames of its own (dav1d) is bounded in pixels alone:
    // as many as 4:2:0 at more than 8 bits (3 bytes a pixel) fit.
    context->max_pixels = static_cast<int64_t>(PICTURE_MAX_FRAME_BYTES / 3);
  }
  // AV1 reorders nothing in the decoder: dav1d then keeps one picture in
  // flight, not one per frame it could decode ahead.
  if (codec->id == AV_CODEC_ID_AV1) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
}

// The frame of the picture shown: the one of its time, else the last
// shown before it (a damaged group).
picture_result_t decode_picture(AVCodec const* codec, picture_job_t const& job, picture_packets_t const& picture,
                                frame_ptr* shown) {
  codec_ptr context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, packet_closer_t> packet(av_packet_alloc());
  frame_ptr frame(av_frame_alloc());
  if (!context || !packet || !frame) return refuse(picture_status_t::failed, "out of memory");
  uint64_t refused_bytes = 0;
  bound_memory(codec, context.get(), &refused_bytes);
  context->width = static_cast<int>(job.coded_width);
  context->height = static_cast<int>(job.coded_height);
  context->flags |= AV_CODEC_FLAG_BITEXACT;
  if (!job.configuration.empty()) {
    size_t const size = job.configuration.size();
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return refuse(picture_status_t::failed, "out of memory");
    memcpy(context->extradata, job.configuration.data(), size);
    context->extradata_size = static_cast<int>(size);
  }
  if (avcodec_open2(context.get(), codec, nullptr) < 0)
    return refuse(picture_status_t::unsupported, "the decoder does not take the track's configuration");
  auto take_frames = [&]() {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      if (frame->width <= 0 || frame->height <= 0 || static_cast<uint32_t>(frame->width) > PICTURE_MAX_SIDE ||
          static_cast<uint32_t>(frame->height) > PICTURE_MAX_SIDE)
        return false;
      int64_t const pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      // The latest picture shown by its time; before any, the first one.
      bool const take = !*shown || (pts <= picture.shown_pts &&
                                    ((*shown)->pts > picture.shown_pts || pts >= (*shown)->pts));
      if (take) {
        shown->reset(av_frame_clone(frame.get()));
        if (!*shown) return false;
        (*shown)->pts = pts;
      }
      av_frame_unref(frame.get());
    }
    return true;
  };
  for (picture_packets_t::packet_t const& p : picture.packets) {
    if (av_new_packet(packet.get(), static_cast<int>(p.bytes.size())) < 0)
      return refuse(picture_status_t::failed, "out of memory");
    memcpy(packet->data, p.bytes.data(), p.bytes.size());
    packet->pts = p.pts;
    packet->dts = AV_NOPTS_VALUE;
    int const sent = avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    // A damaged sample is skipped as a player would; its frames may follow.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) break;
    if (!take_frames()) return refuse(picture_status_t::unsupported, "a decoded picture is larger than 8192 pixels");
  }
  avcodec_send_packet(context.get(), nullptr);
  if (!take_frames()) return refuse(picture_status_t::unsupported, "a decoded picture is larger than 8192 pixels");
  if (refused_bytes != 0) {
    return refuse(picture_status_t::unsupported,
                  "a picture needs " + std::to_string((refused_bytes + (1 << 20) - 1) >> 20) +
                      " MiB to decode, more than the " + std::to_string(PICTURE_MAX_FRAME_BYTES >> 20) +
                      " MiB a decoder gives one");
  }
  if (!*shown) return refuse(picture_status_t::unsupported, "the track's samples decode to no picture");
  picture_result_t done;
  done.status = picture_status_t::ok;
  return done;
}

// The frame scaled to width x height, as RGB with the frame's own matrix
// and range (what a player shows).
bool scale_frame(AVFrame const& frame, uint32_t width, uint32_t height, std::vector<uint8_t>* rgb) {
  int const flags = SWS_BICUBIC | SWS_BITEXACT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
  std::unique_ptr<SwsContext, sws_closer_t> sws(
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), static_cast<int>(width),
                     static_cast<int>(height), AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr));
  if (!sws) return false;
  int const space = frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709
                    : frame.colorspace == AVCOL_SPC_BT2020_NCL || frame.colorspace == AVCOL_SPC_BT2020_CL
                        ? SWS_CS_BT2020
                        : SWS_CS_DEFAULT;
  sws_setColorspaceDetails(sws.get(), sws_getCoefficients(space), frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  rgb->assign(size_t{width} * height * 3, 0);
  uint8_t* planes[4] = {rgb->data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(width * 3), 0, 0, 0};
  return sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) ==
         static_cast<int>(height);
}

// Lays a scaled picture (width x height before the turn) on the canvas at
// (x, y), turned clockwise by quarter turns.
void paste_turned(std::vector<uint8_t> const& rgb, uint32_t width, uint32_t height, uint32_t turns,
                  std::vector<uint8_t>* canvas, uint32_t canvas_width, uint32_t x0, uint32_t y0) {
  uint32_t const out_width = turns % 2 ? height : width;
  uint32_t const out_height = turns % 2 ? width : height;
  for (uint32_t y = 0; y != out_height; ++y) {
    for (uint32_t x = 0; x != out_width; ++x) {
      uint32_t sx = x, sy = y;
      if (turns == 1) sx = y, sy = height - 1 - x;
      if (turns == 2) sx = width - 1 - x, sy = height - 1 - y;
      if (turns == 3) sx = width - 1 - y, sy = x;
      memcpy(canvas->data() + (size_t{y0 + y} * canvas_width + x0 + x) * 3, rgb.data() + (size_t{sy} * width + sx) * 3,
             3);
    }
  }
}

bool encode_jpeg(std::vector<uint8_t> const& canvas, uint32_t width, uint32_t height, uint32_t quality,
                 std::string* jpeg) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return false;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  bool const ok = tjCompress2(handle, canvas.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                              &out, &size, TJSAMP_420, static_cast<int>(quality), TJFLAG_ACCURATEDCT) == 0;
  if (ok) jpeg->assign(reinterpret_cast<char const*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return ok;
}

// The scaled pictures of the first and the last tile of the sheet this
// decoder made last: where one keyframe lasts past a sheet's boundary, the
// sheet before or after shows it at its edge, and takes it from here
// instead of decoding it again. Only tiles of at most 1 MiB are kept.
struct edge_tile_t {
  uint64_t key = 0;  // 0: none
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t turns = 0;
  std::vector<uint8_t> rgb;
};
edge_tile_t kept_edges[2];
constexpr size_t max_edge_bytes = 1 << 20;

std::vector<uint8_t> const* kept_edge(uint64_t key, uint32_t width, uint32_t height, uint32_t turns) {
  for (edge_tile_t const& edge : kept_edges)
    if (key != 0 && edge.key == key && edge.width == width && edge.height == height && edge.turns == turns)
      return &edge.rgb;
  return nullptr;
}

picture_result_t run_checked(picture_job_t const& job) {
  if (char const* fault = job_fault(job)) return refuse(picture_status_t::unsupported, fault);
  AVCodec const* codec = decoder_of(job.codec);
  if (codec == nullptr) return refuse(picture_status_t::unsupported, "no decoder for the track's codec");
  std::vector<uint8_t> canvas(size_t{job.canvas_width} * job.canvas_height * 3, 0);
  uint32_t const width = job.quarter_turns % 2 ? job.tile_height : job.tile_width;
  uint32_t const height = job.quarter_turns % 2 ? job.tile_width : job.tile_height;
  std::vector<uint8_t> scaled;
  edge_tile_t edges[2];
  picture_result_t result;
  for (size_t i = 0; i != job.pictures.size(); ++i) {
    picture_packets_t const& picture = job.pictures[i];
    if (std::vector<uint8_t> const* kept = kept_edge(picture.key, width, height, job.quarter_turns)) {
      scaled = *kept;
    } else {
      frame_ptr shown;
      picture_result_t decoded = decode_picture(codec, job, picture, &shown);
      if (decoded.status != picture_status_t::ok) return decoded;
      if (!scale_frame(*shown, width, height, &scaled))
        return refuse(picture_status_t::unsupported, "the decoded picture's format cannot be scaled");
      ++result.decoded;
    }
    // Each picture is decoded once, whatever number of tiles show it.
    for (picture_tile_t const& tile : job.tiles)
      if (tile.picture == i)
        paste_turned(scaled, width, height, job.quarter_turns, &canvas, job.canvas_width, tile.x, tile.y);
    for (size_t edge = 0; edge != 2 && picture.key != 0 && !job.tiles.empty(); ++edge)
      if ((edge == 0 ? job.tiles.front() : job.tiles.back()).picture == i && scaled.size() <= max_edge_bytes)
        edges[edge] = {picture.key, width, height, job.quarter_turns, scaled};
  }
  // A job of pictures named by none (a thumbnail) leaves the edges kept.
  if (edges[0].key != 0 || edges[1].key != 0) {
    kept_edges[0] = std::move(edges[0]);
    kept_edges[1] = std::move(edges[1]);
  }
  if (!encode_jpeg(canvas, job.canvas_width, job.canvas_height, job.quality, &result.jpeg))
    return refuse(picture_status_t::failed, "the JPEG could not be written");
  result.status = picture_status_t::ok;
  return result;
}

}  // namespace

picture_result_t run_picture_job(picture_job_t const& job) noexcept {
  try {
    return run_checked(job);
  } catch (...) {
    picture_result_t failed;
    failed.reason = "out of memory";
    return failed;
  }
}

std::string picture_library_versions() {
  auto dotted = [](unsigned v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
  };
  return "lavc " + dotted(avcodec_version()) + " sws " + dotted(swscale_version()) + " tj " LUMBREL_TURBOJPEG_VERSION;
}
