// The table-driven child walk and the container readers of the movie tree.
#define MP4_UNIT "mp4_reader"

#include "mp4_reader.h"

#include <utility>

#include "mp4_reader_fragment.h"
#include "mp4_reader_internal.h"

namespace {

// Binds a reader to the place its result goes, either a member of the parent or an add function,
// at compile time. The rows below can then hold plain function pointers, and one walk serves
// containers of different types.
template <auto Read, auto Add>
constexpr atom_attach_fn child = atom_child<Read, Add>::attach;

// Every container's child rows, contiguous per container.
constexpr atom_read_entry_t atom_read_entries[] = {
    {fourcc("minf"), fourcc("vmhd"), child<vmhd_read, &minf_t::vmhd>},
    {fourcc("minf"), fourcc("smhd"), child<smhd_read, &minf_t::smhd>},
    {fourcc("minf"), fourcc("dinf"), child<dinf_read, &minf_t::dinf>},
    {fourcc("minf"), fourcc("stbl"), child<stbl_read, &minf_t::stbl>},
    {fourcc("mdia"), fourcc("mdhd"), child<mdhd_read, &mdia_t::mdhd>},
    {fourcc("mdia"), fourcc("hdlr"), child<hdlr_read, &mdia_t::hdlr>},
    {fourcc("mdia"), fourcc("minf"), child<minf_read, &mdia_t::minf>},
    {fourcc("dinf"), fourcc("dref"), child<dref_read, &dinf_t::dref>},
    {fourcc("edts"), fourcc("elst"), child<elst_read, &edts_t::elst>},
    {fourcc("mvex"), fourcc("trex"), child<trex_read, mvex_add_trex>},
    {fourcc("traf"), fourcc("tfhd"), child<tfhd_read, &traf_t::tfhd>},
    {fourcc("traf"), fourcc("tfdt"), child<tfdt_read, &traf_t::tfdt>},
    {fourcc("traf"), fourcc("trun"), child<trun_read, traf_add_trun>},
    {fourcc("stbl"), fourcc("stsd"), child<stsd_read, &stbl_t::stsd>},
    {fourcc("stbl"), fourcc("stts"), child<stts_read, &stbl_t::stts>},
    {fourcc("stbl"), fourcc("stss"), child<stss_read, &stbl_t::stss>},
    {fourcc("stbl"), fourcc("stsc"), child<stsc_read, &stbl_t::stsc>},
    {fourcc("stbl"), fourcc("stsz"), child<stsz_read, &stbl_t::stsz>},
    {fourcc("stbl"), fourcc("stco"), child<stco_read, &stbl_t::stco>},
    {fourcc("stbl"), fourcc("co64"), child<co64_read, &stbl_t::stco>},
    {fourcc("stbl"), fourcc("ctts"), child<ctts_read, &stbl_t::ctts>},
    {fourcc("trak"), fourcc("tkhd"), child<tkhd_read, &trak_t::tkhd>},
    {fourcc("trak"), fourcc("mdia"), child<mdia_read, &trak_t::mdia>},
    {fourcc("trak"), fourcc("edts"), child<edts_read, &trak_t::edts>},
    {fourcc("moov"), fourcc("mvhd"), child<mvhd_read, &moov_t::mvhd>},
    {fourcc("moov"), fourcc("trak"), child<trak_read, moov_add_trak>},
    {fourcc("moov"), fourcc("mvex"), child<mvex_read, &moov_t::mvex>},
    {fourcc("moof"), fourcc("mfhd"), child<mfhd_read, &moof_t::mfhd>},
    {fourcc("moof"), fourcc("traf"), child<traf_read, moof_add_traf>},
};
// Taken from the array itself, so a new row needs no count changed by hand.
constexpr unsigned int atom_read_entry_total = sizeof(atom_read_entries) / sizeof(atom_read_entries[0]);

// One container's run of rows in atom_read_entries: the index of its first row and how many follow
// on from there.
struct atom_rows_t {
  unsigned int first;
  unsigned int count;
};

// Finds the first row of the container, then runs on while the container stays the same. For mdia
// the first row is at index 4 and the run stops at 7, which gives {4, 3}. A container without rows
// gives a first equal to the total and a count of 0, so nothing is read through it.
constexpr atom_rows_t rows_of(uint32_t container) {
  unsigned int first = 0;
  while (first != atom_read_entry_total && atom_read_entries[first].container != container) ++first;
  // Stops at the first row of another container, so a row of this one placed further down would
  // not be counted.
  unsigned int last = first;
  while (last != atom_read_entry_total && atom_read_entries[last].container == container) ++last;
  return {first, last - first};
}

// A container reaches its rows as one run, so they must be contiguous.
constexpr bool rows_are_grouped() {
  // Each row must lie inside the run that rows_of finds for its container. A second mdia group at
  // the end of the table would fall outside indexes 4 to 6 and fail here.
  for (unsigned int i = 0; i != atom_read_entry_total; ++i) {
    atom_rows_t const rows = rows_of(atom_read_entries[i].container);
    if (i < rows.first || i >= rows.first + rows.count) return false;
  }
  return true;
}
// Breaks the build on a misplaced row. Without it the walk would not find that row and would treat
// its atom as unknown.
static_assert(rows_are_grouped(), "the rows of one container must be contiguous");

// Counts the walks in progress on this context; deeper than MAX_ATOM_DEPTH
// is refused.
class depth_guard_t {
 public:
  // The count goes up before too_deep is asked, so the walk being started is included and exactly
  // MAX_ATOM_DEPTH nested walks are allowed. The context is const here; atom_depth can change
  // because it is mutable.
  explicit depth_guard_t(mp4_context_t const* mp4_context) : mp4_context_(mp4_context) { ++mp4_context_->atom_depth; }
  // Runs on every way out of atom_reader, the refused walk included, so the count is back at its
  // old value after a failure too.
  ~depth_guard_t() { --mp4_context_->atom_depth; }
  // A copy would take the count down twice for one step up.
  depth_guard_t(depth_guard_t const&) = delete;
  depth_guard_t& operator=(depth_guard_t const&) = delete;
  bool too_deep() const { return mp4_context_->atom_depth > MAX_ATOM_DEPTH; }

 private:
  // Not owned; the context must outlive the guard.
  mp4_context_t const* mp4_context_;
};

// Returns the empty link that ends the list, so that assigning to it appends. For an empty list
// that is the list head itself. The list pointer must not be null.
unknown_atoms_t* list_tail(unknown_atoms_t* list) {
  while (*list) list = &(*list)->next;
  return list;
}

}  // namespace

// Reads the atom header at buffer and returns where its payload starts, or null when the header is
// cut short or its size is impossible. The fields of atom may be partly filled after a failure, so
// use them only when the result is not null.
unsigned char const* atom_read_header(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                      uint64_t available, mem_atom_t* atom) {
  cursor_t cursor(buffer, available);
  atom->start = buffer;
  atom->short_size = cursor.u32();
  atom->type = cursor.u32();
  // A short size of 1 means that the real size follows as 64 bits. A short size of 0 gets no
  // special meaning here: it stays 0 and is refused below as smaller than a header.
  atom->size = atom->short_size == 1 ? cursor.u64() : atom->short_size;
  // One check covers all the reads above, so no value is used before it is known that the bytes
  // were there.
  if (!cursor.ok()) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "invalid atom size\n");
    return nullptr;
  }
  MP4_INFO(mp4_context->verbosity, "Atom(%c%c%c%c,%llu)\n", MP4_FOURCC_ARGS(atom->type),
           static_cast<unsigned long long>(atom->size));
  // 8 bytes, or 16 when the 64-bit size was read. A short size of 24 leaves 16 bytes of payload; a
  // 64-bit size of 40 leaves 24.
  uint64_t const header_size = static_cast<uint64_t>(cursor.pos - buffer);
  // A child that claims more bytes than its container holds is as invalid
  // as one too small for its own header: nothing beyond is ever read.
  if (atom->size < header_size || atom->size < 8 || atom->size > available) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "invalid atom size\n");
    return nullptr;
  }
  // One past the atom's last byte. The check against available keeps it within the container.
  atom->end = buffer + atom->size;
  return cursor.pos;
}

// Walks the atoms that fill buffer and hands each known one to the attach function of its row.
// Those readers may call atom_read_children in turn, which comes back here one level deeper.
// Parent must be the object that the rows' attach functions expect. On 0 the parent may already
// hold some children, so the container readers drop it.
int atom_reader(mp4_context_t const* mp4_context, atom_read_entry_t const* atom_read_entries,
                unsigned int atom_read_entry_count, atom_parent_t parent, unknown_atoms_t* unknowns,
                unsigned char const* buffer, uint64_t size) {
  depth_guard_t depth(mp4_context);
  if (depth.too_deep()) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "atoms nested too deeply\n");
    return 0;
  }
  // Starting at the end of the list keeps the atoms in file order, and the list is gone through
  // just once per walk. Without a list, unknown atoms are skipped.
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
      // The reader gets the payload without its header. A refusal ends the walk at once: 0 fails
      // the container, 1 keeps what was attached before.
      if (!row->attach(mp4_context, parent, payload, payload_size)) {
        // Only an empty child that closes the container may be refused.
        return payload >= cursor.end ? 1 : 0;
      }
    } else if (tail) {
      // Kept whole (also in the 64-bit size form) so it is written back intact.
      auto unknown = std::make_unique<unknown_atom_t>();
      // The bytes are copied, so the record does not depend on the buffer.
      unknown->atom.assign(atom.start, atom.end);
      *tail = std::move(unknown);
      // The next unknown atom must go behind this one; assigning to the old link again would
      // destroy the record just added.
      tail = &(*tail)->next;
    }
    // The size covers the header too. It is at least 8 and at most what remains, so the walk moves
    // forward each time and stays inside the buffer.
    cursor.skip(atom.size);
  }
  // Reached when the atoms fill the buffer exactly, or when it was empty. One to seven stray bytes
  // at the end fail as a header cut short.
  return 1;
}

// Buffer is the container's payload, without its own header.
int atom_read_children(mp4_context_t const* mp4_context, uint32_t container, atom_parent_t parent,
                       unknown_atoms_t* unknowns, unsigned char const* buffer, uint64_t size) {
  atom_rows_t const rows = rows_of(container);
  return atom_reader(mp4_context, atom_read_entries + rows.first, rows.count, parent, unknowns, buffer, size);
}

// ---------------------------------------------------------------------------
// Containers.

std::unique_ptr<moov_t> moov_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto moov = std::make_unique<moov_t>();
  // The result is kept rather than returned at once, so missing children are reported even after a
  // failed walk. The other readers with mandatory children work the same way.
  int const walked = atom_read_children(mp4_context, fourcc("moov"), moov.get(), &moov->unknown_atoms, buffer, size);
  bool complete = true;
  if (!moov->mvhd) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moov: missing mvhd\n");
    complete = false;
  }
  // Counts the tracks that moov_add_trak kept. A movie whose tracks were all left out is refused
  // here as well.
  if (moov->traks.size() == 0) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "moov: missing trak\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return moov;
}

std::unique_ptr<trak_t> trak_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto trak = std::make_unique<trak_t>();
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
  // Has to wait until the walk is over and mdia is known to be there, since the sample
  // descriptions lie below it, in the stsd of its stbl.
  if (!trak_read_sample_entries(mp4_context, trak.get())) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "trak: error parsing stsd\n");
    return nullptr;
  }
  return trak;
}

std::unique_ptr<mdia_t> mdia_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  // All three children are mandatory because moov_add_trak follows these pointers without testing
  // them.
  auto mdia = std::make_unique<mdia_t>();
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
  return mdia;
}

std::unique_ptr<minf_t> minf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto minf = std::make_unique<minf_t>();
  int const walked = atom_read_children(mp4_context, fourcc("minf"), minf.get(), &minf->unknown_atoms, buffer, size);
  bool complete = true;
  // Only stbl is required; vmhd, smhd and dinf may be null in the result.
  if (!minf->stbl) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "minf: missing stbl\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return minf;
}

// dinf_t keeps nothing but its dref: any other child is passed over.
std::unique_ptr<dinf_t> dinf_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto dinf = std::make_unique<dinf_t>();
  int const walked = atom_read_children(mp4_context, fourcc("dinf"), dinf.get(), nullptr, buffer, size);
  bool complete = true;
  if (!dinf->dref) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity, "%s", "dinf: missing dref\n");
    complete = false;
  }
  if (!walked || !complete) return nullptr;
  return dinf;
}

std::unique_ptr<edts_t> edts_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto edts = std::make_unique<edts_t>();
  // An edts without an elst is accepted, so elst may be null in the result.
  if (!atom_read_children(mp4_context, fourcc("edts"), edts.get(), &edts->unknown_atoms, buffer, size)) return nullptr;
  return edts;
}

std::unique_ptr<stbl_t> stbl_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto stbl = std::make_unique<stbl_t>();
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
  // The stco and co64 rows both fill this member, so either atom satisfies the check.
  if (!stbl->stco) MP4_WARNING(mp4_context->verbosity, "%s", "stbl: missing mandatory stco\n");
  if (!walked || !complete) return nullptr;
  return stbl;
}

// ---------------------------------------------------------------------------
// Add functions.

int moov_add_trak(mp4_context_t const* mp4_context, moov_t* moov, std::unique_ptr<trak_t> owned) {
  // Checked before the handler: once the limit is reached even a track
  // that would be dropped refuses the movie.
  if (moov->traks.size() == MAX_TRACKS) {
    MP4_FAIL(mp4_context->failure, mp4_context->verbosity,
             "moov: more than %u tracks, the most a movie may have\n", MAX_TRACKS);
    return 0;
  }
  // No null tests are needed on this path: trak_read, mdia_read and minf_read refuse a track that
  // lacks mdia, hdlr, mdhd, minf or stbl.
  hdlr_t const* hdlr = owned->mdia->hdlr.get();
  track_kind_t const kind = track_kind_of(hdlr->handler_type);
  // A text or timecode track without a time scale cannot be placed on the
  // timeline: it is left out rather than refusing the movie it comes with.
  bool const placed = kind == track_kind_t::video || kind == track_kind_t::sound ||
                      (kind != track_kind_t::other && owned->mdia->mdhd->timescale != 0);
  if (!placed) {
    MP4_INFO(mp4_context->verbosity, "Trak ignored (handler_type=%c%c%c%c, name=%s)\n",
             MP4_FOURCC_ARGS(hdlr->handler_type), hdlr->name ? hdlr->name->c_str() : "");
    // Leaving a track out counts as success, so the walk goes on to the next one. The track is
    // freed on return and does not count towards MAX_TRACKS.
    return 1;
  }
  // A track without chunks has no media to play.
  stco_t const* stco = owned->mdia->minf->stbl->stco.get();
  // The track stays in the movie with a header duration of 0. The stco may be null, as stbl_read
  // only warns about that.
  if (!stco || stco->entry_count == 0) owned->tkhd->duration = 0;
  moov->traks.push_back(std::move(owned));
  return 1;
}
