// Readers of the fragment boxes. A movie fragment is read only for its
// effect: its runs are appended to their track, as runs whose entries stay
// in the file (a prepared movie) or as samples of its index (the plain
// road), so that later stages see a fragmented movie as one whose tracks
// carry all of their samples.
#define MP4_UNIT "mp4_reader"

#include "mp4_reader_fragment.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include "mp4_reader.h"
#include "mp4_reader_internal.h"

namespace {

// Track fragment header flags: which optional fields follow track_id.
constexpr uint32_t TFHD_BASE_DATA_OFFSET = 0x000001;
constexpr uint32_t TFHD_SAMPLE_DESCRIPTION_INDEX = 0x000002;
constexpr uint32_t TFHD_DEFAULT_SAMPLE_DURATION = 0x000008;
constexpr uint32_t TFHD_DEFAULT_SAMPLE_SIZE = 0x000010;
constexpr uint32_t TFHD_DEFAULT_SAMPLE_FLAGS = 0x000020;

// Track run flags: the two fields after sample_count, then the per-sample
// fields.
constexpr uint32_t TRUN_DATA_OFFSET = 0x000001;
constexpr uint32_t TRUN_FIRST_SAMPLE_FLAGS = 0x000004;
constexpr uint32_t TRUN_SAMPLE_DURATION = 0x000100;
constexpr uint32_t TRUN_SAMPLE_SIZE = 0x000200;
constexpr uint32_t TRUN_SAMPLE_FLAGS = 0x000400;
constexpr uint32_t TRUN_SAMPLE_COMPOSITION_TIME_OFFSET = 0x000800;

// sample_is_non_sync_sample in the sample flags.
constexpr uint32_t SAMPLE_IS_NON_SYNC = 0x10000;

void read_full_box_header(cursor_t& cursor, uint32_t* version, uint32_t* flags) {
  *version = cursor.u8();
  *flags = cursor.u24();
}

// Bytes of the open media file, 0 when there is none to ask.
uint64_t file_bytes(mp4_context_t const* mp4_context) {
  struct stat st;
  if (!mp4_context->infile || fstat(fileno(mp4_context->infile), &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Most samples one track may hold. A run whose samples carry nothing in
// its box is sized only by its count, so the count is bounded by the file:
// no real track has more samples than its file has bytes. The index keeps
// one entry more than its count (the sentinel).
uint64_t sample_limit(mp4_context_t const* mp4_context) {
  uint64_t const limit = UINT32_MAX - 1;
  uint64_t const bytes = file_bytes(mp4_context);
  return bytes != 0 ? std::min(limit, bytes) : limit;
}

trex_t const* find_trex(mvex_t const* mvex, uint32_t track_id) {
  uint32_t const count = static_cast<uint32_t>(mvex->trexs.size());
  for (uint32_t i = 0; i != count; ++i)
    if (mvex->trexs[i] && mvex->trexs[i]->track_id == track_id) return mvex->trexs[i].get();
  return nullptr;
}

trak_t* find_trak(moov_t const* moov, uint32_t track_id) {
  if (!moov) return nullptr;
  uint32_t const count = static_cast<uint32_t>(moov->traks.size());
  for (uint32_t i = 0; i != count; ++i) {
    trak_t* trak = moov->traks[i].get();
    if (trak && trak->tkhd && trak->tkhd->track_id == track_id) return trak;
  }
  return nullptr;
}

trun_layout_t layout_of(tfhd_t const* tfhd, trun_t const* trun) {
  return {trun->flags, tfhd->default_sample_duration, tfhd->default_sample_size, tfhd->default_sample_flags,
          trun->first_sample_flags};
}

// Decoding time of a run's first sample. The media header's duration is
// the running end of the track while fragments are read. A track that
// holds no samples yet starts at 0: its movie part describes none, so its
// duration (often all ones in Smooth Streaming movies, the whole length in
// others) is no start time. A start of 0 is taken from the first edit.
uint64_t run_start_time(trak_t const* trak) {
  uint64_t t = trak->sample_count != 0 ? trak->mdia->mdhd->duration : 0;
  if (t != 0 || !trak->edts || !trak->edts->elst) return t;
  elst_t const* elst = trak->edts->elst.get();
  if (elst->entry_count == 0 || elst->entries.empty()) return t;
  elst_entry_t const& edit = elst->entries[0];
  if (edit.media_time >= 0) return static_cast<uint64_t>(edit.media_time);
  if (edit.media_time == -1) return edit.segment_duration;
  return 0;
}

// Where a fragment's first run starts: at its decode time where it has
// one, on the index's times. The samples before it end there, whatever
// their runs claimed: a run that overlaps the next fragment is cut short,
// one that stops early is lengthened, and a fragment that starts at or
// before the last sample (a regressing decode time) starts one tick after
// it, so that no sample lasts 0 ticks or less.
uint64_t fragment_start_time(trak_t* trak, tfdt_t const* tfdt) {
  uint64_t const running = run_start_time(trak);
  if (!tfdt) return running;
  if (!trak->fragment_time_origin)
    trak->fragment_time_origin = static_cast<int64_t>(running - tfdt->base_media_decode_time);
  uint64_t const t = tfdt->base_media_decode_time + static_cast<uint64_t>(*trak->fragment_time_origin);
  if (trak->sample_count == 0) return t;
  uint64_t const last =
      trak->runs.empty() ? trak->samples[trak->sample_count - 1].pts : trak->runs.back().last_time;
  return t > last ? t : last + 1;
}

// Appends one run (its samples and a new sentinel) to the track's index,
// from time t on. A sample of 0 ticks lasts 1.
void add_run(trak_t* trak, tfhd_t const* tfhd, trun_t const* trun, uint64_t t) {
  // Every run starts again from the base; the offset is signed.
  uint64_t pos = tfhd->base_data_offset + static_cast<uint64_t>(static_cast<int64_t>(trun->data_offset));
  uint32_t const first = trak->sample_count;
  uint32_t const n = trun->sample_count;
  // A run is a chunk: it keeps the run's sample description for the tables
  // that the output builds from the index.
  trak->chunks.push_back({first, n, tfhd->sample_description_index, pos});
  trak->chunk_count = static_cast<uint32_t>(trak->chunks.size());
  // The new entries overwrite the old sentinel; one growth per run.
  trak->samples.resize(size_t{first} + n + 1);
  for (uint32_t j = 0; j != n; ++j) {
    trun_entry_t const& entry = trun->entries[j];
    trak_sample_t& sample = trak->samples[first + j];
    sample.pts = t;
    sample.size = entry.sample_size;
    sample.pos = pos;
    sample.cto = entry.sample_composition_time_offset;
    sample.flags = (entry.sample_flags & SAMPLE_IS_NON_SYNC) ? 0 : SAMPLE_FLAG_SYNC;
    t += std::max<uint32_t>(entry.sample_duration, 1);
    pos += entry.sample_size;
  }
  trak->mdia->mdhd->duration = t;
  trak->sample_count = first + n;
  trak_sample_t& sentinel = trak->samples[first + n];
  sentinel.pts = t;
  sentinel.size = 0;
  sentinel.pos = pos;
  sentinel.cto = n != 0 ? trun->entries[n - 1].sample_composition_time_offset : 0;
  sentinel.flags = SAMPLE_FLAG_SYNC;
}

// A run whose samples start where the previous run's samples end, with the same
// sample description, goes on in its chunk.
void open_run(trak_t* trak, trak_run_t* run) {
  trak_run_t const* previous = trak->runs.empty() ? nullptr : &trak->runs.back();
  run->first_sample = trak->sample_count;
  run->first_mark = static_cast<uint32_t>(trak->run_marks.size());
  if (!previous) return;
  bool const joins = run->pos == previous->pos + previous->bytes && run->description == previous->description;
  run->chunk = previous->chunk + (joins ? 0 : 1);
  run->syncs_before = previous->syncs_before + previous->syncs;
}

// What a run's entries add up to, entry by entry in order, with a mark
// every RUN_MARK_ENTRIES of them.
struct run_sums_t {
  trak_t* trak;
  trak_run_t* run;
  uint32_t n = 0;
  void add(uint64_t duration, uint32_t size, uint32_t offset, bool sync) {
    if (n != 0 && n % RUN_MARK_ENTRIES == 0) trak->run_marks.push_back({run->duration, run->bytes, run->syncs});
    if (n == 0) run->size = size;
    if (size != run->size) run->size = 0;
    run->last_time = run->start + run->duration;
    run->duration += duration;
    run->bytes += size;
    run->syncs += sync ? 1 : 0;
    run->offsets = run->offsets || offset != 0;
    run->least_offset = std::min(run->least_offset, static_cast<int32_t>(offset));
    ++n;
  }
};

// Appends one run as its record, from time t on, its entries left where
// they are in the moof. A sample of 0 ticks lasts 1, as in the index.
void add_run_record(mp4_context_t const* mp4_context, trak_t* trak, tfhd_t const* tfhd, trun_t const* trun,
                    uint64_t t) {
  uint32_t const n = trun->sample_count;
  if (n != 0) {
    trak_run_t run;
    run.layout = layout_of(tfhd, trun);
    run.entries_at = mp4_context->moof_bytes_at + static_cast<uint64_t>(trun->entry_bytes - mp4_context->moof_bytes);
    run.pos = tfhd->base_data_offset + static_cast<uint64_t>(static_cast<int64_t>(trun->data_offset));
    run.start = t;
    run.count = n;
    run.description = tfhd->sample_description_index;
    open_run(trak, &run);
    unsigned int const entry_size = trun_entry_size(run.layout.flags);
    run_sums_t sums{trak, &run};
    for (uint32_t j = 0; j != n; ++j) {
      trun_entry_t const e = trun_entry_of(run.layout, trun->entry_bytes + size_t{j} * entry_size, j == 0);
      sums.add(std::max<uint32_t>(e.sample_duration, 1), e.sample_size, e.sample_composition_time_offset,
               trun_entry_is_sync(e));
    }
    t += run.duration;
    trak->runs.push_back(run);
    trak->sample_count += n;
  }
  trak->mdia->mdhd->duration = t;
  trak->runs_end = t;
}

// The movie's own samples of one track (its index) as runs: consecutive
// samples, each starting where the one before it ends and of the same
// sample description, form one, as the chunks of a progressive answer.
void own_samples_as_runs(trak_t* trak) {
  auto const& samples = trak->samples;
  auto const& chunks = trak->chunks;
  size_t const chunk_count = std::min<size_t>(trak->chunk_count, chunks.size());
  uint32_t const own = trak->sample_count;
  trak->sample_count = 0;
  size_t c = 0;
  trak_run_t run;
  run_sums_t sums{trak, &run};
  for (uint32_t j = 0; j != own; ++j) {
    while (c != chunk_count && uint64_t{chunks[c].first_sample} + chunks[c].sample_count <= j) ++c;
    uint32_t const description =
        c != chunk_count && chunks[c].first_sample <= j ? chunks[c].sample_description_index : 1;
    trak_sample_t const& s = samples[j];
    if (j == 0 || s.pos != run.pos + run.bytes || description != run.description) {
      if (j != 0) {
        trak->sample_count += run.count;
        trak->runs.push_back(run);
      }
      run = trak_run_t{};
      run.pos = s.pos;
      run.start = s.pts;
      run.description = description;
      open_run(trak, &run);
      sums.n = 0;
    }
    ++run.count;
    sums.add(samples[j + 1].pts - s.pts, s.size, s.cto, (s.flags & SAMPLE_FLAG_SYNC) != 0);
  }
  trak->sample_count += run.count;
  trak->runs.push_back(run);
  trak->runs_end = samples[own].pts;
}

// The bytes the runs and marks of the movie take, with `runs` and `marks`
// more.
uint64_t run_bytes(moov_t const* moov, uint64_t runs, uint64_t marks) {
  for (auto const& trak : moov->traks) {
    if (!trak) continue;
    runs += trak->runs.size();
    marks += trak->run_marks.size();
  }
  return runs * sizeof(trak_run_t) + marks * sizeof(trak_run_mark_t);
}

// The runs of a track fragment, after the movie's own samples.
int add_fragment_runs(mp4_context_t const* mp4_context, moov_t* moov, trak_t* trak, traf_t const* traf) {
  if (!moov_index_as_runs(mp4_context, moov)) return 0;
  uint64_t added = 0;
  uint64_t runs = 0;
  uint64_t marks = 0;
  for (trun_t const* trun = traf->truns.get(); trun; trun = trun->next.get()) {
    added += trun->sample_count;
    runs += 1;
    marks += trun->sample_count / RUN_MARK_ENTRIES;
  }
  uint64_t const total = trak->sample_count + added;
  if (total > sample_limit(mp4_context)) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "the fragments hold too many samples (%llu)\n",
             static_cast<unsigned long long>(total));
    return 0;
  }
  if (run_bytes(moov, runs, marks) > MP4_MAX_FRAGMENT_RUN_BYTES) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity,
             "the fragments' runs take more than %llu bytes, the most a movie's runs may take\n",
             static_cast<unsigned long long>(MP4_MAX_FRAGMENT_RUN_BYTES));
    return 0;
  }
  for (trun_t const* trun = traf->truns.get(); trun; trun = trun->next.get())
    add_run_record(mp4_context, trak, traf->tfhd.get(), trun,
                   trun == traf->truns.get() ? fragment_start_time(trak, traf->tfdt.get()) : run_start_time(trak));
  return 1;
}

// Takes over the child into a container of at most MAX_TRACKS children;
// a child beyond them is released and refused, with the limit named.
template <typename T>
int store_counted(mp4_context_t const* mp4_context, std::vector<std::unique_ptr<T>>& slots,
                  std::unique_ptr<T> owned) {
  if (slots.size() >= MAX_TRACKS) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity,
             "more than %u track boxes in one container, the most a movie may have\n", MAX_TRACKS);
    return 0;
  }
  slots.push_back(std::move(owned));
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Movie extends.

std::unique_ptr<mvex_t> mvex_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto mvex = std::make_unique<mvex_t>();
  int const walked =
      atom_read_children(mp4_context, fourcc("mvex"), mvex.get(), &mvex->unknown_atoms, buffer, size);
  if (mvex->trexs.size() == 0) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "mvex: missing trex\n");
    return nullptr;
  }
  if (!walked) return nullptr;
  return mvex;
}

std::unique_ptr<trex_t> trex_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  if (size < 24) return nullptr;
  cursor_t cursor(buffer, size);
  auto trex = std::make_unique<trex_t>();
  read_full_box_header(cursor, &trex->version, &trex->flags);
  trex->track_id = cursor.u32();
  trex->default_sample_description_index = cursor.u32();
  trex->default_sample_duration = cursor.u32();
  trex->default_sample_size = cursor.u32();
  trex->default_sample_flags = cursor.u32();
  return trex;
}

// ---------------------------------------------------------------------------
// Movie fragments.

std::unique_ptr<moof_t> moof_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto moof = std::make_unique<moof_t>();
  int const walked =
      atom_read_children(mp4_context, fourcc("moof"), moof.get(), &moof->unknown_atoms, buffer, size);
  bool complete = true;
  if (!moof->mfhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moof: missing mfhd\n");
    complete = false;
  }
  if (moof->trafs.size() == 0) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moof: missing traf\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return moof;
}

std::unique_ptr<mfhd_t> mfhd_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  if (size < 8) return nullptr;
  cursor_t cursor(buffer, size);
  auto mfhd = std::make_unique<mfhd_t>();
  read_full_box_header(cursor, &mfhd->version, &mfhd->flags);
  mfhd->sequence_number = cursor.u32();
  return mfhd;
}

std::unique_ptr<traf_t> traf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto traf = std::make_unique<traf_t>();
  int const walked =
      atom_read_children(mp4_context, fourcc("traf"), traf.get(), &traf->unknown_atoms, buffer, size);
  if (!traf->tfhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "traf: missing tfhd\n");
    return nullptr;
  }
  if (!walked) return nullptr;
  if (!add_fragmented_samples(mp4_context, traf.get())) return nullptr;
  return traf;
}

std::unique_ptr<tfhd_t> tfhd_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  if (size < 8) return nullptr;
  moov_t const* moov = mp4_context->moov.get();
  if (!moov || !moov->mvex) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "tfhd: mvex not found\n");
    return nullptr;
  }
  cursor_t cursor(buffer, size);
  auto tfhd = std::make_unique<tfhd_t>();
  read_full_box_header(cursor, &tfhd->version, &tfhd->flags);
  tfhd->track_id = cursor.u32();
  trex_t const* trex = find_trex(moov->mvex.get(), tfhd->track_id);
  if (!trex) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "tfhd: trex not found (track_id=%u)\n",
             tfhd->track_id);
    return nullptr;
  }
  uint32_t const flags = tfhd->flags;
  tfhd->base_data_offset = (flags & TFHD_BASE_DATA_OFFSET) ? cursor.u64() : mp4_context->moof_offset;
  tfhd->sample_description_index =
      (flags & TFHD_SAMPLE_DESCRIPTION_INDEX) ? cursor.u32() : trex->default_sample_description_index;
  tfhd->default_sample_duration =
      (flags & TFHD_DEFAULT_SAMPLE_DURATION) ? cursor.u32() : trex->default_sample_duration;
  tfhd->default_sample_size = (flags & TFHD_DEFAULT_SAMPLE_SIZE) ? cursor.u32() : trex->default_sample_size;
  tfhd->default_sample_flags =
      (flags & TFHD_DEFAULT_SAMPLE_FLAGS) ? cursor.u32() : trex->default_sample_flags;
  // A flagged field that the box does not hold.
  if (!cursor.ok()) return nullptr;
  return tfhd;
}

std::unique_ptr<trun_t> trun_read(mp4_context_t const* mp4_context, traf_t const* traf,
                                  unsigned char const* buffer, uint64_t size) {
  // The runs take their defaults from the header, which must come first.
  if (size < 8 || !traf || !traf->tfhd) return nullptr;
  tfhd_t const* tfhd = traf->tfhd.get();
  cursor_t cursor(buffer, size);
  auto trun = std::make_unique<trun_t>();
  read_full_box_header(cursor, &trun->version, &trun->flags);
  trun->sample_count = cursor.u32();
  uint32_t const flags = trun->flags;
  if (flags & TRUN_DATA_OFFSET) trun->data_offset = static_cast<int32_t>(cursor.u32());
  if (flags & TRUN_FIRST_SAMPLE_FLAGS) trun->first_sample_flags = cursor.u32();
  if (!cursor.ok()) return nullptr;

  // Per-sample fields must be in the box. The runs of one track fragment
  // together are bounded like the track they join, so that many runs
  // sized by their counts alone cannot ask for more than the file holds.
  unsigned int const entry_size = trun_entry_size(flags);
  uint64_t const held = traf->run_samples + trun->sample_count;
  bool const fits =
      (entry_size == 0 || cursor.fits(trun->sample_count, entry_size)) && held <= sample_limit(mp4_context);
  if (!fits) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "trun: sample_count=%u does not fit the box\n",
             trun->sample_count);
    return nullptr;
  }
  trun->entry_bytes = cursor.pos;
  if (mp4_context->runs_in_file) return trun;
  trun_layout_t const layout = layout_of(tfhd, trun.get());
  trun->entries.resize(trun->sample_count);
  for (uint32_t j = 0; j != trun->sample_count; ++j)
    trun->entries[j] = trun_entry_of(layout, trun->entry_bytes + size_t{j} * entry_size, j == 0);
  return trun;
}

int add_fragmented_samples(mp4_context_t const* mp4_context, traf_t const* traf) {
  moov_t* moov = mp4_context->moov.get();
  trak_t* trak = find_trak(moov, traf->tfhd->track_id);
  if (!trak) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "a fragment names no track of the movie\n");
    return 0;
  }
  if (!traf->truns) return 1;
  if (mp4_context->runs_in_file) return add_fragment_runs(mp4_context, moov, trak, traf);

  // Samples the movie part describes come first; indexed later they would
  // replace the fragments' samples.
  if (!moov_build_index(mp4_context, moov)) return 0;

  // All runs must fit before any is added, so a refused track fragment
  // leaves its track as it was.
  uint64_t total = trak->sample_count;
  uint64_t added = 0;
  for (trun_t const* trun = traf->truns.get(); trun; trun = trun->next.get()) added += trun->sample_count;
  total += added;
  uint64_t const index_room = MP4_MAX_SAMPLE_INDEX_BYTES / sizeof(trak_sample_t);
  if (total > sample_limit(mp4_context) || moov_indexed_samples(moov) + added > index_room) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "the fragments hold too many samples (%llu)\n",
             static_cast<unsigned long long>(total));
    return 0;
  }
  for (trun_t const* trun = traf->truns.get(); trun; trun = trun->next.get())
    add_run(trak, traf->tfhd.get(), trun,
            trun == traf->truns.get() ? fragment_start_time(trak, traf->tfdt.get()) : run_start_time(trak));
  return 1;
}

unsigned int trun_entry_size(uint32_t flags) {
  unsigned int size = 0;
  for (uint32_t flag :
       {TRUN_SAMPLE_DURATION, TRUN_SAMPLE_SIZE, TRUN_SAMPLE_FLAGS, TRUN_SAMPLE_COMPOSITION_TIME_OFFSET})
    if (flags & flag) size += 4;
  return size;
}

trun_entry_t trun_entry_of(trun_layout_t const& layout, unsigned char const* bytes, bool first) {
  uint32_t const flags = layout.flags;
  auto field = [&bytes](uint32_t flag, uint32_t flags, uint32_t otherwise) {
    if (!(flags & flag)) return otherwise;
    uint32_t const v = read_32(bytes);
    bytes += 4;
    return v;
  };
  trun_entry_t entry;
  entry.sample_duration = field(TRUN_SAMPLE_DURATION, flags, layout.duration);
  entry.sample_size = field(TRUN_SAMPLE_SIZE, flags, layout.size);
  entry.sample_flags = field(TRUN_SAMPLE_FLAGS, flags, layout.sample_flags);
  if (first && (flags & TRUN_FIRST_SAMPLE_FLAGS) && !(flags & TRUN_SAMPLE_FLAGS))
    entry.sample_flags = layout.first_sample_flags;
  // Version 1 offsets are signed; the same 32 bits are kept.
  entry.sample_composition_time_offset = field(TRUN_SAMPLE_COMPOSITION_TIME_OFFSET, flags, 0);
  return entry;
}

bool trun_entry_is_sync(trun_entry_t const& entry) { return !(entry.sample_flags & SAMPLE_IS_NON_SYNC); }

int moov_index_as_runs(mp4_context_t const* mp4_context, moov_t* moov) {
  if (!moov_build_index(mp4_context, moov)) return 0;
  for (auto const& owned : moov->traks) {
    trak_t* trak = owned.get();
    if (trak && trak->runs.empty() && trak->sample_count != 0 && trak->samples.size() > trak->sample_count)
      own_samples_as_runs(trak);
  }
  return 1;
}

void fragment_mark(moov_t const* moov, fragment_mark_t* mark) {
  mark->indexed = moov->is_indexed;
  mark->tracks.assign(moov->traks.size(), fragment_mark_t::track_t{});
  for (size_t i = 0; i != moov->traks.size(); ++i) {
    trak_t const* trak = moov->traks[i].get();
    if (!trak) continue;
    fragment_mark_t::track_t& t = mark->tracks[i];
    t.chunks = trak->chunks.size();
    t.chunk_count = trak->chunk_count;
    t.sample_count = trak->sample_count;
    t.samples = trak->samples.size();
    if (t.samples != 0) t.sentinel = trak->samples.back();
    t.runs = trak->runs.size();
    t.run_marks = trak->run_marks.size();
    t.runs_end = trak->runs_end;
    if (trak->mdia && trak->mdia->mdhd) t.duration = trak->mdia->mdhd->duration;
    t.time_origin = trak->fragment_time_origin;
  }
}

bool run_inside(trak_run_t const& run, uint64_t filesize) {
  return run.pos <= filesize && run.bytes <= filesize - run.pos;
}

bool fragment_samples_inside(moov_t const* moov, fragment_mark_t const& mark, uint64_t filesize) {
  for (size_t i = 0; i != moov->traks.size() && i != mark.tracks.size(); ++i) {
    trak_t const* trak = moov->traks[i].get();
    if (!trak) continue;
    fragment_mark_t::track_t const& t = mark.tracks[i];
    // Without an index at the mark, the movie's own samples are new too.
    // Read as runs, the index holds the movie's own samples only.
    size_t const from = t.samples != 0 ? t.samples - 1 : 0;
    for (size_t j = from; j + 1 < trak->samples.size(); ++j) {
      trak_sample_t const& sample = trak->samples[j];
      if (sample.pos > filesize || sample.size > filesize - sample.pos) return false;
    }
    for (size_t r = t.runs; r < trak->runs.size(); ++r)
      if (!run_inside(trak->runs[r], filesize)) return false;
  }
  return true;
}

void fragment_take_back(moov_t* moov, fragment_mark_t const& mark) {
  // A fragment appends its chunks and samples and overwrites the
  // sentinel; indexing the movie's own samples (on a first run) fills the
  // index from nothing, so that a mark before it holds empty tables.
  for (size_t i = 0; i != moov->traks.size() && i != mark.tracks.size(); ++i) {
    trak_t* trak = moov->traks[i].get();
    if (!trak) continue;
    fragment_mark_t::track_t const& t = mark.tracks[i];
    trak->chunks.resize(t.chunks);
    trak->chunk_count = t.chunk_count;
    trak->samples.resize(t.samples);
    trak->sample_count = t.sample_count;
    if (t.samples != 0) trak->samples.back() = t.sentinel;
    trak->runs.resize(t.runs);
    trak->run_marks.resize(t.run_marks);
    trak->runs_end = t.runs_end;
    if (trak->mdia && trak->mdia->mdhd) trak->mdia->mdhd->duration = t.duration;
    trak->fragment_time_origin = t.time_origin;
  }
  moov->is_indexed = mark.indexed;
}

std::unique_ptr<tfdt_t> tfdt_read(mp4_context_t const*, unsigned char const* buffer, uint64_t size) {
  cursor_t cursor(buffer, size);
  auto tfdt = std::make_unique<tfdt_t>();
  read_full_box_header(cursor, &tfdt->version, &tfdt->flags);
  tfdt->base_media_decode_time = tfdt->version != 0 ? cursor.u64() : cursor.u32();
  if (!cursor.ok()) return nullptr;
  return tfdt;
}

// ---------------------------------------------------------------------------
// Add functions.

// Runs keep file order: each one goes to the tail.
int traf_add_trun(mp4_context_t const*, traf_t* traf, std::unique_ptr<trun_t> trun) {
  traf->run_samples += trun->sample_count;
  trun_t* const added = trun.get();
  (traf->last_trun ? traf->last_trun->next : traf->truns) = std::move(trun);
  traf->last_trun = added;
  return 1;
}

int mvex_add_trex(mp4_context_t const* mp4_context, mvex_t* mvex, std::unique_ptr<trex_t> trex) {
  return store_counted(mp4_context, mvex->trexs, std::move(trex));
}
int moof_add_traf(mp4_context_t const* mp4_context, moof_t* moof, std::unique_ptr<traf_t> traf) {
  return store_counted(mp4_context, moof->trafs, std::move(traf));
}
