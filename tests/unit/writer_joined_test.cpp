// The writer writes a track's tables from its directory alone: a track
// made of three tracks' samples (the joined directory: the first track,
// the second, the first again) goes out with exactly those samples, read back by the engine's own parser and by ffprobe,
// although the track it is written as has no sample table of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "joined_samples.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "output_mp4.h"
#include "test_util.h"
#include "track_directory.h"
#include "trim_support.h"

namespace {

// Two pictures tracks in one file, of other group lengths, the first with
// reordered pictures (composition offsets), the second without.
std::string two_track_movie() {
  return lt::ffmpeg_fixture("joined_sources.mp4", {"-f",
                                                   "lavfi",
                                                   "-i",
                                                   "testsrc=duration=2:size=96x64:rate=25",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "testsrc2=duration=1.6:size=64x48:rate=25",
                                                   "-map",
                                                   "0:v",
                                                   "-map",
                                                   "1:v",
                                                   "-c:v",
                                                   "libx264",
                                                   "-preset",
                                                   "ultrafast",
                                                   "-pix_fmt",
                                                   "yuv420p",
                                                   "-threads",
                                                   "1",
                                                   "-sc_threshold",
                                                   "0",
                                                   "-g:v:0",
                                                   "12",
                                                   "-bf:v:0",
                                                   "2",
                                                   "-g:v:1",
                                                   "5",
                                                   "-bf:v:1",
                                                   "0",
                                                   "-video_track_timescale",
                                                   "12800"});
}

uint64_t file_size(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct opened_movie_t {
  std::unique_ptr<mp4_context_t, void (*)(mp4_context_t*)> ctx{nullptr, mp4_close};
  explicit opened_movie_t(std::string const& path)
      : ctx(mp4_open(path.c_str(), file_size(path), OPEN_ALL, 0), mp4_close) {}
  trak_t* trak(size_t i) const { return ctx->moov->traks.at(i).get(); }
};

std::vector<sample_info_t> samples_of(track_reader_t& reader, uint32_t s, uint32_t e) {
  std::vector<sample_info_t> list;
  reader.read(s, e, [&list](sample_info_t const& sample) {
    list.push_back(sample);
    return true;
  });
  return list;
}

// The kept samples per chunk of a reader's chunks, as the answer's chunks
// hold them: each chunk's kept part, the first one's from s on.
std::vector<uint32_t> kept_chunks(track_reader_t& reader, uint32_t s, uint32_t e) {
  std::vector<uint32_t> kept;
  for (uint32_t k = reader.chunk_of(s); k < reader.chunk_count(); ++k) {
    chunk_info_t const c = reader.chunk(k);
    uint64_t const lo = std::max<uint64_t>(c.first_sample, s);
    uint64_t const hi = std::min<uint64_t>(uint64_t{c.first_sample} + c.sample_count, e);
    if (hi <= lo) break;
    kept.push_back(static_cast<uint32_t>(hi - lo));
  }
  return kept;
}

struct joined_case_t {
  char const* what;
  uint32_t from_end_of_first;  // the first kept sample, counted back from the join
  uint32_t past_join;          // kept samples after it (UINT32_MAX: all)
};

class WriterJoined : public testing::TestWithParam<joined_case_t> {};

TEST_P(WriterJoined, WritesExactlyTheJoinedSamples) {
  if (!lt::have_program("ffmpeg") || !lt::have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  std::string const source = two_track_movie();
  ASSERT_FALSE(source.empty());
  std::string const media = lt::read_file(source);
  uint64_t const size = media.size();

  // The directories of both tracks, read from their tables.
  opened_movie_t const tables(source);
  ASSERT_TRUE(tables.ctx && tables.ctx->moov && tables.ctx->moov->traks.size() == 2);
  slice_reader_t file(-1);  // the tables were read whole: nothing left in the file
  auto const first = samples_from_tables(tables.trak(0), file, size);
  auto const second = samples_from_tables(tables.trak(1), file, size);
  ASSERT_TRUE(first && second);
  std::vector<joined_part_t> parts(3);
  parts[0].samples = first.get();
  parts[1].samples = second.get();
  parts[2].samples = first.get();
  joined_samples_t const joined(parts, tables.trak(0)->mdia->mdhd->timescale);
  auto reader = joined.open(file);

  // The track it is written as keeps its descriptions and headers, and no
  // sample table, edit list or second track.
  opened_movie_t const written_as(source);
  ASSERT_TRUE(written_as.ctx && written_as.ctx->moov);
  stbl_t* stbl = trak_stbl(written_as.trak(0));
  ASSERT_TRUE(stbl && stbl->stsd);
  stbl->stts.reset();
  stbl->ctts.reset();
  stbl->stss.reset();
  stbl->stsc.reset();
  stbl->stsz.reset();
  stbl->stco.reset();
  written_as.trak(0)->edts.reset();

  joined_case_t const& c = GetParam();
  uint32_t const join = first->count();
  uint32_t const s = join > c.from_end_of_first ? join - c.from_end_of_first : 0;
  uint32_t const e = c.past_join == UINT32_MAX ? joined.count() : join + c.past_join;
  ASSERT_LE(e, joined.count());
  std::vector<sample_info_t> const expected = samples_of(*reader, s, e);
  std::vector<uint32_t> const expected_chunks = kept_chunks(*reader, s, e);

  std::vector<unsigned char> ftyp;
  ASSERT_TRUE(mp4_read_ftyp(written_as.ctx.get(), &ftyp));
  track_reader_t* readers[] = {reader.get(), nullptr};
  movie_source_t const from{written_as.ctx.get(), ftyp.data(), ftyp.size(), size, false, 0, readers};
  unsigned int starts[] = {s, 0};
  unsigned int ends[] = {e, 0};
  std::shared_ptr<written_moov_t const> moov;
  testing::internal::CaptureStderr();  // the second track is left out, with a warning
  mp4_failure_t failure;
  int const wrote = write_trimmed_moov(from, starts, ends, cut_window_t(), UINT64_MAX, &moov, &failure);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(wrote, 1) << failure.reason;
  mp4_split_options_t options;
  bucket_t* buckets = nullptr;
  append_trimmed_answer(from, moov, &buckets, &options);
  std::string const body = lt::body_bytes(buckets, media);
  buckets_exit(buckets);
  lt::TempDir const dir;
  std::string const answer = dir.file("answer.mp4");
  lt::write_file(answer, body);

  // The engine's parser: one track, every sample's time, offset, size,
  // sync flag and bytes the joined one's, its chunks the kept ones.
  opened_movie_t const back(answer);
  ASSERT_TRUE(back.ctx && back.ctx->moov);
  ASSERT_EQ(back.ctx->moov->traks.size(), 1u);
  ASSERT_TRUE(moov_build_index(back.ctx.get(), back.ctx->moov.get()));
  trak_t const* out = back.trak(0);
  ASSERT_EQ(out->sample_count, expected.size());
  stbl_t const* out_stbl = trak_stbl(out);
  EXPECT_TRUE(out_stbl->ctts) << "the first track's offsets are written";
  EXPECT_TRUE(out_stbl->stss) << "not every joined sample is a sync sample";
  EXPECT_EQ(out_stbl->stsz->sample_size, 0u);
  uint64_t const origin = expected.front().dts;
  for (size_t j = 0; j != expected.size(); ++j) {
    trak_sample_t const& got = out->samples[j];
    sample_info_t const& want = expected[j];
    SCOPED_TRACE(testing::Message() << "sample " << j);
    EXPECT_EQ(got.pts, want.dts - origin);
    EXPECT_EQ(out->samples[j + 1].pts - got.pts, want.duration);
    EXPECT_EQ(static_cast<int32_t>(got.cto), want.cto);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ((got.flags & SAMPLE_FLAG_SYNC) != 0, want.sync);
    ASSERT_LE(got.pos + got.size, body.size());
    EXPECT_TRUE(body.compare(got.pos, got.size, media, want.pos, want.size) == 0) << "the sample's bytes";
  }
  std::vector<uint32_t> chunks;
  for (uint32_t k = 0; k != out->chunk_count; ++k) chunks.push_back(out->chunks[k].sample_count);
  EXPECT_EQ(chunks, expected_chunks);

  // ffprobe: the same packets, and their data the sources' own packets'.
  std::vector<lt::probe_packet> const sources = [&] {
    lt::probe_result const r = lt::probe_file(source);
    std::vector<lt::probe_packet> all = r.streams.at(0).packets;
    all.insert(all.end(), r.streams.at(1).packets.begin(), r.streams.at(1).packets.end());
    all.insert(all.end(), r.streams.at(0).packets.begin(), r.streams.at(0).packets.end());
    return all;
  }();
  ASSERT_EQ(sources.size(), joined.count());
  std::vector<lt::probe_packet> const packets = lt::probe_packets(answer, "video");
  ASSERT_EQ(packets.size(), expected.size());
  for (size_t j = 0; j != packets.size(); ++j) {
    lt::probe_packet const& p = packets[j];
    sample_info_t const& want = expected[j];
    SCOPED_TRACE(testing::Message() << "packet " << j);
    EXPECT_EQ(p.dts - packets[0].dts, static_cast<long long>(want.dts - origin));
    EXPECT_EQ(p.pts - p.dts, want.cto);
    EXPECT_EQ(p.size, want.size);
    EXPECT_EQ(p.key, want.sync);
    EXPECT_EQ(p.hash, sources[s + j].hash);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, WriterJoined,
                         testing::Values(joined_case_t{"whole", UINT32_MAX, UINT32_MAX},
                                         joined_case_t{"across_the_join", 7, 9},
                                         joined_case_t{"across_both_joins", 7, 60}),
                         [](testing::TestParamInfo<joined_case_t> const& info) { return info.param.what; });

}  // namespace
