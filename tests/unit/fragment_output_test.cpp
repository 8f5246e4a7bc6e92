// Fragmented files built in the test, opened and served through the
// dispatch: the response is a progressive movie whose tables describe
// exactly the kept samples, cut at the sync samples the runs mark; files
// that cannot be served answer 415.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "edit_movies.h"
#include "fragment_boxes.h"
#include "split.h"
#include "mp4_io.h"
#include "mp4_io_box.h"
#include "mp4_io_open.h"
#include "mp4_process.h"
#include "mp4_reader.h"
#include "output_bucket.h"
#include "index_tables.h"
#include "test_util.h"

namespace {

using lt::be32;
using lt::box;
using lt::fb_sample;
using lt::full_box;

using lt::count_of;

struct served {
  int status = 0;
  std::string body;
  std::string out;  // trace lines
  std::vector<bucket_t> buckets;
};

// Answers `query` on the file as the module does, with the body assembled
// from the buckets (file ranges read from the file).
served serve(std::string const& path, std::string const& query, int verbosity = 1) {
  served r;
  auto options = std::make_unique<mp4_split_options_t>();
  EXPECT_EQ(mp4_split_options_set(options.get(), query.data(), static_cast<unsigned>(query.size())), 1)
      << query;
  std::string const file = lt::read_file(path);
  bucket_t* head = nullptr;
  testing::internal::CaptureStderr();
  r.status = lt::take_reply(mp4_process(path.c_str(), file.size(), verbosity, options.get()), &head);
  r.out = testing::internal::GetCapturedStderr();
  if (!head) return r;
  bucket_t const* b = head;
  do {
    r.buckets.push_back(*b);
    if (b->type == BUCKET_TYPE_MEMORY)
      r.body.append(reinterpret_cast<char const*>(b->buf), b->size);
    else
      r.body += file.substr(b->offset, b->size);
    b = b->next;
  } while (b != head);
  buckets_exit(head);
  return r;
}

struct opened {
  std::unique_ptr<mp4_context_t, void (*)(mp4_context_t*)> context{nullptr, mp4_close};
  std::string out;
};

opened open_file(std::string const& path, int verbosity = 1) {
  opened o;
  testing::internal::CaptureStderr();
  o.context.reset(mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, verbosity));
  o.out = testing::internal::GetCapturedStderr();
  return o;
}

std::vector<std::string> top_level_types(std::string const& bytes) {
  std::vector<std::string> types;
  for (size_t pos = 0; pos + 8 <= bytes.size();) {
    uint64_t const size = read_32(reinterpret_cast<unsigned char const*>(bytes.data() + pos));
    if (size < 8 || size > bytes.size() - pos) return types;
    types.push_back(bytes.substr(pos + 4, 4));
    pos += size;
  }
  return types;
}

// Audio first (id 2, every sample a sync sample) and video (id 1, sync
// samples at 0 and 6, then 10 and 15), in two fragments of ten samples of
// 100 ms each; the runs put video before audio in each fragment's mdat.
std::string two_track_file() {
  std::vector<lt::reader_track> tracks = {lt::fb_fragmented_track("soun", 2),
                                          lt::fb_fragmented_track("vide", 1)};
  std::string file = lt::fb_file_head(tracks, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2)}));
  file += lt::fb_fragment(1, {{1, lt::fb_samples(10, 100, 50, {0, 6})},
                              {2, lt::fb_samples(10, 100, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}});
  file += lt::fb_fragment(2, {{1, lt::fb_samples(10, 100, 60, {0, 5})},
                              {2, lt::fb_samples(10, 100, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}});
  return file;
}

// The samples of track i of an opened movie, as bytes of its file.
std::vector<std::string> sample_bytes(mp4_context_t* context, std::string const& file, unsigned int i) {
  moov_build_index(context, context->moov.get());
  trak_t const& trak = *context->moov->traks[i];
  std::vector<std::string> v;
  for (uint32_t j = 0; j != trak.sample_count; ++j)
    v.push_back(file.substr(trak.samples[j].pos, trak.samples[j].size));
  return v;
}

class FragmentedServing : public ::testing::Test {
 protected:
  std::string write(std::string const& name, std::string const& bytes) {
    std::string const path = dir_.file(name);
    lt::write_file(path, bytes);
    return path;
  }
  lt::TempDir dir_;
};

TEST_F(FragmentedServing, ResponseIsAProgressiveMovieOfTheKeptSamples) {
  std::string const file = two_track_file();
  std::string const path = write("fragmented.mp4", file);
  opened source = open_file(path);
  ASSERT_TRUE(source.context) << source.out;
  std::vector<std::string> const source_audio = sample_bytes(source.context.get(), file, 0);
  std::vector<std::string> const source_video = sample_bytes(source.context.get(), file, 1);
  ASSERT_EQ(source_video.size(), 20u);

  struct Case {
    char const* query;
    uint32_t video_first, video_end, audio_first, audio_end;
    std::vector<uint32_t> video_sync;  // 1-based, in the response
  } const cases[] = {
      {"", 0, 20, 0, 20, {1, 7, 11, 16}},
      // 0.7 s lies after the sync sample at 0.6 s; the end stays at 1.6 s.
      // The sound starts a sample before the one at 0.6 s.
      {"start=0.7&end=1.6", 6, 16, 5, 16, {1, 5, 10}},
      // A cut inside the second fragment's first group.
      {"start=1.2", 10, 20, 9, 20, {1, 6}},
      {"end=0.9", 0, 9, 0, 9, {1, 7}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    served r = serve(path, c.query);
    ASSERT_EQ(r.status, 200) << r.out;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> const layout = {"ftyp", "free", "moov", "mdat"};
    EXPECT_EQ(top_level_types(r.body), layout);

    // The media data is the one span from the first kept sample to the end
    // of the last; the moof boxes in between come along unreferenced.
    ASSERT_EQ(r.buckets.size(), 4u);
    ASSERT_EQ(r.buckets[3].type, BUCKET_TYPE_FILE);
    opened whole = open_file(path);
    moov_build_index(whole.context.get(), whole.context->moov.get());
    trak_t const& video = *whole.context->moov->traks[1];
    trak_t const& audio = *whole.context->moov->traks[0];
    uint64_t const first = std::min(video.samples[c.video_first].pos, audio.samples[c.audio_first].pos);
    uint64_t const last = std::max(video.samples[c.video_end - 1].pos + video.samples[c.video_end - 1].size,
                                   audio.samples[c.audio_end - 1].pos + audio.samples[c.audio_end - 1].size);
    EXPECT_EQ(r.buckets[3].offset, first);
    EXPECT_EQ(r.buckets[3].size, last - first);

    // Read back: no movie extends, and tables that give exactly the kept
    // samples of each track, byte for byte.
    std::string const response_path = write("response.mp4", r.body);
    opened response = open_file(response_path);
    ASSERT_TRUE(response.context) << response.out;
    moov_t const* moov = response.context->moov.get();
    EXPECT_EQ(moov->mvex, nullptr);
    ASSERT_EQ(moov->traks.size(), 2u);
    std::vector<std::string> const got_audio = sample_bytes(response.context.get(), r.body, 0);
    std::vector<std::string> const got_video = sample_bytes(response.context.get(), r.body, 1);
    EXPECT_EQ(got_video, std::vector<std::string>(source_video.begin() + c.video_first,
                                                  source_video.begin() + c.video_end));
    EXPECT_EQ(got_audio, std::vector<std::string>(source_audio.begin() + c.audio_first,
                                                  source_audio.begin() + c.audio_end));
    stbl_t const* video_stbl = moov->traks[1]->mdia->minf->stbl.get();
    ASSERT_TRUE(video_stbl->stss);
    EXPECT_EQ(std::vector<uint32_t>(video_stbl->stss->sample_numbers.begin(),
                                    video_stbl->stss->sample_numbers.begin() + video_stbl->stss->entry_count),
              c.video_sync);
    EXPECT_EQ(moov->traks[0]->mdia->minf->stbl->stss, nullptr) << "every audio sample is a sync sample";
    EXPECT_EQ(moov->traks[1]->mdia->mdhd->duration, 100u * (c.video_end - c.video_first));
    EXPECT_EQ(moov->mvhd->duration, 100u * (c.video_end - c.video_first));
  }
}

// One fragment whose mdat holds all video before all audio: the media data
// begins at the first kept video sample, not at the first byte that the
// audio's own cut would leave.
TEST_F(FragmentedServing, MediaDataIsTheSpanOfTheKeptSamples) {
  std::vector<lt::reader_track> tracks = {lt::fb_fragmented_track("vide", 1),
                                          lt::fb_fragmented_track("soun", 2)};
  std::string file = lt::fb_file_head(tracks, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2)}));
  std::vector<uint32_t> every(20);
  for (uint32_t j = 0; j != 20; ++j) every[j] = j;
  file += lt::fb_fragment(
      1, {{1, lt::fb_samples(20, 100, 50, {0, 10})}, {2, lt::fb_samples(20, 100, 20, every)}});
  std::string const path = write("one_fragment.mp4", file);
  opened source = open_file(path);
  ASSERT_TRUE(source.context) << source.out;
  trak_t const& video = *source.context->moov->traks[0];
  trak_t const& audio = *source.context->moov->traks[1];

  served r = serve(path, "start=1.2");
  ASSERT_EQ(r.status, 200) << r.out;
  ASSERT_EQ(r.buckets.size(), 4u);
  EXPECT_EQ(r.buckets[3].offset, video.samples[10].pos);
  EXPECT_EQ(r.buckets[3].size, audio.samples[20].pos - video.samples[10].pos);
}

// Where a cut falls inside one group of pictures (sync samples at 0.6 and
// 1.0 s) it ends where asked: the pictures of 0.6 to 0.9 s.
TEST_F(FragmentedServing, RangeInsideOneGroupEndsWhereAsked) {
  std::string const path = write("fragmented.mp4", two_track_file());
  served const inside = serve(path, "start=0.7&end=0.9");
  ASSERT_EQ(inside.status, 200) << inside.out;
  std::string const response_path = write("inside.mp4", inside.body);
  opened response = open_file(response_path);
  ASSERT_TRUE(response.context) << response.out;
  EXPECT_EQ(sample_bytes(response.context.get(), inside.body, 1).size(), 3u);
  EXPECT_EQ(response.context->moov->mvhd->duration, 300u);
}

TEST_F(FragmentedServing, DamagedFragmentsAnswer415WithTheirMessages) {
  std::vector<lt::reader_track> const one = {lt::fb_fragmented_track("vide", 1)};
  std::string const head = lt::fb_file_head(one, lt::fb_mvex({lt::fb_trex(1), lt::fb_trex(2)}));
  std::string const fragment = lt::fb_fragment(1, {{1, lt::fb_samples(4, 100, 10)}});
  std::string const ftyp =
      box("ftyp", std::string("iso5") + be32(512) + "iso5iso6mp41");  // as the head has it
  std::string const moov = head.substr(ftyp.size());
  struct Case {
    char const* name;
    std::string file;
    char const* message;
    int status;
    bool fragment_refused;  // mp4_open reports the fragment
  } const cases[] = {
      {"control", head + fragment, "", 200, false},
      {"a track without trex", head + lt::fb_fragment(1, {{7, lt::fb_samples(4, 100, 10)}}),
       "tfhd: trex not found (track_id=7)\n", 415, true},
      {"a track the movie lacks", head + lt::fb_fragment(1, {{2, lt::fb_samples(4, 100, 10)}}),
       "a fragment names no track of the movie\n", 415, true},
      {"a fragment before the movie", ftyp + fragment + moov, "tfhd: mvex not found\n", 415, true},
      {"a run pointing past the end of the file",
       head +
           lt::fb_moof(1,
                       {lt::fb_traf(lt::fb_tfhd({}), {lt::fb_trun(0x000301, {{100, 10, 0, 0}}, 1 << 20)})}) +
           box("mdat", "x"),
       "samples of track 1 lie outside the file\n", 415, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    served r = serve(write("damaged.mp4", c.file), "");
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 200) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "cannot parse a moof header\n"), c.fragment_refused ? 1u : 0u) << r.out;
  }
}

// Expression Encoder movies (a first track without chunk offsets) take
// their fragments' base from the byte 8 past the end of each moof.
TEST_F(FragmentedServing, ExpressionEncoderFragmentsStartAfterTheNextHeader) {
  lt::reader_track track = lt::fb_fragmented_track("vide", 1);
  track.tables = full_box("stts", 0, 0, be32(0)) + full_box("stsc", 0, 0, be32(0)) +
                 full_box("stsz", 0, 0, be32(0) + be32(0));
  std::string const head = lt::fb_file_head({track}, lt::fb_mvex({lt::fb_trex(1)}));
  std::string const moof = lt::fb_moof(
      1, {lt::fb_traf(lt::fb_tfhd({}), {lt::fb_trun(0x000301, {{100, 10, 0, 0}, {100, 12, 0, 0}}, 0)})});
  std::string const media = box("mdat", std::string(22, 'm'));
  std::string const path = write("ee.mp4", head + moof + media + moof + media);
  opened o = open_file(path, 3);
  ASSERT_TRUE(o.context) << o.out;
  EXPECT_EQ(count_of(o.out, "(warning) the fragment offsets of an Expression Encoder file are repaired\n"), 2u) << o.out;
  trak_t const& t = *o.context->moov->traks[0];
  ASSERT_EQ(t.sample_count, 4u);
  uint64_t const first_moof = head.size();
  uint64_t const second_moof = first_moof + moof.size() + media.size();
  EXPECT_EQ(t.samples[0].pos, first_moof + moof.size() + 8);
  EXPECT_EQ(t.samples[1].pos, first_moof + moof.size() + 8 + 10);
  EXPECT_EQ(t.samples[2].pos, second_moof + moof.size() + 8);
  EXPECT_EQ(serve(path, "").status, 200);

  // Control: with chunk offsets (empty) the base is the moof itself.
  std::string const plain =
      lt::fb_file_head({lt::fb_fragmented_track("vide", 1)}, lt::fb_mvex({lt::fb_trex(1)}));
  opened p = open_file(write("plain.mp4", plain + moof + media));
  ASSERT_TRUE(p.context) << p.out;
  EXPECT_EQ(count_of(p.out, "Expression Encoder"), 0u);
  EXPECT_EQ(p.context->moov->traks[0]->samples[0].pos, plain.size());
}

// A run whose samples carry nothing in its box is sized only by its count:
// a count beyond what the file could hold is refused before anything is
// allocated for it.
TEST_F(FragmentedServing, RunCountWithoutPerSampleFieldsIsBoundByTheFile) {
  std::string const head =
      lt::fb_file_head({lt::fb_fragmented_track("vide", 1)}, lt::fb_mvex({lt::fb_trex(1, 100, 4)}));
  auto file_with = [&head](std::vector<uint32_t> const& counts) {
    std::vector<std::string> truns;
    for (uint32_t n : counts) truns.push_back(full_box("trun", 0, 0x000001, be32(n) + be32(0)));
    return head + lt::fb_moof(1, {lt::fb_traf(lt::fb_tfhd({}), truns)}) + box("mdat", std::string(12, 'd'));
  };
  uint64_t const size = file_with({3}).size();
  struct Case {
    char const* name;
    std::vector<uint32_t> counts;
    char const* message;
  } const cases[] = {
      {"a count of all ones", {0xFFFFFFFFu}, "trun: sample_count=4294967295 does not fit the box\n"},
      // Each fits the file on its own; together they do not.
      {"two runs of more than half the file",
       {static_cast<uint32_t>(size * 2 / 3), static_cast<uint32_t>(size * 2 / 3)},
       "does not fit the box\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    opened refused = open_file(write("refused.mp4", file_with(c.counts)));
    EXPECT_FALSE(refused.context);
    EXPECT_EQ(count_of(refused.out, c.message), 1u) << refused.out;
  }

  opened three = open_file(write("three.mp4", file_with({3, 3})));
  ASSERT_TRUE(three.context) << three.out;
  EXPECT_EQ(three.context->moov->traks[0]->sample_count, 6u);
  EXPECT_EQ(three.context->moov->traks[0]->samples[6].pts, 600u);
}

// The table builder on a sample index set up by hand.
// ffmpeg's fragment per frame: near the end its sound fragments' decode
// times overlap and some runs claim 0 ticks. The answers decode without a
// complaint and keep all of the sound.
TEST(FragmentedMovies, FragmentPerFrameDecodesClean) {
  std::string const movie = lt::ffmpeg_fixture(
      "fragment_every_frame.mp4",
      {"-f", "lavfi", "-i", "testsrc=duration=6:size=64x48:rate=25", "-f", "lavfi", "-i",
       "sine=duration=6:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
       "yuv420p", "-threads", "1", "-c:a", "aac", "-movflags", "frag_every_frame"});
  lt::TempDir dir;
  for (char const* query : {"", "start=2&end=5", "start=4", "start=5.5&exact=1"}) {
    SCOPED_TRACE(query);
    lt::answer_t const a = lt::answer(dir, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(lt::decode_errors(a.path), "");
    // The sound lasts as long as the pictures, give or take a sound frame.
    EXPECT_NEAR(lt::probe_number(a.path, "stream=duration", "a:0"), lt::probe_number(a.path, "stream=duration", "v:0"),
                0.024);
  }
}

TEST(FragmentTables, TablesDescribeTheWholeIndex) {
  mp4_context_t context;
  auto moov = std::make_unique<moov_t>();
  moov->mvex = std::make_unique<mvex_t>();
  moov->traks.push_back(std::make_unique<trak_t>());
  trak_t* trak = moov->traks[0].get();
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->minf = std::make_unique<minf_t>();
  trak->mdia->minf->stbl = std::make_unique<stbl_t>();
  // Two chunks: samples 0-2 back to back, then 3-4 elsewhere; durations
  // 10, 10, 20, 20, 20; one offset below zero; sync at 0 and 3.
  struct s {
    uint64_t pts, pos;
    uint32_t size, cto, flags;
  } const samples[] = {{0, 1000, 5, 0, 3},  {10, 1005, 5, 20, 0}, {20, 1010, 7, 0xFFFFFFF6u, 0},
                       {40, 2000, 7, 0, 3}, {60, 2007, 7, 0, 0},  {80, 2014, 0, 0, 3}};
  for (auto const& x : samples) trak->samples.push_back({x.pts, x.size, x.pos, x.cto, x.flags});
  trak->sample_count = 5;
  // The runs they came in: the second with the second sample description.
  trak->chunks = {{0, 3, 1, 1000}, {3, 2, 2, 2000}};
  trak->chunk_count = 2;

  ASSERT_EQ(moov_tables_from_index(&context, moov.get(), 4096), 1);
  EXPECT_EQ(moov->mvex, nullptr) << "no fragments follow in the response";
  stbl_t const* stbl = trak->mdia->minf->stbl.get();
  ASSERT_TRUE(stbl->stts && stbl->ctts && stbl->stss && stbl->stsz && stbl->stsc && stbl->stco);
  ASSERT_EQ(stbl->stts->entry_count, 2u);
  EXPECT_EQ(stbl->stts->entries[0].sample_count, 2u);
  EXPECT_EQ(stbl->stts->entries[0].sample_delta, 10u);
  EXPECT_EQ(stbl->stts->entries[1].sample_count, 3u);
  EXPECT_EQ(stbl->stts->entries[1].sample_delta, 20u);
  EXPECT_EQ(stbl->ctts->entry_count, 4u);
  EXPECT_EQ(stbl->ctts->version, 1u) << "an offset below zero needs the signed form";
  EXPECT_EQ(stbl->stss->entry_count, 2u);
  EXPECT_EQ(stbl->stss->sample_numbers[1], 4u);
  EXPECT_EQ(stbl->stsz->sample_size, 0u);
  EXPECT_EQ(stbl->stsz->sample_count, 5u);
  ASSERT_EQ(stbl->stco->entry_count, 2u);
  EXPECT_EQ(stbl->stco->chunk_offsets[0], 1000u);
  EXPECT_EQ(stbl->stco->chunk_offsets[1], 2000u);
  ASSERT_EQ(stbl->stsc->entry_count, 2u);
  EXPECT_EQ(stbl->stsc->entries[0].samples_per_chunk, 3u);
  EXPECT_EQ(stbl->stsc->entries[1].first_chunk, 1u);
  EXPECT_EQ(stbl->stsc->entries[1].samples_per_chunk, 2u);
  EXPECT_EQ(stbl->stsc->entries[1].sample_description_index, 2u);
  ASSERT_EQ(trak->chunk_count, 2u);
  EXPECT_EQ(trak->chunks[1].first_sample, 3u);

  // Control: equal sizes, no offsets, every sample a sync sample.
  for (uint32_t j = 0; j != 5; ++j) {
    trak->samples[j].size = 5;
    trak->samples[j].pos = 1000 + 5 * j;
    trak->samples[j].cto = 0;
    trak->samples[j].flags = SAMPLE_FLAG_SYNC;
  }
  trak->chunks = {{0, 5, 1, 1000}};
  trak->chunk_count = 1;
  ASSERT_EQ(moov_tables_from_index(&context, moov.get(), 4096), 1);
  EXPECT_EQ(stbl->ctts, nullptr);
  EXPECT_EQ(stbl->stss, nullptr);
  EXPECT_EQ(stbl->stsz->sample_size, 5u);
  EXPECT_EQ(stbl->stco->entry_count, 1u);
  EXPECT_EQ(stbl->stsc->entry_count, 1u);

  // A sample that reaches past the end of the file is refused.
  EXPECT_EQ(moov_tables_from_index(&context, moov.get(), 1024), 0);
}

}  // namespace
