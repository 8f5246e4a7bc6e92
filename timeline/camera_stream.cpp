/*
 * Turns the recordings of a time range into HLS playlists and a DASH manifest. build_camera_stream
 * comes first: it reads the segment list of each overlapping file, marks where a player has to
 * start anew and drops files without a segment in the range. The writers take the camera_stream_t
 * it fills and use its first file as the reference for track numbers. The media playlist and the
 * manifest both choose segments through camera_segments and pair tracks across files through
 * matching_track, so they name the same media. Segment times are ticks of their track, moved onto
 * the wall clock by the file's shift.
 */
#include "camera_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "camera_index.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "playlist.h"
#include "stream_name.h"
#include "stream_process.h"
#include "wall_time.h"

namespace {

// Serves both as the time scale of wall-clock nanoseconds when rescaling and as the divisor that
// gives seconds.
constexpr uint32_t NS = 1000000000;

// Callers count tracks and segments from 1 (index + 1, k + 1) and pass 0 as the segment where the
// kind has none.
std::string name_of(stream_name_t::kind_t kind, uint32_t track, uint32_t segment) {
  stream_name_t name;
  name.kind = kind;
  name.track = track;
  name.segment = segment;
  return stream_name(name);
}

// A file's resource below the camera.
std::string file_uri(camera_stream_file_t const& file, stream_name_t::kind_t kind, uint32_t track,
                     uint32_t segment) {
  return uri_path(file.placed.file->rel) + "/" + name_of(kind, track, segment);
}

// Where the file's own first moment lies on the wall clock: before its
// place by what of it overlapped the file before.
wall_ns_t origin_of(camera_stream_file_t const& file) { return camera_shift_ns(file.placed); }

// Where segment k of the track starts on the wall clock.
wall_ns_t wall_of(camera_stream_file_t const& file, stream_track_t const& track, uint32_t k) {
  // With an origin at 9 s, time[k] = 180000 and a time scale of 90000, the segment starts at 9 + 2
  // = 11 s. camera_segments also asks for k + 1 of the last segment, so time holds one closing
  // entry more than there are segments.
  return origin_of(file) +
         static_cast<wall_ns_t>(rescale_time(track.time[k], NS, track.timescale, rounding_t::nearest));
}

// The lead's segment bounds decide for the whole file. The reference points into the list, which
// has to outlive it.
stream_track_t const& lead_of(segment_list_t const& list) { return list.tracks[list.lead]; }

std::string number_text(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", value);
  return text;
}

std::string seconds_text(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

// Escapes byte by byte, so a UTF-8 letter of bytes C3 A9 becomes %C3%A9 and a space %20. Slashes
// stay, as they separate the folders of rel. The loop variable is unsigned because a negative char
// would index outside hex.
std::string uri_path(std::string const& rel) {
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : rel) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives the half-open range [first, end) of the lead's segments that the stream shows of file f;
// first equal to end means none. Segments are taken whole: with 3 s skipped and a segment every 2
// s, those at 0 and 2 s start before the file's place and are dropped, and the one at 4 s is the
// first shown.
camera_segments_t camera_segments(camera_stream_t const& stream, size_t f) {
  camera_stream_file_t const& file = stream.files[f];
  stream_track_t const& lead = lead_of(*file.list);
  uint32_t count = lead.segment_count();
  // A growing file's last segment has no closing keyframe yet (a file
  // written whole, moov and all, grows no more).
  if (stream.live && f + 1 == stream.files.size() && file.placed.file->fragmented && count != 0) --count;
  camera_segments_t s;
  // count stands for "none found yet", since k stays below it.
  s.first = count;
  for (uint32_t k = 0; k != count; ++k) {
    // What overlapped the file before is shown by that one.
    if (wall_of(file, lead, k) < file.placed.start) continue;
    // A segment that ends exactly at from is dropped, one that straddles it is kept: with from at
    // 10 s, 8 to 10 goes and 9 to 11 stays, so the stream can begin a little before from.
    if (wall_of(file, lead, k + 1) <= stream.from) continue;
    // Segment starts rise with k, so once one reaches to, the rest lie outside too.
    if (wall_of(file, lead, k) >= stream.to) break;
    if (s.first == count) s.first = k;
    s.end = k + 1;
  }
  // Without this reset first would still be count while end was never set, and callers that
  // compare the two would see a range.
  if (s.first == count) s = {};
  return s;
}

// number is a track number of the stream's first file. The match goes by handler and place among
// tracks of that handler, as files may order their tracks differently: if number is the first
// file's second sound, place is 1 and file f's second sound is returned. Null for an unknown
// number, a subtitle, or a file with too few such tracks.
stream_track_t const* matching_track(camera_stream_t const& stream, size_t f, uint32_t number) {
  segment_list_t const& first = *stream.files.front().list;
  stream_track_t const* wanted = first.track(number);
  if (!wanted || wanted->subtitle()) return nullptr;
  size_t place = 0;
  for (stream_track_t const& t : first.tracks) {
    if (&t == wanted) break;
    if (t.handler == wanted->handler) ++place;
  }
  // place counts down only on tracks of the wanted handler, because && stops before it for the
  // others.
  for (stream_track_t const& t : stream.files[f].list->tracks)
    if (t.handler == wanted->handler && !t.subtitle() && place-- == 0) return &t;
  return nullptr;
}

// The ticks to add to the track's own times to put them on the wall clock: a shift of 9 s at 90000
// is 810000.
int64_t shift_ticks(camera_stream_t const& stream, size_t f, stream_track_t const& track) {
  return rescale_signed(camera_shift_ns(stream.files[f].placed), track.timescale, NS, rounding_t::nearest);
}

// A file placed at 12:00:10 whose first 3 s are skipped has its own zero at 12:00:07.
wall_ns_t camera_shift_ns(placed_recording_t const& placed) { return placed.start - placed.skip_ns; }

std::string camera_media_playlist(camera_stream_t const& stream, uint32_t number) {
  // The segments are gathered first because the target duration stands above them in the playlist
  // but is known only after the last one.
  std::string body;
  long target = 1;
  bool any = false;
  bool first_map = true;
  for (size_t f = 0; f != stream.files.size(); ++f) {
    camera_stream_file_t const& file = stream.files[f];
    stream_track_t const* track = matching_track(stream, f, number);
    camera_segments_t const s = camera_segments(stream, f);
    if (!track || s.first == s.end) continue;
    // URIs name the track by its number in this file, which may differ from number.
    uint32_t const own = track->index + 1;
    std::string const map = "#EXT-X-MAP:URI=\"" + file_uri(file, stream_name_t::INIT, own, 0) + "\"\n";
    if (first_map) {
      body += map;
    } else if (file.discontinuity) {
      // A map holds until the next one, so a file that simply continues writes none and its
      // segments use the earlier init segment.
      body += "#EXT-X-DISCONTINUITY\n" + map;
    }
    first_map = false;
    for (uint32_t k = s.first; k != s.end; ++k) {
      std::string const extinf = extinf_text(track->duration(k));
      // Rounded from the printed text, so that the target agrees with what a player reads: 6.006
      // gives 6 and 6.5 gives 7. No EXTINF may round to more than the target.
      target = std::max(target, std::lround(std::strtod(extinf.c_str(), nullptr)));
      body += "#EXT-X-PROGRAM-DATE-TIME:" + format_wall_time(wall_of(file, *track, k)) + "\n";
      body += "#EXTINF:" + extinf + ",\n" + file_uri(file, stream_name_t::SEGMENT, own, k + 1) + "\n";
      any = true;
    }
  }
  // An empty string tells the caller that the track has no segment in the range.
  if (!any) return "";
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n";
  text += stream.live ? "#EXT-X-PLAYLIST-TYPE:EVENT\n" : "#EXT-X-PLAYLIST-TYPE:VOD\n";
  text += "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:" + number_text(static_cast<unsigned long long>(target)) +
          "\n#EXT-X-MEDIA-SEQUENCE:1\n";
  text += body;
  // A player keeps reloading a playlist that lacks this tag, which is how a live one picks up new
  // segments.
  if (!stream.live) text += "#EXT-X-ENDLIST\n";
  return text;
}

// query is appended verbatim to each playlist name, so it has to bring its own question mark and
// escaping.
std::string camera_multivariant_playlist(camera_stream_t const& stream, std::string const& query) {
  segment_list_t const& first = *stream.files.front().list;
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  stream_track_t const* video = nullptr;
  std::vector<stream_track_t const*> sounds;
  for (stream_track_t const& t : first.tracks) {
    if (t.subtitle()) continue;
    // Just the first video track is offered; a further one fits neither test and is left out.
    if (t.video() && !video) video = &t;
    if (!t.video()) sounds.push_back(&t);
  }
  std::string const rates = "BANDWIDTH=" + number_text(stream.peak_bitrate) +
                            ",AVERAGE-BANDWIDTH=" + number_text(stream.average_bitrate);
  // Without a picture the first sound is the variant itself, and no audio group is needed.
  if (!video) {
    stream_track_t const& t = *sounds.front();
    return text + "#EXT-X-STREAM-INF:" + rates + ",CODECS=\"" + t.codecs_hls + "\"\n" +
           name_of(stream_name_t::MEDIA_PLAYLIST, t.index + 1, 0) + query + "\n";
  }
  std::string codecs = video->codecs_hls;
  for (stream_track_t const* s : sounds) {
    bool const first_sound = s == sounds.front();
    text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"" + s->language + "\",NAME=\"Audio " +
            number_text(s->index + 1) + "\",DEFAULT=" + (first_sound ? "YES" : "NO") +
            ",AUTOSELECT=YES,CHANNELS=\"" + number_text(s->channels) + "\",URI=\"" +
            name_of(stream_name_t::MEDIA_PLAYLIST, s->index + 1, 0) + query + "\"\n";
    // Two sounds of mp4a.40.2 beside avc1.64001f give "avc1.64001f,mp4a.40.2", the shared codec
    // listed once.
    if (codecs.find(s->codecs_hls) == std::string::npos) codecs += "," + s->codecs_hls;
  }
  // The largest picture of the range: a player sizes its buffers by it.
  uint32_t width = 0, height = 0;
  for (size_t f = 0; f != stream.files.size(); ++f)
    if (stream_track_t const* v = matching_track(stream, f, video->index + 1)) {
      // Width and height grow separately: files of 1920x1080 and 1080x1920 give 1920x1920.
      width = std::max(width, v->width);
      height = std::max(height, v->height);
    }
  text += "#EXT-X-STREAM-INF:" + rates + ",CODECS=\"" + codecs + "\",RESOLUTION=" + number_text(width) + "x" +
          number_text(height) + (sounds.empty() ? "" : ",AUDIO=\"audio\"") + "\n" +
          name_of(stream_name_t::MEDIA_PLAYLIST, video->index + 1, 0) + query + "\n";
  return text;
}

namespace {

// One track's representation in a period: the files [from, to) of it.
std::string dash_representation(camera_stream_t const& stream, size_t from, size_t to, uint32_t number) {
  // The first file with segments and this track supplies the codec, size, time scale and init
  // segment for the whole period. That holds for the later files because a change of codec or time
  // scale is marked as a discontinuity, which ends the period.
  stream_track_t const* head = nullptr;
  size_t head_file = 0;
  for (size_t f = from; f != to && !head; ++f)
    if (camera_segments(stream, f).first != camera_segments(stream, f).end) {
      head = matching_track(stream, f, number);
      head_file = f;
    }
  if (!head) return "";
  camera_stream_file_t const& first = stream.files[head_file];
  camera_segments_t const s0 = camera_segments(stream, head_file);
  // The offset is in the same shifted ticks as each S below, so the first segment falls on the
  // period's start: a shift of 810000 plus time 180000 gives 990000 for both.
  uint64_t const pto = static_cast<uint64_t>(shift_ticks(stream, head_file, *head)) + head->time[s0.first];
  std::string text = "      <Representation id=\"" + number_text(number) + "\" codecs=\"" + head->codecs_dash +
                     "\" bandwidth=\"" + number_text(stream.peak_bitrate) + "\"";
  if (head->video()) {
    text += " width=\"" + number_text(head->width) + "\" height=\"" + number_text(head->height) + "\" sar=\"1:1\"";
  } else {
    text += " audioSamplingRate=\"" + number_text(head->sample_rate) + "\"";
  }
  text += ">\n        <SegmentList timescale=\"" + number_text(head->timescale) +
          "\" presentationTimeOffset=\"" + number_text(pto) + "\">\n";
  text += "          <Initialization sourceURL=\"" + file_uri(first, stream_name_t::INIT, head->index + 1, 0) +
          "\"/>\n          <SegmentTimeline>\n";
  // The URLs go after the complete timeline but are collected in the same loop, since the nth
  // SegmentURL belongs to the nth S.
  std::string urls;
  for (size_t f = from; f != to; ++f) {
    stream_track_t const* t = matching_track(stream, f, number);
    camera_segments_t const s = camera_segments(stream, f);
    if (!t) continue;
    uint64_t const shift = static_cast<uint64_t>(shift_ticks(stream, f, *t));
    for (uint32_t k = s.first; k != s.end; ++k) {
      text += "            <S t=\"" + number_text(shift + t->time[k]) + "\" d=\"" +
              number_text(t->time[k + 1] - t->time[k]) + "\"/>\n";
      urls += "          <SegmentURL media=\"" + file_uri(stream.files[f], stream_name_t::SEGMENT, t->index + 1, k + 1) +
              "\"/>\n";
    }
  }
  return text + "          </SegmentTimeline>\n" + urls + "        </SegmentList>\n      </Representation>\n";
}

}  // namespace

std::string camera_dash_manifest(camera_stream_t const& stream) {
  segment_list_t const& first = *stream.files.front().list;
  std::string periods;
  double start = 0;
  size_t period = 0;
  // A presentation that grows keeps its gaps where the clock puts them:
  // a live player places the newest segment by the wall clock.
  camera_segments_t const head = camera_segments(stream, 0);
  // Zero of a live presentation: written as availabilityStartTime, with each live period's start
  // measured from it.
  wall_ns_t const origin = wall_of(stream.files[0], lead_of(first), head.first);
  // Each round takes the files from one discontinuity up to the next: marks of no, no, yes, no
  // give the periods [0, 2) and [2, 4).
  for (size_t from = 0; from != stream.files.size();) {
    size_t to = from + 1;
    while (to != stream.files.size() && !stream.files[to].discontinuity) ++to;
    // The period lasts what its lead shows of the range; gaps between
    // periods are left out, so the presentation plays straight through.
    double seconds = 0;
    for (size_t f = from; f != to; ++f) {
      stream_track_t const& lead = lead_of(*stream.files[f].list);
      camera_segments_t const s = camera_segments(stream, f);
      if (s.first != s.end)
        seconds += static_cast<double>(lead.time[s.end] - lead.time[s.first]) / lead.timescale;
    }
    if (seconds > 0) {
      if (stream.live) {
        stream_track_t const& lead = lead_of(*stream.files[from].list);
        // Replaces the running sum: a period whose first segment starts five minutes after origin
        // gets 300 s, however little was recorded between.
        start = static_cast<double>(wall_of(stream.files[from], lead, camera_segments(stream, from).first) - origin) / NS;
      }
      std::string sets;
      for (stream_track_t const& t : first.tracks) {
        if (t.subtitle()) continue;
        std::string const r = dash_representation(stream, from, to, t.index + 1);
        if (r.empty()) continue;
        // The id is the track's number in the stream's first file, so it stays the same from
        // period to period.
        sets += std::string("    <AdaptationSet id=\"") + number_text(t.index + 1) + "\" contentType=\"" +
                (t.video() ? "video\" mimeType=\"video/mp4\"" : "audio\" mimeType=\"audio/mp4\" lang=\"" + t.language + "\"") +
                " segmentAlignment=\"true\" startWithSAP=\"1\">\n" + r + "    </AdaptationSet>\n";
      }
      periods += "  <Period id=\"" + number_text(++period) + "\" start=\"PT" + seconds_text(start) + "S\">\n" + sets +
                 "  </Period>\n";
      // For a recorded range, periods of 240 and 60 s start at 0 and 240, and the sum of 300
      // becomes the presentation's duration.
      start += seconds;
    }
    from = to;
  }
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" ";
  if (stream.live) {
    text += "type=\"dynamic\" availabilityStartTime=\"" + format_wall_time(origin) + "\" publishTime=\"" +
            format_wall_time(stream.now) + "\" minimumUpdatePeriod=\"PT2S\" timeShiftBufferDepth=\"PT" +
            seconds_text(static_cast<double>(stream.to - stream.from) / NS) + "S\" minBufferTime=\"PT2S\">\n";
  } else {
    text += "type=\"static\" mediaPresentationDuration=\"PT" + seconds_text(start) + "S\" minBufferTime=\"PT2S\">\n";
  }
  return text + periods + "</MPD>\n";
}

namespace {

// Whether the file's tracks go on from the previous file's without a new
// init segment: the same codecs and time scales, track by track.
bool continues(camera_stream_t const& stream, size_t f) {
  segment_list_t const& first = *stream.files.front().list;
  for (stream_track_t const& t : first.tracks) {
    if (t.subtitle()) continue;
    stream_track_t const* a = matching_track(stream, f - 1, t.index + 1);
    stream_track_t const* b = matching_track(stream, f, t.index + 1);
    if (!a || !b) return a == b;
    // Either difference has to break the run, as both formats go on using the earlier file's init
    // segment where no discontinuity is marked.
    if (a->timescale != b->timescale || a->codecs_hls != b->codecs_hls) return false;
  }
  return true;
}

}  // namespace

// Fills stream for [from, to) and returns false when no file is left. It appends to stream->files
// and leaves stream->now alone, which a live manifest writes as publishTime. *reason may be set on
// success too: it then names the last file that could not be used.
bool build_camera_stream(camera_timeline_t const& timeline, wall_ns_t from, wall_ns_t to, bool live,
                         movie_cache_t* cache, int verbosity, uint32_t segment_ms, camera_stream_t* stream,
                         std::string* reason) {
  stream->from = from;
  stream->to = to;
  stream->live = live;
  uint64_t bytes = 0;
  double seconds = 0;
  double peak = 0;
  bool restart = false;
  for (span_t const& span : timeline.spans) {
    // Stays set until a file is accepted, so the mark falls on the first usable file of the span
    // even when earlier ones are passed over.
    restart = true;
    for (placed_recording_t const& placed : span.files) {
      recording_t const& rec = *placed.file;
      // Compares the file's full extent, skipped part included: one that begins at 90 s and lasts
      // 10 s ends at 100 and is left out when from is 100.
      if (placed.start - placed.skip_ns + rec.duration_ns <= from || placed.start >= to) continue;
      file_identity_t identity;
      int const fd = open_recording(rec.path, &identity);
      movie_segments_t segments;
      // A file changed since the index looked at it is left for the next look.
      if (fd >= 0 && same_content(identity, rec.identity)) {
        media_file_t const file{rec.path.c_str(), fd, identity};
        segments = movie_segment_list(file, cache, verbosity, segment_ms);
      } else {
        segments.refusal.reason = "the file changed since it was listed";
      }
      // Also closes a file that opened but turned out to have changed.
      if (fd >= 0) close(fd);
      if (!segments.list) {
        if (reason) *reason = rec.rel + ": " + segments.refusal.reason;
        // The file left out makes a hole, so the next one cannot count as a continuation.
        restart = true;
        continue;
      }
      camera_stream_file_t file;
      file.placed = placed;
      file.list = std::move(segments.list);
      stream->files.push_back(std::move(file));
      size_t const f = stream->files.size() - 1;
      // The test of f comes first because continues looks at file f - 1. The file is already in
      // the list, where continues finds it.
      stream->files[f].discontinuity = f != 0 && (restart || placed.changes || !continues(*stream, f));
      restart = false;
      // A zero duration would divide by zero. Files of 15000000 bytes in 60 s and 5000000 in 10 s
      // give a peak of 4000000 bits per second and an average of 2285714; whole files count, not
      // just their part in the range.
      if (rec.duration_ns > 0) {
        double const s = static_cast<double>(rec.duration_ns) / NS;
        bytes += rec.identity.size;
        seconds += s;
        peak = std::max(peak, static_cast<double>(rec.identity.size) * 8 / s);
      }
    }
  }
  // Files whose segments all lie outside the range add nothing.
  std::vector<camera_stream_file_t> kept;
  // Carries the mark of a dropped file to the next one kept: if B is marked but dropped, C after
  // it gets the discontinuity.
  bool pending = false;
  for (size_t f = 0; f != stream->files.size(); ++f) {
    camera_segments_t const s = camera_segments(*stream, f);
    pending = pending || stream->files[f].discontinuity;
    if (s.first == s.end) continue;
    kept.push_back(stream->files[f]);
    // The first file kept has nothing before it to break from.
    kept.back().discontinuity = kept.size() > 1 && pending;
    pending = false;
  }
  // Replaced only after the loop, because camera_segments judges by the file's place in the list
  // whether it may still be growing.
  stream->files = std::move(kept);
  if (stream->files.empty()) {
    // A reason left by a particular file says more and is kept.
    if (reason && reason->empty()) *reason = "nothing recorded in the range can be streamed";
    return false;
  }
  stream->peak_bitrate = static_cast<uint64_t>(peak);
  stream->average_bitrate = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) * 8 / seconds) : 0;
  return true;
}
