// Subtitle tracks and their WebVTT segments. Cues are read from the
// movie's samples when a segment is asked for (a few small reads), never
// kept: the list holds where each segment's cues begin.
#include "webvtt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "mp4_io.h"
#include "mp4_io_query.h"
#include "track_timeline.h"

namespace {

constexpr uint32_t fourcc(char const (&s)[5]) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// A cue's sample holds its text and a few style boxes: one larger than
// this is no subtitle, and is not read into memory.
constexpr uint32_t max_cue_sample = 1 << 20;

constexpr int64_t far_time = std::numeric_limits<int64_t>::max() >> 2;

int64_t as_signed(uint64_t t) { return static_cast<int64_t>(std::min<uint64_t>(t, far_time)); }

// The track IDs that some track's 'tref' names as its chapter track.
std::vector<uint32_t> chapter_tracks(moov_t const& moov) {
  std::vector<uint32_t> ids;
  for (auto const& trak : moov.traks) {
    if (!trak) continue;
    for (unknown_atom_t const* a = trak->unknown_atoms.get(); a; a = a->next.get()) {
      std::vector<unsigned char> const& box = a->atom;
      if (box.size() < 8 || read_32(&box[4]) != fourcc("tref")) continue;
      cursor_t refs(box.data() + 8, box.size() - 8);
      while (refs.remaining() >= 8) {
        uint32_t const size = refs.u32();
        uint32_t const type = refs.u32();
        if (size < 8 || !refs.has(size - 8)) break;
        cursor_t list(refs.take(size - 8), size - 8);
        while (type == fourcc("chap") && list.remaining() >= 4) ids.push_back(list.u32());
      }
    }
  }
  return ids;
}

std::string language_of(mdhd_t const& mdhd) {
  std::string text;
  for (uint32_t letter : mdhd.language)
    if (letter >= 'a' && letter <= 'z') text += static_cast<char>(letter);
  return text.size() == 3 ? text : "und";
}

// Where the track's first shown sample lies on the movie's timeline, as
// the segment list places the other tracks, in the track's ticks.
int64_t edit_shift(trak_t const& trak, uint32_t movie_scale) {
  return std::clamp<int64_t>(timeline_of_trak(&trak, movie_scale, 0).stretch().shift, -far_time, far_time);
}

// Where segment k starts, in the text track's decoding ticks.
int64_t boundary(stream_track_t const& t, uint32_t k) {
  return t.cue_origin + as_signed(rescale_time(t.time[k], t.cue_scale, t.timescale));
}

// The sample shown at decoding time t: the last that starts at or before
// it (the first when none does).
uint32_t shown_at(track_reader_t& reader, int64_t t) {
  uint64_t const at = static_cast<uint64_t>(std::max<int64_t>(t, 0));
  uint32_t s = reader.sample_at(at);
  if (s != 0 && (s >= reader.count() || reader.time_of(s) > at)) --s;
  return s;
}

// Milliseconds of ticks (none before 0), to the nearest.
uint64_t ms_of(int64_t ticks, uint32_t scale) {
  if (ticks <= 0) return 0;
  return rescale_time(static_cast<uint64_t>(ticks), 1000, scale, rounding_t::nearest);
}

void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xe0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// UTF-16 text in the byte order given; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16(unsigned char const* p, size_t n, bool big_endian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    return big_endian ? static_cast<uint32_t>(p[i] << 8 | p[i + 1])
                      : static_cast<uint32_t>(p[i + 1] << 8 | p[i]);
  };
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < n && unit(i + 2) >= 0xdc00 && unit(i + 2) < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (unit(i + 2) - 0xdc00);
      i += 2;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    append_utf8(&out, c);
  }
  return out;
}

// Text as lines of a cue: line ends made "\n", NULs dropped, lines of
// nothing but white space left out (an empty line would end the cue).
std::string cue_lines(std::string const& text) {
  std::string out;
  std::string line;
  auto end_line = [&] {
    if (line.find_first_not_of(" \t\f") != std::string::npos) out += (out.empty() ? "" : "\n") + line;
    line.clear();
  };
  for (size_t i = 0; i != text.size(); ++i) {
    char const c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 != text.size() && text[i + 1] == '\n') ++i;
      end_line();
    } else if (c != '\0') {
      line += c;
    }
  }
  end_line();
  return out;
}

// Plain text as cue text: the characters WebVTT reads as markup escaped.
std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

// One line of a cue's header (its identifier or settings): "" when the
// text would not stay on one line or holds the arrow.
std::string header_line(unsigned char const* p, size_t n) {
  std::string text(reinterpret_cast<char const*>(p), n);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
      text.find("-->") != std::string::npos)
    return "";
  return text;
}

std::vector<webvtt_cue_t> tx3g_cues(unsigned char const* data, size_t size) {
  if (size < 2) return {};
  size_t const n = read_16(data);
  if (n > size - 2) return {};
  unsigned char const* p = data + 2;
  std::string text;
  if (n >= 2 && ((p[0] == 0xfe && p[1] == 0xff) || (p[0] == 0xff && p[1] == 0xfe))) {
    text = utf8_of_utf16(p + 2, n - 2, p[0] == 0xfe);
  } else {
    bool const bom = n >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf;
    text.assign(reinterpret_cast<char const*>(p) + (bom ? 3 : 0), n - (bom ? 3 : 0));
  }
  text = escaped(cue_lines(text));
  if (text.empty()) return {};
  return {webvtt_cue_t{"", "", text}};
}

// A 'vttc' box's children: its identifier, settings and payload.
bool read_vttc(cursor_t box, webvtt_cue_t* cue) {
  while (box.remaining() >= 8) {
    uint32_t const size = box.u32();
    uint32_t const type = box.u32();
    if (size < 8 || !box.has(size - 8)) return false;
    unsigned char const* body = box.take(size - 8);
    if (type == fourcc("iden")) cue->id = header_line(body, size - 8);
    if (type == fourcc("sttg")) cue->settings = header_line(body, size - 8);
    if (type == fourcc("payl")) {
      std::string text = cue_lines(std::string(reinterpret_cast<char const*>(body), size - 8));
      for (size_t at = text.find("-->"); at != std::string::npos; at = text.find("-->", at))
        text.replace(at + 2, 1, "&gt;");
      cue->text = text;
    }
  }
  return box.remaining() == 0;
}

std::vector<webvtt_cue_t> wvtt_cues(unsigned char const* data, size_t size) {
  std::vector<webvtt_cue_t> cues;
  cursor_t sample(data, size);
  while (sample.remaining() != 0) {
    if (sample.remaining() < 8) return {};
    uint32_t const size_field = sample.u32();
    uint32_t const type = sample.u32();
    if (size_field < 8 || !sample.has(size_field - 8)) return {};
    cursor_t body(sample.take(size_field - 8), size_field - 8);
    if (type != fourcc("vttc")) continue;  // 'vtte' (no cue) and 'vtta' (a comment)
    webvtt_cue_t cue;
    if (!read_vttc(body, &cue)) return {};
    if (!cue.text.empty()) cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace

bool subtitle_format(uint32_t type) { return type == fourcc("tx3g") || type == fourcc("wvtt"); }

std::vector<webvtt_cue_t> sample_cues(uint32_t format, unsigned char const* data, size_t size) {
  if (data == nullptr) return {};
  if (format == fourcc("tx3g")) return tx3g_cues(data, size);
  if (format == fourcc("wvtt")) return wvtt_cues(data, size);
  return {};
}

std::string webvtt_time(uint64_t ms) {
  char text[48];
  snprintf(text, sizeof text, "%02llu:%02u:%02u.%03u", static_cast<unsigned long long>(ms / 3600000),
           static_cast<unsigned>(ms / 60000 % 60), static_cast<unsigned>(ms / 1000 % 60),
           static_cast<unsigned>(ms % 1000));
  return text;
}

std::string webvtt_document(std::vector<timed_cue_t> const& cues) {
  std::string text = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n";
  // In the order they start: a player skips a cue that starts before the
  // one it read last.
  std::vector<timed_cue_t const*> order;
  for (timed_cue_t const& c : cues) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](timed_cue_t const* a, timed_cue_t const* b) { return a->start_ms < b->start_ms; });
  for (timed_cue_t const* c : order) {
    text += "\n";
    if (!c->cue.id.empty()) text += c->cue.id + "\n";
    text += webvtt_time(c->start_ms) + " --> " + webvtt_time(c->end_ms);
    if (!c->cue.settings.empty()) text += " " + c->cue.settings;
    text += "\n" + c->cue.text + "\n";
  }
  return text;
}

void add_subtitle_tracks(segment_source_t const& source, segment_list_t* list) {
  if (!source.moov || list->status != 200 || list->tracks.empty()) return;
  moov_t const& moov = *source.moov;
  stream_track_t const lead = list->tracks[list->lead];  // a copy: the list grows below
  std::vector<uint32_t> const chapters = chapter_tracks(moov);
  uint32_t const movie_scale = moov.mvhd ? moov.mvhd->timescale : 0;
  uint32_t const segments = lead.segment_count();
  // Whether every track is kept whole: then a cue that runs past the
  // lead's end is part of the movie, as the progressive answer shows it;
  // a clip ends where its lead does.
  bool whole = true;
  for (size_t i = 0; i != source.readers.size(); ++i)
    if (source.readers[i] && (i >= source.start.size() || i >= source.end.size() || source.start[i] != 0 ||
                              source.end[i] != source.readers[i]->count()))
      whole = false;
  for (uint32_t i = 0; i != moov.traks.size(); ++i) {
    trak_t const* trak = moov.traks[i].get();
    track_reader_t* reader = i < source.readers.size() ? source.readers[i] : nullptr;
    if (!trak || !reader || trak_kind(trak) != track_kind_t::text || i >= source.start.size() ||
        i >= source.end.size() || list->track(i + 1) != nullptr)
      continue;
    uint32_t const start = source.start[i];
    uint32_t const end = source.end[i];
    if (start >= end || end > reader->count() || !trak->tkhd || !trak->mdia->mdhd ||
        trak->mdia->mdhd->timescale == 0 || !trak_stbl(trak) || !trak_stbl(trak)->stsd)
      continue;
    if (std::find(chapters.begin(), chapters.end(), trak->tkhd->track_id) != chapters.end()) continue;
    stsd_t const& stsd = *trak_stbl(trak)->stsd;
    uint32_t const description = reader->chunk(reader->chunk_of(start)).description;
    if (description == 0 || description > table_size(stsd.entry_count, stsd.entries) ||
        !subtitle_format(stsd.entries[description - 1].fourcc))
      continue;

    stream_track_t t;
    t.index = i;
    t.track_id = trak->tkhd->track_id;
    t.handler = trak->mdia->hdlr->handler_type;
    t.language = language_of(*trak->mdia->mdhd);
    // The lead's segments, so that the playlists' durations are the same.
    t.timescale = lead.timescale;
    t.base_time = lead.base_time;
    t.time = lead.time;
    t.cue_scale = trak->mdia->mdhd->timescale;
    t.cue_origin =
        edit_shift(*trak, movie_scale) + as_signed(rescale_time(lead.base_time, t.cue_scale, lead.timescale));
    t.first.push_back(start);
    for (uint32_t k = 1; k < segments; ++k)
      t.first.push_back(std::clamp(shown_at(*reader, boundary(t, k)), t.first.back(), end));
    t.first.push_back(end);
    // The last segment lasts until the track's last cue ends, where that is
    // after the lead's end.
    int64_t const stops = as_signed(reader->time_of(end)) - t.cue_origin;
    if (whole && stops > 0)
      t.time.back() = std::max(t.time.back(), rescale_time(static_cast<uint64_t>(stops), t.timescale,
                                                           t.cue_scale, rounding_t::up));

    auto at = std::find_if(list->tracks.begin(), list->tracks.end(),
                           [&](stream_track_t const& s) { return s.index > i; });
    if (at - list->tracks.begin() <= static_cast<std::ptrdiff_t>(list->lead)) ++list->lead;
    list->tracks.insert(at, std::move(t));
  }
}

bool write_webvtt_segment(trak_t const& trak, stream_track_t const& track, uint32_t k, track_reader_t& reader,
                          slice_reader_t& file, uint64_t filesize, std::string* out) {
  uint32_t const segments = track.segment_count();
  stsd_t const* stsd = trak_stbl(&trak) ? trak_stbl(&trak)->stsd.get() : nullptr;
  if (k >= segments || !stsd || track.cue_scale == 0) return false;
  bool const last = k + 1 == segments;
  // From the cue shown when the segment starts to the one shown when it
  // ends; the first segment takes any cue before it, the last any after.
  uint32_t const from = track.first[k];
  uint32_t const to = last ? track.first[k + 1] : std::min(track.first[k + 1] + 1, track.first.back());
  int64_t const lo = k == 0 ? -far_time : boundary(track, k);
  int64_t const hi = last ? far_time : boundary(track, k + 1);
  std::vector<timed_cue_t> cues;
  std::vector<unsigned char> bytes;
  bool whole = true;
  bool const read = reader.read(from, to, [&](sample_info_t const& s) {
    if (s.pos > filesize || s.size > filesize - s.pos || s.size > max_cue_sample) {
      whole = false;
      return false;
    }
    int64_t const begin = as_signed(s.dts);
    int64_t const end = begin + as_signed(s.duration);
    if (begin >= hi || end <= lo || s.duration == 0) return true;
    if (s.description == 0 || s.description > table_size(stsd->entry_count, stsd->entries)) return true;
    uint32_t const format = stsd->entries[s.description - 1].fourcc;
    if (!subtitle_format(format) || s.size == 0) return true;
    // Sized by the sample table and filled by one read: a short read is a
    // changed file, and fails the request.
    bytes.resize(s.size);
    if (!file.read(s.pos, bytes.data(), bytes.size())) {
      whole = false;
      return false;
    }
    uint64_t const start_ms = ms_of(begin - track.cue_origin, track.cue_scale);
    uint64_t const end_ms = ms_of(end - track.cue_origin, track.cue_scale);
    if (end_ms <= start_ms) return true;
    for (webvtt_cue_t& cue : sample_cues(format, bytes.data(), bytes.size()))
      cues.push_back(timed_cue_t{start_ms, end_ms, std::move(cue)});
    return true;
  });
  if (!read || !whole) return false;
  *out = webvtt_document(cues);
  return true;
}

bool measure_webvtt(trak_t const& trak, stream_track_t const& track, track_reader_t& reader,
                    slice_reader_t& file, uint64_t filesize, track_sizes_t* sizes) {
  uint32_t const segments = track.segment_count();
  sizes->bytes.assign(segments, 0);
  sizes->first_bytes.assign(segments, 0);
  sizes->peak_bitrate = 0;
  sizes->average_bitrate = 0;
  // Rounded up: a declared rate is never below the one measured.
  auto bitrate = [&](uint64_t bytes, uint64_t ticks) {
    return static_cast<uint64_t>(
        std::ceil(static_cast<double>(bytes) * 8 * track.timescale / static_cast<double>(ticks)));
  };
  uint64_t total = 0;
  for (uint32_t k = 0; k != segments; ++k) {
    std::string text;
    if (!write_webvtt_segment(trak, track, k, reader, file, filesize, &text)) return false;
    sizes->bytes[k] = text.size();
    total += text.size();
    uint64_t const ticks = track.time[k + 1] - track.time[k];
    if (ticks != 0) sizes->peak_bitrate = std::max(sizes->peak_bitrate, bitrate(text.size(), ticks));
  }
  uint64_t const ticks = segments != 0 ? track.time[segments] - track.time[0] : 0;
  if (ticks != 0) sizes->average_bitrate = bitrate(total, ticks);
  sizes->peak_bitrate = std::max(sizes->peak_bitrate, sizes->average_bitrate);
  return true;
}
