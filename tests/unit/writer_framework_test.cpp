// Container writers: child framing, the order children come out in,
// unknown children, the measuring pass and the chunk offset patching.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "mp4_io.h"
#include "mp4_writer.h"
#include "test_util.h"
#include "writer_test_util.h"

namespace {

using strings = std::vector<std::string>;
using movie_ptr = std::unique_ptr<moov_t>;

// What the measuring pass reports for the whole movie.
uint64_t measured(moov_t const* moov) { return moov_write_view(wt::view_of(moov), nullptr); }

// The body of the box reached by following the path of child types from
// the body of a "moov".
std::string body_at(std::string const& moov_box, strings const& path) {
  // The argument is a complete moov box, header included. Each step replaces the body with that of
  // the named child, so an empty path gives the moov body itself.
  std::string body = wt::body_of_box(moov_box);
  for (std::string const& type : path) body = wt::child(body, type).body;
  return body;
}

TEST(MoovWrite, HeaderOnlyMovieHoldsOneMvhd) {
  movie_ptr moov = wt::movie_with();
  std::string const body = wt::body_of_box(wt::moov_bytes(moov.get()));
  EXPECT_EQ(wt::types_in(body), (strings{"mvhd"}));
  // 4 bytes of version and flags plus 96 of fields, with the three time fields at 32 bits each.
  EXPECT_EQ(wt::child(body, "mvhd").body.size(), 100u);  // version 0
}

TEST(MoovWrite, EmptyMovieIsABareHeader) {
  // A plain moov_t has no mvhd, unlike the result of movie_with(), so nothing but the 8-byte box
  // header is left.
  movie_ptr moov = std::make_unique<moov_t>();
  EXPECT_EQ(wt::moov_bytes(moov.get()), lt::box("moov", ""));
}

// Each container's children come out in one fixed order whatever order the
// input held them in, with its unknown children where the container puts
// them.
struct order_case {
  // Also becomes the suffix of the generated test name, so it has to be unique and made of
  // letters, digits and underscores.
  char const* name;
  std::function<void(moov_t*)> extend;  // adds the container's unknowns
  // Child types leading from the moov to the container; empty stands for the moov itself.
  strings path;
  strings expected;
};

class ContainerOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(ContainerOrder, ChildrenComeOutInTheirFixedOrder) {
  // The common starting tree: one track with id 1, plus an mvex with one trex. A case's extend
  // function runs after this and changes the tree before it is written.
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 3));
  moov->mvex = std::make_unique<mvex_t>();
  moov->mvex->trexs.push_back(std::make_unique<trex_t>());
  GetParam().extend(moov.get());
  std::string const bytes = wt::moov_bytes(moov.get());
  std::string const body = GetParam().path.empty() ? wt::body_of_box(bytes) : body_at(bytes, GetParam().path);
  EXPECT_EQ(wt::types_in(body), GetParam().expected);
}

std::string const free_box = lt::box("free", "abc");
// A second unknown with another type, so that a case can show that unknown children keep the order
// they were added in.
std::string const skip_box = lt::box("skip", std::string(5, '\x07'));

// The movie keeps ownership; the pointer is good as long as the track stays in the movie.
trak_t* first_trak(moov_t* moov) { return moov->traks[0].get(); }

// The place of unknown children depends on the container: in the moov they stand after mvex and
// before the tracks, in the mvex before the trex boxes, and in the other containers here after the
// known children. A change to one container writer should keep its own position.
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerOrder,
    ::testing::Values(
        order_case{"moov",
                   [](moov_t* m) {
                     wt::add_unknown(m->unknown_atoms, free_box);
                     wt::add_unknown(m->unknown_atoms, skip_box);
                     // A second track, added after the unknowns, shows that both tracks follow
                     // them.
                     m->traks.emplace_back(wt::full_trak(2, 1));
                   },
                   {},
                   {"mvhd", "mvex", "free", "skip", "trak", "trak"}},
        order_case{"trak",
                   [](moov_t* m) { wt::add_unknown(first_trak(m)->unknown_atoms, free_box); },
                   {"trak"},
                   {"tkhd", "mdia", "edts", "free"}},
        order_case{
            "trak_without_edts", [](moov_t* m) { first_trak(m)->edts.reset(); }, {"trak"}, {"tkhd", "mdia"}},
        order_case{"mdia",
                   [](moov_t* m) { wt::add_unknown(first_trak(m)->mdia->unknown_atoms, free_box); },
                   {"trak", "mdia"},
                   {"mdhd", "hdlr", "minf", "free"}},
        order_case{"minf",
                   [](moov_t* m) {
                     minf_t* minf = first_trak(m)->mdia->minf.get();
                     // The track already has a vmhd; adding an smhd puts both media headers into
                     // one minf, which fixes their relative order.
                     minf->smhd = std::make_unique<smhd_t>();
                     wt::add_unknown(minf->unknown_atoms, free_box);
                   },
                   {"trak", "mdia", "minf"},
                   {"vmhd", "smhd", "dinf", "stbl", "free"}},
        order_case{"stbl",
                   [](moov_t* m) {
                     stbl_t* stbl = first_trak(m)->mdia->minf->stbl.get();
                     wt::add_unknown(stbl->unknown_atoms, free_box);
                     wt::add_unknown(stbl->unknown_atoms, skip_box);
                   },
                   {"trak", "mdia", "minf", "stbl"},
                   {"stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "free", "skip"}},
        order_case{"stbl_co64",
                   [](moov_t* m) { first_trak(m)->mdia->minf->stbl->stco->co64 = true; },
                   {"trak", "mdia", "minf", "stbl"},
                   {"stsd", "stts", "ctts", "stsc", "stsz", "co64", "stss"}},
        order_case{"edts",
                   [](moov_t* m) { wt::add_unknown(first_trak(m)->edts->unknown_atoms, free_box); },
                   {"trak", "edts"},
                   {"elst", "free"}},
        order_case{"dinf", [](moov_t*) {}, {"trak", "mdia", "minf", "dinf"}, {"dref"}},
        order_case{"mvex",
                   [](moov_t* m) {
                     wt::add_unknown(m->mvex->unknown_atoms, free_box);
                     // With the trex from the common tree this makes two, and the unknown box must
                     // precede both.
                     m->mvex->trexs.push_back(std::make_unique<trex_t>());
                   },
                   {"mvex"},
                   {"free", "trex", "trex"}}),
    [](::testing::TestParamInfo<order_case> const& info) { return std::string(info.param.name); });

TEST(MoovWrite, NullTrackIsSkippedAndLaterTracksFollow) {
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 1), wt::full_trak(2, 1), wt::full_trak(3, 1));
  // Resetting the pointer keeps the slot, so the vector still has three elements with a null in
  // the middle.
  moov->traks[1].reset();
  std::string const body = wt::body_of_box(wt::moov_bytes(moov.get()));
  std::vector<wt::box_t> const boxes = wt::boxes_in(body);
  // This is an ASSERT because boxes[1] and boxes[2] are indexed below, which needs three boxes to
  // exist.
  ASSERT_EQ(wt::types_in(body), (strings{"mvhd", "trak", "trak"}));
  // The track id sits at body offset 4 + 16 of a version 1 "tkhd".
  auto track_id = [](wt::box_t const& trak) {
    // The 20 bytes skipped are 4 of version and flags and two 64-bit times. The offset holds for
    // version 1 alone; in version 0 the id would sit at 12.
    return read_32(reinterpret_cast<unsigned char const*>(wt::child(trak.body, "tkhd").body.data()) + 20);
  };
  EXPECT_EQ(track_id(boxes[1]), 1u);
  // Ids 1 and 3 show that the middle track is the one left out and that the loop did not stop at
  // it.
  EXPECT_EQ(track_id(boxes[2]), 3u);
}

TEST(MoovWrite, DinfWithoutDrefIsAnEmptyBox) {
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 1));
  moov->traks[0]->mdia->minf->dinf->dref.reset();
  std::string const minf = body_at(wt::moov_bytes(moov.get()), {"trak", "mdia", "minf"});
  // The member whole includes the header, so the comparison covers the size field as well: 8 for
  // an empty box.
  EXPECT_EQ(wt::child(minf, "dinf").whole, lt::box("dinf", ""));
}

TEST(MoovWrite, MissingChildrenLeaveAWellFormedBox) {
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 2));
  // One child is removed at the top and one deep in the tree, to show that each is left out
  // without a placeholder and that the enclosing sizes still fit.
  moov->mvhd.reset();
  moov->traks[0]->mdia->minf->stbl.reset();
  std::string const bytes = wt::moov_bytes(moov.get());
  EXPECT_EQ(wt::types_in(wt::body_of_box(bytes)), (strings{"trak"}));
  EXPECT_EQ(wt::types_in(body_at(bytes, {"trak", "mdia", "minf"})), (strings{"vmhd", "dinf"}));
}

// Unknown children are copied whole, by the length of the stored copy: a
// child with a 64-bit size or the size-to-end form keeps all its bytes.
TEST(MoovWrite, UnknownAtomsAreCopiedByteForByte) {
  std::string const wide = lt::box64("wide", std::string(20, '\x33'));
  // A size field of 0 means the box runs to the end of its surroundings. These 12 bytes are size,
  // type "rest" and payload "tail"; copying by the size field would give nothing. It is added
  // last, since a reader would take whatever followed as part of it.
  std::string const to_end = lt::be32(0) + "rest" + "tail";
  movie_ptr moov = std::make_unique<moov_t>();
  wt::add_unknown(moov->unknown_atoms, free_box);
  wt::add_unknown(moov->unknown_atoms, wide);
  wt::add_unknown(moov->unknown_atoms, to_end);
  std::string const bytes = wt::moov_bytes(moov.get());
  std::string const body = free_box + wide + to_end;
  // The outer size is computed by hand from the stored lengths, 8 bytes of header plus the body,
  // so it does not depend on the size fields inside the children.
  EXPECT_EQ(bytes, lt::be32(static_cast<uint32_t>(8 + body.size())) + "moov" + body);
}

// ---------------------------------------------------------------------------
// Sizing before writing.

movie_ptr rich_movie() {
  // Combines the variants that change a box's length, so that the measuring and writing passes
  // have many places where they could disagree.
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 40), wt::full_trak(2, 7));
  moov->mvex = std::make_unique<mvex_t>();
  moov->mvex->trexs.push_back(std::make_unique<trex_t>());
  moov->mvex->trexs.push_back(std::make_unique<trex_t>());
  wt::add_unknown(moov->unknown_atoms, lt::box64("udta", std::string(300, 'u')));
  wt::add_unknown(moov->traks[1]->mdia->minf->stbl->unknown_atoms, free_box);
  // This value selects the handler name form with a leading length byte, while the first track
  // keeps what full_trak gave it.
  moov->traks[1]->mdia->hdlr->pre_defined = MP4_FOURCC('m', 'h', 'l', 'r');
  // The flag is set on the second track alone, so the two tracks do not share their setting.
  moov->traks[1]->mdia->minf->stbl->stco->co64 = true;
  // A sample entry built in memory, with a descriptor length of two bytes.
  static unsigned char const config[200] = {1, 2, 3};
  sample_entry_t built;
  built.fourcc = MP4_FOURCC('m', 'p', '4', 'a');
  built.audio = std::make_unique<audio_sample_entry_t>();
  // The array is static, so a pointer to it held by the entry stays valid after this function
  // returns.
  built.codec_private_data = config;
  // A descriptor length carries 7 bits per byte, so 127 is the most one byte can hold; 200 is 1 *
  // 128 + 72 and needs two.
  built.codec_private_data_length = sizeof config;
  stsd_t* stsd = moov->traks[1]->mdia->minf->stbl->stsd.get();
  stsd->entries.push_back(std::move(built));
  // The count is a separate field that push_back does not touch, so it is brought in line with the
  // table by hand.
  stsd->entry_count = 2;
  return moov;
}

TEST(MeasuringPass, EqualsWhatIsWrittenForHandBuiltTrees) {
  // Functions are listed rather than movies because a unique_ptr cannot be copied out of an
  // initializer list.
  std::vector<std::function<movie_ptr()>> const trees = {
      [] { return std::make_unique<moov_t>(); },
      [] { return wt::movie_with(); },
      [] { return wt::movie_with(wt::full_trak(1, 1)); },
      rich_movie,
  };
  for (auto const& make : trees) {
    movie_ptr moov = make();
    std::string const bytes = wt::moov_bytes(moov.get());  // checks sizes and the guard
    // Passing nullptr as the destination makes the writer report a size without storing bytes. A
    // caller that allocates from this number relies on it being equal to what is written later.
    EXPECT_EQ(bytes.size(), measured(moov.get()));
  }
}

TEST(MeasuringPass, Co64GrowsTheMovieByFourBytesPerOffset) {
  movie_ptr moov = wt::movie_with(wt::full_trak(1, 40));
  uint64_t const narrow = measured(moov.get());
  // The flag is read anew on each pass, so the same tree can be measured in both layouts.
  moov->traks[0]->mdia->minf->stbl->stco->co64 = true;
  // Each of the 40 offsets grows from 4 to 8 bytes, 160 in total; the headers and the entry count
  // keep their size.
  EXPECT_EQ(measured(moov.get()), narrow + 4 * 40);
}

}  // namespace
