// Box records: defaults, deep copies, and release of long chains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "mp4_io_box.h"

// Every allocation of this test program is counted, so a record released by
// its `_exit` can be checked to hand back exactly what it took.
namespace {
// Net number of live blocks: raised after each successful allocation, lowered by each non-null
// delete. Only the difference between two readings means anything, because the test framework
// allocates too. The count is a plain long without locking, so nothing on another thread may
// allocate between the two readings.
long g_live_allocations = 0;
}

// Replaces the global allocator for the whole program. A request for zero bytes becomes one byte,
// because malloc(0) may return null and that would be mistaken for exhaustion. The count rises
// only once malloc has succeeded, so a throw leaves it unchanged.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  ++g_live_allocations;
  return p;
}
// The array form goes through the scalar one, so a block is counted once whichever form asked for
// it.
void* operator new[](size_t n) { return operator new(n); }
// Reports failure as null instead of throwing, and then leaves the count alone, since no delete
// will follow to balance it.
void* operator new(size_t n, std::nothrow_t const&) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) ++g_live_allocations;
  return p;
}
void* operator new[](size_t n, std::nothrow_t const& t) noexcept { return operator new(n, t); }
// The other delete forms end here, so this is the one place where the count falls. Null must
// return before the decrement: deleting null is legal, but no allocation stands behind it. The
// block came from malloc and so goes back through free.
void operator delete(void* p) noexcept {
  if (!p) return;
  --g_live_allocations;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size is ignored, as free does not need it. The sized forms are replaced as well so that a
// delete which passes a size is still counted.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// The identity transform, row by row. The first two diagonal values are 1.0 in 16.16 fixed point,
// the last is 1.0 in 2.30, which is why it differs from them.
constexpr uint32_t kDefaultMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Uses EXPECT rather than ASSERT, so one run reports each wrong cell with its index.
void expect_default_matrix(uint32_t const* matrix) {
  for (int i = 0; i != 9; ++i) EXPECT_EQ(matrix[i], kDefaultMatrix[i]) << "matrix[" << i << "]";
}

// Builds an entry whose byte i holds the value i, so a pointer into the buffer can be checked by
// what it reads: 86 for the codec data, 94 for the sps, 107 for the pps. The three ranges end at
// 116, 104 and 111, inside the 120 bytes. The raw pointers stay good when the entry is moved,
// because the heap block they point into stays where it is.
sample_entry_t video_entry_with_avcc() {
  sample_entry_t entry;
  sample_entry_init(&entry);
  entry.fourcc = 0x61766331;  // avc1
  entry.len = 120;
  entry.buf.reset(new unsigned char[entry.len]);
  for (uint32_t i = 0; i != entry.len; ++i) entry.buf[i] = static_cast<unsigned char>(i);
  entry.codec_private_data = entry.buf.get() + 86;
  entry.codec_private_data_length = 30;
  entry.nal_unit_length = 4;
  entry.sps = entry.buf.get() + 94;
  entry.sps_length = 10;
  entry.pps = entry.buf.get() + 107;
  entry.pps_length = 4;
  entry.video.reset(video_sample_entry_init());
  entry.video->width = 320;
  return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
TEST(Mp4Now, CountsFrom1904) {
  // From 1904 to 1970 there are 66 years with 17 leap days: 24107 days of 86400 seconds, which
  // gives 2082844800.
  EXPECT_EQ(mp4_time_from_unix(0), 2082844800u);
  // Past 2^32 seconds since 1904 (the year 2040) the count needs 64 bits.
  EXPECT_EQ(mp4_time_from_unix(2212122496u), 4294967296u);
  // The clock may tick between two calls, so mp4_now is held between an earlier and a later
  // reading instead of being compared for equality.
  uint64_t before = mp4_time_from_unix(static_cast<uint64_t>(time(nullptr)));
  uint64_t now = mp4_now();
  uint64_t after = mp4_time_from_unix(static_cast<uint64_t>(time(nullptr)));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(BoxInit, HeaderRecordsTakeTheCurrentTimeAndDefaults) {
  uint64_t before = mp4_now();
  std::unique_ptr<mvhd_t> mvhd(mvhd_init());
  std::unique_ptr<tkhd_t> tkhd(tkhd_init());
  std::unique_ptr<mdhd_t> mdhd(mdhd_init());
  uint64_t after = mp4_now();

  // The three records are made one after another and may see different seconds, so each of the six
  // times is checked against the bracket and not against the others.
  for (uint64_t t : {mvhd->creation_time, mvhd->modification_time, tkhd->creation_time, tkhd->modification_time,
                     mdhd->creation_time, mdhd->modification_time}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }

  EXPECT_EQ(mvhd->version, 1u);
  EXPECT_EQ(mvhd->flags, 0u);
  // Ten million ticks a second, so one tick is 100 nanoseconds.
  EXPECT_EQ(mvhd->timescale, 10000000u);
  EXPECT_EQ(mvhd->duration, 0u);
  // Rate and volume are fixed point: 0x10000 is 1.0 in 16.16 and 0x100 is 1.0 in 8.8.
  EXPECT_EQ(mvhd->rate, 0x10000u);
  EXPECT_EQ(mvhd->volume, 0x100u);
  EXPECT_EQ(mvhd->next_track_id, 1u);
  expect_default_matrix(mvhd->matrix);
  for (uint32_t v : mvhd->pre_defined) EXPECT_EQ(v, 0u);

  EXPECT_EQ(tkhd->version, 1u);
  EXPECT_EQ(tkhd->flags, 7u);
  EXPECT_EQ(tkhd->track_id, 0u);
  EXPECT_EQ(tkhd->volume, 0x100u);
  EXPECT_EQ(tkhd->width, 0u);
  EXPECT_EQ(tkhd->height, 0u);
  expect_default_matrix(tkhd->matrix);

  EXPECT_EQ(mdhd->version, 1u);
  EXPECT_EQ(mdhd->timescale, 10000000u);
  EXPECT_EQ(mdhd->duration, 0u);
  EXPECT_EQ(mdhd->language[0], 127u);
  EXPECT_EQ(mdhd->language[1], 127u);
  EXPECT_EQ(mdhd->language[2], 127u);
  EXPECT_EQ(mdhd->pre_defined, 0u);
}

TEST(BoxInit, OtherRecordsWithNonZeroDefaults) {
  std::unique_ptr<vmhd_t> vmhd(vmhd_init());
  EXPECT_EQ(vmhd->version, 0u);
  EXPECT_EQ(vmhd->flags, 1u);

  std::unique_ptr<elst_t> elst(elst_init());
  EXPECT_EQ(elst->version, 1u);
  EXPECT_EQ(elst->entry_count, 0u);
  EXPECT_TRUE(elst->entries.empty());

  std::unique_ptr<video_sample_entry_t> video(video_sample_entry_init());
  // 0x48 is 72, so this is 72 pixels per inch in 16.16 fixed point.
  EXPECT_EQ(video->horizresolution, 0x00480000u);
  EXPECT_EQ(video->vertresolution, 0x00480000u);
  EXPECT_EQ(video->frame_count, 1u);
  EXPECT_EQ(video->depth, 24u);
  EXPECT_EQ(video->pre_defined3, -1);
  EXPECT_EQ(video->width, 0u);
  for (unsigned char c : video->compressorname) EXPECT_EQ(c, 0);

  std::unique_ptr<audio_sample_entry_t> audio(audio_sample_entry_init());
  EXPECT_EQ(audio->channel_count, 2u);
  EXPECT_EQ(audio->sample_size, 16u);
  EXPECT_EQ(audio->sample_rate, 0u);

  std::unique_ptr<moov_t> moov(moov_init());
  EXPECT_FALSE(moov->mvhd);
  EXPECT_EQ(moov->traks.size(), 0u);
  EXPECT_EQ(moov->is_indexed, 0);
}

// Dirties an entry that owns a buffer and a video record, then initialises it again. The owned
// parts must go and the raw pointers into the buffer must become null with them, or they would
// dangle.
TEST(BoxInit, EntriesAreReinitialisedInPlace) {
  sample_entry_t entry = video_entry_with_avcc();
  entry.samplerate_hi = 48000;
  entry.format_tag = 0xff;
  EXPECT_EQ(sample_entry_init(&entry), &entry);
  EXPECT_FALSE(entry.buf);
  EXPECT_FALSE(entry.video);
  EXPECT_EQ(entry.codec_private_data, nullptr);
  EXPECT_EQ(entry.sps, nullptr);
  EXPECT_EQ(entry.len, 0u);
  EXPECT_EQ(entry.format_tag, 0u);
  EXPECT_EQ(entry.channel_count, 2u);
  EXPECT_EQ(entry.sample_rate, 44100u);
  EXPECT_EQ(entry.sample_size, 16u);
  // The entry's type and rate words are the reader's to set.
  EXPECT_EQ(entry.fourcc, 0x61766331u);
  EXPECT_EQ(entry.samplerate_hi, 48000u);

  // After the reset the two strings must be absent, which is a different state from present but
  // empty.
  dref_table_t table;
  table.flags = 1;
  table.name = "n";
  table.location = "l";
  dref_table_init(&table);
  EXPECT_EQ(table.flags, 0u);
  EXPECT_FALSE(table.name);
  EXPECT_FALSE(table.location);
}

TEST(BoxExit, SampleEntryDropsItsBufferAndThePointersIntoIt) {
  sample_entry_t entry = video_entry_with_avcc();
  // With an audio record added the entry owns three things, so the exit has to release each of
  // them and not just the one that fits the entry's type.
  entry.audio.reset(audio_sample_entry_init());
  sample_entry_exit(&entry);
  EXPECT_FALSE(entry.buf);
  EXPECT_FALSE(entry.video);
  EXPECT_FALSE(entry.audio);
  EXPECT_EQ(entry.codec_private_data, nullptr);
  EXPECT_EQ(entry.sps, nullptr);
  EXPECT_EQ(entry.pps, nullptr);

  // An entry that owns nothing releases nothing.
  long before = g_live_allocations;
  sample_entry_t bare;
  sample_entry_init(&bare);
  sample_entry_exit(&bare);
  EXPECT_EQ(g_live_allocations, before);
}

// ---------------------------------------------------------------------------
TEST(BoxCopy, SampleDescriptionsOwnTheirBuffers) {
  // Held by a raw pointer because stsd_exit releases it in the middle of the test, while the copy
  // lives on.
  stsd_t* source = stsd_init();
  source->version = 0;
  source->flags = 3;
  source->entry_count = 2;
  source->entries.push_back(video_entry_with_avcc());
  sample_entry_t audio;
  sample_entry_init(&audio);
  audio.fourcc = 0x6d703461;  // mp4a, built for writing: no buf
  audio.audio.reset(audio_sample_entry_init());
  // The rate sits in the upper 16 bits. 48000 shifted by 16 is 3145728000, which fits 32 bits
  // unsigned but not signed, hence the u suffix.
  audio.audio->sample_rate = 48000u << 16;
  source->entries.push_back(std::move(audio));

  std::unique_ptr<stsd_t> copy(stsd_copy(source));
  ASSERT_EQ(copy->entry_count, 2u);
  ASSERT_EQ(copy->entries.size(), 2u);
  EXPECT_EQ(copy->flags, 3u);

  sample_entry_t const& v = copy->entries[0];
  ASSERT_TRUE(v.buf);
  EXPECT_NE(v.buf.get(), source->entries[0].buf.get());
  // The pointers must be moved over to the new buffer at the same offsets. A plain member copy
  // would leave them aimed at the source's buffer, which is released further down.
  EXPECT_EQ(v.codec_private_data, v.buf.get() + 86);
  EXPECT_EQ(v.sps, v.buf.get() + 94);
  EXPECT_EQ(v.pps, v.buf.get() + 107);
  EXPECT_EQ(v.codec_private_data_length, 30u);
  EXPECT_EQ(v.sps_length, 10u);
  EXPECT_EQ(v.pps_length, 4u);
  EXPECT_EQ(v.nal_unit_length, 4u);
  ASSERT_TRUE(v.video);
  EXPECT_NE(v.video.get(), source->entries[0].video.get());
  EXPECT_EQ(v.video->width, 320u);
  EXPECT_FALSE(v.audio);

  sample_entry_t const& a = copy->entries[1];
  EXPECT_FALSE(a.buf);
  EXPECT_EQ(a.codec_private_data, nullptr);
  ASSERT_TRUE(a.audio);
  EXPECT_NE(a.audio.get(), source->entries[1].audio.get());
  EXPECT_EQ(a.audio->sample_rate, 48000u << 16);

  // The copy survives its source (a read through a stale pointer would
  // show under the sanitizers, and the bytes would no longer match).
  stsd_exit(source);
  for (uint32_t i = 0; i != v.len; ++i) ASSERT_EQ(v.buf[i], static_cast<unsigned char>(i));
  // Byte i holds i, so the rebased pointers read their own offsets; the fourth pps byte is 107 + 3
  // = 110.
  EXPECT_EQ(v.codec_private_data[0], 86);
  EXPECT_EQ(v.sps[0], 94);
  EXPECT_EQ(v.pps[3], 110);
}

TEST(BoxCopy, CountedEntriesOnly) {
  // The count is authoritative: spare entries behind it are not copied.
  std::unique_ptr<stsd_t> source(stsd_init());
  source->entry_count = 1;
  source->entries.push_back(video_entry_with_avcc());
  source->entries.push_back(video_entry_with_avcc());
  std::unique_ptr<stsd_t> copy(stsd_copy(source.get()));
  EXPECT_EQ(copy->entry_count, 1u);
  EXPECT_EQ(copy->entries.size(), 1u);
}

TEST(BoxCopy, AssignReplacesWhatTheDestinationHeld) {
  sample_entry_t destination = video_entry_with_avcc();
  sample_entry_t source;
  sample_entry_init(&source);
  source.fourcc = 0x6d703461;
  source.len = 40;
  // The trailing parentheses zero the buffer, so the copy reads defined bytes.
  source.buf.reset(new unsigned char[40]());
  source.codec_private_data = source.buf.get() + 36;
  // The codec data fills offsets 36 to 39 and so ends exactly where the 40-byte buffer does.
  source.codec_private_data_length = 4;

  // Read after both entries are built, so only the assignment is measured: two blocks released and
  // one allocated make a net change of minus one.
  long before = g_live_allocations;
  sample_entry_assign(&destination, &source);
  // The old buffer and video record went, one new buffer came.
  EXPECT_EQ(g_live_allocations, before - 1);
  EXPECT_EQ(destination.len, 40u);
  EXPECT_FALSE(destination.video);
  EXPECT_EQ(destination.codec_private_data, destination.buf.get() + 36);
  // The source has no sps, so the destination's old pointer must be cleared; it referred to the
  // buffer that was just released.
  EXPECT_EQ(destination.sps, nullptr);
  EXPECT_EQ(destination.sps_length, 0u);
}

TEST(BoxCopy, DataReferencesKeepMissingStringsMissing) {
  dinf_t* source = dinf_init();
  source->dref.reset(dref_init());
  source->dref->flags = 5;
  source->dref->entry_count = 2;
  source->dref->entries.resize(2);
  source->dref->entries[0].flags = 0;
  source->dref->entries[0].name = "first name";
  source->dref->entries[0].location = "http://example.com/movie.mp4";
  source->dref->entries[1].flags = 1;
  // This entry gets no location on purpose: the copy must keep it absent and not turn it into an
  // empty string.
  source->dref->entries[1].name = "second";

  std::unique_ptr<dinf_t> copy(dinf_copy(source));
  // The source goes before the checks, so the strings compared below must belong to the copy.
  dinf_exit(source);
  ASSERT_TRUE(copy->dref);
  EXPECT_EQ(copy->dref->flags, 5u);
  ASSERT_EQ(copy->dref->entry_count, 2u);
  ASSERT_EQ(copy->dref->entries.size(), 2u);
  EXPECT_EQ(copy->dref->entries[0].name, std::optional<std::string>("first name"));
  EXPECT_EQ(copy->dref->entries[0].location, std::optional<std::string>("http://example.com/movie.mp4"));
  EXPECT_EQ(copy->dref->entries[1].flags, 1u);
  EXPECT_EQ(copy->dref->entries[1].name, std::optional<std::string>("second"));
  EXPECT_FALSE(copy->dref->entries[1].location);

  // Without a dref there is none in the copy either.
  std::unique_ptr<dinf_t> empty(dinf_init());
  std::unique_ptr<dinf_t> empty_copy(dinf_copy(empty.get()));
  EXPECT_FALSE(empty_copy->dref);
}

TEST(BoxCopy, HeaderRecordsAreDuplicatedFieldByField) {
  std::unique_ptr<hdlr_t> hdlr(hdlr_init());
  hdlr->handler_type = 0x76696465;
  hdlr->name = "VideoHandler";
  std::unique_ptr<hdlr_t> hdlr_dup(hdlr_copy(hdlr.get()));
  // Changing the source after the copy shows that the two records do not share the text.
  hdlr->name->assign("changed");
  EXPECT_EQ(hdlr_dup->handler_type, 0x76696465u);
  EXPECT_EQ(hdlr_dup->name, std::optional<std::string>("VideoHandler"));

  std::unique_ptr<hdlr_t> nameless(hdlr_init());
  std::unique_ptr<hdlr_t> nameless_dup(hdlr_copy(nameless.get()));
  EXPECT_FALSE(nameless_dup->name);

  std::unique_ptr<mvhd_t> mvhd(mvhd_init());
  mvhd->duration = 1234;
  mvhd->matrix[8] = 7;
  std::unique_ptr<mvhd_t> mvhd_dup(mvhd_copy(mvhd.get()));
  // Compares the whole record in one go, so a field added later is covered without touching this
  // test. Any padding is compared too, which means the copy has to carry it over as well.
  EXPECT_EQ(0, std::memcmp(mvhd.get(), mvhd_dup.get(), sizeof(mvhd_t)));

  std::unique_ptr<tkhd_t> tkhd(tkhd_init());
  tkhd->track_id = 9;
  std::unique_ptr<tkhd_t> tkhd_dup(tkhd_copy(tkhd.get()));
  EXPECT_EQ(0, std::memcmp(tkhd.get(), tkhd_dup.get(), sizeof(tkhd_t)));
}

// ---------------------------------------------------------------------------
// The two lists a file can make as long as it likes (unknown children, the
// runs of a track fragment) have hand-written destructors that walk the list;
// a release recursing once per node would overflow the stack here.
template <class Node>
void expect_chain_released(Node* (*init)(), void (*release)(Node*)) {
  // Builds a head plus a million nodes, releases them through the head alone and expects the count
  // to return to this reading. A lost node would leave it higher.
  long before = g_live_allocations;
  Node* head = init();
  Node* tail = head;
  // Appending at the tail keeps each step constant in cost. Each node owns the next one, so tail
  // is only a borrowed pointer and the head owns the chain.
  for (int i = 0; i != 1000000; ++i) {
    tail->next.reset(init());
    tail = tail->next.get();
  }
  release(head);
  EXPECT_EQ(g_live_allocations, before);
}

TEST(BoxExit, LongChainsAreReleasedWithoutRecursion) {
  // Both exits must accept null and do nothing.
  unknown_atom_exit(nullptr);
  trun_exit(nullptr);
  expect_chain_released(unknown_atom_init, unknown_atom_exit);
  expect_chain_released(trun_init, trun_exit);
}
