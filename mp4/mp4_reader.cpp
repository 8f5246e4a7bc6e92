// The table-driven child walk and the container readers of the movie tree.
#define MP4_UNIT "mp4_reader"

#include "mp4_reader.h"

#include <utility>

#include "mp4_reader_fragment.h"
#include "mp4_reader_internal.h"

namespace {

template <auto Read>
constexpr atom_read_fn reads = &atom_read_erased<Read>;
template <auto Add>
constexpr atom_add_fn adds = &atom_add_erased<Add>::call;

// Every container's child rows, contiguous per container.
constexpr atom_read_entry_t atom_read_entries[] = {
    {fourcc("minf"), fourcc("vmhd"), adds<minf_add_vmhd>, reads<vmhd_read>},
    {fourcc("minf"), fourcc("smhd"), adds<minf_add_smhd>, reads<smhd_read>},
    {fourcc("minf"), fourcc("dinf"), adds<minf_add_dinf>, reads<dinf_read>},
    {fourcc("minf"), fourcc("stbl"), adds<minf_add_stbl>, reads<stbl_read>},
    {fourcc("mdia"), fourcc("mdhd"), adds<mdia_add_mdhd>, reads<mdhd_read>},
    {fourcc("mdia"), fourcc("hdlr"), adds<mdia_add_hdlr>, reads<hdlr_read>},
    {fourcc("mdia"), fourcc("minf"), adds<mdia_add_minf>, reads<minf_read>},
    {fourcc("dinf"), fourcc("dref"), adds<dinf_add_dref>, reads<dref_read>},
    {fourcc("edts"), fourcc("elst"), adds<edts_add_elst>, reads<elst_read>},
    {fourcc("mvex"), fourcc("trex"), adds<mvex_add_trex>, reads<trex_read>},
    {fourcc("traf"), fourcc("tfhd"), adds<traf_add_tfhd>, reads<tfhd_read>},
    {fourcc("traf"), fourcc("tfdt"), adds<traf_add_tfdt>, reads<tfdt_read>},
    {fourcc("traf"), fourcc("trun"), adds<traf_add_trun>, reads<trun_read>},
    {fourcc("stbl"), fourcc("stsd"), adds<stbl_add_stsd>, reads<stsd_read>},
    {fourcc("stbl"), fourcc("stts"), adds<stbl_add_stts>, reads<stts_read>},
    {fourcc("stbl"), fourcc("stss"), adds<stbl_add_stss>, reads<stss_read>},
    {fourcc("stbl"), fourcc("stsc"), adds<stbl_add_stsc>, reads<stsc_read>},
    {fourcc("stbl"), fourcc("stsz"), adds<stbl_add_stsz>, reads<stsz_read>},
    {fourcc("stbl"), fourcc("stco"), adds<stbl_add_stco>, reads<stco_read>},
    {fourcc("stbl"), fourcc("co64"), adds<stbl_add_stco>, reads<co64_read>},
    {fourcc("stbl"), fourcc("ctts"), adds<stbl_add_ctts>, reads<ctts_read>},
    {fourcc("trak"), fourcc("tkhd"), adds<trak_add_tkhd>, reads<tkhd_read>},
    {fourcc("trak"), fourcc("mdia"), adds<trak_add_mdia>, reads<mdia_read>},
    {fourcc("trak"), fourcc("edts"), adds<trak_add_edts>, reads<edts_read>},
    {fourcc("moov"), fourcc("mvhd"), adds<moov_add_mvhd>, reads<mvhd_read>},
    {fourcc("moov"), fourcc("trak"), adds<moov_add_trak>, reads<trak_read>},
    {fourcc("moov"), fourcc("mvex"), adds<moov_add_mvex>, reads<mvex_read>},
    {fourcc("moof"), fourcc("mfhd"), adds<moof_add_mfhd>, reads<mfhd_read>},
    {fourcc("moof"), fourcc("traf"), adds<moof_add_traf>, reads<traf_read>},
};
constexpr unsigned int atom_read_entry_total = sizeof(atom_read_entries) / sizeof(atom_read_entries[0]);

struct atom_rows_t {
  unsigned int first;
  unsigned int count;
};

constexpr atom_rows_t rows_of(uint32_t container) {
  unsigned int first = 0;
  while (first != atom_read_entry_total && atom_read_entries[first].container != container) ++first;
  unsigned int last = first;
  while (last != atom_read_entry_total && atom_read_entries[last].container == container) ++last;
  return {first, last - first};
}

// A container reaches its rows as one run, so they must be contiguous.
constexpr bool rows_are_grouped() {
  for (unsigned int i = 0; i != atom_read_entry_total; ++i) {
    atom_rows_t const rows = rows_of(atom_read_entries[i].container);
    if (i < rows.first || i >= rows.first + rows.count) return false;
  }
  return true;
}
static_assert(rows_are_grouped(), "the rows of one container must be contiguous");

// Counts the walks in progress on this context; deeper than MAX_ATOM_DEPTH
// is refused.
class depth_guard_t {
 public:
  explicit depth_guard_t(mp4_context_t const* mp4_context) : mp4_context_(mp4_context) { ++mp4_context_->atom_depth; }
  ~depth_guard_t() { --mp4_context_->atom_depth; }
  depth_guard_t(depth_guard_t const&) = delete;
  depth_guard_t& operator=(depth_guard_t const&) = delete;
  bool too_deep() const { return mp4_context_->atom_depth > MAX_ATOM_DEPTH; }

 private:
  mp4_context_t const* mp4_context_;
};

unknown_atoms_t* list_tail(unknown_atoms_t* list) {
  while (*list) list = &(*list)->next;
  return list;
}

// Takes ownership of a freshly read record, or releases it on return.
template <typename T>
using owned_t = std::unique_ptr<T>;

}  // namespace

unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                      uint64_t available, mem_atom_t* atom) {
  cursor_t cursor(buffer, available);
  atom->start = buffer;
  atom->short_size = cursor.u32();
  atom->type = cursor.u32();
  atom->size = atom->short_size == 1 ? cursor.u64() : atom->short_size;
  if (!cursor.ok()) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "invalid atom size\n");
    return nullptr;
  }
  MP4_INFO(mp4_context->verbosity, "Atom(%c%c%c%c,%llu)\n", MP4_FOURCC_ARGS(atom->type),
           static_cast<unsigned long long>(atom->size));
  uint64_t const header_size = static_cast<uint64_t>(cursor.pos - buffer);
  // A child that claims more bytes than its container holds is as invalid
  // as one too small for its own header: nothing beyond is ever read.
  if (atom->size < header_size || atom->size < 8 || atom->size > available) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "invalid atom size\n");
    return nullptr;
  }
  atom->end = buffer + atom->size;
  return cursor.pos;
}

int atom_reader(mp4_context_t const* mp4_context, atom_read_entry_t const* atom_read_entries,
                unsigned int atom_read_entry_count, void* parent, unknown_atoms_t* unknowns,
                unsigned char const* buffer, uint64_t size) {
  depth_guard_t depth(mp4_context);
  if (depth.too_deep()) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "atoms nested too deeply\n");
    return 0;
  }
  unknown_atoms_t* tail = unknowns ? list_tail(unknowns) : nullptr;
  cursor_t cursor(buffer, size);
  while (cursor.remaining() != 0) {
    mem_atom_t atom;
    unsigned char const* payload = atom_read_header(mp4_context, cursor.pos, cursor.remaining(), &atom);
    if (!payload) return 0;
    uint64_t const payload_size = static_cast<uint64_t>(atom.end - payload);
    atom_read_entry_t const* row = atom_read_entries;
    atom_read_entry_t const* const rows_end = atom_read_entries + atom_read_entry_count;
    while (row != rows_end && row->type != atom.type) ++row;
    if (row != rows_end) {
      void* child = row->reader(mp4_context, parent, payload, payload_size);
      if (!child || !row->destination(mp4_context, parent, child)) {
        // Only an empty child that closes the container may be refused.
        return payload >= cursor.end ? 1 : 0;
      }
    } else if (tail) {
      // Kept whole (also in the 64-bit size form) so it is written back intact.
      auto unknown = std::unique_ptr<unknown_atom_t>(unknown_atom_init());
      unknown->atom.assign(atom.start, atom.end);
      *tail = std::move(unknown);
      tail = &(*tail)->next;
    }
    cursor.skip(atom.size);
  }
  return 1;
}

int atom_read_children(mp4_context_t const* mp4_context, uint32_t container, void* parent,
                       unknown_atoms_t* unknowns, unsigned char const* buffer, uint64_t size) {
  atom_rows_t const rows = rows_of(container);
  return atom_reader(mp4_context, atom_read_entries + rows.first, rows.count, parent, unknowns, buffer, size);
}

// ---------------------------------------------------------------------------
// Containers.

moov_t* moov_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<moov_t> moov(moov_init());
  int const walked = atom_read_children(mp4_context, fourcc("moov"), moov.get(), &moov->unknown_atoms, buffer, size);
  bool complete = true;
  if (!moov->mvhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moov: missing mvhd\n");
    complete = false;
  }
  if (moov->traks.size() == 0) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moov: missing trak\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return moov.release();
}

trak_t* trak_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<trak_t> trak(trak_init());
  int const walked = atom_read_children(mp4_context, fourcc("trak"), trak.get(), &trak->unknown_atoms, buffer, size);
  bool complete = true;
  if (!trak->tkhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "trak: missing tkhd\n");
    complete = false;
  }
  if (!trak->mdia) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "trak: missing mdia\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  if (!trak_read_sample_entries(mp4_context, trak.get())) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "trak: error parsing stsd\n");
    return nullptr;
  }
  return trak.release();
}

mdia_t* mdia_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<mdia_t> mdia(mdia_init());
  int const walked = atom_read_children(mp4_context, fourcc("mdia"), mdia.get(), &mdia->unknown_atoms, buffer, size);
  bool complete = true;
  if (!mdia->mdhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "mdia: missing mdhd\n");
    complete = false;
  }
  if (!mdia->hdlr) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "mdia: missing hdlr\n");
    complete = false;
  }
  if (!mdia->minf) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "mdia: missing minf\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return mdia.release();
}

minf_t* minf_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<minf_t> minf(minf_init());
  int const walked = atom_read_children(mp4_context, fourcc("minf"), minf.get(), &minf->unknown_atoms, buffer, size);
  bool complete = true;
  if (!minf->stbl) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "minf: missing stbl\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return minf.release();
}

// dinf_t keeps nothing but its dref: any other child is passed over.
dinf_t* dinf_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<dinf_t> dinf(dinf_init());
  int const walked = atom_read_children(mp4_context, fourcc("dinf"), dinf.get(), nullptr, buffer, size);
  bool complete = true;
  if (!dinf->dref) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "dinf: missing dref\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return dinf.release();
}

edts_t* edts_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<edts_t> edts(edts_init());
  if (!atom_read_children(mp4_context, fourcc("edts"), edts.get(), &edts->unknown_atoms, buffer, size)) return nullptr;
  return edts.release();
}

stbl_t* stbl_read(mp4_context_t const* mp4_context, void* /*parent*/, unsigned char const* buffer, uint64_t size) {
  owned_t<stbl_t> stbl(stbl_init());
  int const walked = atom_read_children(mp4_context, fourcc("stbl"), stbl.get(), &stbl->unknown_atoms, buffer, size);
  bool complete = true;
  if (!stbl->stsd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "stbl: missing mandatory stsd\n");
    complete = false;
  }
  if (!stbl->stts) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "stbl: missing mandatory stts\n");
    complete = false;
  }
  // The sample index copes with these being absent; they are only reported.
  if (!stbl->stsc) MP4_WARNING(mp4_context->verbosity, "%s", "stbl: missing mandatory stsc\n");
  if (!stbl->stsz) MP4_WARNING(mp4_context->verbosity, "%s", "stbl: missing mandatory stsz\n");
  if (!stbl->stco) MP4_WARNING(mp4_context->verbosity, "%s", "stbl: missing mandatory stco\n");
  if (!walked || !complete) return nullptr;
  return stbl.release();
}

// ---------------------------------------------------------------------------
// Add functions. A later child of the same kind replaces the earlier one.

namespace {
template <typename T>
int store(std::unique_ptr<T>& slot, T* child) {
  slot.reset(child);
  return 1;
}
}  // namespace

int moov_add_mvhd(mp4_context_t const*, moov_t* moov, mvhd_t* mvhd) { return store(moov->mvhd, mvhd); }

int moov_add_trak(mp4_context_t const* mp4_context, moov_t* moov, trak_t* trak) {
  owned_t<trak_t> owned(trak);
  // Checked before the handler: once the limit is reached even a track
  // that would be dropped refuses the movie.
  if (moov->traks.size() == MAX_TRACKS) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity,
             "moov: more than %u tracks, the most a movie may have\n", MAX_TRACKS);
    return 0;
  }
  hdlr_t const* hdlr = owned->mdia->hdlr.get();
  track_kind_t const kind = track_kind_of(hdlr->handler_type);
  // A text or timecode track without a time scale cannot be placed on the
  // timeline: it is left out rather than refusing the movie it comes with.
  bool const placed = kind == track_kind_t::video || kind == track_kind_t::sound ||
                      (kind != track_kind_t::other && owned->mdia->mdhd->timescale != 0);
  if (!placed) {
    MP4_INFO(mp4_context->verbosity, "Trak ignored (handler_type=%c%c%c%c, name=%s)\n",
             MP4_FOURCC_ARGS(hdlr->handler_type), hdlr->name ? hdlr->name->c_str() : "");
    return 1;
  }
  // A track without chunks has no media to play.
  stco_t const* stco = owned->mdia->minf->stbl->stco.get();
  if (!stco || stco->entry_count == 0) owned->tkhd->duration = 0;
  moov->traks.push_back(std::move(owned));
  return 1;
}

int trak_add_tkhd(mp4_context_t const*, trak_t* trak, tkhd_t* tkhd) { return store(trak->tkhd, tkhd); }
int trak_add_mdia(mp4_context_t const*, trak_t* trak, mdia_t* mdia) { return store(trak->mdia, mdia); }
int trak_add_edts(mp4_context_t const*, trak_t* trak, edts_t* edts) { return store(trak->edts, edts); }
int mdia_add_mdhd(mp4_context_t const*, mdia_t* mdia, mdhd_t* mdhd) { return store(mdia->mdhd, mdhd); }
int mdia_add_hdlr(mp4_context_t const*, mdia_t* mdia, hdlr_t* hdlr) { return store(mdia->hdlr, hdlr); }
int mdia_add_minf(mp4_context_t const*, mdia_t* mdia, minf_t* minf) { return store(mdia->minf, minf); }
int minf_add_vmhd(mp4_context_t const*, minf_t* minf, vmhd_t* vmhd) { return store(minf->vmhd, vmhd); }
int minf_add_smhd(mp4_context_t const*, minf_t* minf, smhd_t* smhd) { return store(minf->smhd, smhd); }
int minf_add_dinf(mp4_context_t const*, minf_t* minf, dinf_t* dinf) { return store(minf->dinf, dinf); }
int minf_add_stbl(mp4_context_t const*, minf_t* minf, stbl_t* stbl) { return store(minf->stbl, stbl); }
int dinf_add_dref(mp4_context_t const*, dinf_t* dinf, dref_t* dref) { return store(dinf->dref, dref); }
int edts_add_elst(mp4_context_t const*, edts_t* edts, elst_t* elst) { return store(edts->elst, elst); }
int stbl_add_stsd(mp4_context_t const*, stbl_t* stbl, stsd_t* stsd) { return store(stbl->stsd, stsd); }
int stbl_add_stts(mp4_context_t const*, stbl_t* stbl, stts_t* stts) { return store(stbl->stts, stts); }
int stbl_add_stss(mp4_context_t const*, stbl_t* stbl, stss_t* stss) { return store(stbl->stss, stss); }
int stbl_add_stsc(mp4_context_t const*, stbl_t* stbl, stsc_t* stsc) { return store(stbl->stsc, stsc); }
int stbl_add_stsz(mp4_context_t const*, stbl_t* stbl, stsz_t* stsz) { return store(stbl->stsz, stsz); }
// Holds a stco or a co64 box, whichever comes last.
int stbl_add_stco(mp4_context_t const*, stbl_t* stbl, stco_t* stco) { return store(stbl->stco, stco); }
int stbl_add_ctts(mp4_context_t const*, stbl_t* stbl, ctts_t* ctts) { return store(stbl->ctts, ctts); }
