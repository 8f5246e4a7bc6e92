// Playlists and manifest, written from the segment list alone: nothing
// here reads the movie, so a playlist and the segments it names cannot
// disagree.
#include "playlist.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "segment_writer.h"
#include "stream_name.h"

namespace {

// The attribute makes the compiler check the arguments of each call against its format string, as
// it does for printf.
std::string format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf only measures, and it uses up args, so the second pass needs its own copy
  // taken beforehand.
  va_copy(again, args);
  int const n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // One character more than the text, because vsnprintf also writes a terminating zero, which
  // pop_back then removes. With n = 0 the string is that one zero and ends up empty; with n < 0 it
  // is empty from the start.
  std::string text(n < 0 ? 0 : static_cast<size_t>(n) + 1, '\0');
  if (n > 0) vsnprintf(&text[0], text.size(), fmt, again);
  va_end(again);
  if (!text.empty()) text.pop_back();
  return text;
}

// The track number is one-based: callers pass index + 1. Segments count from 1 too, and names that
// are not of a segment are given 0. The query is appended as it stands, with no escaping.
std::string uri(stream_name_t::kind_t kind, uint32_t track, uint32_t segment, std::string const& query) {
  stream_name_t name;
  name.kind = kind;
  name.track = track;
  name.segment = segment;
  return stream_name(name) + query;
}

// Seconds between the MP4 epoch (1904) and the Unix one (1970).
constexpr uint64_t mp4_to_unix = 2082844800;

// The wall-clock time of the first segment: the movie's creation time plus
// where the list starts in it; "" when the movie does not say.
std::string program_date_time(segment_list_t const& list, stream_track_t const& track) {
  // Refusing dates up to the Unix epoch covers a creation time of 0 and keeps the unsigned
  // subtraction below from wrapping round.
  if (list.creation_time <= mp4_to_unix) return "";
  double const start = static_cast<double>(track.base_time + track.time[0]) / track.timescale;
  // Whole seconds go into the calendar time and the rest becomes milliseconds, cut off and not
  // rounded. A start of 12.9996 gives 12 seconds and 999; rounding would give 1000, four digits in
  // a field of three.
  double const whole = std::floor(start);
  time_t const seconds = static_cast<time_t>(list.creation_time - mp4_to_unix + static_cast<uint64_t>(whole));
  struct tm utc;
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return format("%s.%03dZ", text, static_cast<int>((start - whole) * 1000));
}

// The EXTINF texts of a track's segments. Most segments last the same
// (and the rest take a few lengths): each length is formatted once, which
// for a ten-hour movie's 6,000 segments was most of writing its playlist.
class extinf_texts_t {
 public:
  // Only a reference is kept, so the track must outlive this object.
  explicit extinf_texts_t(stream_track_t const& track) : track_(track) {}

  // The reference points into a slot of the cache that later calls may overwrite, so use or copy
  // the text before asking for many other segments.
  std::string const& of(uint32_t k) { return entry(k).text; }
  // The largest EXTINF as written, rounded: what EXT-X-TARGETDURATION
  // must be at least.
  long target() {
    // Starting at 1 keeps the target positive when there are no segments or all of them round to
    // 0.
    long target = 1;
    for (uint32_t k = 0; k != track_.segment_count(); ++k) target = std::max(target, entry(k).rounded);
    return target;
  }

 private:
  // An empty text marks a slot not filled yet. Zero ticks cannot do that, since a segment of no
  // length would match an unused slot.
  struct length_t {
    uint64_t ticks = 0;
    std::string text;
    long rounded = 0;
  };
  length_t const& entry(uint32_t k) {
    // The times are boundaries, one more than there are segments, so k + 1 is valid for the last
    // segment. Comparing whole ticks makes the match exact.
    uint64_t const ticks = track_.time[k + 1] - track_.time[k];
    for (length_t const& l : seen_)
      if (l.ticks == ticks && !l.text.empty()) return l;
    // Slots are reused in turn, so a ninth distinct length replaces the oldest. A track with many
    // lengths still gets right texts; it only formats some of them again.
    length_t& l = seen_[next_++ % seen_.size()];
    l.ticks = ticks;
    l.text = extinf_text(track_.duration(k));
    // Rounds the written text, not the duration itself, so that the target agrees with what a
    // player reads. 5.4999996 seconds is written as 5.500000 and rounds to 6, where the raw value
    // would give 5.
    l.rounded = std::lround(std::strtod(l.text.c_str(), nullptr));
    return l;
  }

  stream_track_t const& track_;
  std::array<length_t, 8> seen_;
  size_t next_ = 0;
};

long target_duration(stream_track_t const& track) { return extinf_texts_t(track).target(); }

double seconds_of(stream_track_t const& track) {
  // The end boundary of the last segment in seconds, not a sum of durations: 54000000 ticks at a
  // timescale of 90000 are 600 seconds.
  return static_cast<double>(track.time.back()) / track.timescale;
}

// A frame rate as a ratio of whole numbers: `frames` every `seconds`.
struct frame_rate_t {
  uint64_t frames = 0;
  uint64_t seconds = 1;
};

// frames / seconds as the nearest ratio whose denominator is at most
// `most` (the continued fraction's last convergent within it, or the
// semiconvergent after it where that is nearer).
frame_rate_t nearest_ratio(uint64_t frames, uint64_t seconds, uint64_t most) {
  uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  uint64_t n = frames, d = seconds;
  while (d != 0) {
    uint64_t const a = n / d;
    if (q1 != 0 && a > (most - q0) / q1) break;
    if (p1 != 0 && a > (UINT64_MAX - p0) / p1) break;  // a rate past any picture's
    uint64_t const p2 = p0 + a * p1;
    uint64_t const q2 = q0 + a * q1;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    uint64_t const r = n - a * d;
    n = d, d = r;
  }
  if (d == 0) return {p1, q1};  // exact within the bound
  uint64_t const k = (most - q0) / q1;
  frame_rate_t const semi{p0 + k * p1, q0 + k * q1};
  double const target = static_cast<double>(frames) / static_cast<double>(seconds);
  auto off = [&](frame_rate_t const& r) {
    return std::fabs(static_cast<double>(r.frames) / static_cast<double>(r.seconds) - target);
  };
  frame_rate_t const last{p1, q1};
  return off(semi) < off(last) ? semi : last;
}

// A video track's frame rate from its segments: their frames over their
// ticks, less the last segment's (a muxer may give the final frame any
// duration). Frames of one length give an exact ratio (a time scale of
// 30000 and frames of 1001 ticks: 30000/1001); frames of varying lengths
// the nearest ratio with a denominator up to 1001, which keeps 24000/1001
// and 30000/1001 exact. No frames: a rate of 0.
frame_rate_t frame_rate_of(stream_track_t const& t) {
  uint32_t const n = t.segment_count() > 1 ? t.segment_count() - 1 : t.segment_count();
  if (n == 0) return {};
  uint64_t const frames = t.first[n] - t.first[0];
  uint64_t const ticks = t.time[n] - t.time[0];
  if (frames == 0 || ticks == 0) return {};
  // frames * timescale fits: both are 32-bit.
  return nearest_ratio(frames * t.timescale, ticks, 1001);
}

// As the manifest's frameRate wants it: a whole number, or a ratio.
std::string frame_rate_text(frame_rate_t const& rate) {
  unsigned long long const frames = rate.frames;
  unsigned long long const seconds = rate.seconds;
  return rate.seconds == 1 ? format("%llu", frames) : format("%llu/%llu", frames, seconds);
}

// As HLS's FRAME-RATE wants it: decimal, three places.
std::string frame_rate_decimal(frame_rate_t const& rate) {
  return format("%.3f", static_cast<double>(rate.frames) / static_cast<double>(rate.seconds));
}

// Each input character is looked at once, so an ampersand that an escape brings in is not escaped
// again: a=1&b=2 becomes a=1&amp;b=2. The results go into attributes in double quotes, so single
// quotes can stay.
std::string xml_escaped(std::string const& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

std::string codecs_of(std::vector<stream_track_t const*> const& tracks) {
  std::string text;
  for (stream_track_t const* t : tracks) text += (text.empty() ? "" : ",") + t->codecs_hls;
  return text;
}

// One track's representation with its segment timeline.
std::string dash_representation(stream_track_t const& t, track_sizes_t const& sizes,
                                std::string const& query) {
  std::string text = t.subtitle() ? format("      <Representation id=\"%u\" bandwidth=\"%llu\"", t.index + 1,
                                           static_cast<unsigned long long>(sizes.peak_bitrate))
                                  : format("      <Representation id=\"%u\" codecs=\"%s\" bandwidth=\"%llu\"",
                                           t.index + 1, xml_escaped(t.codecs_dash).c_str(),
                                           static_cast<unsigned long long>(sizes.peak_bitrate));
  if (t.subtitle()) {
    // WebVTT has no codec string, and its segments no init segment.
  } else if (t.video()) {
    // The picture as shown, in square pixels.
    text += format(" width=\"%u\" height=\"%u\" sar=\"1:1\"", t.width, t.height);
    frame_rate_t const rate = frame_rate_of(t);
    if (rate.frames != 0) text += " frameRate=\"" + frame_rate_text(rate) + "\"";
  } else {
    text += format(" audioSamplingRate=\"%u\"", t.sample_rate);
  }
  text += ">\n";
  if (!t.video() && !t.subtitle())
    text += format(
        "        <AudioChannelConfiguration "
        "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"%u\"/>\n",
        t.channels);
  text += format("        <SegmentTemplate timescale=\"%u\" startNumber=\"1\" ", t.timescale) +
          (t.subtitle() ? "media=\"seg-$RepresentationID$-$Number$.vtt" + query
                        : "initialization=\"init-$RepresentationID$.mp4" + query +
                              "\" media=\"seg-$RepresentationID$-$Number$.m4s" + query) +
          "\">\n          <SegmentTimeline>\n";
  // Runs of equal durations as one entry with its repeat count.
  for (uint32_t k = 0; k != t.segment_count();) {
    uint64_t const d = t.time[k + 1] - t.time[k];
    uint32_t r = 0;
    while (k + r + 1 != t.segment_count() && t.time[k + r + 2] - t.time[k + r + 1] == d) ++r;
    text += format("            <S t=\"%llu\" d=\"%llu\"", static_cast<unsigned long long>(t.time[k]),
                   static_cast<unsigned long long>(d));
    text += r != 0 ? format(" r=\"%u\"/>\n", r) : "/>\n";
    k += r + 1;
  }
  return text + "          </SegmentTimeline>\n        </SegmentTemplate>\n      </Representation>\n";
}

// Bits a second of the fullest keyframe range.
// The bytes of segment k's keyframe range: its head and its first sample.
uint64_t iframe_range(stream_track_t const& track, track_sizes_t const& sizes, uint32_t k) {
  return media_segment_head_size(track, k, sizes.bytes[k]) + sizes.first_bytes[k];
}

// The highest rate of any one segment, not an average: a range of 75000 bytes in a segment of 6
// seconds counts as 100000 bits a second. Segments without duration are left out to avoid dividing
// by zero.
uint64_t iframe_bitrate(stream_track_t const& track, track_sizes_t const& sizes) {
  double peak = 0;
  for (uint32_t k = 0; k != track.segment_count(); ++k)
    if (track.duration(k) > 0)
      peak = std::max(peak, static_cast<double>(iframe_range(track, sizes, k)) * 8 / track.duration(k));
  return static_cast<uint64_t>(peak);
}

}  // namespace

std::string extinf_text(double seconds) { return format("%.6f", seconds); }

namespace {

// The lines a track's media or I-frame playlist opens with: its kind's
// tag, the target, the sequence and the init segment.
std::string playlist_head(char const* kind_tag, stream_track_t const& track, extinf_texts_t& extinf,
                          std::string const& query) {
  std::string text = std::string("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n") + kind_tag + "\n";
  text += format("#EXT-X-TARGETDURATION:%ld\n", extinf.target());
  text += "#EXT-X-MEDIA-SEQUENCE:1\n";
  // WebVTT segments stand alone: no init segment.
  if (!track.subtitle())
    text += "#EXT-X-MAP:URI=\"" + uri(stream_name_t::INIT, track.index + 1, 0, query) + "\"\n";
  return text;
}

}  // namespace

std::string hls_media_playlist(segment_list_t const& list, stream_track_t const& track,
                               std::string const& query) {
  uint32_t const number = track.index + 1;
  stream_name_t::kind_t const segment = track.subtitle() ? stream_name_t::WEBVTT : stream_name_t::SEGMENT;
  extinf_texts_t extinf(track);
  std::string text = playlist_head("#EXT-X-INDEPENDENT-SEGMENTS", track, extinf, query);
  std::string const date = program_date_time(list, track);
  if (!date.empty()) text += "#EXT-X-PROGRAM-DATE-TIME:" + date + "\n";
  // Appended piece by piece into room made once: a ten-hour movie has
  // 6,000 segments.
  text.reserve(text.size() + size_t{track.segment_count()} * (40 + query.size()) + 16);
  for (uint32_t k = 0; k != track.segment_count(); ++k) {
    text.append("#EXTINF:").append(extinf.of(k)).append(",\n");
    text.append(uri(segment, number, k + 1, query)).append("\n");
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

std::string hls_iframe_playlist(stream_track_t const& track, track_sizes_t const& sizes,
                                std::string const& query) {
  uint32_t const number = track.index + 1;
  extinf_texts_t extinf(track);
  std::string text = playlist_head("#EXT-X-I-FRAMES-ONLY", track, extinf, query);
  for (uint32_t k = 0; k != track.segment_count(); ++k) {
    text += "#EXTINF:" + extinf.of(k) + ",\n";
    // The range starts at byte 0 because the segment's head must come along with the keyframe. The
    // bandwidth in the multivariant playlist is worked out from the same iframe_range, so the two
    // agree.
    text +=
        format("#EXT-X-BYTERANGE:%llu@0\n", static_cast<unsigned long long>(iframe_range(track, sizes, k)));
    text += uri(stream_name_t::SEGMENT, number, k + 1, query) + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

// What a storyboard's sheets cost to fetch, for the bandwidth the texts
// must name: an estimate (a tile's JPEG takes about 1.6 bits a pixel),
// since the sheets are made when asked for.
uint64_t image_bandwidth(storyboard_t const& board) {
  double const sheet_bits = 1.6 * board.tile.width * board.tile.height * static_cast<double>(board.per_sheet);
  double const sheet_seconds = static_cast<double>(board.per_sheet * board.every_ms) / 1000;
  return std::max<uint64_t>(1, static_cast<uint64_t>(sheet_bits / sheet_seconds));
}

std::string hls_image_playlist(image_set_t const& images) {
  storyboard_t const& board = images.board;
  uint64_t const sheet_ms = board.per_sheet * board.every_ms;
  std::string text = format("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:%llu\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-IMAGES-ONLY\n",
                            static_cast<unsigned long long>((sheet_ms + 999) / 1000));
  uint32_t const rows = static_cast<uint32_t>(board.per_sheet / board.cols);
  for (uint64_t n = 0; n != board.sheets(); ++n) {
    uint64_t const from = n * sheet_ms;
    uint64_t const until = std::min(from + sheet_ms, board.length_ms);
    text += "#EXTINF:" + extinf_text(static_cast<double>(until - from) / 1000) + ",\n";
    text += format("#EXT-X-TILES:RESOLUTION=%ux%u,LAYOUT=%ux%u,DURATION=%s\n", board.tile.width, board.tile.height,
                   board.cols, rows, extinf_text(static_cast<double>(board.every_ms) / 1000).c_str());
    text += uri(stream_name_t::SHEET, 0, static_cast<uint32_t>(n + 1), images.query) + "\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

std::string hls_multivariant_playlist(segment_list_t const& list, segment_sizes_t const& sizes,
                                      std::string const& query, image_set_t const* images) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  std::vector<stream_track_t const*> videos;
  std::vector<stream_track_t const*> sounds;
  std::vector<stream_track_t const*> subtitles;
  for (stream_track_t const& t : list.tracks)
    (t.video() ? videos : t.subtitle() ? subtitles : sounds).push_back(&t);
  auto size_of = [&](stream_track_t const* t) -> track_sizes_t const& {
    return sizes.tracks[static_cast<size_t>(t - list.tracks.data())];
  };
  // A variant plays with one subtitle rendition at most: its rates add
  // the fullest one's.
  uint64_t subtitle_peak = 0;
  uint64_t subtitle_average = 0;
  std::string subtitle_media;
  for (stream_track_t const* t : subtitles) {
    subtitle_peak = std::max(subtitle_peak, size_of(t).peak_bitrate);
    subtitle_average = std::max(subtitle_average, size_of(t).average_bitrate);
    subtitle_media += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"" + t->language +
                      "\",NAME=\"" + format("Subtitles %u (%s)", t->index + 1, t->language.c_str()) +
                      "\",DEFAULT=NO,AUTOSELECT=YES,URI=\"" +
                      uri(stream_name_t::MEDIA_PLAYLIST, t->index + 1, 0, query) + "\"\n";
  }
  std::string const subtitle_group = subtitles.empty() ? "" : ",SUBTITLES=\"subs\"";
  // Without video the first sound track is the variant itself.
  if (videos.empty()) {
    stream_track_t const& t = *sounds.front();
    track_sizes_t const& z = size_of(&t);
    text += subtitle_media;
    text +=
        format("#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu,CODECS=\"%s\"",
               static_cast<unsigned long long>(z.peak_bitrate + subtitle_peak),
               static_cast<unsigned long long>(z.average_bitrate + subtitle_average), t.codecs_hls.c_str());
    return text + subtitle_group + "\n" + uri(stream_name_t::MEDIA_PLAYLIST, t.index + 1, 0, query) + "\n";
  }
  uint64_t sound_peak = 0;
  uint64_t sound_average = 0;
  for (stream_track_t const* t : sounds) {
    sound_peak = std::max(sound_peak, size_of(t).peak_bitrate);
    sound_average = std::max(sound_average, size_of(t).average_bitrate);
    bool const first = t == sounds.front();
    text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"" + t->language + "\",NAME=\"" +
            format("Audio %u (%s)", t->index + 1, t->language.c_str()) +
            "\",DEFAULT=" + (first ? "YES" : "NO") + ",AUTOSELECT=YES" +
            format(",CHANNELS=\"%u\"", t->channels) + ",URI=\"" +
            uri(stream_name_t::MEDIA_PLAYLIST, t->index + 1, 0, query) + "\"\n";
  }
  text += subtitle_media;
  for (stream_track_t const* v : videos) {
    std::vector<stream_track_t const*> codecs = {v};
    // Every codec of the audio group, as Apple asks.
    for (stream_track_t const* s : sounds)
      if (codecs_of(codecs).find(s->codecs_hls) == std::string::npos) codecs.push_back(s);
    text +=
        format("#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu,CODECS=\"%s\",RESOLUTION=%ux%u",
               static_cast<unsigned long long>(size_of(v).peak_bitrate + sound_peak + subtitle_peak),
               static_cast<unsigned long long>(size_of(v).average_bitrate + sound_average + subtitle_average),
               codecs_of(codecs).c_str(), v->width, v->height);
    frame_rate_t const rate = frame_rate_of(*v);
    if (rate.frames != 0) text += ",FRAME-RATE=" + frame_rate_decimal(rate);
    if (!sounds.empty()) text += ",AUDIO=\"audio\"";
    text += subtitle_group;
    text += "\n" + uri(stream_name_t::MEDIA_PLAYLIST, v->index + 1, 0, query) + "\n";
  }
  for (stream_track_t const* v : videos)
    text += format("#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=%llu,CODECS=\"%s\",RESOLUTION=%ux%u,URI=\"",
                   static_cast<unsigned long long>(iframe_bitrate(*v, size_of(v))), v->codecs_hls.c_str(),
                   v->width, v->height) +
            uri(stream_name_t::IFRAME_PLAYLIST, v->index + 1, 0, query) + "\"\n";
  if (images)
    text += format("#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=%llu,RESOLUTION=%ux%u,CODECS=\"jpeg\",URI=\"",
                   static_cast<unsigned long long>(image_bandwidth(images->board)), images->board.tile.width,
                   images->board.tile.height) +
            uri(stream_name_t::IMAGES, 0, 0, query) + "\"\n";
  return text;
}

std::string dash_manifest(segment_list_t const& list, segment_sizes_t const& sizes, std::string const& query,
                          image_set_t const* images) {
  stream_track_t const& lead = list.tracks[list.lead];
  // The presentation lasts as long as the lead, or as a subtitle track
  // whose cues run past it; a sound's last frame, which may end a few
  // milliseconds after the last picture, does not lengthen it.
  double seconds = seconds_of(lead);
  for (stream_track_t const& t : list.tracks)
    if (t.subtitle()) seconds = std::max(seconds, seconds_of(t));
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += format(
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" "
      "type=\"static\" mediaPresentationDuration=\"PT%.3fS\" minBufferTime=\"PT%ldS\">\n",
      seconds, target_duration(lead));
  text += "  <Period id=\"1\" start=\"PT0S\">\n";
  // Video tracks share one adaptation set; each sound track has its own,
  // so that a player picks them by language, not by bit rate.
  std::string videos;
  std::string sounds;
  std::string subtitles;
  for (size_t i = 0; i != list.tracks.size(); ++i) {
    stream_track_t const& t = list.tracks[i];
    std::string const representation = dash_representation(t, sizes.tracks[i], xml_escaped(query));
    if (t.video()) {
      videos += representation;
      continue;
    }
    if (t.subtitle()) {
      subtitles += format(
                       "    <AdaptationSet id=\"%u\" contentType=\"text\" mimeType=\"text/vtt\" lang=\"%s\" "
                       "segmentAlignment=\"true\">\n"
                       "      <Role schemeIdUri=\"urn:mpeg:dash:role:2011\" value=\"subtitle\"/>\n",
                       t.index + 1, t.language.c_str()) +
                   representation + "    </AdaptationSet>\n";
      continue;
    }
    sounds += format(
                  "    <AdaptationSet id=\"%u\" contentType=\"audio\" mimeType=\"audio/mp4\" lang=\"%s\" "
                  "segmentAlignment=\"true\" startWithSAP=\"1\">\n",
                  t.index + 1, t.language.c_str()) +
              representation + "    </AdaptationSet>\n";
  }
  if (!videos.empty())
    text +=
        "    <AdaptationSet id=\"0\" contentType=\"video\" mimeType=\"video/mp4\" segmentAlignment=\"true\" "
        "startWithSAP=\"1\">\n" +
        videos + "    </AdaptationSet>\n";
  text += sounds;
  text += subtitles;
  if (images) {
    storyboard_t const& board = images->board;
    uint32_t const rows = static_cast<uint32_t>(board.per_sheet / board.cols);
    text += format("    <AdaptationSet id=\"%u\" contentType=\"image\" mimeType=\"image/jpeg\">\n"
                   "      <SegmentTemplate media=\"%s\" duration=\"%llu\" timescale=\"1000\" startNumber=\"1\"/>\n"
                   "      <Representation id=\"storyboard\" bandwidth=\"%llu\" width=\"%u\" height=\"%u\">\n"
                   "        <EssentialProperty schemeIdUri=\"http://dashif.org/thumbnail_tile\" value=\"%ux%u\"/>\n"
                   "      </Representation>\n"
                   "    </AdaptationSet>\n",
                   list.tracks.back().index + 2, xml_escaped("storyboard-$Number$.jpg" + images->query).c_str(),
                   static_cast<unsigned long long>(board.per_sheet * board.every_ms),
                   static_cast<unsigned long long>(image_bandwidth(board)), board.cols * board.tile.width,
                   rows * board.tile.height, board.cols, rows);
  }
  text += "  </Period>\n</MPD>\n";
  return text;
}
