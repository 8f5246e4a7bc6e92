// Creation, release and duplication of the box records.
//
// Records own their children through std::unique_ptr and their tables
// through std::vector, so every `_exit` is a plain delete: the members are
// destroyed children first, each exactly once.
#include "mp4_io_box.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

// Seconds between 1904-01-01 and 1970-01-01, both 00:00:00 UTC.
constexpr uint64_t MP4_EPOCH_OFFSET = 2082844800;

// A 3x3 identity transform in row order: 0x10000 is 1.0 in 16.16 fixed point, while the last
// element uses 2.30, where 1.0 is 0x40000000.
constexpr uint32_t DEFAULT_MATRIX[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// The size comes from the source array, since the parameter is a bare pointer: matrix must have
// room for nine 32-bit values.
void set_default_matrix(uint32_t* matrix) { std::memcpy(matrix, DEFAULT_MATRIX, sizeof(DEFAULT_MATRIX)); }

// Duplicates `len` bytes; null when there is nothing to copy.
std::unique_ptr<unsigned char[]> copy_bytes(unsigned char const* src, uint32_t len) {
  // Only a null source gives null. A source that is present but has len 0 gets a one-byte buffer,
  // so the copy keeps a non-null address to which reaim can map pointers.
  if (!src) return nullptr;
  std::unique_ptr<unsigned char[]> dst(new unsigned char[len ? len : 1]);
  if (len) std::memcpy(dst.get(), src, len);
  return dst;
}

// A borrowed pointer that lies inside the source's buffer must point to the
// same offset inside the copy's buffer; anything else was never owned by
// the source and stays as it is.
unsigned char const* reaim(unsigned char const* p, unsigned char const* old_buf, uint32_t len,
                           unsigned char const* new_buf) {
  if (!p || !old_buf || !new_buf) return p;
  // The end itself counts as inside, so a pointer to an empty tail is moved too. With old_buf at
  // 1000 and len 50, p at 1012 becomes new_buf + 12 and p at 1050 becomes new_buf + 50, but 1051
  // is returned unchanged.
  if (p < old_buf || p > old_buf + len) return p;
  return new_buf + (p - old_buf);
}

// Packs four characters with the first in the top byte, so "vide" gives 0x76696465. It is
// constexpr so that the results can serve as case labels, and the array type accepts only literals
// of exactly four characters plus the terminator.
constexpr uint32_t handler(char const (&code)[5]) {
  return uint32_t{static_cast<unsigned char>(code[0])} << 24 | uint32_t{static_cast<unsigned char>(code[1])} << 16 |
         uint32_t{static_cast<unsigned char>(code[2])} << 8 | uint32_t{static_cast<unsigned char>(code[3])};
}

}  // namespace

// Compares the whole 32-bit code, so case and spaces matter. Any code not listed gives other, the
// same answer trak_kind gives for a track without a handler box.
track_kind_t track_kind_of(uint32_t handler_type) {
  switch (handler_type) {
    case handler("vide"):
      return track_kind_t::video;
    case handler("soun"):
      return track_kind_t::sound;
    case handler("sbtl"):
    case handler("text"):
    case handler("subt"):
    case handler("clcp"):
      return track_kind_t::text;
    case handler("tmcd"):
      return track_kind_t::timecode;
    default:
      return track_kind_t::other;
  }
}

// Unix time 0 becomes 2082844800; converting back means subtracting the same offset.
uint64_t mp4_time_from_unix(uint64_t unix_seconds) { return unix_seconds + MP4_EPOCH_OFFSET; }

uint64_t mp4_now() {
  time_t now = time(nullptr);
  // time() reports failure as -1. Without the clamp the cast and the addition would wrap to
  // 2082844799; with it a failed clock reads as 1970-01-01.
  return mp4_time_from_unix(now < 0 ? 0 : static_cast<uint64_t>(now));
}

// ---------------------------------------------------------------------------
unknown_atom_t* unknown_atom_init() { return new unknown_atom_t; }
void unknown_atom_exit(unknown_atom_t* atom) { delete atom; }

moov_t* moov_init() { return new moov_t; }
void moov_exit(moov_t* atom) { delete atom; }

mvhd_t* mvhd_init() {
  mvhd_t* atom = new mvhd_t;
  // Version 1 is the layout with 64-bit times and duration, matching the width of the record's
  // fields.
  atom->version = 1;
  atom->creation_time = mp4_now();
  // Copied rather than read from the clock again, so that a new record's two times cannot differ.
  atom->modification_time = atom->creation_time;
  // Ten million units a second, so one unit is 100 ns.
  atom->timescale = 10000000;
  // Rate is 16.16 fixed point and volume 8.8, so 0x10000 and 0x100 both mean 1.0.
  atom->rate = 0x10000;
  atom->volume = 0x100;
  set_default_matrix(atom->matrix);
  atom->next_track_id = 1;
  return atom;
}
void mvhd_exit(mvhd_t* atom) { delete atom; }
// A memberwise copy is enough because the record holds only plain values. rhs is dereferenced and
// must not be null.
mvhd_t* mvhd_copy(mvhd_t const* rhs) { return new mvhd_t(*rhs); }

trak_t* trak_init() { return new trak_t; }
void trak_exit(trak_t* atom) { delete atom; }

tkhd_t* tkhd_init() {
  tkhd_t* atom = new tkhd_t;
  atom->version = 1;
  // The sum of the bits enabled (1), in movie (2) and in preview (4). track_id, duration, width
  // and height stay 0 here.
  atom->flags = 7;
  atom->creation_time = mp4_now();
  atom->modification_time = atom->creation_time;
  atom->volume = 0x100;
  set_default_matrix(atom->matrix);
  return atom;
}
void tkhd_exit(tkhd_t* atom) { delete atom; }
tkhd_t* tkhd_copy(tkhd_t const* rhs) { return new tkhd_t(*rhs); }

edts_t* edts_init() { return new edts_t; }
void edts_exit(edts_t* atom) { delete atom; }

elst_t* elst_init() {
  elst_t* atom = new elst_t;
  // Version 1 stores segment_duration and media_time in 64 bits, as elst_entry_t holds them.
  atom->version = 1;
  return atom;
}
void elst_exit(elst_t* atom) { delete atom; }

mdia_t* mdia_init() { return new mdia_t; }
void mdia_exit(mdia_t* atom) { delete atom; }

mdhd_t* mdhd_init() {
  mdhd_t* atom = new mdhd_t;
  atom->version = 1;
  atom->creation_time = mp4_now();
  atom->modification_time = atom->creation_time;
  atom->timescale = 10000000;
  // 127 in each slot is written as the 15-bit code 0x7FFF.
  atom->language[0] = atom->language[1] = atom->language[2] = 127;
  return atom;
}
void mdhd_exit(mdhd_t* atom) { delete atom; }
mdhd_t* mdhd_copy(mdhd_t const* rhs) { return new mdhd_t(*rhs); }

hdlr_t* hdlr_init() { return new hdlr_t; }
void hdlr_exit(hdlr_t* atom) { delete atom; }
// The optional name is duplicated with the record, and an absent name stays absent.
hdlr_t* hdlr_copy(hdlr_t const* rhs) { return new hdlr_t(*rhs); }

minf_t* minf_init() { return new minf_t; }
void minf_exit(minf_t* atom) { delete atom; }

vmhd_t* vmhd_init() {
  vmhd_t* atom = new vmhd_t;
  // The format fixes the flags of this box at 1, unlike smhd, whose flags stay 0.
  atom->flags = 1;
  return atom;
}
void vmhd_exit(vmhd_t* atom) { delete atom; }
vmhd_t* vmhd_copy(vmhd_t const* rhs) { return new vmhd_t(*rhs); }

smhd_t* smhd_init() { return new smhd_t; }
void smhd_exit(smhd_t* atom) { delete atom; }
smhd_t* smhd_copy(smhd_t const* rhs) { return new smhd_t(*rhs); }

dinf_t* dinf_init() { return new dinf_t; }
void dinf_exit(dinf_t* atom) { delete atom; }
// Written out because the unique_ptr member rules out a plain copy. A missing dref stays missing
// in the new record.
dinf_t* dinf_copy(dinf_t const* rhs) {
  dinf_t* atom = new dinf_t;
  if (rhs->dref) atom->dref.reset(dref_copy(rhs->dref.get()));
  return atom;
}

dref_t* dref_init() { return new dref_t; }
void dref_exit(dref_t* atom) { delete atom; }
dref_t* dref_copy(dref_t const* rhs) {
  dref_t* atom = new dref_t;
  atom->version = rhs->version;
  atom->flags = rhs->flags;
  // The count is authoritative; never read past the table that is there.
  size_t count = table_size(rhs->entry_count, rhs->entries);
  // Stores the clamped count, so the copy's count and table agree: a source that claims 5 entries
  // but holds 3 yields 3 of each.
  atom->entry_count = static_cast<uint32_t>(count);
  atom->entries.resize(count);
  for (size_t i = 0; i != count; ++i) dref_table_assign(&atom->entries[i], &rhs->entries[i]);
  return atom;
}

void dref_table_init(dref_table_t* entry) {
  entry->flags = 0;
  entry->name.reset();
  entry->location.reset();
}
// Releases the strings only; flags keeps its value, whereas dref_table_init clears it as well.
void dref_table_exit(dref_table_t* entry) {
  entry->name.reset();
  entry->location.reset();
}
void dref_table_assign(dref_table_t* lhs, dref_table_t const* rhs) {
  if (lhs == rhs) return;
  *lhs = *rhs;
}

stbl_t* stbl_init() { return new stbl_t; }
void stbl_exit(stbl_t* atom) { delete atom; }

stsd_t* stsd_init() { return new stsd_t; }
void stsd_exit(stsd_t* atom) { delete atom; }
// Sample entries cannot be copied by the vector, so the table is first sized with default entries
// and each is then filled by sample_entry_assign, which gives it a buffer of its own. The count is
// clamped as in dref_copy.
stsd_t* stsd_copy(stsd_t const* rhs) {
  stsd_t* atom = new stsd_t;
  atom->version = rhs->version;
  atom->flags = rhs->flags;
  size_t count = table_size(rhs->entry_count, rhs->entries);
  atom->entry_count = static_cast<uint32_t>(count);
  atom->entries.resize(count);
  for (size_t i = 0; i != count; ++i) sample_entry_assign(&atom->entries[i], &rhs->entries[i]);
  return atom;
}

// `fourcc`, `samplerate_hi` and `samplerate_lo` are the reader's to set and
// are left as they are.
sample_entry_t* sample_entry_init(sample_entry_t* entry) {
  // Saved first because the assignment of a fresh entry below clears every field and frees what
  // the entry owned.
  uint32_t fourcc = entry->fourcc;
  uint32_t samplerate_hi = entry->samplerate_hi;
  uint32_t samplerate_lo = entry->samplerate_lo;
  *entry = sample_entry_t();
  entry->fourcc = fourcc;
  entry->samplerate_hi = samplerate_hi;
  entry->samplerate_lo = samplerate_lo;
  // These sound defaults are set whatever the fourcc, so a video entry carries them too.
  entry->channel_count = 2;
  entry->sample_rate = 44100;
  entry->sample_size = 16;
  return entry;
}

// Empties the entry without deleting it, as entries live inside the stsd vector. The length fields
// keep their old values and no longer describe anything.
void sample_entry_exit(sample_entry_t* entry) {
  // The borrowed pointers point into buf: drop them with it so that none
  // is left dangling.
  entry->codec_private_data = nullptr;
  entry->sps = nullptr;
  entry->pps = nullptr;
  entry->buf.reset();
  entry->video.reset();
  entry->audio.reset();
}

void sample_entry_assign(sample_entry_t* lhs, sample_entry_t const* rhs) {
  // More than a shortcut: copying an entry onto itself would free buf while its borrowed pointers
  // still referred to the old storage, and reaim would then compare them with the new one.
  if (lhs == rhs) return;
  lhs->len = rhs->len;
  lhs->fourcc = rhs->fourcc;
  // Must come before the reaim calls, which need the address of the new buffer. The assignment
  // also frees the buffer lhs held until now.
  lhs->buf = copy_bytes(rhs->buf.get(), rhs->len);
  lhs->video = rhs->video ? std::make_unique<video_sample_entry_t>(*rhs->video) : nullptr;
  lhs->audio = rhs->audio ? std::make_unique<audio_sample_entry_t>(*rhs->audio) : nullptr;
  lhs->codec_private_data_length = rhs->codec_private_data_length;
  // If sps lies 20 bytes into the source's buf, it ends up 20 bytes into the copy's. A pointer
  // from outside buf is shared by both entries, so its storage must outlive both.
  lhs->codec_private_data = reaim(rhs->codec_private_data, rhs->buf.get(), rhs->len, lhs->buf.get());
  lhs->nal_unit_length = rhs->nal_unit_length;
  lhs->sps_length = rhs->sps_length;
  lhs->sps = reaim(rhs->sps, rhs->buf.get(), rhs->len, lhs->buf.get());
  lhs->pps_length = rhs->pps_length;
  lhs->pps = reaim(rhs->pps, rhs->buf.get(), rhs->len, lhs->buf.get());
  lhs->format_tag = rhs->format_tag;
  lhs->channel_count = rhs->channel_count;
  lhs->sample_rate = rhs->sample_rate;
  lhs->bytes_per_second = rhs->bytes_per_second;
  lhs->block_align = rhs->block_align;
  lhs->sample_size = rhs->sample_size;
  lhs->samplerate_hi = rhs->samplerate_hi;
  lhs->samplerate_lo = rhs->samplerate_lo;
  lhs->max_bitrate = rhs->max_bitrate;
  lhs->avg_bitrate = rhs->avg_bitrate;
}

// Width and height stay 0, and compressorname stays all zero bytes.
video_sample_entry_t* video_sample_entry_init() {
  video_sample_entry_t* entry = new video_sample_entry_t;
  entry->horizresolution = 0x00480000;  // 72 dpi
  entry->vertresolution = 0x00480000;
  entry->frame_count = 1;
  entry->depth = 24;
  // The format prescribes -1 for this field, which is stored as 0xFFFF.
  entry->pre_defined3 = -1;
  return entry;
}

// sample_rate stays 0 here, although sample_entry_init gives the enclosing entry 44100.
audio_sample_entry_t* audio_sample_entry_init() {
  audio_sample_entry_t* entry = new audio_sample_entry_t;
  entry->channel_count = 2;
  entry->sample_size = 16;
  return entry;
}

stts_t* stts_init() { return new stts_t; }
void stts_exit(stts_t* atom) { delete atom; }
ctts_t* ctts_init() { return new ctts_t; }
void ctts_exit(ctts_t* atom) { delete atom; }
stss_t* stss_init() { return new stss_t; }
void stss_exit(stss_t* atom) { delete atom; }
stsc_t* stsc_init() { return new stsc_t; }
void stsc_exit(stsc_t* atom) { delete atom; }
// Starts with sample_size 0, the value under which sizes come from entry_sizes, and with an empty
// table.
stsz_t* stsz_init() { return new stsz_t; }
void stsz_exit(stsz_t* atom) { delete atom; }
// written_at is borrowed from the output buffer and is not released.
stco_t* stco_init() { return new stco_t; }
void stco_exit(stco_t* atom) { delete atom; }

// ---------------------------------------------------------------------------
mvex_t* mvex_init() { return new mvex_t; }
void mvex_exit(mvex_t* atom) { delete atom; }
trex_t* trex_init() { return new trex_t; }
void trex_exit(trex_t* atom) { delete atom; }
moof_t* moof_init() { return new moof_t; }
void moof_exit(moof_t* atom) { delete atom; }
mfhd_t* mfhd_init() { return new mfhd_t; }
void mfhd_exit(mfhd_t* atom) { delete atom; }
traf_t* traf_init() { return new traf_t; }
// Takes the fragment's whole chain of runs with it, through the first one in truns.
void traf_exit(traf_t* atom) { delete atom; }
tfhd_t* tfhd_init() { return new tfhd_t; }
void tfhd_exit(tfhd_t* atom) { delete atom; }
trun_t* trun_init() { return new trun_t; }
// Deletes this run and every run linked after it; to keep the rest, move next out first. The
// destructor unlinks them in a loop, so a long chain does not deepen the stack.
void trun_exit(trun_t* atom) { delete atom; }
uuid0_t* uuid0_init() { return new uuid0_t; }
void uuid0_exit(uuid0_t* atom) { delete atom; }
uuid1_t* uuid1_init() { return new uuid1_t; }
void uuid1_exit(uuid1_t* atom) { delete atom; }
mfra_t* mfra_init() { return new mfra_t; }
void mfra_exit(mfra_t* atom) { delete atom; }
tfra_t* tfra_init() { return new tfra_t; }
void tfra_exit(tfra_t* atom) { delete atom; }
