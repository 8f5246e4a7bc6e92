// Expands each track's run-length sample tables into a flat chunk table
// and a per-sample index closed by a sentinel: what a fragmented movie's
// samples join, and what the plain road cuts on. Damaged tables give a
// shorter index, never a write outside it.
#define MP4_UNIT "mp4_reader"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "mp4_io.h"
#include "mp4_io_query.h"
#include "mp4_reader.h"

namespace {

int verbosity_of(mp4_context_t const* ctx) { return ctx ? ctx->verbosity : 0; }

// Size of the open media file; 0 when there is none to ask.
uint64_t file_bytes(mp4_context_t const* ctx) {
  struct stat st;
  if (!ctx || !ctx->infile || fstat(fileno(ctx->infile), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Samples a time or offset table describes, summed without wrapping.
template <typename Table>
uint64_t run_samples(Table const* table) {
  uint64_t total = 0;
  for (size_t i = 0; i != table_size(table->entry_count, table->entries); ++i)
    total += table->entries[i].sample_count;
  return total;
}
uint64_t stts_samples(stts_t const* stts) { return run_samples(stts); }


// Samples that consumers may read (the sentinel excluded); 0 for a track
// that got no index.
uint32_t indexed_samples(trak_t const* trak) {
  return trak->samples.size() > trak->sample_count ? trak->sample_count : 0;
}

// Chunk offsets and the stsc runs (walked back to front). Chunks before the
// first run hold no samples. Returns the samples the chunks describe.
uint64_t build_chunks(trak_t* trak, stco_t const* stco, stsc_t const* stsc) {
  size_t const chunks = table_size(stco->entry_count, stco->chunk_offsets);
  trak->chunks.assign(chunks, trak_chunk_t{});
  trak->chunk_count = static_cast<uint32_t>(chunks);
  for (size_t j = 0; j != chunks; ++j) trak->chunks[j].offset = stco->chunk_offsets[j];

  // Each run ends where the next one begins. The bound only moves down, so
  // runs out of order neither reach past the table nor reopen chunks that a
  // later run already took.
  uint64_t bound = chunks;
  for (size_t i = table_size(stsc->entry_count, stsc->entries); i-- != 0;) {
    stsc_entry_t const& entry = stsc->entries[i];
    for (uint64_t j = entry.first_chunk; j < bound; ++j) {
      trak->chunks[j].sample_count = entry.samples_per_chunk;
      trak->chunks[j].sample_description_index = entry.sample_description_index;
    }
    bound = std::min<uint64_t>(bound, entry.first_chunk);
  }

  uint64_t total = 0;
  for (trak_chunk_t const& chunk : trak->chunks) total += chunk.sample_count;
  return total;
}

// How many samples the track has: the smallest count its tables agree on.
// The size entries present (or, for a constant size, the bytes the file has
// room for), the chunk runs and the decoding times each bound it, so that a
// damaged count in one table cannot ask for gigabytes.
uint32_t sample_total(mp4_context_t const* ctx, stbl_t const* stbl, uint64_t chunk_total) {
  stsz_t const* stsz = stbl->stsz.get();
  uint64_t count;
  if (stsz->sample_size != 0) {
    count = chunk_total;
    uint64_t const bytes = file_bytes(ctx);
    if (bytes != 0) count = std::min<uint64_t>(count, bytes / stsz->sample_size);
  } else {
    count = table_size(stsz->sample_count, stsz->entry_sizes);
  }
  count = std::min({count, chunk_total, stts_samples(stbl->stts.get())});
  return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX - 1));  // room for the sentinel
}

void fill_sizes(trak_t* trak, stsz_t const* stsz) {
  for (uint32_t k = 0; k != trak->sample_count; ++k)
    trak->samples[k].size = stsz->sample_size != 0 ? stsz->sample_size : stsz->entry_sizes[k];
}

// Decoding times; an stts that describes more samples than the index holds
// stops at the index's end.
void fill_times(trak_t* trak, stts_t const* stts) {
  uint64_t t = 0;
  uint32_t k = 0;
  size_t const entries = table_size(stts->entry_count, stts->entries);
  for (size_t i = 0; i != entries && k != trak->sample_count; ++i) {
    stts_entry_t const& entry = stts->entries[i];
    for (uint32_t n = entry.sample_count; n != 0 && k != trak->sample_count; --n) {
      trak->samples[k++].pts = t;
      t += entry.sample_delta;
    }
  }
  trak->samples[k].pts = t;
}

void fill_offsets(mp4_context_t const* ctx, trak_t* trak, ctts_t const* ctts) {
  uint32_t k = 0;
  size_t const entries = table_size(ctts->entry_count, ctts->entries);
  for (size_t i = 0; i != entries; ++i) {
    ctts_entry_t const& entry = ctts->entries[i];
    for (uint32_t n = entry.sample_count; n != 0; --n) {
      if (k == trak->sample_count) {
        MP4_WARNING(verbosity_of(ctx), "the composition offsets count %u samples, the track %u\n",
                    ctts_get_samples(ctts), trak->sample_count);
        break;
      }
      trak->samples[k++].cto = entry.sample_offset;
    }
  }
  if (entries != 0) trak->samples[k].cto = ctts->entries[entries - 1].sample_offset;
}

// File positions, chunk by chunk. A chunk that finds the index full keeps
// only the samples it got, so the chunk table never points past the index.
void fill_positions(mp4_context_t const* ctx, trak_t* trak, uint64_t chunk_total) {
  uint32_t k = 0;
  for (trak_chunk_t& chunk : trak->chunks) {
    uint32_t const first = k;
    uint64_t pos = chunk.offset;
    for (uint32_t n = chunk.sample_count; n != 0; --n) {
      if (k == trak->sample_count) {
        MP4_WARNING(verbosity_of(ctx), "the chunks hold %u samples, the track %u\n",
                    static_cast<uint32_t>(chunk_total), trak->sample_count);
        break;
      }
      trak->samples[k].pos = pos;
      pos += trak->samples[k].size;
      ++k;
    }
    chunk.first_sample = first;
    chunk.sample_count = k - first;
  }
}

// Sample numbers outside 1 .. sample_count name no sample and are ignored.
void fill_sync_flags(trak_t* trak, stss_t const* stss) {
  if (stss) {
    size_t const entries = table_size(stss->entry_count, stss->sample_numbers);
    for (size_t i = 0; i != entries; ++i) {
      uint32_t const number = stss->sample_numbers[i];
      if (number != 0 && number <= trak->sample_count)
        trak->samples[number - 1].flags |= SAMPLE_FLAG_SYNC;
    }
  } else {
    for (uint32_t k = 0; k != trak->sample_count; ++k) trak->samples[k].flags = SAMPLE_FLAG_SYNC;
  }
  trak->samples[trak->sample_count].flags = SAMPLE_FLAG_SYNC;
}

// The tables a track needs for any index; without them it gets none and
// keeps whatever the fragment reader filled in (no chunk offsets: a
// fragmented movie).
bool trak_has_tables(trak_t const* trak) {
  stbl_t const* stbl = trak_stbl(trak);
  return stbl && stbl->stco && stbl->stco->entry_count != 0 && stbl->stsc && stbl->stsz && stbl->stts;
}

void trak_build_index(mp4_context_t const* ctx, trak_t* trak, uint64_t chunk_total) {
  stbl_t const* stbl = trak_stbl(trak);
  trak->samples.assign(size_t{trak->sample_count} + 1, trak_sample_t{});
  fill_sizes(trak, stbl->stsz.get());
  fill_times(trak, stbl->stts.get());
  if (stbl->ctts) fill_offsets(ctx, trak, stbl->ctts.get());
  fill_positions(ctx, trak, chunk_total);
  fill_sync_flags(trak, stbl->stss.get());
}

}  // namespace

int moov_build_index(mp4_context_t const* mp4_context, moov_t* moov) {
  if (moov->is_indexed) return 1;
  moov->is_indexed = 1;

  uint32_t const tracks = static_cast<uint32_t>(moov->traks.size());
  uint64_t indexed = 0;
  for (uint32_t i = 0; i != tracks; ++i) {
    trak_t* trak = moov->traks[i].get();
    if (!trak || !trak_has_tables(trak)) continue;
    // Refused memory goes on to the request (500): a track silently left
    // without its samples would be an answer that looks whole and is not.
    stbl_t const* stbl = trak_stbl(trak);
    uint64_t const chunk_total = build_chunks(trak, stbl->stco.get(), stbl->stsc.get());
    if (!constant_sizes_fit(std::min(chunk_total, stts_samples(stbl->stts.get())), stbl->stsz->sample_size,
                            file_bytes(mp4_context))) {
      MP4_FAIL(mp4_context->failure, verbosity_of(mp4_context),
               "the samples of track %u lie outside the file\n", trak->tkhd ? trak->tkhd->track_id : i + 1);
      return 0;
    }
    trak->sample_count = sample_total(mp4_context, stbl, chunk_total);
    indexed += trak->sample_count;
    if (indexed > MP4_MAX_SAMPLE_INDEX_BYTES / sizeof(trak_sample_t)) {
      MP4_FAIL(mp4_context->failure, verbosity_of(mp4_context),
               "the tables of track %u claim %u samples, more than an index may hold\n", i + 1,
               trak->sample_count);
      return 0;
    }
    trak_build_index(mp4_context, trak, chunk_total);
  }
  return 1;
}

uint64_t moov_indexed_samples(moov_t const* moov) {
  uint64_t total = 0;
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()); ++i) {
    trak_t const* trak = moov->traks[i].get();
    if (trak) total += indexed_samples(trak);
  }
  return total;
}
