// In-memory records of every box the engine understands. Field names are
// the syntax names of ISO/IEC 14496-12.
//
// Ownership: a record owns its children through std::unique_ptr and its
// tables through std::vector, so releasing the root releases everything
// exactly once. Records start as their member initialisers say (zeros,
// but for the sample entries' defaults) and are copied, where they can be,
// by their copy constructors. Readers hand out std::unique_ptr records and
// the add functions take them over into the parent's slots. Where a record
// has a count field before a table, the count is authoritative: the vector
// holds at least that many entries (the output assembly rewrites tables in
// place with smaller counts).
#ifndef LUMBREL_MP4_IO_BOX_H
#define LUMBREL_MP4_IO_BOX_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The most tracks a movie may have (and trex boxes an mvex, track
// fragments a moof): far more than real movies carry (video with a dozen
// languages and subtitles), few enough that what a request does per track
// stays small. A movie with more is refused, with a
// reason that names the limit.
constexpr unsigned int MAX_TRACKS = 64;

// A sample table box (stts, ctts, stss, stsc, stsz, stco, co64) whose
// payload is larger than this can be left in the file by a sparse read of
// its moov: only its header is read, its entries are read where they lie.
constexpr uint64_t MP4_TABLE_IN_FILE_BYTES = 4096;

// Entries a table really holds: its count field, but never past the vector
// (records built by hand or damaged may disagree).
template <typename T>
size_t table_size(uint32_t count, std::vector<T> const& entries) {
  return std::min<size_t>(count, entries.size());
}

// The memory a table's vector holds.
template <typename T>
uint64_t table_bytes(std::vector<T> const& entries) {
  return entries.capacity() * sizeof(T);
}

// A child atom that no reader knows, kept verbatim (header included) so
// that the writer can put it back. The copy's length is atom.size().
struct unknown_atom_t {
  std::vector<unsigned char> atom;
  std::unique_ptr<unknown_atom_t> next;
  unknown_atom_t() = default;
  unknown_atom_t(unknown_atom_t const&) = delete;
  unknown_atom_t& operator=(unknown_atom_t const&) = delete;
  // Released iteratively: a movie may hold any number of unknown children.
  ~unknown_atom_t() {
    std::unique_ptr<unknown_atom_t> p = std::move(next);
    while (p) p = std::move(p->next);
  }
};
using unknown_atoms_t = std::unique_ptr<unknown_atom_t>;

// ---------------------------------------------------------------------------
// Movie tree.
struct mvhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint32_t rate = 0;
  uint16_t volume = 0;
  uint16_t reserved1 = 0;
  uint32_t reserved2[2] = {0, 0};
  uint32_t matrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t pre_defined[6] = {0, 0, 0, 0, 0, 0};
  uint32_t next_track_id = 0;
};

struct tkhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t track_id = 0;
  uint32_t reserved = 0;
  uint64_t duration = 0;
  uint32_t reserved2[2] = {0, 0};
  uint16_t layer = 0;
  uint16_t alternate_group = 0;
  uint16_t volume = 0;
  uint16_t reserved3 = 0;
  uint32_t matrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t width = 0;
  uint32_t height = 0;
};

struct elst_entry_t {
  uint64_t segment_duration = 0;
  int64_t media_time = 0;
  int16_t media_rate_integer = 0;
  int16_t media_rate_fraction = 0;
};

struct elst_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<elst_entry_t> entries;
};

struct edts_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<elst_t> elst;
};

struct mdhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint32_t language[3] = {0, 0, 0};
  uint32_t pre_defined = 0;
};

struct hdlr_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t pre_defined = 0;
  uint32_t handler_type = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  std::optional<std::string> name;  // absent when the box carries none
};

struct vmhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint16_t graphics_mode = 0;
  uint16_t opcolor[3] = {0, 0, 0};
};

struct smhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint16_t balance = 0;
  uint16_t reserved = 0;
};

struct dref_table_t {
  uint32_t flags = 0;
  std::optional<std::string> name;
  std::optional<std::string> location;
};

struct dref_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<dref_table_t> entries;
};

struct dinf_t {
  std::unique_ptr<dref_t> dref;
};

struct video_sample_entry_t {
  uint16_t pre_defined = 0;
  uint16_t reserved = 0;
  uint32_t pre_defined2[3] = {0, 0, 0};
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t horizresolution = 0x00480000;  // 72 dpi
  uint32_t vertresolution = 0x00480000;
  uint32_t reserved2 = 0;
  uint16_t frame_count = 1;
  unsigned char compressorname[32] = {};
  uint16_t depth = 24;
  int16_t pre_defined3 = -1;
};

struct audio_sample_entry_t {
  uint32_t reserved[2] = {0, 0};
  uint16_t channel_count = 2;
  uint16_t sample_size = 16;
  uint16_t pre_defined = 0;
  uint16_t reserved2 = 0;
  uint32_t sample_rate = 0;
};

// One sample description. The borrowed pointers point into this entry's
// own buf; the entry is movable (buf's storage moves with it) but never
// copied, which would leave them pointing into the source. The sound
// fields hold a stereo 16-bit 44.1 kHz stream until the body says
// otherwise.
struct sample_entry_t {
  uint32_t len = 0;
  uint32_t fourcc = 0;
  std::unique_ptr<unsigned char[]> buf;  // len bytes, absent for built entries
  std::unique_ptr<video_sample_entry_t> video;
  std::unique_ptr<audio_sample_entry_t> audio;
  uint32_t codec_private_data_length = 0;
  unsigned char const* codec_private_data = nullptr;
  uint32_t nal_unit_length = 0;
  uint32_t sps_length = 0;
  unsigned char const* sps = nullptr;
  uint32_t pps_length = 0;
  unsigned char const* pps = nullptr;
  uint16_t format_tag = 0;
  uint16_t channel_count = 2;
  uint32_t sample_rate = 44100;
  uint32_t bytes_per_second = 0;
  uint16_t block_align = 0;
  uint16_t sample_size = 16;
  uint32_t samplerate_hi = 0;
  uint32_t samplerate_lo = 0;
  uint32_t max_bitrate = 0;
  uint32_t avg_bitrate = 0;

  sample_entry_t() = default;
  sample_entry_t(sample_entry_t&&) noexcept = default;
  sample_entry_t& operator=(sample_entry_t&&) noexcept = default;
  sample_entry_t(sample_entry_t const&) = delete;
  sample_entry_t& operator=(sample_entry_t const&) = delete;
};

struct stsd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<sample_entry_t> entries;
};

struct stts_entry_t {
  uint32_t sample_count = 0;
  uint32_t sample_delta = 0;
};
struct stts_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<stts_entry_t> entries;
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
};

struct ctts_entry_t {
  uint32_t sample_count = 0;
  uint32_t sample_offset = 0;
};
struct ctts_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<ctts_entry_t> entries;
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
};

struct stss_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<uint32_t> sample_numbers;  // 1-based, file order
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
};

struct stsc_entry_t {
  uint32_t first_chunk = 0;  // 0-based (file value minus 1)
  uint32_t samples_per_chunk = 0;
  uint32_t sample_description_index = 0;
};
struct stsc_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<stsc_entry_t> entries;  // the reader leaves one spare entry
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
};

struct stsz_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t sample_size = 0;
  uint32_t sample_count = 0;
  std::vector<uint32_t> entry_sizes;  // only when sample_size is 0
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
};

// Holds a `stco` or a `co64` box.
struct stco_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t entry_count = 0;
  std::vector<uint64_t> chunk_offsets;
  uint64_t entries_at = 0;  // where the entries lie in the file when they were left there (empty vector)
  // Write as "co64" with 64-bit entries: set by whoever knows that an
  // offset (as it will be after shifting) does not fit 32 bits.
  bool co64 = false;
};

struct stbl_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<stsd_t> stsd;
  std::unique_ptr<stts_t> stts;
  std::unique_ptr<stss_t> stss;
  std::unique_ptr<stsc_t> stsc;
  std::unique_ptr<stsz_t> stsz;
  std::unique_ptr<stco_t> stco;
  std::unique_ptr<ctts_t> ctts;
};

struct minf_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<vmhd_t> vmhd;
  std::unique_ptr<smhd_t> smhd;
  std::unique_ptr<dinf_t> dinf;
  std::unique_ptr<stbl_t> stbl;
};

struct mdia_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<mdhd_t> mdhd;
  std::unique_ptr<hdlr_t> hdlr;
  std::unique_ptr<minf_t> minf;
};

constexpr uint32_t SAMPLE_FLAG_SYNC = 1;

struct trak_chunk_t {
  uint32_t first_sample = 0;
  uint32_t sample_count = 0;
  uint32_t sample_description_index = 0;
  uint64_t offset = 0;
};

struct trak_sample_t {
  uint64_t pts = 0;
  uint32_t size = 0;
  uint64_t pos = 0;
  uint32_t cto = 0;
  uint32_t flags = 0;
};

// Entries of a run between two of its marks (trak_run_mark_t).
constexpr uint32_t RUN_MARK_ENTRIES = 256;

// Which fields each entry of a fragment's run holds (its trun flags), and
// the values of those it does not hold (from the tfhd or the trex).
struct trun_layout_t {
  uint32_t flags = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t sample_flags = 0;
  uint32_t first_sample_flags = 0;
};

// One run of samples stored back to back, kept by a preparation that
// leaves the fragments' entries in the file: where they lie, where its
// samples start, and what summing its entries gave once. A run whose
// entries_at is 0 holds samples of the movie's own tables, whose entries
// are the sample index (trak_t::samples).
struct trak_run_t {
  uint64_t entries_at = 0;
  uint64_t pos = 0;        // its first sample's offset in the file
  uint64_t start = 0;      // its first sample's decoding time
  uint64_t duration = 0;   // what its entries' durations add up to
  uint64_t bytes = 0;      // what its samples' sizes add up to
  uint64_t last_time = 0;  // decoding time of its last sample
  trun_layout_t layout;
  uint32_t first_sample = 0;
  uint32_t count = 0;  // never 0
  uint32_t description = 0;
  uint32_t chunk = 0;         // the chunk that holds it (runs that continue each other's bytes share one)
  uint32_t syncs_before = 0;  // sync samples of the track before it
  uint32_t syncs = 0;
  uint32_t size = 0;          // every sample's size when one holds for all of them, else 0
  int32_t least_offset = 0;   // its most negative composition offset, 0 when none is
  bool offsets = false;       // some composition offset is not 0
  uint32_t first_mark = 0;    // its marks' first in trak_t::run_marks
};

// What a walk of a run from its start has counted at its entry
// RUN_MARK_ENTRIES * (n + 1), for a run's n-th mark.
struct trak_run_mark_t {
  uint64_t time = 0;   // from the run's start
  uint64_t bytes = 0;  // from its first sample
  uint32_t syncs = 0;
};

struct trak_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<tkhd_t> tkhd;
  std::unique_ptr<mdia_t> mdia;
  std::unique_ptr<edts_t> edts;
  uint32_t chunk_count = 0;
  std::vector<trak_chunk_t> chunks;
  uint32_t sample_count = 0;
  std::vector<trak_sample_t> samples;  // sample_count + 1 entries, the last a sentinel
  // A timecode track's first frame number (its first sample's 4 bytes),
  // read when the movie is opened: a cut rewrites it for its own start,
  // and requests read no media bytes themselves.
  std::optional<uint32_t> timecode_frame;
  // What a fragment's decode time (tfdt) is on the sample index's times:
  // the index time of the first fragment's run less its decode time.
  std::optional<int64_t> fragment_time_origin;
  // A movie read with its fragments' entries left in the file: its runs,
  // their marks, and the decoding time after its last sample.
  std::vector<trak_run_t> runs;
  std::vector<trak_run_mark_t> run_marks;
  uint64_t runs_end = 0;
};

// What a track carries, by its handler. Text (subtitles, captions,
// chapter titles) and timecode tracks are kept and cut with the movie;
// tracks of any other kind are left out when the movie is read.
enum class track_kind_t { other, video, sound, text, timecode };
track_kind_t track_kind_of(uint32_t handler_type);
inline track_kind_t trak_kind(trak_t const* trak) {
  return trak && trak->mdia && trak->mdia->hdlr ? track_kind_of(trak->mdia->hdlr->handler_type)
                                                : track_kind_t::other;
}

// A sample index (32 bytes a sample) is built only up to this many bytes
// for a whole movie: about four million samples, ten hours of fragmented
// video and sound with room to spare; a movie without fragments needs none
// (it is read from its tables).
constexpr uint64_t MP4_MAX_SAMPLE_INDEX_BYTES = 128ull << 20;
// A movie's fragments read as runs (trak_t::runs, their marks) are kept
// only up to this many bytes of those records: the same memory an index
// was allowed, which holds a million runs and marks where the index held
// four million samples.
constexpr uint64_t MP4_MAX_FRAGMENT_RUN_BYTES = 128ull << 20;

// The track's sample table, or null when the chain down to it is broken.
inline stbl_t* trak_stbl(trak_t const* trak) {
  if (!trak || !trak->mdia || !trak->mdia->minf) return nullptr;
  return trak->mdia->minf->stbl.get();
}

// ---------------------------------------------------------------------------
// Fragments.
struct trex_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t track_id = 0;
  uint32_t default_sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
};

struct mvex_t {
  unknown_atoms_t unknown_atoms;
  std::vector<std::unique_ptr<trex_t>> trexs;  // at most MAX_TRACKS
};

struct moov_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<mvhd_t> mvhd;
  std::vector<std::unique_ptr<trak_t>> traks;  // at most MAX_TRACKS
  std::unique_ptr<mvex_t> mvex;
  int is_indexed = 0;
};

struct mfhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t sequence_number = 0;
};

struct tfhd_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t track_id = 0;
  uint64_t base_data_offset = 0;
  uint32_t sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
};

struct trun_entry_t {
  uint32_t sample_duration = 0;
  uint32_t sample_size = 0;
  uint32_t sample_flags = 0;
  uint32_t sample_composition_time_offset = 0;
};

struct trun_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t sample_count = 0;
  int32_t data_offset = 0;
  uint32_t first_sample_flags = 0;
  std::vector<trun_entry_t> entries;  // empty when they are left in the file
  // Its entries in the moof being read (valid only while it is read).
  unsigned char const* entry_bytes = nullptr;
  std::unique_ptr<trun_t> next;
  trun_t() = default;
  trun_t(trun_t const&) = delete;
  trun_t& operator=(trun_t const&) = delete;
  ~trun_t() {
    std::unique_ptr<trun_t> p = std::move(next);
    while (p) p = std::move(p->next);
  }
};

struct uuid0_t {
  uint64_t time = 0;
  uint64_t duration = 0;
};

struct uuid1_t {
  uint32_t count = 0;
  uint64_t times[2] = {0, 0};
  uint64_t durations[2] = {0, 0};
};

// Where the fragment's first run starts on its track's decoding times.
struct tfdt_t {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t base_media_decode_time = 0;
};

struct traf_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<tfhd_t> tfhd;
  std::unique_ptr<tfdt_t> tfdt;
  std::unique_ptr<trun_t> truns;  // file order
  // The reader's tail of truns and the samples they hold: a run is added
  // and bounded without walking the runs before it.
  trun_t* last_trun = nullptr;
  uint64_t run_samples = 0;
  std::unique_ptr<uuid0_t> uuid0;
  std::unique_ptr<uuid1_t> uuid1;
};

struct moof_t {
  unknown_atoms_t unknown_atoms;
  std::unique_ptr<mfhd_t> mfhd;
  std::vector<std::unique_ptr<traf_t>> trafs;  // at most MAX_TRACKS
};

#endif
