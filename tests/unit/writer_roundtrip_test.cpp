// Movies made by ffmpeg: their movie box read and written back must hold
// every box of the input byte for byte, and read again describe the same
// samples.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_reader.h"
#include "mp4_writer.h"
#include "test_util.h"
#include "writer_test_util.h"

namespace {

using movie_ptr = std::unique_ptr<moov_t>;

// The name is both the file name handed to lt::ffmpeg_fixture and the source of the test's name,
// so it has to keep the "writer_" prefix and the ".mp4" suffix that the name generator at the end
// cuts off.
struct fixture_case {
  char const* name;
  std::vector<std::string> args;
};

std::vector<std::string> const video_input = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25"};
std::vector<std::string> const audio_input = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"};

// Keeps the order of the parts, which matters to ffmpeg: an option applies to the next file named
// after it, so the inputs have to come before the encoding options.
std::vector<std::string> join(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> all;
  for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Built during static initialization from video_input and audio_input. They are initialized first
// because they stand above it in the same file; moved below, they would be read before they are
// constructed.
fixture_case const fixtures[] = {
    {"writer_video.mp4", join({video_input, {"-t", "2", "-c:v", "libx264", "-movflags", "+faststart"}})},
    {"writer_av.mp4",
     join({video_input,
           audio_input,
           {"-t", "2", "-c:v", "libx264", "-bf", "2", "-c:a", "aac", "-movflags", "+faststart"}})},
    {"writer_fragmented.mp4",
     join(
         {video_input, {"-t", "2", "-c:v", "libx264", "-g", "10", "-movflags", "frag_keyframe+empty_moov"}})},
};

// The top-level "moov" of a file: whole box.
std::string moov_of(std::string const& file) {
  size_t pos = 0;
  // pos grows only by sizes already checked against the rest of the file, so this unsigned
  // subtraction cannot wrap.
  while (file.size() - pos >= 8) {
    auto const* p = reinterpret_cast<unsigned char const*>(file.data() + pos);
    uint64_t size = read_32(p);
    // A 32-bit size of 1 means that the real size is the 64-bit number behind the type, at byte 8.
    if (size == 1 && file.size() - pos >= 16) size = read_64(p + 8);
    // A box counts its own header, so a size below 8 is malformed, and a size of 0 would keep the
    // loop on the same box for good.
    if (size < 8 || size > file.size() - pos) break;
    if (file.compare(pos + 4, 4, "moov") == 0) return file.substr(pos, size);
    pos += size;
  }
  // ADD_FAILURE records the failure but does not stop the test; the empty string does, through the
  // callers' ASSERT_FALSE on the input.
  ADD_FAILURE() << "no moov in the fixture";
  return "";
}

// Every leaf box of a movie box by its path ("moov/trak/mdia/mdhd"), in
// file order: containers are opened, every other box is kept whole.
using leaves_t = std::map<std::string, std::vector<std::string>>;

// Walks the sibling boxes in [pos, end) and calls itself for the inside of a container, with the
// container's end as the new bound, so a child that overruns its parent is reported even if the
// file has bytes there. Tracks share their paths: the mdhd boxes of two tracks become two strings
// under one key, first track first.
void collect_leaves(std::string const& bytes, size_t pos, size_t end, std::string const& path,
                    leaves_t* leaves) {
  // A box type left out of this set is compared as one block, with its header and whatever it
  // nests; stsd is such a leaf.
  static std::set<std::string> const containers = {"moov", "trak", "mdia", "minf",
                                                   "stbl", "edts", "dinf", "mvex"};
  while (end - pos >= 8) {
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + pos);
    uint64_t size = read_32(p);
    size_t header = 8;
    if (size == 1 && end - pos >= 16) {
      size = read_64(p + 8);
      header = 16;
    }
    if (size < header || size > end - pos) {
      ADD_FAILURE() << "a box of " << path << " does not fit";
      return;
    }
    std::string const type = bytes.substr(pos + 4, 4);
    std::string const here = path.empty() ? type : path + "/" + type;
    if (containers.count(type) != 0)
      collect_leaves(bytes, pos + header, pos + static_cast<size_t>(size), here, leaves);
    else
      (*leaves)[here].push_back(bytes.substr(pos, static_cast<size_t>(size)));
    pos += static_cast<size_t>(size);
  }
}

leaves_t leaves_of(std::string const& moov_box) {
  leaves_t leaves;
  collect_leaves(moov_box, 0, moov_box.size(), "", &leaves);
  return leaves;
}

// The parser gets the body alone, so the 8 bytes of size and type are skipped; the box must not be
// empty, which the tests assert beforehand. The context ends with this call, while the returned
// movie belongs to the caller.
movie_ptr read_movie(std::string const& moov_box) {
  mp4_context_t context;
  auto const* body = reinterpret_cast<unsigned char const*>(moov_box.data()) + 8;
  return moov_read(&context, body, moov_box.size() - 8);
}

template <typename T, typename Eq>
void expect_table(char const* what, uint32_t count_a, std::vector<T> const& a, uint32_t count_b,
                  std::vector<T> const& b, Eq eq) {
  // The counts must agree before the loop indexes both tables with one of them. A fatal assertion
  // leaves only this helper, so the caller goes on to its next table.
  ASSERT_EQ(count_a, count_b) << what;
  for (uint32_t i = 0; i != count_a; ++i) ASSERT_TRUE(eq(a[i], b[i])) << what << " entry " << i;
}

// Both tracks must have the stts, stsc, stsz, stco and stsd tables, which are used without a
// check; ctts and stss may be missing, but then from both.
void expect_same_samples(trak_t const& a, trak_t const& b) {
  stbl_t const& x = *a.mdia->minf->stbl;
  stbl_t const& y = *b.mdia->minf->stbl;
  expect_table("stts", x.stts->entry_count, x.stts->entries, y.stts->entry_count, y.stts->entries,
               [](stts_entry_t const& l, stts_entry_t const& r) {
                 return l.sample_count == r.sample_count && l.sample_delta == r.sample_delta;
               });
  ASSERT_EQ(!x.ctts, !y.ctts);
  if (x.ctts)
    expect_table("ctts", x.ctts->entry_count, x.ctts->entries, y.ctts->entry_count, y.ctts->entries,
                 [](ctts_entry_t const& l, ctts_entry_t const& r) {
                   return l.sample_count == r.sample_count && l.sample_offset == r.sample_offset;
                 });
  expect_table("stsc", x.stsc->entry_count, x.stsc->entries, y.stsc->entry_count, y.stsc->entries,
               [](stsc_entry_t const& l, stsc_entry_t const& r) {
                 return l.first_chunk == r.first_chunk && l.samples_per_chunk == r.samples_per_chunk &&
                        l.sample_description_index == r.sample_description_index;
               });
  ASSERT_EQ(x.stsz->sample_size, y.stsz->sample_size);
  // With a constant sample size there are no per-sample entries to compare, so the count becomes
  // 0: a sample_size of 4096 with 10 samples gives 0, a sample_size of 0 with 10 samples gives 10.
  uint32_t const sizes = x.stsz->sample_size == 0 ? x.stsz->sample_count : 0;
  expect_table("stsz", sizes, x.stsz->entry_sizes, y.stsz->sample_size == 0 ? y.stsz->sample_count : 0,
               y.stsz->entry_sizes, std::equal_to<uint32_t>());
  // Only the offset values are compared, not the co64 flag, so this also serves the test that
  // changes the width of the entries.
  expect_table("stco", x.stco->entry_count, x.stco->chunk_offsets, y.stco->entry_count, y.stco->chunk_offsets,
               std::equal_to<uint64_t>());
  ASSERT_EQ(!x.stss, !y.stss);
  if (x.stss)
    expect_table("stss", x.stss->entry_count, x.stss->sample_numbers, y.stss->entry_count,
                 y.stss->sample_numbers, std::equal_to<uint32_t>());
  ASSERT_EQ(x.stsd->entry_count, y.stsd->entry_count);
  for (uint32_t i = 0; i != x.stsd->entry_count; ++i) {
    sample_entry_t const& l = x.stsd->entries[i];
    sample_entry_t const& r = y.stsd->entries[i];
    ASSERT_EQ(l.fourcc, r.fourcc);
    ASSERT_EQ(std::string(l.buf.get(), l.buf.get() + l.len), std::string(r.buf.get(), r.buf.get() + r.len));
  }
  EXPECT_EQ(a.mdia->mdhd->timescale, b.mdia->mdhd->timescale);
  EXPECT_EQ(a.mdia->mdhd->duration, b.mdia->mdhd->duration);
  EXPECT_EQ(a.tkhd->duration, b.tkhd->duration);
  EXPECT_EQ(a.mdia->hdlr->handler_type, b.mdia->hdlr->handler_type);
}

class WriterRoundTrip : public ::testing::TestWithParam<fixture_case> {
 protected:
  std::string input_moov() {
    std::string const path = lt::ffmpeg_fixture(GetParam().name, GetParam().args);
    if (path.empty()) return "";
    return moov_of(lt::read_file(path));
  }
};

TEST_P(WriterRoundTrip, WrittenMovieReadsBackWithTheSameSamples) {
  std::string const input = input_moov();
  ASSERT_FALSE(input.empty());
  movie_ptr first = read_movie(input);
  ASSERT_TRUE(first);
  std::string const written = wt::moov_bytes(first.get());  // measured size == written size
  // Every box of the input comes back byte for byte, in the writer's order
  // of children: every field of every header and table is where it was.
  EXPECT_EQ(written.size(), input.size());
  leaves_t const before = leaves_of(input);
  leaves_t const after = leaves_of(written);
  // Looking boxes up by path ignores the order of different siblings, which the writer may change,
  // but boxes sharing a path must agree in number, order and bytes.
  for (auto const& [path, boxes] : before) {
    auto const found = after.find(path);
    ASSERT_NE(found, after.end()) << path << " was not written";
    EXPECT_TRUE(found->second == boxes) << path << " was written otherwise";
  }
  // Each input path was looked up above, so an equal number of paths means that the writer added
  // none of its own.
  EXPECT_EQ(after.size(), before.size());

  movie_ptr second = read_movie(written);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->traks.size(), first->traks.size());
  for (uint32_t i = 0; i != first->traks.size(); ++i) {
    SCOPED_TRACE("track " + std::to_string(i));
    expect_same_samples(*first->traks[i], *second->traks[i]);
  }
  EXPECT_EQ(second->mvhd->duration, first->mvhd->duration);
  EXPECT_EQ(second->mvhd->timescale, first->mvhd->timescale);
  ASSERT_EQ(!second->mvex, !first->mvex);
  if (first->mvex) {
    // The sizes are compared before entry 0 is read from both lists.
    ASSERT_EQ(second->mvex->trexs.size(), first->mvex->trexs.size());
    EXPECT_EQ(second->mvex->trexs[0]->default_sample_flags, first->mvex->trexs[0]->default_sample_flags);
  }
  // Writing the re-read movie gives the very same bytes.
  EXPECT_EQ(wt::moov_bytes(second.get()), written);
}

TEST_P(WriterRoundTrip, Co64OffsetsReadBackUnchanged) {
  std::string const input = input_moov();
  ASSERT_FALSE(input.empty());
  movie_ptr first = read_movie(input);
  ASSERT_TRUE(first);
  uint64_t entries = 0;
  for (uint32_t i = 0; i != first->traks.size(); ++i) {
    stco_t* stco = first->traks[i]->mdia->minf->stbl->stco.get();
    // Only the width of the entries changes. The offsets keep their values although the box grows,
    // since they are compared with the first movie's and not used to find media.
    stco->co64 = true;
    entries += stco->entry_count;
  }
  std::string const written = wt::moov_bytes(first.get());
  // Each offset grows from 4 to 8 bytes: three chunks over all tracks would add 12 bytes. This
  // relies on the input having 32-bit offset tables.
  EXPECT_EQ(written.size(), input.size() + 4 * entries);
  movie_ptr second = read_movie(written);
  ASSERT_TRUE(second);
  for (uint32_t i = 0; i != first->traks.size(); ++i) {
    SCOPED_TRACE("track " + std::to_string(i));
    expect_same_samples(*first->traks[i], *second->traks[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, WriterRoundTrip, ::testing::ValuesIn(fixtures),
                         [](::testing::TestParamInfo<fixture_case> const& info) {
                           // The prefix has 7 characters and the suffix 4, together 11:
                           // "writer_video.mp4" has 16, so 5 characters from position 7 on give
                           // "video". What remains must be unique among the fixtures and valid in
                           // a gtest name.
                           std::string name = info.param.name;
                           return name.substr(7, name.size() - 11);  // "writer_" ... ".mp4"
                         });

}  // namespace
