// Builds the response to an MP4 request: the file's ftyp, a free atom, the
// moov rewritten for the kept samples, an mdat header and one file range of
// media data. Only headers are built in memory.
#define MP4_UNIT "output_mp4"

#include "output_mp4.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_io_query.h"
#include "mp4_writer.h"
#include "output_mp4_fragment.h"

namespace {

// The free atom behind the ftyp: size 35, type, then the text without a
// terminating zero.
char const free_data[] =
    "\0\0\0\x23"
    "free"
    "video served by mod_lumbrel";
constexpr uint32_t free_atom_size = sizeof free_data - 1;
static_assert(free_atom_size == 0x23, "the size field must match the atom");

uint64_t chunk_end(trak_chunk_t const& chunk) { return uint64_t{chunk.first_sample} + chunk.sample_count; }

// Samples of the chunk inside [s, e).
uint32_t kept_in_chunk(trak_chunk_t const& chunk, uint32_t s, uint32_t e) {
  uint64_t const lo = std::max<uint64_t>(chunk.first_sample, s);
  uint64_t const hi = std::min<uint64_t>(chunk_end(chunk), e);
  return hi > lo ? static_cast<uint32_t>(hi - lo) : 0;
}

// A track that can be written: the sample tables that the rewrite needs are
// there, and its chunk table covers all of its samples (tracks whose
// samples come from fragments have no chunk table).
bool trak_servable(mp4_context_t const* ctx, trak_t* trak, unsigned int index) {
  stbl_t* stbl = trak_stbl(trak);
  if (trak->sample_count == 0 || trak->samples.size() <= trak->sample_count) {
    MP4_WARNING(ctx->verbosity, "Trak %u contains no samples. Maybe a fragmented file?\n", index);
    return false;
  }
  bool const tables = trak->mdia->mdhd && stbl && stbl->stts && stbl->stsc && stbl->stsz && stbl->stco;
  bool const chunks = trak->chunk_count != 0 && trak->chunks.size() >= trak->chunk_count &&
                      chunk_end(trak->chunks[trak->chunk_count - 1]) >= trak->sample_count;
  if (!tables || !chunks) {
    MP4_WARNING(ctx->verbosity, "Trak %u is left out: its chunk tables do not describe its samples\n", index);
    return false;
  }
  return true;
}

// Runs of equal per-sample values over [s, e), stored from the first slot:
// each entry is {sample_count, value}. Returns the number of entries.
template <class Entry, class ValueOf>
uint32_t runs_from_index(std::vector<Entry>* entries, uint32_t Entry::*value, uint32_t s, uint32_t e,
                         ValueOf value_of) {
  uint32_t runs = 0;
  for (uint32_t j = s; j < e; ++j)
    if (j == s || value_of(j) != value_of(j - 1)) ++runs;
  if (entries->size() < runs) entries->resize(runs);
  uint32_t k = 0;
  for (uint32_t j = s; j < e; ++j) {
    if (j != s && value_of(j) == value_of(j - 1)) {
      ++(*entries)[k - 1].sample_count;
    } else {
      (*entries)[k].sample_count = 1;
      (*entries)[k].*value = static_cast<uint32_t>(value_of(j));
      ++k;
    }
  }
  return k;
}

// Decoding times of the kept samples, with the count check of the rebuild.
void trim_stts(mp4_context_t const* ctx, trak_t* trak, stts_t* stts, uint32_t s, uint32_t e) {
  stts_from_index(trak, stts, s, e);
  if (stts_get_samples(stts) != e - s)
    MP4_WARNING(ctx->verbosity, "ERROR: stts_get_samples=%d, should be %d\n",
                static_cast<int>(stts_get_samples(stts)), static_cast<int>(e - s));
}

// Composition offsets of the kept samples. The table can need more entries
// than it was read with (one more when it covered fewer samples than the
// track); the rebuild makes room first.
void trim_ctts(mp4_context_t const* ctx, trak_t* trak, ctts_t* ctts, uint32_t s, uint32_t e) {
  ctts_from_index(trak, ctts, s, e);
  if (ctts_get_samples(ctts) != e - s)
    MP4_WARNING(ctx->verbosity, "ERROR: ctts_get_samples=%d, should be %d\n",
                static_cast<int>(ctts_get_samples(ctts)), static_cast<int>(e - s));
}

// Walks the kept chunks from the start chunk c and calls emit(first_chunk,
// samples_per_chunk, sample_description_index) for each sample-to-chunk
// entry: a new entry starts where the kept count or the sample description
// changes. Returns the index of the last kept chunk.
template <class Emit>
uint32_t walk_kept_chunks(trak_t const* trak, uint32_t c, uint32_t s, uint32_t e, Emit emit) {
  auto const& chunks = trak->chunks;
  uint32_t count = kept_in_chunk(chunks[c], s, e);
  uint32_t description = chunks[c].sample_description_index;
  emit(0, count, description);
  uint32_t last = c;
  for (uint32_t k = c + 1; k < trak->chunk_count && chunk_end(chunks[last]) < e; ++k) {
    uint32_t const kept = kept_in_chunk(chunks[k], s, e);
    if (kept != count || chunks[k].sample_description_index != description) {
      count = kept;
      description = chunks[k].sample_description_index;
      emit(k - c, count, description);
    }
    last = k;
  }
  return last;
}

// Sample-to-chunk and chunk offsets of the kept samples. The first kept
// chunk now begins at the first kept sample. A rebuilt table can need two
// entries more than the input had (a partial first and last chunk), so
// room is made first.
void trim_stsc_stco(trak_t* trak, stsc_t* stsc, stco_t* stco, uint32_t s, uint32_t e) {
  stsc->entry_count = 0;
  stco->entry_count = 0;
  if (s == e) return;
  uint32_t c = 0;
  while (chunk_end(trak->chunks[c]) <= s) ++c;  // trak_servable: the last chunk reaches past s
  uint32_t entries = 0;
  uint32_t const last =
      walk_kept_chunks(trak, c, s, e, [&entries](uint32_t, uint32_t, uint32_t) { ++entries; });
  if (stsc->entries.size() < entries) stsc->entries.resize(entries);
  uint32_t k = 0;
  walk_kept_chunks(trak, c, s, e, [stsc, &k](uint32_t first_chunk, uint32_t count, uint32_t description) {
    stsc->entries[k].first_chunk = first_chunk;
    stsc->entries[k].samples_per_chunk = count;
    stsc->entries[k].sample_description_index = description;
    ++k;
  });
  stsc->entry_count = k;

  uint32_t const kept_chunks = last - c + 1;
  if (stco->chunk_offsets.size() < kept_chunks) stco->chunk_offsets.resize(kept_chunks);
  for (uint32_t j = 0; j != kept_chunks; ++j) stco->chunk_offsets[j] = trak->chunks[c + j].offset;
  stco->chunk_offsets[0] = trak->samples[s].pos;
  stco->entry_count = kept_chunks;
}

// Sync samples: the 1-based numbers m with s < m <= e, renumbered from the
// first kept sample.
void trim_stss(stss_t* stss, uint32_t s, uint32_t e) {
  uint32_t const count = std::min<uint64_t>(stss->entry_count, stss->sample_numbers.size());
  uint32_t k = 0;
  for (uint32_t j = 0; j != count; ++j) {
    uint32_t const m = stss->sample_numbers[j];
    if (m > s && m <= e) stss->sample_numbers[k++] = m - s;
  }
  stss->entry_count = k;
}

void trim_stsz(trak_t const* trak, stsz_t* stsz, uint32_t s, uint32_t e) {
  uint32_t const n = e - s;
  if (stsz->sample_size == 0) {
    // The index holds the sizes the table was read with.
    if (stsz->entry_sizes.size() < n) stsz->entry_sizes.resize(n);
    for (uint32_t j = 0; j != n; ++j) stsz->entry_sizes[j] = trak->samples[s + j].size;
  }
  stsz->sample_count = n;
}

// Edit segments may not outlast the trimmed media; empty edits and the
// media times are kept.
void cut_edit_list(trak_t* trak, uint64_t duration) {
  if (!trak->edts || !trak->edts->elst) return;
  elst_t* elst = trak->edts->elst.get();
  uint32_t const count = std::min<uint64_t>(elst->entry_count, elst->entries.size());
  for (uint32_t j = 0; j != count; ++j) {
    elst_entry_t& entry = elst->entries[j];
    if (entry.media_time != -1 && entry.segment_duration > duration) entry.segment_duration = duration;
  }
}

// One track that goes into the response.
struct kept_trak_t {
  trak_t* trak;
  unsigned int index;  // in the movie as read
  uint32_t s;
  uint32_t e;
};

// Byte span [lo, hi) of the kept samples of a track with a non-empty range.
void kept_span(trak_t const* trak, uint32_t s, uint32_t e, uint64_t* lo, uint64_t* hi) {
  for (uint32_t j = s; j < e; ++j) {
    trak_sample_t const& sample = trak->samples[j];
    *lo = std::min(*lo, sample.pos);
    *hi = std::max(*hi, sample.pos + sample.size);
  }
}

// Rewrites the tables and durations of one track; returns its new duration
// in movie time.
uint64_t trim_trak(mp4_context_t const* ctx, kept_trak_t const& kept, uint32_t movie_timescale) {
  trak_t* trak = kept.trak;
  stbl_t* stbl = trak_stbl(trak);
  trim_stts(ctx, trak, stbl->stts.get(), kept.s, kept.e);
  if (stbl->ctts) trim_ctts(ctx, trak, stbl->ctts.get(), kept.s, kept.e);
  trim_stsc_stco(trak, stbl->stsc.get(), stbl->stco.get(), kept.s, kept.e);
  if (stbl->stss) trim_stss(stbl->stss.get(), kept.s, kept.e);
  trim_stsz(trak, stbl->stsz.get(), kept.s, kept.e);

  mdhd_t* mdhd = trak->mdia->mdhd.get();
  mdhd->duration = stts_get_duration(stbl->stts.get());
  uint64_t const duration = trak_time_to_moov_time(mdhd->duration, movie_timescale, mdhd->timescale);
  if (trak->tkhd) trak->tkhd->duration = duration;
  MP4_INFO(ctx->verbosity, "trak: new_duration=%llu\n", static_cast<unsigned long long>(duration));
  cut_edit_list(trak, duration);
  return duration;
}

// The byte range of the input that the response's mdat carries.
struct media_range_t {
  uint64_t start;
  uint64_t end;
};

// The kept media data: from the last mdat's payload, without the leading
// bytes that no track needs and the trailing ones after the first sample
// that an end cut excludes. Where kept samples lie outside that range (in
// another mdat, or before the last one) the range is their own span.
bool media_range(mp4_context_t const* ctx, std::vector<kept_trak_t> const& kept, media_range_t* range) {
  atom_t const& mdat = ctx->mdat_atom;
  uint64_t const payload = mdat.start + (mdat.short_size == 1 ? 16 : 8);
  uint64_t skip = std::numeric_limits<uint64_t>::max();
  uint64_t endpos = 0;
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (kept_trak_t const& k : kept) {
    if (k.s == k.e) continue;  // needs no bytes
    trak_t const* trak = k.trak;
    uint64_t const first = trak->samples[k.s].pos;
    uint64_t const origin = trak->samples[0].pos;
    uint64_t const trak_skip = first >= origin ? first - origin : 0;
    skip = std::min(skip, trak_skip);
    MP4_INFO(ctx->verbosity, "Trak can skip %llu bytes\n", static_cast<unsigned long long>(trak_skip));
    if (k.e < trak->sample_count) {
      uint64_t const next = trak->samples[k.e].pos;
      endpos = std::max(endpos, next);
      MP4_INFO(ctx->verbosity, "New endpos=%llu\n", static_cast<unsigned long long>(next));
      MP4_INFO(ctx->verbosity, "Trak can skip %llu bytes at end\n",
               static_cast<unsigned long long>(mdat.start + mdat.size - endpos));
    }
    kept_span(trak, k.s, k.e, &lo, &hi);
  }
  if (hi == 0) return false;  // no track keeps a sample

  range->start = payload <= mdat.end ? std::min(payload + skip, mdat.end) : mdat.end;
  range->end = endpos != 0 ? endpos : mdat.end;
  if (endpos != 0)
    MP4_INFO(ctx->verbosity, "mdat_size=%lld end_offset=%lld\n", static_cast<long long>(mdat.size),
             static_cast<long long>(endpos));
  if (lo < range->start || hi > range->end || range->end < range->start) {
    MP4_INFO(ctx->verbosity, "kept samples lie outside the last mdat: serving bytes %llu to %llu\n",
             static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    range->start = lo;
    range->end = hi;
  }
  return true;
}

uint64_t file_size_of(FILE* file) {
  struct stat st;
  if (!file || fstat(fileno(file), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Largest chunk offset of the kept chunks, before shifting.
uint64_t max_chunk_offset(stco_t const* stco) {
  uint64_t v = 0;
  for (uint32_t j = 0; j != stco->entry_count; ++j) v = std::max(v, stco->chunk_offsets[j]);
  return v;
}

}  // namespace

void stts_from_index(trak_t const* trak, stts_t* stts, uint32_t s, uint32_t e) {
  auto const& samples = trak->samples;
  stts->entry_count = runs_from_index(&stts->entries, &stts_entry_t::sample_delta, s, e,
                                      [&samples](uint32_t j) { return samples[j + 1].pts - samples[j].pts; });
}

void ctts_from_index(trak_t const* trak, ctts_t* ctts, uint32_t s, uint32_t e) {
  auto const& samples = trak->samples;
  ctts->entry_count = runs_from_index(&ctts->entries, &ctts_entry_t::sample_offset, s, e,
                                      [&samples](uint32_t j) { return samples[j].cto; });
}

int output_mp4(mp4_context_t* ctx, unsigned int const* start_sample, unsigned int const* end_sample,
               bucket_t** buckets, mp4_split_options_t const* options) {
  moov_t* moov = ctx->moov.get();
  if (!moov || !moov->mvhd) return 0;
  if (options->output_format != OUTPUT_FORMAT_MP4) return 0;  // only MP4 is produced
  uint32_t const movie_timescale = moov->mvhd->timescale;

  // File type, with the free atom right behind it.
  uint64_t const ftyp_size = ctx->ftyp_atom.size;
  uint64_t const head_size = ftyp_size + free_atom_size;
  std::vector<unsigned char> head(head_size);
  if (ftyp_size != 0) {
    if (fseeko(ctx->infile, static_cast<off_t>(ctx->ftyp_atom.start), SEEK_SET) != 0 ||
        fread(head.data(), 1, ftyp_size, ctx->infile) != ftyp_size) {
      MP4_ERROR(ctx->verbosity, "%s", "Error reading ftyp atom\n");
      return 0;
    }
  }
  memcpy(head.data() + ftyp_size, free_data, free_atom_size);

  // A fragmented movie goes out as one progressive movie.
  bool const fragmented = moov_is_fragmented(moov);
  if (fragmented && !moov_tables_from_index(ctx, moov, file_size_of(ctx->infile))) return 0;

  // The tracks that go out; the others are taken out of the movie.
  std::vector<kept_trak_t> kept;
  unsigned int const track_count = std::min(moov->track_count, MAX_TRACKS);
  for (unsigned int i = 0; i != track_count; ++i) {
    trak_t* trak = moov->traks[i].get();
    if (!trak || !trak_servable(ctx, trak, i)) continue;
    uint32_t const e = std::min<uint32_t>(end_sample[i], trak->sample_count);
    uint32_t const s = std::min<uint32_t>(start_sample[i], e);
    kept.push_back({trak, i, s, e});
  }
  if (kept.empty()) return 0;

  media_range_t range;
  if (!media_range(ctx, kept, &range)) return 0;
  if (fragmented && !moov_kept_span(moov, start_sample, end_sample, &range.start, &range.end)) return 0;
  if (range.end > file_size_of(ctx->infile)) {
    MP4_ERROR(ctx->verbosity, "%s", "Error: the samples lie beyond the end of the file\n");
    return 0;
  }

  uint64_t movie_duration = 0;
  for (kept_trak_t const& k : kept)
    movie_duration = std::max(movie_duration, trim_trak(ctx, k, movie_timescale));
  moov->mvhd->duration = movie_duration;
  MP4_INFO(ctx->verbosity, "moov: new_duration=%.2f seconds\n",
           static_cast<double>(static_cast<float>(movie_duration) / static_cast<float>(movie_timescale)));

  // The movie keeps only the tracks that go out, in their order.
  std::array<std::unique_ptr<trak_t>, MAX_TRACKS> traks;
  for (size_t j = 0; j != kept.size(); ++j) traks[j] = std::move(moov->traks[kept[j].index]);
  moov->traks = std::move(traks);
  moov->track_count = static_cast<uint32_t>(kept.size());

  // An mdat whose size does not fit 32 bits takes the 16-byte header.
  uint64_t const media_size = range.end - range.start;
  bool const large_mdat = media_size > std::numeric_limits<uint32_t>::max() - 8;
  uint64_t const mdat_header_size = large_mdat ? 16 : 8;

  // The shift depends on the moov's size, which grows when a track's
  // offsets move to 64-bit entries: repeat until no further track needs
  // them (each round switches at least one track, so it ends).
  std::vector<uint64_t> max_offsets;
  for (kept_trak_t const& k : kept) {
    stco_t* stco = trak_stbl(k.trak)->stco.get();
    stco->co64 = false;
    max_offsets.push_back(max_chunk_offset(stco));
  }
  MP4_INFO(ctx->verbosity, "%s", "moov: writing header\n");
  uint64_t moov_size = 0;
  int64_t shift = 0;
  for (bool changed = true; changed;) {
    changed = false;
    moov_size = moov_write_size(moov);
    uint64_t const media_start = head_size + moov_size + mdat_header_size;
    shift = static_cast<int64_t>(media_start - range.start);
    for (size_t j = 0; j != kept.size(); ++j) {
      stco_t* stco = trak_stbl(kept[j].trak)->stco.get();
      if (stco->co64 || stco->entry_count == 0) continue;
      if (max_offsets[j] + static_cast<uint64_t>(shift) > std::numeric_limits<uint32_t>::max()) {
        stco->co64 = true;
        changed = true;
      }
    }
  }
  if (moov_size > std::numeric_limits<uint32_t>::max()) {
    MP4_ERROR(ctx->verbosity, "%s", "Error: the rewritten moov does not fit 32 bits\n");
    return 0;
  }

  std::vector<unsigned char> moov_buffer(moov_size);
  uint64_t const written = moov_write(moov, moov_buffer.data());
  if (written != moov_size) {
    MP4_ERROR(ctx->verbosity, "Error: moov written with %llu bytes, %llu expected\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(moov_size));
    return 0;
  }
  MP4_INFO(ctx->verbosity, "shifting offsets by %lld\n", static_cast<long long>(shift));
  for (kept_trak_t const& k : kept) stco_shift_offsets(trak_stbl(k.trak)->stco.get(), shift);

  uint64_t const mdat_size = media_size + mdat_header_size;
  MP4_INFO(ctx->verbosity, "mdat_bucket(%lld, %lld)\n", static_cast<long long>(range.start),
           static_cast<long long>(mdat_size));

  atom_t mdat;
  mdat.type = MP4_FOURCC('m', 'd', 'a', 't');
  mdat.short_size = options->adaptive || !large_mdat ? 0 : 1;
  mdat.size = options->adaptive ? 8 : mdat_size;
  unsigned char mdat_header[16];
  int const mdat_header_written = mp4_atom_write_header(mdat_header, &mdat);

  bucket_insert_tail(buckets, bucket_init_memory(head.data(), head.size()));
  bucket_insert_tail(buckets, bucket_init_memory(moov_buffer.data(), moov_size));
  bucket_insert_tail(buckets, bucket_init_memory(mdat_header, static_cast<uint64_t>(mdat_header_written)));
  if (!options->adaptive && media_size != 0)
    bucket_insert_tail(buckets, bucket_init_file(range.start, media_size));
  return 1;
}
