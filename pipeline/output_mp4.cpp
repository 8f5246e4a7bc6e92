// Builds the response to an MP4 request: the file's ftyp, a free atom, the
// moov rewritten for the kept samples, an mdat header and one file range of
// media data. Only headers are built in memory.
#define MP4_UNIT "output_mp4"

#include "output_mp4.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "chapters.h"
#include "edit_list.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_io_query.h"
#include "mp4_writer.h"
#include "track_refs.h"
#include "track_timeline.h"

namespace {

// The free atom behind the ftyp: size 35, type, then the text without a
// terminating zero.
char const free_data[] =
    "\0\0\0\x23"
    "free"
    "video served by mod_lumbrel";
constexpr uint32_t free_atom_size = sizeof free_data - 1;
static_assert(free_atom_size == 0x23, "the size field must match the atom");

uint64_t chunk_end(chunk_info_t const& chunk) { return uint64_t{chunk.first_sample} + chunk.sample_count; }

// A track that can be written: it has samples, a media header, sample
// descriptions to go with them, and its chunks cover all of its samples.
bool trak_servable(int verbosity, trak_t const* trak, track_reader_t* samples, unsigned int index) {
  if (!samples || samples->count() == 0) {
    MP4_WARNING(verbosity, "track %u is left out: it has no samples\n", index);
    return false;
  }
  uint32_t const chunk_count = samples->chunk_count();
  bool const chunks = chunk_count != 0 && chunk_end(samples->chunk(chunk_count - 1)) >= samples->count();
  if (!trak->mdia->mdhd || !trak_stbl(trak) || !chunks) {
    MP4_WARNING(verbosity, "track %u is left out: its chunk tables do not describe its samples\n", index);
    return false;
  }
  return true;
}

// Sample-to-chunk and chunk offsets of the kept samples, in one walk over
// the kept chunks from the first one that reaches past s: a new
// sample-to-chunk entry starts where the kept count or the sample
// description changes. The first kept chunk now begins at the first kept
// sample. The tables come from the file as the walk reads them, so
// nothing is sized from an earlier read: a file rewritten meanwhile makes
// other entries, never a write past them.
void trim_stsc_stco(track_reader_t& samples, stsc_t* stsc, stco_t* stco, uint32_t s, uint32_t e) {
  stsc->entries.clear();
  stco->chunk_offsets.clear();
  // trak_servable: the last chunk reaches past every sample.
  if (s != e)
    walk_kept_chunks(
        samples, s, e, samples.chunk_of(s), 0,
        [&](uint32_t, uint32_t, uint32_t kept, uint32_t description) {
          stsc_entry_t entry;
          entry.first_chunk = static_cast<uint32_t>(stco->chunk_offsets.size());
          entry.samples_per_chunk = kept;
          entry.sample_description_index = description;
          stsc->entries.push_back(entry);
          return true;
        },
        [&](uint32_t, chunk_info_t const& chunk) {
          stco->chunk_offsets.push_back(chunk.offset);
          return true;
        });
  if (!stco->chunk_offsets.empty()) stco->chunk_offsets[0] = sample_position(samples, s);
  stsc->entry_count = static_cast<uint32_t>(stsc->entries.size());
  stco->entry_count = static_cast<uint32_t>(stco->chunk_offsets.size());
}

// Sync samples of [s, e), numbered from 1 at the first kept sample.
void trim_stss(track_reader_t& samples, stss_t* stss, uint32_t s, uint32_t e) {
  for (uint32_t j = samples.is_sync(s) ? s : samples.sync_after(s); j < e; j = samples.sync_after(j))
    stss->sample_numbers.push_back(j + 1 - s);
  stss->entry_count = static_cast<uint32_t>(stss->sample_numbers.size());
}

// Where a track's kept samples lie: their byte span [lo, hi) and how many
// bytes they are.
struct span_t {
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  uint64_t bytes = 0;
  void add(span_t const& o) {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
    bytes += o.bytes;
  }
};

// One track that goes into the response, with the records written in
// place of its own: the movie it comes from is never changed.
struct kept_trak_t {
  trak_t const* trak;
  track_reader_t* samples;
  unsigned int index;            // in the movie as read
  uint32_t s;
  uint32_t e;
  tkhd_t tkhd;
  mdhd_t mdhd;
  elst_t elst;
  stts_t stts;
  ctts_t ctts;
  stss_t stss;
  stsc_t stsc;
  stsz_t stsz;
  stco_t stco;
  bool timeline = false;          // cut on its timeline: elst is its own
  bool offsets = false;           // a ctts goes out, as its reader says
  bool syncs = false;             // an stss goes out, as its reader says
  unknown_atoms_t unknown_atoms;  // rebuilt when its references change
  // Its one sample goes out from the answer's own bytes, at leading_at of
  // the bytes ahead of the file's (a timecode restarted at the window).
  bool rewritten = false;
  uint64_t leading_at = 0;
  span_t span;  // of its kept samples in the file (none when rewritten)
  // Set when its tables are made for each stretch sent instead of held.
  std::unique_ptr<made_tables_t> made;
};

// A timecode track of one sample whose frame number is known: the answer
// restarts it at the window's start.
bool restarts_timecode(trak_t const* trak, track_reader_t const& samples, uint32_t s, uint32_t e) {
  return trak_kind(trak) == track_kind_t::timecode && trak->timecode_frame && samples.count() == 1 && s < e;
}

// A text or timecode track of the answer starts where the window does:
// the lead of its first sample before the window is cut off that sample's
// duration instead of hidden by the edit, so that players which read a
// cue's or a chapter's time without the edit list (ffmpeg's chapters, a
// timecode's frame number) place it where the answer shows it. Returns the
// lead in media ticks.
uint64_t cut_lead(kept_trak_t* kept, uint32_t movie_timescale) {
  int64_t const first_media =
      track_timeline_t(&kept->elst, movie_timescale, kept->mdhd.timescale, 0).first_media();
  uint64_t lead = static_cast<uint64_t>(std::max<int64_t>(first_media, 0));
  if (lead == 0 || kept->stts.entry_count == 0) return 0;
  stts_entry_t const first = kept->stts.entries[0];
  lead = std::min<uint64_t>(lead, first.sample_delta != 0 ? first.sample_delta - 1 : 0);
  for (uint32_t j = 0; j != kept->elst.entry_count; ++j) {
    elst_entry_t& edit = kept->elst.entries[j];
    if (edit.media_time >= 0) edit.media_time = std::max<int64_t>(edit.media_time - static_cast<int64_t>(lead), 0);
  }
  // The first sample gets a run of its own.
  auto& entries = kept->stts.entries;
  if (first.sample_count > 1) {
    entries.insert(entries.begin(), first);
    entries[1].sample_count -= 1;
    ++kept->stts.entry_count;
  }
  entries[0].sample_count = 1;
  entries[0].sample_delta = first.sample_delta - static_cast<uint32_t>(lead);
  kept->mdhd.duration = stts_get_duration(&kept->stts);
  return lead;
}

// The timecode sample's frame number moves on by the frames its lead held,
// so that players show the source's timecode at every picture. Its 4 bytes
// are appended to *leading.
void restart_timecode(kept_trak_t* kept, uint64_t lead, std::vector<unsigned char>* leading) {
  // The sample entry's own clock: its time scale, frame duration, frames
  // a second and whether the count wraps at 24 hours.
  uint32_t frame = *kept->trak->timecode_frame;
  stsd_t const* stsd = trak_stbl(kept->trak)->stsd.get();
  sample_entry_t const* entry = stsd && !stsd->entries.empty() ? &stsd->entries[0] : nullptr;
  if (entry && entry->buf && entry->len >= 25 && kept->mdhd.timescale != 0) {
    unsigned char const* b = entry->buf.get();
    uint32_t const flags = read_32(b + 12);
    uint32_t const clock = read_32(b + 16);
    uint32_t const frame_duration = read_32(b + 20);
    uint32_t const per_second = b[24];
    if (clock != 0 && frame_duration != 0) {
      uint64_t const ticks = rescale_time(lead, clock, kept->mdhd.timescale);
      uint64_t frames = (ticks + frame_duration / 2) / frame_duration;
      uint64_t const day = uint64_t{86400} * per_second;
      frames += frame;
      if ((flags & 2) != 0 && day != 0) frames %= day;
      frame = static_cast<uint32_t>(frames);
    }
  }
  kept->leading_at = leading->size();
  for (int shift = 24; shift >= 0; shift -= 8) leading->push_back(static_cast<unsigned char>(frame >> shift));
}

// The number a track goes by in messages: its ID, as players list it.
uint32_t track_number(kept_trak_t const& kept) {
  return kept.trak->tkhd ? kept.trak->tkhd->track_id : kept.index + 1;
}

// The edit list of a kept track whose tables are trimmed; returns the
// track's new duration in movie time. In a cut every track shows the
// window; a whole movie's tracks keep their own edits.
uint64_t kept_edit_list(kept_trak_t* kept, uint32_t movie_timescale, cut_window_t const& window) {
  trak_t const* trak = kept->trak;
  if (window.timeline) {
    kept->timeline = true;
    return timeline_edit_list(trak, *kept->samples, movie_timescale, kept->s, window, &kept->elst);
  }
  // A whole movie's track keeps its own edits, none lasting longer than
  // its media; what they show is the track's length (a sound's priming
  // hidden by its edit is not).
  uint64_t const duration = rescale_time(kept->mdhd.duration, movie_timescale, kept->mdhd.timescale);
  track_timeline_t const timeline = timeline_of_trak(trak, movie_timescale, 0);
  return timeline.whole_edit_list(duration, &kept->elst);
}

// The rate a sound track's times are written at when its own time scale is
// not a multiple of its sample rate (.ismv's 10 MHz): players that count
// an edit in samples, as ffmpeg does, would skip far too much. 0: the
// track keeps its time scale.
uint32_t rescaled_sound_rate(trak_t const* trak) {
  if (trak_kind(trak) != track_kind_t::sound) return 0;
  stsd_t const* stsd = trak_stbl(trak)->stsd.get();
  if (!stsd || stsd->entries.empty()) return 0;
  uint32_t const rate = stsd->entries[0].sample_rate;
  uint32_t const scale = trak->mdia->mdhd->timescale;
  return rate != 0 && scale % rate != 0 ? rate : 0;
}

// The held tables' counts, checked against the kept samples.
void table_counts_checked(int verbosity, kept_trak_t* kept, uint32_t offsets) {
  uint32_t const n = kept->e - kept->s;
  if (stts_get_samples(&kept->stts) != n)
    MP4_WARNING(verbosity, "the kept durations of track %u count %u samples, %u were kept\n",
                track_number(*kept), stts_get_samples(&kept->stts), n);
  if (!kept->offsets) return;
  kept->ctts.entry_count = offsets;
  if (ctts_get_samples(&kept->ctts) != n)
    MP4_WARNING(verbosity, "the kept composition offsets of track %u count %u samples, %u were kept\n",
                track_number(*kept), ctts_get_samples(&kept->ctts), n);
}

// Builds the tables, durations and file span of one kept track in one walk
// over its kept samples; *duration: its new duration in movie time. False,
// with the reason, when a sample lies outside the file (a damaged size or
// offset is refused, never wrapped into the answer).
bool trim_trak(int verbosity, kept_trak_t* kept, uint64_t filesize, uint32_t movie_timescale,
               cut_window_t const& window, uint64_t* duration, mp4_failure_t* failure) {
  trak_t const* trak = kept->trak;
  uint32_t const s = kept->s;
  uint32_t const e = kept->e;
  track_reader_t& samples = *kept->samples;
  uint32_t const scale = trak->mdia->mdhd->timescale;
  uint32_t const rate = rescaled_sound_rate(trak);
  // The per-sample tables in one pass over the kept samples, in the form
  // the reader gives; a made track's counted and marked, not held.
  kept->offsets = samples.has_offsets();
  kept->syncs = samples.has_sync_table();
  if (kept->offsets) kept->ctts.version = samples.signed_offsets() ? 1 : 0;
  kept->stsz.sample_size = samples.constant_size();
  kept->stsz.sample_count = e - s;
  made_tables_t* const made = kept->made.get();
  bool const sizes = kept->stsz.sample_size == 0 && !made;
  if (sizes) kept->stsz.entry_sizes.reserve(e - s);
  // A made track's runs are held while they are few.
  runs_t<stts_entry_t> durations{&kept->stts.entries, &stts_entry_t::sample_delta};
  runs_t<ctts_entry_t> offsets{&kept->ctts.entries, &ctts_entry_t::sample_offset};
  auto const few = [&](auto& runs) {
    if (made && runs.entries && runs.count > made->held_entries()) {
      runs.entries->clear();
      runs.entries->shrink_to_fit();
      runs.entries = nullptr;
    }
  };
  kept_times_t times{rate, scale};
  bool first = true;
  bool inside = true;
  samples.read(s, e, [&](sample_info_t const& sample) {
    if (!kept->rewritten) {
      inside = sample.pos <= filesize && sample.size <= filesize - sample.pos;
      if (!inside) return false;
      kept->span.add({sample.pos, sample.pos + sample.size, sample.size});
    }
    if (first) times.origin = sample.dts;
    first = false;
    uint64_t const before = times.written;
    uint64_t const d = times.duration(sample);
    if (durations.add(d) && made) {
      made->note_run(TABLE_STTS, durations.count - 1, sample.number, before);
      few(durations);
    }
    if (made) made->note_duration(static_cast<uint32_t>(d));  // as its entry holds it
    if (kept->offsets && offsets.add(times.offset(sample)) && made) {
      made->note_run(TABLE_CTTS, offsets.count - 1, sample.number, before);
      few(offsets);
    }
    if (sizes) kept->stsz.entry_sizes.push_back(sample.size);
    return true;
  });
  if (!inside) {
    MP4_FAIL(*failure, verbosity, "the samples of track %u lie outside the file\n", track_number(*kept));
    return false;
  }
  kept->stts.entry_count = durations.entries ? durations.count : 0;
  if (made) {
    made->count_runs(durations.count, kept->offsets ? offsets.count : 0);
    if (durations.entries) made->hold(TABLE_STTS);
    if (kept->offsets && offsets.entries) {
      made->hold(TABLE_CTTS);
      kept->ctts.entry_count = offsets.count;
    }
    made->count_chunks_and_syncs(kept->syncs, &kept->stsc.entries);
    kept->stsc.entry_count = static_cast<uint32_t>(kept->stsc.entries.size());
  } else {
    table_counts_checked(verbosity, kept, offsets.count);
    trim_stsc_stco(samples, &kept->stsc, &kept->stco, s, e);
    if (kept->syncs) trim_stss(samples, &kept->stss, s, e);
  }

  kept->mdhd = *trak->mdia->mdhd;
  if (rate != 0) kept->mdhd.timescale = rate;
  kept->mdhd.duration = made ? made->duration() : stts_get_duration(&kept->stts);
  *duration = kept_edit_list(kept, movie_timescale, window);
  // The edits' media times were placed in the source's ticks.
  if (rate != 0)
    for (elst_entry_t& edit : kept->elst.entries)
      if (edit.media_time > 0)
        edit.media_time = rescale_signed(edit.media_time, rate, scale, rounding_t::nearest);
  if (trak->tkhd) {
    kept->tkhd = *trak->tkhd;
    kept->tkhd.duration = *duration;
  }
  MP4_INFO(verbosity, "the kept track lasts %llu ticks\n", static_cast<unsigned long long>(*duration));
  return true;
}

// What the writer puts out for a kept track.
trak_write_t write_view_of(kept_trak_t const& kept) {
  trak_write_t view = trak_write_of(kept.trak);
  view.tkhd = kept.trak->tkhd ? &kept.tkhd : nullptr;
  view.mdhd = &kept.mdhd;
  if (view.elst || kept.timeline) view.elst = &kept.elst;
  if (kept.unknown_atoms) view.unknown_atoms = kept.unknown_atoms.get();
  view.stts = &kept.stts;
  view.ctts = kept.offsets ? &kept.ctts : nullptr;
  view.stss = kept.syncs ? &kept.stss : nullptr;
  view.stsc = &kept.stsc;
  view.stsz = &kept.stsz;
  view.stco = &kept.stco;
  if (kept.made)
    for (int t = 0; t != TABLE_COUNT; ++t) view.entries[t] = kept.made->entries(static_cast<sample_table_t>(t));
  return view;
}

bool is_media(kept_trak_t const& k) {
  track_kind_t const kind = trak_kind(k.trak);
  return kind == track_kind_t::video || kind == track_kind_t::sound;
}

// Unreferenced bytes one range may carry before the samples outside the
// pictures' and sound's range go as ranges of their own.
constexpr uint64_t UNREFERENCED_IN_ONE_RANGE = 64 << 10;

// The kept media data of a movie without fragments: from the last mdat's
// payload, without the leading bytes that no track needs and the trailing
// ones after the first sample that an end cut excludes, or after the last
// kept sample. Where kept samples lie outside that range (in another mdat,
// or before the last one) the range is their own span. Each track's skip
// counts from its own first sample, so an interleaved movie keeps a little
// more than the kept samples' span; the answers that clients and caches
// already hold are these (tests/reference), so the range stays as it is.
// A fragmented movie's media is the kept samples' span alone (the moofs
// between them go along, unreferenced).
media_piece_t one_range(atom_t const& mdat, bool fragmented, uint64_t skip, uint64_t endpos, span_t const& span) {
  if (fragmented) return {span.lo, span.hi - span.lo};
  uint64_t const payload = mdat.start + (mdat.short_size == 1 ? 16 : 8);
  uint64_t const start = payload <= mdat.end ? std::min(payload + skip, mdat.end) : mdat.end;
  uint64_t const end = endpos != 0 ? endpos : std::min(span.hi, mdat.end);
  if (span.lo < start || span.hi > end || end < start) return {span.lo, span.hi - span.lo};
  return {start, end - start};
}

// Sorted, with pieces that touch or overlap joined.
void join_pieces(std::vector<media_piece_t>* pieces) {
  std::sort(pieces->begin(), pieces->end(),
            [](media_piece_t const& a, media_piece_t const& b) { return a.offset < b.offset; });
  std::vector<media_piece_t> joined;
  for (media_piece_t const& p : *pieces) {
    if (!joined.empty() && p.offset <= joined.back().offset + joined.back().size) {
      media_piece_t& last = joined.back();
      last.size = std::max(last.offset + last.size, p.offset + p.size) - last.offset;
    } else {
      joined.push_back(p);
    }
  }
  *pieces = std::move(joined);
}

// The ranges of the input that the answer's mdat carries, in file order:
// one range (see one_range) unless text or chapter samples lie far from
// the pictures and sound (ffmpeg writes a chapter track's samples at the
// front of the file) and the one range would carry more bytes nothing
// points at than bytes kept, or UNREFERENCED_IN_ONE_RANGE: then such
// samples go as ranges of their own beside the pictures' and sound's
// range, still straight from the file.
bool media_pieces(int verbosity, mp4_context_t const* ctx, bool fragmented,
                  std::vector<kept_trak_t> const& kept, std::vector<media_piece_t>* pieces) {
  atom_t const& mdat = ctx->mdat_atom;
  uint64_t skip = std::numeric_limits<uint64_t>::max();
  uint64_t endpos = 0;
  span_t all;
  span_t media;
  bool others = false;
  for (kept_trak_t const& k : kept) {
    if (k.s == k.e || k.rewritten) continue;  // needs no bytes of the file
    span_t const& span = k.span;
    all.add(span);
    // A text track's few samples lie far apart: the next one can be many
    // seconds of pictures away. Its kept samples only need to be inside.
    if (!is_media(k)) {
      others = true;
      continue;
    }
    media.add(span);
    uint64_t const first = sample_position(*k.samples, k.s);
    uint64_t const origin = sample_position(*k.samples, 0);
    uint64_t const trak_skip = first >= origin ? first - origin : 0;
    skip = std::min(skip, trak_skip);
    MP4_INFO(verbosity, "the track can skip %llu bytes\n", static_cast<unsigned long long>(trak_skip));
    if (k.e < k.samples->count()) {
      uint64_t const next = sample_position(*k.samples, k.e);
      endpos = std::max(endpos, next);
      MP4_INFO(verbosity, "the kept media ends at byte %llu\n", static_cast<unsigned long long>(next));
    }
  }
  if (all.hi == 0) return false;  // no track keeps a sample
  media_piece_t const one = one_range(mdat, fragmented, skip, endpos, all);
  uint64_t const unreferenced = one.size > all.bytes ? one.size - all.bytes : 0;
  pieces->assign(1, one);
  if (!others || media.hi == 0 || (unreferenced <= all.bytes && unreferenced <= UNREFERENCED_IN_ONE_RANGE))
    return true;
  // The pictures' and sound's range, and the other samples outside it.
  media_piece_t const main = one_range(mdat, fragmented, skip, endpos, media);
  pieces->assign(1, main);
  for (kept_trak_t const& k : kept) {
    if (k.s == k.e || k.rewritten || is_media(k)) continue;
    k.samples->read(k.s, k.e, [&](sample_info_t const& sample) {
      if (sample.pos < main.offset || sample.pos + sample.size > main.offset + main.size)
        pieces->push_back({sample.pos, sample.size});
      return true;
    });
  }
  join_pieces(pieces);
  MP4_INFO(verbosity, "the kept samples go as %zu ranges of the file\n", pieces->size());
  return true;
}

// Track references name kept tracks only: a reference to a track left out
// would point at nothing.
void keep_references_to_kept(std::vector<kept_trak_t>* kept) {
  std::vector<uint32_t> ids;
  for (kept_trak_t const& k : *kept)
    if (k.trak->tkhd) ids.push_back(k.trak->tkhd->track_id);
  for (kept_trak_t& k : *kept) k.unknown_atoms = references_to(k.trak->unknown_atoms.get(), ids);
}

// A track of so many samples that its tables are made for each stretch of
// the moov sent: pictures or sound (a text or timecode track's first
// sample may be cut short, which only held tables do).
bool made_for_stretches(piecewise_t const& piecewise, kept_trak_t const& k) {
  return piecewise.samples != 0 && k.e - k.s >= piecewise.samples && is_media(k) && !k.rewritten;
}

// Largest chunk offset of the kept chunks, before shifting.
uint64_t max_chunk_offset(stco_t const* stco) {
  uint64_t v = 0;
  for (uint32_t j = 0; j != stco->entry_count; ++j) v = std::max(v, stco->chunk_offsets[j]);
  return v;
}

}  // namespace

int write_trimmed_moov(movie_source_t const& source, unsigned int const* start_sample,
                       unsigned int const* end_sample, cut_window_t const& window, uint64_t max_moov_size,
                       std::shared_ptr<written_moov_t const>* written, mp4_failure_t* failure) {
  mp4_context_t const* ctx = source.context;
  int const verbosity = source.verbosity;
  moov_t const* moov = ctx->moov.get();
  if (!moov || !moov->mvhd) return 0;
  uint32_t const movie_timescale = moov->mvhd->timescale;
  uint64_t const head_size = source.ftyp_size + free_atom_size;

  // The tracks that go out; the others are left out of the answer.
  std::vector<kept_trak_t> kept;
  unsigned int const track_count = static_cast<uint32_t>(moov->traks.size());
  for (unsigned int i = 0; i != track_count; ++i) {
    trak_t const* trak = moov->traks[i].get();
    track_reader_t* samples = source.tracks[i];
    if (!trak || !trak_servable(verbosity, trak, samples, i)) continue;
    uint32_t const e = std::min<uint32_t>(end_sample[i], samples->count());
    uint32_t const s = std::min<uint32_t>(start_sample[i], e);
    kept.emplace_back();
    kept.back().trak = trak;
    kept.back().samples = samples;
    kept.back().index = i;
    kept.back().s = s;
    kept.back().e = e;
    kept.back().rewritten = restarts_timecode(trak, *samples, s, e);
    if (made_for_stretches(source.piecewise, kept.back())) {
      uint32_t const rate = rescaled_sound_rate(trak);
      kept.back().made = std::make_unique<made_tables_t>(
          *samples, s, e, kept_times_t{rate, trak->mdia->mdhd->timescale}, source.piecewise);
    }
  }
  if (kept.empty()) return 0;

  uint64_t movie_duration = 0;
  std::vector<unsigned char> leading;
  for (kept_trak_t& k : kept) {
    uint64_t duration = 0;
    if (!trim_trak(verbosity, &k, source.filesize, movie_timescale, window, &duration, failure)) return 0;
    movie_duration = std::max(movie_duration, duration);
    track_kind_t const kind = trak_kind(k.trak);
    uint64_t const lead =
        k.timeline && k.s < k.e && (kind == track_kind_t::text || kind == track_kind_t::timecode)
            ? cut_lead(&k, movie_timescale)
            : 0;
    if (k.rewritten) restart_timecode(&k, lead, &leading);
  }
  // The file ranges of the kept samples, from the spans the trims found.
  std::vector<media_piece_t> pieces;
  if (!media_pieces(verbosity, ctx, source.fragmented, kept, &pieces)) return 0;
  uint64_t file_bytes = 0;
  for (media_piece_t const& p : pieces) {
    if (p.offset > source.filesize || p.size > source.filesize - p.offset) {
      MP4_FAIL(*failure, verbosity, "%s", "the samples lie beyond the end of the file\n");
      return 0;
    }
    file_bytes += p.size;
  }

  keep_references_to_kept(&kept);
  unknown_atoms_t const chapters = chapters_for(moov->unknown_atoms.get(), window, movie_timescale);
  mvhd_t mvhd = *moov->mvhd;
  mvhd.duration = movie_duration;
  if (source.creation_time != 0) {
    mvhd.creation_time = mvhd.modification_time = source.creation_time;
    if (source.creation_time > std::numeric_limits<uint32_t>::max()) mvhd.version = 1;
  }
  MP4_INFO(verbosity, "the answer lasts %.2f seconds\n",
           static_cast<double>(static_cast<float>(movie_duration) / static_cast<float>(movie_timescale)));

  // The answer keeps only the tracks that go out, in their order, and no
  // movie extends: no fragments follow it.
  moov_write_t view;
  view.moov = moov;
  view.mvhd = &mvhd;
  view.mvex = source.fragmented ? nullptr : moov->mvex.get();
  view.unknown_atoms = chapters.get();
  for (kept_trak_t const& k : kept) view.traks.push_back(write_view_of(k));

  // An mdat whose size does not fit 32 bits takes the 16-byte header. The
  // rewritten samples come first in it, then the file's bytes.
  uint64_t const media_size = leading.size() + file_bytes;
  bool const large_mdat = media_size > std::numeric_limits<uint32_t>::max() - 8;
  uint64_t const mdat_header_size = large_mdat ? 16 : 8;

  // Chunk offsets become places in the mdat's payload; the payload's own
  // place follows once the moov's size is known.
  std::vector<uint64_t> max_offsets;
  payload_map_t const payload(pieces, leading.size());
  for (kept_trak_t& k : kept) {
    stco_t* stco = &k.stco;
    uint64_t largest = 0;
    if (k.made) {
      if (!k.made->place_chunks(payload, &largest)) {
        MP4_FAIL(*failure, verbosity, "a chunk of track %u lies outside the answer's media\n", track_number(k));
        return 0;
      }
      max_offsets.push_back(largest);
      continue;
    }
    for (uint32_t j = 0; j != stco->entry_count; ++j) {
      if (k.rewritten) {
        stco->chunk_offsets[j] = k.leading_at;
      } else if (!payload.at(stco->chunk_offsets[j], &stco->chunk_offsets[j])) {
        MP4_FAIL(*failure, verbosity, "a chunk of track %u lies outside the answer's media\n",
                 track_number(k));
        return 0;
      }
    }
    max_offsets.push_back(max_chunk_offset(stco));
  }
  // The shift depends on the moov's size, which grows when a track's
  // offsets move to 64-bit entries: repeat until no further track needs
  // them (each round switches at least one track, so it ends).
  MP4_INFO(verbosity, "%s", "moov: writing header\n");
  uint64_t moov_size = 0;
  uint64_t shift = 0;
  for (bool changed = true; changed;) {
    changed = false;
    moov_size = moov_write_view(view, nullptr);
    shift = head_size + moov_size + mdat_header_size;
    for (size_t j = 0; j != kept.size(); ++j) {
      stco_t* stco = &kept[j].stco;
      uint32_t const chunks = kept[j].made ? kept[j].made->chunk_count() : stco->entry_count;
      if (stco->co64 || chunks == 0) continue;
      if (max_offsets[j] + shift > std::numeric_limits<uint32_t>::max()) {
        stco->co64 = true;
        changed = true;
      }
    }
  }
  if (moov_size > std::numeric_limits<uint32_t>::max()) {
    MP4_FAIL(*failure, verbosity, "%s", "the rewritten moov does not fit 32 bits\n");
    return 0;
  }
  if (moov_size > max_moov_size) {
    MP4_FAIL(*failure, verbosity, "the moov of this cut takes %llu bytes, more than the %llu allowed\n",
             static_cast<unsigned long long>(moov_size), static_cast<unsigned long long>(max_moov_size));
    return 0;
  }
  MP4_INFO(verbosity, "shifting offsets by %llu\n", static_cast<unsigned long long>(shift));
  bool laid_out = false;
  for (kept_trak_t& k : kept) {
    if (k.made) {
      k.made->shift_chunks(shift, k.stco.co64);
      laid_out = true;
    }
    for (uint32_t j = 0; j != k.stco.entry_count; ++j) k.stco.chunk_offsets[j] += shift;
  }

  auto answer = std::make_shared<written_moov_t>();
  uint64_t bytes = 0;
  if (laid_out) {
    answer->layout = std::make_unique<moov_layout_t>();
    if (moov_lay_out(view, answer->layout.get())) bytes = answer->layout->size();
    for (kept_trak_t& k : kept)
      if (k.made) answer->made.push_back(std::move(k.made));
  } else {
    answer->moov.allocate(static_cast<size_t>(moov_size));
    bytes = moov_write_view(view, answer->moov.writable());
  }
  if (bytes != moov_size) {
    MP4_FAIL(*failure, verbosity, "the moov was written with %llu bytes, %llu expected\n",
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(moov_size));
    return 0;
  }
  if (!laid_out && !answer->moov.seal()) {
    MP4_FAIL(*failure, verbosity, "%s", "the written moov cannot be sealed\n");
    return 0;
  }
  MP4_INFO(verbosity, "the mdat starts with the file's byte %llu and takes %llu bytes\n", static_cast<unsigned long long>(pieces.front().offset),
           static_cast<unsigned long long>(media_size + mdat_header_size));
  answer->leading = std::move(leading);
  answer->media = std::move(pieces);
  answer->large_mdat = large_mdat;
  *written = std::move(answer);
  return 1;
}

void append_trimmed_answer(movie_source_t const& source, std::shared_ptr<written_moov_t const> const& written,
                           bucket_t** buckets, mp4_split_options_t const* options, piece_buckets_t const& pieces,
                           generated_t const& made_moov) {
  // File type, with the free atom right behind it.
  std::vector<unsigned char> head(source.ftyp_size + free_atom_size);
  if (source.ftyp_size != 0) memcpy(head.data(), source.ftyp, source.ftyp_size);
  memcpy(head.data() + source.ftyp_size, free_data, free_atom_size);

  atom_t mdat;
  mdat.type = MP4_FOURCC('m', 'd', 'a', 't');
  mdat.short_size = options->adaptive || !written->large_mdat ? 0 : 1;
  mdat.size = options->adaptive ? 8 : written->leading.size() + written->media_bytes() + (written->large_mdat ? 16 : 8);
  unsigned char mdat_header[16];
  int const mdat_header_written = mp4_atom_write_header(mdat_header, &mdat);

  bucket_insert_tail(buckets, bucket_init_memory(head.data(), head.size()));
  // The moov goes out as it was written, shared with the cache of repeats,
  // or made a stretch at a time as it is sent.
  if (written->layout)
    bucket_insert_tail(buckets, bucket_init_generated(made_moov, 0, written->layout->size()));
  else
    bucket_insert_tail(buckets, bucket_init_shared(shared_bytes_t(written, &written->moov)));
  bucket_insert_tail(buckets, bucket_init_memory(mdat_header, static_cast<uint64_t>(mdat_header_written)));
  if (!options->adaptive && !written->leading.empty())
    bucket_insert_tail(buckets, bucket_init_memory(written->leading.data(), written->leading.size()));
  if (!options->adaptive)
    for (media_piece_t const& p : written->media) {
      if (p.size == 0) continue;
      if (pieces)
        pieces(p, buckets);
      else
        bucket_insert_tail(buckets, bucket_init_file(p.offset, p.size));
    }
}
