// The output assembly on movies built as records: trimmed tables, shifted
// chunk offsets, the kept byte range and the shape of the body.
#include "output_mp4.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_process.h"
#include "mp4_reader.h"
#include "plain_road.h"
#include "test_util.h"

namespace {

// One track laid out as consecutive chunks of equal samples.
struct track_desc {
  // The defaults give four samples of one second and 100 bytes each in a single chunk, 400 bytes
  // of media. Several tests state sizes and durations that follow from these numbers.
  char const* handler = "vide";
  uint32_t timescale = 1000;
  uint32_t samples = 4;
  uint32_t delta = 1000;
  uint32_t samples_per_chunk = 4;
  uint32_t sample_size = 100;
  // Chooses how stsz states the sizes: one common sample_size, or a table with an entry for each
  // sample.
  bool constant_size = false;
  std::vector<uint32_t> stss;      // 1-based; empty: no stss box
  std::vector<uint32_t> cto;       // per sample; empty: no ctts box
  uint32_t ctts_covers = 0;        // samples the ctts describes (0: all)
  std::vector<elst_entry_t> elst;  // empty: no edit list
  bool index = true;               // false: a track without samples
  uint64_t gap_before = 0;         // bytes left free before the track's data
};

struct movie_desc {
  // Equal to the tracks' default timescale, so a duration is the same number in movie and in track
  // units, and the expected values need no conversion.
  uint32_t timescale = 1000;
  std::vector<track_desc> tracks = {track_desc()};
  // Either 0 for a file without ftyp, or at least 16: the filler is ftyp_size - 16 bytes long, and
  // that unsigned difference would wrap for 8 to 15.
  uint32_t ftyp_size = 24;
  bool data_before_last_mdat = false;  // the samples sit in an mdat before a later, empty one
};

uint32_t fourcc(char const* s) { return MP4_FOURCC(s[0], s[1], s[2], s[3]); }

// Fills both views of a track: the boxes as they would be read from the file, and the index of
// chunks and samples built from them. The two must agree, as the tests compare the answer's tables
// with the index. *pos is where the track's data may begin, and it is moved past that data for the
// next track.
std::unique_ptr<trak_t> make_trak(track_desc const& d, uint32_t track_id, uint64_t* pos) {
  auto trak = std::make_unique<trak_t>();
  trak->tkhd = std::make_unique<tkhd_t>();
  trak->tkhd->track_id = track_id;
  // Widened before the multiplication, so that long tracks do not wrap at 32 bits.
  trak->tkhd->duration = uint64_t{d.samples} * d.delta;
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->mdhd = std::make_unique<mdhd_t>();
  trak->mdia->mdhd->timescale = d.timescale;
  trak->mdia->mdhd->duration = uint64_t{d.samples} * d.delta;
  trak->mdia->hdlr = std::make_unique<hdlr_t>();
  trak->mdia->hdlr->handler_type = fourcc(d.handler);
  trak->mdia->minf = std::make_unique<minf_t>();
  trak->mdia->minf->stbl = std::make_unique<stbl_t>();
  stbl_t* stbl = trak->mdia->minf->stbl.get();
  stbl->stsd = std::make_unique<stsd_t>();
  if (!d.elst.empty()) {
    trak->edts = std::make_unique<edts_t>();
    trak->edts->elst = std::make_unique<elst_t>();
    trak->edts->elst->entry_count = static_cast<uint32_t>(d.elst.size());
    trak->edts->elst->entries = d.elst;
  }

  // Tables exactly as large as their counts: the rewrite must make room
  // itself where it needs more.
  stbl->stts = std::make_unique<stts_t>();
  stbl->stts->entry_count = 1;
  stbl->stts->entries = {{d.samples, d.delta}};
  // Rounded up, so a last chunk that is only partly filled still counts: 7 samples in chunks of 4
  // make 2 chunks.
  uint32_t const chunk_count = (d.samples + d.samples_per_chunk - 1) / d.samples_per_chunk;
  stbl->stsc = std::make_unique<stsc_t>();
  stbl->stsc->entry_count = 1;
  // first_chunk counts from 0 in the records, while the file format counts from 1. The expected
  // stsc entries in the tests below count from 0 too.
  stbl->stsc->entries = {{0, d.samples_per_chunk, 1}};
  stbl->stsz = std::make_unique<stsz_t>();
  stbl->stsz->sample_count = d.samples;
  if (d.constant_size)
    stbl->stsz->sample_size = d.sample_size;
  else
    stbl->stsz->entry_sizes.assign(d.samples, d.sample_size);
  stbl->stco = std::make_unique<stco_t>();
  stbl->stco->entry_count = chunk_count;
  if (!d.stss.empty()) {
    stbl->stss = std::make_unique<stss_t>();
    stbl->stss->entry_count = static_cast<uint32_t>(d.stss.size());
    stbl->stss->sample_numbers = d.stss;
  }
  if (!d.cto.empty()) {
    stbl->ctts = std::make_unique<ctts_t>();
    // Neighbouring samples with equal offsets share one run. {200, 200, 100, 100, 0, 0} with
    // ctts_covers 4 gives the two runs 2 x 200 and 2 x 100, and the last two samples stay
    // undescribed.
    uint32_t const covers = d.ctts_covers ? d.ctts_covers : d.samples;
    for (uint32_t j = 0; j < covers; ++j) {
      if (j == 0 || d.cto[j] != d.cto[j - 1])
        stbl->ctts->entries.push_back({1, d.cto[j]});
      else
        ++stbl->ctts->entries.back().sample_count;
    }
    stbl->ctts->entry_count = static_cast<uint32_t>(stbl->ctts->entries.size());
  }

  *pos += d.gap_before;
  if (!d.index) {
    // The boxes still claim samples and chunks, but chunks and samples of the index stay empty.
    // *pos does not move past any data, so the next track begins at the same place.
    stbl->stco->chunk_offsets.assign(chunk_count, *pos);
    return trak;
  }
  // The index the reader would build.
  trak->chunk_count = chunk_count;
  trak->sample_count = d.samples;
  // One entry more than there are samples: ranges are half-open, and an end equal to the sample
  // count must still find an entry.
  trak->samples.resize(d.samples + 1);
  for (uint32_t k = 0; k < chunk_count; ++k) {
    trak_chunk_t c;
    c.first_sample = k * d.samples_per_chunk;
    // The last chunk takes what is left, which may be fewer than samples_per_chunk.
    c.sample_count = std::min(d.samples_per_chunk, d.samples - c.first_sample);
    c.sample_description_index = 1;
    c.offset = *pos;
    trak->chunks.push_back(c);
    stbl->stco->chunk_offsets.push_back(*pos);
    for (uint32_t j = c.first_sample; j < c.first_sample + c.sample_count; ++j) {
      trak_sample_t& s = trak->samples[j];
      s.pts = uint64_t{j} * d.delta;
      s.size = d.sample_size;
      s.pos = *pos;
      // Samples past the part that ctts describes get 0, as do those of a track without ctts.
      s.cto = j < (d.ctts_covers ? d.ctts_covers : d.samples) && !d.cto.empty() ? d.cto[j] : 0;
      *pos += d.sample_size;
    }
  }
  // Sample numbers in stss count from 1 and the index from 0: number 51 marks samples[50].
  for (uint32_t n : d.stss) trak->samples[n - 1].flags = SAMPLE_FLAG_SYNC;
  // The extra entry holds the time at which the last sample ends, so the length of a range up to
  // the end is still a difference of two pts.
  trak->samples[d.samples].pts = uint64_t{d.samples} * d.delta;
  return trak;
}

// A context as mp4_open would hand it over, over a (sparse) scratch file
// holding the ftyp at offset 0 and then the mdat.
struct fixture {
  // Members are destroyed in reverse order, so the folder object outlives the context that has a
  // file in it open.
  lt::TempDir dir;
  std::unique_ptr<mp4_context_t> ctx;
  std::string ftyp;
};

// Places the tracks' data one after another behind the mdat header, then makes a file long enough
// to hold it. The contents of the samples are never written, so tests can check positions and
// sizes but not media bytes.
std::unique_ptr<fixture> make_movie(movie_desc const& m) {
  auto f = std::make_unique<fixture>();
  f->ctx = std::make_unique<mp4_context_t>();
  mp4_context_t* ctx = f->ctx.get();
  auto moov = std::make_unique<moov_t>();
  moov->mvhd = std::make_unique<mvhd_t>();
  moov->mvhd->timescale = m.timescale;
  moov->is_indexed = 1;
  uint64_t const mdat_start = m.ftyp_size;
  // The samples start after the 8 bytes of the mdat header, so at 32 with the default ftyp of 24.
  uint64_t pos = mdat_start + 8;
  for (size_t i = 0; i < m.tracks.size(); ++i)
    moov->traks.push_back(make_trak(m.tracks[i], static_cast<uint32_t>(i + 1), &pos));
  ctx->moov = std::move(moov);
  ctx->mdat_atom.type = fourcc("mdat");
  ctx->mdat_atom.start = mdat_start;
  ctx->mdat_atom.size = pos - mdat_start;
  ctx->mdat_atom.short_size = static_cast<uint32_t>(ctx->mdat_atom.size);
  // A 32-bit size of 1 is the format's mark for a size kept in 64 bits. It applies once gap_before
  // pushes the mdat past 4 GiB.
  if (ctx->mdat_atom.size > 0xffffffffu) ctx->mdat_atom.short_size = 1;
  ctx->mdat_atom.end = pos;
  uint64_t file_end = pos;
  if (m.data_before_last_mdat) {
    // An empty mdat after the one that holds the samples.
    ctx->mdat_atom.start = pos;
    ctx->mdat_atom.size = 8;
    ctx->mdat_atom.short_size = 8;
    ctx->mdat_atom.end = pos + 8;
    file_end = pos + 8;
  }

  if (m.ftyp_size >= 8) {
    ctx->ftyp_atom.type = fourcc("ftyp");
    ctx->ftyp_atom.size = ctx->ftyp_atom.short_size = m.ftyp_size;
    ctx->ftyp_atom.end = m.ftyp_size;
    // 8 bytes of header, "isom", a 4-byte version and the filler add up to ftyp_size: 8 + 4 + 4 +
    // 8 = 24 by default.
    f->ftyp = lt::box("ftyp", std::string("isom") + lt::be32(512) + std::string(m.ftyp_size - 16, 'i'));
  } else {
    f->ftyp = std::string(m.ftyp_size, '\0');
  }
  std::string const path = f->dir.file("movie.mp4");
  lt::write_file(path, f->ftyp);
  // Extends the file without writing to it, which is why a movie with a gap of 5 GiB is cheap on
  // file systems that keep holes.
  EXPECT_EQ(0, truncate(path.c_str(), static_cast<off_t>(file_end)));
  ctx->filename = path;
  ctx->infile = fopen(path.c_str(), "rb");
  EXPECT_NE(nullptr, ctx->infile);
  return f;
}

// The list is a ring, so the walk ends on coming back to the head. The test stands at the end of
// the loop because the first bucket is the head itself.
std::vector<bucket_t const*> bucket_vector(bucket_t const* head) {
  std::vector<bucket_t const*> v;
  if (!head) return v;
  bucket_t const* b = head;
  do {
    v.push_back(b);
    b = b->next;
  } while (b != head);
  return v;
}

// Owns the buckets output_mp4 appends and frees them when the test ends, also after a failed
// ASSERT. It must not be copied, since both copies would free the same ring. After a refusal head
// is still null and there is nothing to free.
struct bucket_list {
  bucket_t* head = nullptr;
  ~bucket_list() {
    if (head) buckets_exit(head);
  }
  std::vector<bucket_t const*> all() const { return bucket_vector(head); }
  // In a full answer bucket 0 is the ftyp with the free atom, 1 the moov, 2 the mdat header and 3
  // the range of the file. at() throws when the answer has fewer buckets than a test expects.
  std::string memory(size_t i) const {
    auto v = all();
    return std::string(reinterpret_cast<char const*>(v.at(i)->buf), v.at(i)->size);
  }
};

// starts and ends hold one half-open range of samples for each input track, in input order, and
// must be equally long. A track without samples needs its place in them too, or the ranges of
// later tracks would shift. Tracks not listed get 0 to 0.
int run_output(fixture& f, std::vector<unsigned> starts, std::vector<unsigned> ends, bucket_list& out,
               bool adaptive = false) {
  unsigned int s[MAX_TRACKS] = {};
  unsigned int e[MAX_TRACKS] = {};
  for (size_t i = 0; i < starts.size(); ++i) {
    s[i] = starts[i];
    e[i] = ends[i];
  }
  mp4_split_options_t options;
  options.adaptive = adaptive ? 1 : 0;
  return output_mp4(f.ctx.get(), s, e, cut_window_t(), &out.head, &options);
}

// Children of a box payload, by type and occurrence.
std::string child(std::string const& payload, char const* type, int nth = 0) {
  // Looks at one level only, so nested boxes are reached by calling it on its own result. A
  // missing box and a box with an empty payload both come back as an empty string.
  size_t p = 0;
  while (p + 8 <= payload.size()) {
    uint32_t size =
        static_cast<uint32_t>(read_32(reinterpret_cast<unsigned char const*>(payload.data() + p)));
    // A size below 8 cannot even cover the header; stopping there also keeps a size of 0 from
    // looping forever.
    if (size < 8 || p + size > payload.size()) break;
    // nth is counted down only when the type matches, because && skips the right side otherwise.
    // With nth = 1 the first match lowers it to 0 and the second is returned.
    if (payload.compare(p + 4, 4, type) == 0 && nth-- == 0) return payload.substr(p + 8, size - 8);
    p += size;
  }
  return std::string();
}

uint32_t u32_at(std::string const& s, size_t at) {
  return read_32(reinterpret_cast<unsigned char const*>(s.data() + at));
}
uint64_t u64_at(std::string const& s, size_t at) {
  return read_64(reinterpret_cast<unsigned char const*>(s.data() + at));
}

// Takes the whole moov box and drops its 8-byte header first. The track is counted among those
// written, which differs from the input's count when a track was left out.
std::string stbl_of(std::string const& moov_box, int track) {
  std::string trak = child(moov_box.substr(8), "trak", track);
  return child(child(child(trak, "mdia"), "minf"), "stbl");
}

// Written chunk offsets of a track ("stco" or "co64").
std::vector<uint64_t> written_offsets(std::string const& moov_box, int track, bool* co64 = nullptr) {
  std::string stbl = stbl_of(moov_box, track);
  std::vector<uint64_t> v;
  std::string body = child(stbl, "stco");
  // A stco without entries still has 8 bytes of flags and count, so an empty body means that the
  // box is not there.
  bool wide = body.empty();
  if (wide) body = child(stbl, "co64");
  if (co64) *co64 = wide;
  if (body.size() < 8) return v;
  uint32_t n = u32_at(body, 4);
  for (uint32_t j = 0; j < n; ++j) v.push_back(wide ? u64_at(body, 8 + 8 * j) : u32_at(body, 8 + 4 * j));
  return v;
}

// Offset in the response of the file bucket's first byte.
uint64_t media_position(bucket_list const& out) {
  uint64_t at = 0;
  for (bucket_t const* b : out.all()) {
    if (b->type == BUCKET_TYPE_FILE) return at;
    at += b->size;
  }
  return at;
}

bucket_t const* file_bucket(bucket_list const& out) {
  for (bucket_t const* b : out.all())
    if (b->type == BUCKET_TYPE_FILE) return b;
  return nullptr;
}

// The answer's moov read back into records.
std::unique_ptr<moov_t> answer_moov(bucket_list const& out) {
  std::string const moov = out.memory(1);
  mp4_context_t reader;
  auto const* bytes = reinterpret_cast<unsigned char const*>(moov.data());
  // moov_read gets the payload without the 8-byte header, and the pointer it returns is owned
  // here. A failure is only noted, since ASSERT needs a function returning void; a caller has to
  // check for null before using the records.
  std::unique_ptr<moov_t> records(moov_read(&reader, bytes + 8, moov.size() - 8));
  EXPECT_NE(nullptr, records);
  return records;
}

stbl_t const* stbl_of(moov_t const* moov, int track) { return trak_stbl(moov->traks[track].get()); }

// Every written chunk offset must point at the sample in the response that
// begins that chunk: the answer's track `track` keeps the samples of input
// track `input` from sample s on.
void expect_offsets_map(fixture& f, bucket_list const& out, int track, int input, uint32_t s) {
  bucket_t const* media = file_bucket(out);
  ASSERT_NE(nullptr, media);
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  stbl_t const* stbl = stbl_of(answer.get(), track);
  std::vector<uint64_t> const written = written_offsets(out.memory(1), track);
  trak_t const* source = f.ctx->moov->traks[input].get();
  uint32_t first = s;  // first sample of the chunk, in the input
  for (size_t j = 0; j < written.size(); ++j) {
    ASSERT_LT(first, source->sample_count) << "chunk " << j;
    // The media is one unbroken piece of the input, so a sample lies as far from its start in the
    // response as in the file. In a cut from sample 15, with chunks of 10 and samples of 100
    // bytes, the second chunk begins at sample 20 and must be written 500 bytes after the first.
    EXPECT_EQ(source->samples[first].pos - media->offset, written[j] - media_position(out)) << "chunk " << j;
    uint32_t per_chunk = 0;
    // An entry holds until the next one begins, so the last entry that starts at or before chunk j
    // gives its count.
    for (uint32_t k = 0; k != stbl->stsc->entry_count; ++k)
      if (stbl->stsc->entries[k].first_chunk <= j) per_chunk = stbl->stsc->entries[k].samples_per_chunk;
    first += per_chunk;
  }
}

TEST(OutputMp4, SttsRunsAndDurationsOfTheKeptSamples) {
  movie_desc m;
  auto f = make_movie(m);
  bucket_list out;
  // The range is half-open: samples 1 and 2 are kept, two of 1000 units each, which gives the 2000
  // expected in all three durations.
  ASSERT_EQ(1, run_output(*f, {1}, {3}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  stts_t const* stts = stbl_of(answer.get(), 0)->stts.get();
  ASSERT_EQ(1u, stts->entry_count);
  EXPECT_EQ(2u, stts->entries[0].sample_count);
  EXPECT_EQ(1000u, stts->entries[0].sample_delta);
  EXPECT_EQ(2000u, answer->traks[0]->mdia->mdhd->duration);
  EXPECT_EQ(2000u, answer->traks[0]->tkhd->duration);
  EXPECT_EQ(2000u, answer->mvhd->duration);
  EXPECT_EQ(2u, stbl_of(answer.get(), 0)->stsz->sample_count);
  // The movie it was made from is left as it was: a second answer of
  // another cut from the same records is that cut's own.
  EXPECT_EQ(4u, f->ctx->moov->traks[0]->mdia->minf->stbl->stts->entries[0].sample_count);
  // make_movie leaves this duration at 0, so another value here would mean that the answer's
  // duration was written back into the source.
  EXPECT_EQ(0u, f->ctx->moov->mvhd->duration);
  bucket_list again;
  ASSERT_EQ(1, run_output(*f, {0}, {4}, again));
  EXPECT_EQ(4000u, answer_moov(again)->mvhd->duration);
  bucket_list repeat;
  ASSERT_EQ(1, run_output(*f, {1}, {3}, repeat));
  EXPECT_EQ(out.memory(1), repeat.memory(1));
}

// One cut of a track of 50 samples in chunks of 10, with the chunk table it must produce.
struct stsc_case {
  unsigned s, e;
  std::vector<std::vector<uint32_t>> entries;  // first_chunk, samples_per_chunk
  uint32_t chunks;
};

class OutputMp4Stsc : public ::testing::TestWithParam<stsc_case> {};

TEST_P(OutputMp4Stsc, RebuildsChunksAroundTheCut) {
  movie_desc m;
  m.tracks[0].samples = 50;
  m.tracks[0].samples_per_chunk = 10;
  auto f = make_movie(m);
  stsc_case const& c = GetParam();
  uint64_t const first_pos = f->ctx->moov->traks[0]->samples[c.s].pos;
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {c.s}, {c.e}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  stsc_t const* stsc = stbl_of(answer.get(), 0)->stsc.get();
  ASSERT_EQ(c.entries.size(), stsc->entry_count);
  for (size_t j = 0; j < c.entries.size(); ++j) {
    EXPECT_EQ(c.entries[j][0], stsc->entries[j].first_chunk) << j;
    EXPECT_EQ(c.entries[j][1], stsc->entries[j].samples_per_chunk) << j;
    EXPECT_EQ(1u, stsc->entries[j].sample_description_index) << j;
  }
  stco_t const* stco = stbl_of(answer.get(), 0)->stco.get();
  ASSERT_EQ(c.chunks, stco->entry_count);
  // The first kept sample opens the response's media data.
  EXPECT_EQ(media_position(out), stco->chunk_offsets[0]);
  EXPECT_EQ(first_pos, file_bucket(out)->offset);
  expect_offsets_map(*f, out, 0, 0, c.s);
}

// The cut 15 to 47 keeps 5 samples of chunk 1, chunks 2 and 3 whole, and 7 samples of chunk 4,
// hence three entries for four chunks. The cut 19 to 21 takes one sample from each of two chunks;
// their counts are equal, so a single entry covers both.
INSTANTIATE_TEST_SUITE_P(Cuts, OutputMp4Stsc,
                         ::testing::Values(stsc_case{15, 47, {{0, 5}, {1, 10}, {3, 7}}, 4},
                                           stsc_case{12, 18, {{0, 6}}, 1}, stsc_case{0, 50, {{0, 10}}, 5},
                                           stsc_case{10, 30, {{0, 10}}, 2}, stsc_case{19, 21, {{0, 1}}, 2}));

TEST(OutputMp4, ChangeOfSampleDescriptionStartsAnEntry) {
  movie_desc m;
  m.tracks[0].samples = 40;
  m.tracks[0].samples_per_chunk = 10;
  auto f = make_movie(m);
  // Chunks 2 and 3 use the second sample description, with equal counts.
  f->ctx->moov->traks[0]->chunks[2].sample_description_index = 2;
  f->ctx->moov->traks[0]->chunks[3].sample_description_index = 2;
  bucket_list out;
  // Keeps chunks 1 to 3, each with ten samples. By their counts alone they would share one entry;
  // only the change of description between the first and second kept chunk splits them.
  ASSERT_EQ(1, run_output(*f, {10}, {40}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  stsc_t const* stsc = stbl_of(answer.get(), 0)->stsc.get();
  ASSERT_EQ(2u, stsc->entry_count);
  EXPECT_EQ(0u, stsc->entries[0].first_chunk);
  EXPECT_EQ(1u, stsc->entries[0].sample_description_index);
  EXPECT_EQ(1u, stsc->entries[1].first_chunk);
  EXPECT_EQ(10u, stsc->entries[1].samples_per_chunk);
  EXPECT_EQ(2u, stsc->entries[1].sample_description_index);
}

TEST(OutputMp4, SyncSamplesInsideTheRangeAreRenumbered) {
  movie_desc m;
  m.tracks[0].samples = 200;
  m.tracks[0].samples_per_chunk = 25;
  m.tracks[0].stss = {1, 51, 101, 151};
  auto f = make_movie(m);
  bucket_list out;
  // Keeps the indexes 50 to 149. Sync samples 51 and 101 have the indexes 50 and 100 and become 1
  // and 51; number 151 has index 150, the excluded end, and drops out.
  ASSERT_EQ(1, run_output(*f, {50}, {150}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  stss_t const* stss = stbl_of(answer.get(), 0)->stss.get();
  ASSERT_EQ(2u, stss->entry_count);
  EXPECT_EQ(1u, stss->sample_numbers[0]);
  EXPECT_EQ(51u, stss->sample_numbers[1]);
}

TEST(OutputMp4, SampleSizes) {
  for (bool constant : {false, true}) {
    movie_desc m;
    m.tracks[0].samples = 10;
    m.tracks[0].constant_size = constant;
    auto f = make_movie(m);
    bucket_list out;
    ASSERT_EQ(1, run_output(*f, {3}, {7}, out));
    std::unique_ptr<moov_t> answer = answer_moov(out);
    ASSERT_NE(nullptr, answer);
    stsz_t const* stsz = stbl_of(answer.get(), 0)->stsz.get();
    EXPECT_EQ(4u, stsz->sample_count);
    EXPECT_EQ(constant ? 100u : 0u, stsz->sample_size);
    std::string body = child(stbl_of(out.memory(1), 0), "stsz");
    // Flags, common size and count take 12 bytes. Only differing sizes need the table, here 4
    // bytes for each of the 4 kept samples.
    EXPECT_EQ(constant ? 12u : 12u + 4 * 4, body.size());
  }
}

TEST(OutputMp4, CompositionOffsetsGetRoomWhenTheTableWasShort) {
  movie_desc m;
  m.tracks[0].samples = 6;
  m.tracks[0].cto = {200, 200, 100, 100, 0, 0};
  m.tracks[0].ctts_covers = 4;  // the last two samples fall back to 0
  auto f = make_movie(m);
  ASSERT_EQ(2u, stbl_of(f->ctx->moov.get(), 0)->ctts->entries.size());
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {1}, {6}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  // The input has two runs, yet the cut needs three: 1 x 200, 2 x 100, and 2 x 0 for the samples
  // its table did not describe. The answer can therefore hold more entries than the source.
  ctts_t const* ctts = stbl_of(answer.get(), 0)->ctts.get();
  ASSERT_EQ(3u, ctts->entry_count);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 2}),
            (std::vector<uint32_t>{ctts->entries[0].sample_count, ctts->entries[1].sample_count,
                                   ctts->entries[2].sample_count}));
  EXPECT_EQ(0u, ctts->entries[2].sample_offset);
}

TEST(OutputMp4, FileTypeAndFreeAtomOpenTheBody) {
  movie_desc m;
  auto f = make_movie(m);
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {0}, {4}, out));
  auto b = out.all();
  ASSERT_EQ(4u, b.size());
  std::string head = out.memory(0);
  // The ftyp is followed by a free atom of 35 bytes, 8 of header and 27 of text.
  ASSERT_EQ(24u + 8 + 27, head.size());
  EXPECT_EQ(f->ftyp, head.substr(0, 24));
  EXPECT_EQ(lt::be32(35) + "free" + "video served by mod_lumbrel", head.substr(24));
  EXPECT_EQ("moov", out.memory(1).substr(4, 4));
  EXPECT_EQ(lt::be32(8 + 400) + "mdat", out.memory(2));
  EXPECT_EQ(BUCKET_TYPE_FILE, b[3]->type);
  // The range starts behind the input's own mdat header, which is not sent; the header in bucket 2
  // replaces it with the size of the kept media.
  EXPECT_EQ(24u + 8, b[3]->offset);
  EXPECT_EQ(400u, b[3]->size);
  expect_offsets_map(*f, out, 0, 0, 0);
}

TEST(OutputMp4, FileWithoutFtypStartsWithTheFreeAtom) {
  movie_desc m;
  m.ftyp_size = 0;
  auto f = make_movie(m);
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {0}, {4}, out));
  EXPECT_EQ(lt::be32(35) + "free" + "video served by mod_lumbrel", out.memory(0));
}

TEST(OutputMp4, UnreadableFtypAppendsNothing) {
  movie_desc m;
  auto f = make_movie(m);
  // The movie is only 432 bytes long, so reading the ftyp here fails. The refusal must leave the
  // list empty, not with some of its buckets appended.
  f->ctx->ftyp_atom.start = 1u << 20;  // past the end of the file
  bucket_list out;
  EXPECT_EQ(0, run_output(*f, {0}, {4}, out));
  EXPECT_EQ(nullptr, out.head);
}

TEST(OutputMp4, AdaptiveEndsWithAnEmptyMdatAndTheSameMoov) {
  movie_desc m;
  m.tracks[0].samples = 50;
  m.tracks[0].samples_per_chunk = 10;
  auto full = make_movie(m);
  auto adaptive = make_movie(m);
  bucket_list full_out, adaptive_out;
  ASSERT_EQ(1, run_output(*full, {15}, {47}, full_out));
  ASSERT_EQ(1, run_output(*adaptive, {15}, {47}, adaptive_out, true));
  auto b = adaptive_out.all();
  ASSERT_EQ(3u, b.size());
  for (bucket_t const* x : b) EXPECT_EQ(BUCKET_TYPE_MEMORY, x->type);
  EXPECT_EQ(lt::be32(8) + "mdat", adaptive_out.memory(2));
  // The chunk offsets are part of the comparison: they match the full answer even though the mdat
  // of this one is empty.
  EXPECT_EQ(full_out.memory(1), adaptive_out.memory(1));
}

TEST(OutputMp4, TrackWithoutSamplesIsLeftOut) {
  movie_desc m;
  m.tracks.resize(3);
  m.tracks[1].handler = "soun";
  m.tracks[1].index = false;
  m.tracks[2].handler = "soun";
  m.tracks[2].samples = 8;
  m.tracks[2].samples_per_chunk = 2;
  auto f = make_movie(m);
  bucket_list out;
  // The middle pair only holds the place of the track without samples, so that 2 to 8 reaches the
  // third.
  ASSERT_EQ(1, run_output(*f, {0, 0, 2}, {4, 0, 8}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(2u, answer->traks.size());
  std::string moov = out.memory(1);
  EXPECT_FALSE(child(moov.substr(8), "trak", 1).empty());
  EXPECT_TRUE(child(moov.substr(8), "trak", 2).empty());
  // The served tracks keep their identities and their offsets.
  EXPECT_EQ(1u, answer->traks[0]->tkhd->track_id);
  EXPECT_EQ(3u, answer->traks[1]->tkhd->track_id);
  expect_offsets_map(*f, out, 0, 0, 0);
  // The second track of the answer is the third of the input. Its two dropped samples lie between
  // the kept data of both tracks, so the offsets fit only if those bytes are sent along.
  expect_offsets_map(*f, out, 1, 2, 2);
}

TEST(OutputMp4, NoTrackWithSamplesIsRefused) {
  movie_desc m;
  // With its only track lacking an index, the movie has nothing to serve; the answer is 0 and no
  // bucket.
  m.tracks[0].index = false;
  auto f = make_movie(m);
  bucket_list out;
  EXPECT_EQ(0, run_output(*f, {0}, {0}, out));
  EXPECT_EQ(nullptr, out.head);
}

TEST(OutputMp4, EmptyRangeIsWrittenWithEmptyTables) {
  movie_desc m;
  m.tracks.resize(2);
  m.tracks[1].handler = "soun";
  m.tracks[1].samples = 20;
  m.tracks[1].samples_per_chunk = 5;
  // The track has composition offsets and sync samples, so that these optional tables are also
  // shown to come out empty.
  m.tracks[1].cto = std::vector<uint32_t>(20, 7);
  m.tracks[1].stss = {1, 11};
  auto f = make_movie(m);
  bucket_list out;
  // The second track's range lies past its last sample.
  ASSERT_EQ(1, run_output(*f, {0, 20}, {4, 20}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  // Unlike a track without an index, a track whose range is empty stays in the answer, with its
  // tables present but without entries.
  stbl_t const* stbl = stbl_of(answer.get(), 1);
  EXPECT_EQ(0u, stbl->stts->entry_count);
  EXPECT_EQ(0u, stbl->ctts->entry_count);
  EXPECT_EQ(0u, stbl->stsc->entry_count);
  EXPECT_EQ(0u, stbl->stco->entry_count);
  EXPECT_EQ(0u, stbl->stss->entry_count);
  EXPECT_EQ(0u, stbl->stsz->sample_count);
  EXPECT_EQ(0u, answer->traks[1]->mdia->mdhd->duration);
  // The media data starts with the first track's first sample.
  EXPECT_EQ(f->ctx->moov->traks[0]->samples[0].pos, file_bucket(out)->offset);
  expect_offsets_map(*f, out, 0, 0, 0);
}

TEST(OutputMp4, SamplesOutsideTheLastMdatAreServed) {
  for (bool before : {false, true}) {
    movie_desc m;
    m.tracks[0].samples = 40;
    m.tracks[0].samples_per_chunk = 10;
    m.data_before_last_mdat = before;
    auto f = make_movie(m);
    uint64_t const first = f->ctx->moov->traks[0]->samples[10].pos;
    // The end is excluded, so sample 29 is the last one kept, and its 100 bytes close the range.
    uint64_t const last = f->ctx->moov->traks[0]->samples[29].pos + 100;
    bucket_list out;
    ASSERT_EQ(1, run_output(*f, {10}, {30}, out)) << before;
    // When the samples lie before the last mdat, the context describes only that later, empty one.
    // The range must therefore come from the positions of the samples and not from mdat_atom.
    bucket_t const* media = file_bucket(out);
    ASSERT_NE(nullptr, media);
    EXPECT_EQ(first, media->offset) << before;
    EXPECT_EQ(last - first, media->size) << before;
    expect_offsets_map(*f, out, 0, 0, 10);
  }
}

TEST(OutputMp4, EditSegmentsDoNotOutlastTheMedia) {
  movie_desc m;
  m.tracks[0].samples = 10;
  // The first entry is an empty edit, marked by media time -1, which delays the start by 500. The
  // second asks for 10000 units of media, the whole uncut track.
  m.tracks[0].elst = {{500, -1, 1, 0}, {10000, 40, 1, 0}};
  auto f = make_movie(m);
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {2}, {5}, out));
  std::unique_ptr<moov_t> answer = answer_moov(out);
  ASSERT_NE(nullptr, answer);
  elst_t const* elst = answer->traks[0]->edts->elst.get();
  EXPECT_EQ(500u, elst->entries[0].segment_duration);
  EXPECT_EQ(-1, elst->entries[0].media_time);
  // Samples 2 to 4 last 3000 units, so the second segment is shortened to that. The empty edit
  // shows no media and keeps its length.
  EXPECT_EQ(3000u, elst->entries[1].segment_duration);
  EXPECT_EQ(40, elst->entries[1].media_time);
}

TEST(OutputMp4, ResponsesBeyondFourGigabytes) {
  // Control: a small movie keeps 32-bit offsets and the 8-byte mdat header.
  {
    movie_desc m;
    auto f = make_movie(m);
    bucket_list out;
    ASSERT_EQ(1, run_output(*f, {0}, {4}, out));
    // Starts as the opposite of what is expected, so the check cannot pass if the flag is left
    // unset.
    bool co64 = true;
    written_offsets(out.memory(1), 0, &co64);
    EXPECT_FALSE(co64);
    EXPECT_EQ(8u, out.memory(2).size());
  }
  // Two tracks; the second track's data starts 5 GiB into the file.
  movie_desc m;
  m.tracks.resize(2);
  m.tracks[1].handler = "soun";
  m.tracks[1].gap_before = 5ull << 30;
  auto f = make_movie(m);
  bucket_list out;
  ASSERT_EQ(1, run_output(*f, {0, 0}, {4, 4}, out));
  bool co64_first = true, co64_second = false;
  written_offsets(out.memory(1), 0, &co64_first);
  written_offsets(out.memory(1), 1, &co64_second);
  // The width of the offsets is chosen for each track: the first track's data lies ahead of the
  // gap and still fits in 32 bits.
  EXPECT_FALSE(co64_first);
  EXPECT_TRUE(co64_second);
  std::string header = out.memory(2);
  ASSERT_EQ(16u, header.size());
  // The 32-bit size of 1 announces the real size in the 8 bytes after the type, which makes the
  // header 16 bytes long. That size counts the header itself as well as the media.
  EXPECT_EQ(1u, u32_at(header, 0));
  EXPECT_EQ("mdat", header.substr(4, 4));
  bucket_t const* media = file_bucket(out);
  ASSERT_NE(nullptr, media);
  EXPECT_EQ(media->size + 16, u64_at(header, 8));
  uint64_t const moov_size = out.memory(1).size();
  EXPECT_EQ(u32_at(out.memory(1), 0), moov_size);
  // Both tracks are checked against the same media start, so the longer mdat header and the wider
  // offset table must be counted in the offsets of each.
  expect_offsets_map(*f, out, 0, 0, 0);
  expect_offsets_map(*f, out, 1, 1, 0);
}

TEST(OutputMp4, OtherOutputFormatsAreNotProduced) {
  movie_desc m;
  auto f = make_movie(m);
  bucket_list out;
  // The same range of 0 to 4 is served as MP4 in the tests above, so the refusal here comes from
  // the format alone. output_mp4 is called directly because run_output does not set a format.
  unsigned int s[MAX_TRACKS] = {0}, e[MAX_TRACKS] = {4};
  mp4_split_options_t options;
  options.output_format = OUTPUT_FORMAT_TS;
  EXPECT_EQ(0, output_mp4(f->ctx.get(), s, e, cut_window_t(), &out.head, &options));
  EXPECT_EQ(nullptr, out.head);
}

}  // namespace
