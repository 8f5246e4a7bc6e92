// The segmenter: boundaries at the lead track's sync samples, chosen
// greedily so that a segment lasts at most the target where the keyframes
// allow (and from one keyframe to the next where they are further apart),
// then every other track cut at its sample shown nearest to where the
// lead's boundary is shown. Times are those of the progressive answer's
// timeline: each track placed by its edit, the samples shown before its
// start left out (a sound's priming) or, for a picture the segment needs,
// shown at 0.
#include "segment_list.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "codec_string.h"
#include "edit_list.h"
#include "mp4_io.h"
#include "mp4_io_query.h"
#include "segment_writer.h"
#include "track_timeline.h"
#include "webvtt.h"

namespace {

constexpr int64_t open_end = TIMELINE_MEDIA_MAX;

// Where a track's samples are shown on the list's timeline, in its ticks:
// sample j at time_of(j) + offset_of(j) - shift, until end.
struct placement_t {
  int64_t shift = 0;
  int64_t end = open_end;
};

// The placement a timeline gives a track whose media times count from the
// decoding time `origin`.
placement_t placement_of(track_timeline_t const& timeline, int64_t origin) {
  timeline_stretch_t const s = timeline.stretch();
  return {origin + s.shift, s.open ? open_end : static_cast<int64_t>(s.end)};
}

std::string language_of(mdhd_t const* mdhd) {
  std::string text;
  for (uint32_t letter : mdhd->language)
    if (letter >= 'a' && letter <= 'z') text += static_cast<char>(letter);
  return text.size() == 3 ? text : "und";
}

struct track_work_t {
  stream_track_t track;
  trak_t const* trak;
  track_reader_t* reader;
  uint32_t base;  // the kept range's start
  uint32_t start;
  uint32_t end;
  placement_t place;

  // Where sample j is first shown on the list's timeline.
  int64_t shown(uint32_t j) const {
    return static_cast<int64_t>(reader->time_of(j)) + reader->offset_of(j) - place.shift;
  }
};

// The headers and codec strings of track i; false when it cannot be
// streamed (no samples kept, no description a codec string is known for,
// nothing shown).
bool describe(segment_source_t const& source, uint32_t i, track_work_t* work) {
  trak_t const* trak = source.moov->traks[i].get();
  track_reader_t* reader = i < source.readers.size() ? source.readers[i] : nullptr;
  if (!trak || !reader || i >= source.start.size() || i >= source.end.size() ||
      source.start[i] >= source.end[i] || source.end[i] > reader->count())
    return false;
  if (!trak->tkhd || !trak->mdia || !trak->mdia->mdhd || !trak->mdia->hdlr || !trak_stbl(trak) ||
      !trak_stbl(trak)->stsd || trak->mdia->mdhd->timescale == 0)
    return false;
  stsd_t const& stsd = *trak_stbl(trak)->stsd;
  uint32_t const description = reader->chunk(reader->chunk_of(source.start[i])).description;
  if (description == 0 || description > table_size(stsd.entry_count, stsd.entries)) return false;
  sample_entry_t const& entry = stsd.entries[description - 1];
  stream_track_t& track = work->track;
  track.index = i;
  track.track_id = trak->tkhd->track_id;
  track.handler = trak->mdia->hdlr->handler_type;
  track.timescale = trak->mdia->mdhd->timescale;
  track.codecs_hls = codec_string(track.handler, entry, codec_dialect_t::hls);
  track.codecs_dash = codec_string(track.handler, entry, codec_dialect_t::dash);
  if (track.codecs_hls.empty()) return false;
  track.language = language_of(trak->mdia->mdhd.get());
  // Named as players show it: turned by the track's matrix, its pixels
  // made square.
  picture_size_t const coded = coded_picture(entry);
  if (track.video() && coded.width != 0) {
    picture_size_t const shown = shown_picture(trak->tkhd.get(), coded.width, coded.height);
    track.width = shown.width;
    track.height = shown.height;
  }
  track.channels = track.video() ? 0 : sound_channels(entry);
  track.sample_rate = entry.sample_rate;
  work->trak = trak;
  work->reader = reader;
  work->base = source.start[i];
  work->start = source.start[i];
  work->end = source.end[i];
  uint32_t const movie_scale = source.moov->mvhd ? source.moov->mvhd->timescale : 0;
  if (source.window.timeline) {
    // A clip: placed as the progressive cut of the window places it.
    elst_t edits;
    timeline_edit_list(trak, *reader, movie_scale, work->start, source.window, &edits);
    int64_t const origin = static_cast<int64_t>(reader->time_of(work->start));
    work->place = placement_of(track_timeline_t(&edits, movie_scale, track.timescale, 0), origin);
    track.base_time = std::min(rescale_time(source.window.start, track.timescale, movie_scale),
                               static_cast<uint64_t>(open_end));
  } else {
    work->place = placement_of(timeline_of_trak(trak, movie_scale, 0), 0);
  }
  // Sound shown before the timeline's start (the priming, in a clip the
  // frame before the window) is left out: no edit hides it from a player
  // that reads the fragments' times alone. A picture is kept, as the
  // pictures after it need it.
  if (!track.video()) {
    uint32_t const at = reader->sample_at(static_cast<uint64_t>(std::max<int64_t>(work->place.shift, 0)));
    work->start = std::max(work->start, at);
    while (work->start < work->end && work->shown(work->start) < 0) ++work->start;
    if (work->start >= work->end) return false;
  }
  return true;
}

// The lead's kept sync samples after its first where its sample
// description changes: a fragment names one description for all its
// samples, so each starts a segment. None (and no chunk read) for a track
// of one description.
std::vector<uint32_t> description_changes(track_work_t const& lead) {
  std::vector<uint32_t> changes;
  stsd_t const* stsd = trak_stbl(lead.trak)->stsd.get();
  if (table_size(stsd->entry_count, stsd->entries) < 2) return changes;
  track_reader_t& r = *lead.reader;
  uint32_t const last = r.chunk_of(lead.end - 1);
  uint32_t k = r.chunk_of(lead.start);
  for (uint32_t description = r.chunk(k).description; k++ != last;) {
    chunk_info_t const c = r.chunk(k);
    if (c.description != description && c.first_sample > lead.start && r.is_sync(c.first_sample))
      changes.push_back(c.first_sample);
    description = c.description;
  }
  return changes;
}

// The lead's boundaries: its first kept sync sample, then at each step the
// last sync sample that starts within the target (or the next one when
// none does; or a change of description before it), then the end.
std::vector<uint32_t> lead_boundaries(track_work_t& lead, uint64_t target) {
  track_reader_t& r = *lead.reader;
  std::vector<uint32_t> bounds;
  uint32_t b = r.is_sync(lead.start) ? lead.start : r.sync_after(lead.start);
  if (b >= lead.end) return bounds;
  lead.start = b;  // samples before the first keyframe cannot be shown
  bounds.push_back(b);
  std::vector<uint32_t> const changes = description_changes(lead);
  auto change = changes.begin();
  for (;;) {
    uint64_t const limit = r.time_of(b) + target;
    uint32_t const past = r.sample_at(limit + 1);  // the first sample starting after the target
    uint32_t s = lead.end;
    if (past < lead.end) {
      s = r.sync_at_or_before(past - 1);
      if (s <= b) s = r.sync_after(b);
      if (s <= b) s = lead.end;
    }
    while (change != changes.end() && *change <= b) ++change;
    if (change != changes.end() && *change < s) s = *change;
    if (s >= lead.end) break;
    bounds.push_back(s);
    b = s;
  }
  bounds.push_back(lead.end);
  return bounds;
}

// The sample of track t shown nearest to where the lead's sample j is
// (the earlier of two as near), within t's kept range.
uint32_t follower_at(track_work_t const& lead, uint32_t j, track_work_t const& t) {
  int64_t const there =
      std::clamp(rescale_signed(lead.shown(j), t.track.timescale, lead.track.timescale), -open_end, open_end);
  uint64_t const decoded = static_cast<uint64_t>(std::max<int64_t>(there + t.place.shift, 0));
  uint32_t s = t.reader->sample_at(decoded);  // the first starting there or later
  if (s >= t.end) return t.end;               // past the kept samples: none starts there
  if (s > t.start && decoded - t.reader->time_of(s - 1) <= t.reader->time_of(s) - decoded) --s;
  return std::max(s, t.start);
}

std::shared_ptr<segment_list_t const> refuse(std::shared_ptr<segment_list_t> list, char const* reason) {
  list->status = 415;
  list->reason = reason;
  list->tracks.clear();
  return list;
}

}  // namespace

stream_track_t const* segment_list_t::track(uint32_t number) const {
  for (stream_track_t const& t : tracks)
    if (t.index + 1 == number) return &t;
  return nullptr;
}

uint64_t segment_list_t::bytes() const {
  uint64_t total = sizeof *this;
  for (stream_track_t const& t : tracks) total += sizeof t + table_bytes(t.first) + table_bytes(t.time);
  return total;
}

std::shared_ptr<segment_list_t const> build_segment_list(segment_source_t const& source, uint32_t target_ms) {
  auto list = std::make_shared<segment_list_t>();
  if (!source.moov || !source.moov->mvhd) return refuse(list, "the movie has no header");
  list->creation_time = source.moov->mvhd->creation_time;
  std::vector<track_work_t> works;
  for (uint32_t i = 0; i != source.moov->traks.size(); ++i) {
    track_work_t work{};
    if (describe(source, i, &work)) works.push_back(std::move(work));
  }
  // The first video track leads (one without a keyframe in its range is
  // left out); a movie without video is led by its first track.
  auto boundaries = [&](track_work_t& work) {
    return lead_boundaries(work, static_cast<uint64_t>(target_ms) * work.track.timescale / 1000);
  };
  std::vector<uint32_t> bounds;
  size_t lead = 0;
  for (size_t i = 0; i != works.size() && bounds.empty();) {
    if (!works[i].track.video()) {
      ++i;
      continue;
    }
    bounds = boundaries(works[i]);
    if (!bounds.empty()) {
      lead = i;
    } else {
      works.erase(works.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (bounds.empty() && !works.empty()) bounds = boundaries(works[0]);
  if (bounds.empty()) return refuse(list, "the movie has no track that can be streamed");

  // Every track's first sample at each boundary; a boundary is kept only
  // where every track has samples on both sides, so no segment is empty.
  size_t const m = bounds.size() - 1;
  std::vector<std::vector<uint32_t>> at(works.size(), std::vector<uint32_t>(m + 1));
  for (size_t t = 0; t != works.size(); ++t)
    for (size_t k = 0; k <= m; ++k)
      at[t][k] = t == lead ? bounds[k]
                 : k == 0  ? works[t].start
                 : k == m  ? works[t].end
                           : follower_at(works[lead], bounds[k], works[t]);
  std::vector<size_t> kept = {0};
  for (size_t k = 1; k < m; ++k) {
    bool fits = true;
    for (size_t t = 0; t != works.size() && fits; ++t)
      fits = at[t][k] > at[t][kept.back()] && at[t][k] < works[t].end;
    if (fits) kept.push_back(k);
  }
  kept.push_back(m);
  for (size_t t = 0; t != works.size(); ++t) {
    track_work_t const& work = works[t];
    stream_track_t& track = works[t].track;
    for (size_t k : kept) track.first.push_back(at[t][k]);
    if (track.first.front() >= track.first.back()) return refuse(list, "a track has no samples to stream");
    // Every playlist's timeline starts at 0; each boundary is where its
    // first sample is shown, the end where the last segment's samples stop
    // being shown (or the edit ends them).
    uint32_t const segments = track.segment_count();
    track.time.push_back(0);
    for (uint32_t k = 1; k != segments; ++k)
      track.time.push_back(std::max(static_cast<uint64_t>(std::max<int64_t>(work.shown(track.first[k]), 0)),
                                    track.time.back() + 1));
    uint32_t const last = track.first[segments - 1];
    int64_t const stops = std::min(
        work.place.end,
        work.shown(last) + static_cast<int64_t>(work.reader->time_of(work.end) - work.reader->time_of(last)));
    track.time.push_back(
        std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(stops, 0)), track.time.back() + 1));
    // The fragments start their decoding times at 0 or later; an edit
    // hides what the timeline starts past the first sample's decoding.
    int64_t const lead_in = work.place.shift - static_cast<int64_t>(work.reader->time_of(track.first[0]));
    track.hidden = static_cast<uint64_t>(std::max<int64_t>(lead_in, 0));
    track.decode_offset = static_cast<int64_t>(track.hidden) - work.place.shift;
  }
  for (track_work_t& work : works) list->tracks.push_back(std::move(work.track));
  list->lead = static_cast<uint32_t>(lead);
  add_subtitle_tracks(source, list.get());
  return list;
}

uint64_t segment_sizes_t::bytes() const {
  uint64_t total = sizeof *this;
  for (track_sizes_t const& t : tracks) total += sizeof t + table_bytes(t.bytes) + table_bytes(t.first_bytes);
  return total;
}

std::shared_ptr<segment_sizes_t const> measure_segments(segment_list_t const& list,
                                                        std::vector<track_reader_t*> const& readers) {
  auto sizes = std::make_shared<segment_sizes_t>();
  for (stream_track_t const& track : list.tracks) {
    sizes->tracks.emplace_back();
    track_sizes_t& measured = sizes->tracks.back();
    uint32_t const segments = track.segment_count();
    measured.bytes.assign(segments, 0);
    measured.first_bytes.assign(segments, 0);
    track_reader_t* reader = track.index < readers.size() ? readers[track.index] : nullptr;
    if (!reader) continue;
    uint32_t k = 0;
    reader->read(track.first.front(), track.first.back(), [&](sample_info_t const& sample) {
      while (k + 1 < segments && sample.number >= track.first[k + 1]) ++k;
      if (sample.number == track.first[k]) measured.first_bytes[k] = sample.size;
      measured.bytes[k] += sample.size;
      return true;
    });
    // A segment as sent: its moof and mdat header too, which for a sound
    // or a low-rate picture are a few percent of it. Rounded up: a
    // declared rate is never below the one measured.
    auto bitrate = [&](uint64_t bytes, uint64_t ticks) {
      return static_cast<uint64_t>(
          std::ceil(static_cast<double>(bytes) * 8 * track.timescale / static_cast<double>(ticks)));
    };
    uint64_t total = 0;
    for (uint32_t s = 0; s != segments; ++s) {
      uint64_t const sent = media_segment_head_size(track, s, measured.bytes[s]) + measured.bytes[s];
      total += sent;
      uint64_t const ticks = track.time[s + 1] - track.time[s];
      if (ticks != 0) measured.peak_bitrate = std::max(measured.peak_bitrate, bitrate(sent, ticks));
    }
    uint64_t const ticks = track.time[segments] - track.time[0];
    if (ticks != 0) measured.average_bitrate = bitrate(total, ticks);
    measured.peak_bitrate = std::max(measured.peak_bitrate, measured.average_bitrate);
  }
  return sizes;
}
