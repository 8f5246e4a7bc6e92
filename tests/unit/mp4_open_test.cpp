// Atom headers and the top-level scan of mp4_open: which atoms it notes,
// which it reads, when it stops, and every message it can print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "box_movie.h"
#include "fragment_boxes.h"
#include "largest_allocation.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "test_util.h"

namespace {

using lt::be32;
using lt::be64;
using lt::box;
using lt::box64;
using lt::full_box;

std::string const kFtyp = lt::box_movie_ftyp();
std::string const kMdat = box("mdat", std::string(400, 'm'));

// An mfra whose mfro trailer gives the mfra's own size.
std::string mfra_with_trailer() {
  std::string tfra = full_box("tfra", 0, 0, be32(1) + be32(0) + be32(0));
  uint32_t size = static_cast<uint32_t>(8 + tfra.size() + 16);
  return box("mfra", tfra + full_box("mfro", 0, 0, be32(size)));
}

std::string movie(lt::box_movie_options const& options = lt::box_movie_options()) {
  return lt::box_movie_moov(options);
}

struct OpenResult {
  mp4_context_t* context = nullptr;
  std::string out;
  std::string failure;            // why the open failed
  size_t largest_allocation = 0;  // the largest block the open asked for
};

class Mp4Open : public ::testing::Test {
 protected:
  void TearDown() override {
    for (mp4_context_t* c : contexts_) mp4_close(c);
  }

  std::string write(std::string const& bytes) {
    std::string path = dir_.file("movie" + std::to_string(files_++) + ".mp4");
    lt::write_file(path, bytes);
    return path;
  }

  // Opens with the given size (the file's own by default) and collects
  // what the engine printed. The context is closed when the test ends.
  OpenResult open(std::string const& bytes, int mode, int verbosity, uint64_t filesize = UINT64_MAX) {
    std::string path = write(bytes);
    OpenResult r;
    ::testing::internal::CaptureStderr();
    {
      lt::largest_allocation_watch watch;
      int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      mp4_failure_t failure;
      r.context = mp4_open_descriptor(fd, path.c_str(), filesize == UINT64_MAX ? bytes.size() : filesize,
                                      mode, verbosity, false, &failure);
      r.largest_allocation = watch.largest();
      r.failure = failure.reason;
      close(fd);
    }
    r.out = ::testing::internal::GetCapturedStderr();
    if (r.context) contexts_.push_back(r.context);
    return r;
  }

  lt::TempDir dir_;
  int files_ = 0;
  std::vector<mp4_context_t*> contexts_;
};

void expect_atom(atom_t const& atom, char const* type, uint64_t start, uint64_t size, uint32_t short_size) {
  EXPECT_EQ(atom.type, MP4_FOURCC(type[0], type[1], type[2], type[3])) << type;
  EXPECT_EQ(atom.start, start) << type;
  EXPECT_EQ(atom.size, size) << type;
  EXPECT_EQ(atom.end, start + size) << type;
  EXPECT_EQ(atom.short_size, short_size) << type;
}

void expect_zero(atom_t const& atom) {
  EXPECT_EQ(atom.type, 0u);
  EXPECT_EQ(atom.size, 0u);
  EXPECT_EQ(atom.start, 0u);
}

using lt::count_of;

// ---------------------------------------------------------------------------
TEST_F(Mp4Open, NotesTheTopLevelAtomsInEitherOrder) {
  std::string const moov = movie();
  struct Layout {
    char const* name;
    std::string bytes;
    uint64_t moov_start;
    uint64_t mdat_start;
  } const layouts[] = {
      {"ftyp moov mdat", kFtyp + moov + kMdat, kFtyp.size(), kFtyp.size() + moov.size()},
      {"ftyp mdat moov", kFtyp + kMdat + moov, kFtyp.size() + kMdat.size(), kFtyp.size()},
      // The random access index is stepped over: the cut finds its samples
      // in the tables.
      {"ftyp moov mdat mfra", kFtyp + moov + kMdat + mfra_with_trailer(), kFtyp.size(),
       kFtyp.size() + moov.size()},
  };
  for (auto const& layout : layouts) {
    SCOPED_TRACE(layout.name);
    OpenResult r = open(layout.bytes, OPEN_ALL, 1);
    ASSERT_NE(r.context, nullptr) << r.out;
    EXPECT_EQ(r.out, "");
    mp4_context_t const& c = *r.context;
    expect_atom(c.ftyp_atom, "ftyp", 0, kFtyp.size(), static_cast<uint32_t>(kFtyp.size()));
    expect_atom(c.moov_atom, "moov", layout.moov_start, moov.size(), static_cast<uint32_t>(moov.size()));
    expect_atom(c.mdat_atom, "mdat", layout.mdat_start, kMdat.size(), static_cast<uint32_t>(kMdat.size()));
    EXPECT_EQ(c.verbosity, 1);
    EXPECT_NE(c.infile, nullptr);
    ASSERT_TRUE(c.moov_data);
    EXPECT_EQ(0, std::memcmp(c.moov_data.get(), moov.data(), moov.size()));
    ASSERT_TRUE(c.moov);
    EXPECT_TRUE(c.moov->mvhd);
    EXPECT_EQ(c.moov->traks.size(), 1u);
  }
}

TEST_F(Mp4Open, TheLastMdatIsTheOneKept) {
  std::string const moov = movie();
  std::string const second = box("mdat", std::string(50, 'n'));
  OpenResult r = open(kFtyp + kMdat + moov + second, OPEN_ALL, 1);
  ASSERT_NE(r.context, nullptr) << r.out;
  expect_atom(r.context->mdat_atom, "mdat", kFtyp.size() + kMdat.size() + moov.size(), second.size(),
              static_cast<uint32_t>(second.size()));
}

TEST_F(Mp4Open, SizeZeroRunsToTheEndOfTheFile) {
  std::string const moov = movie();
  std::string const payload(400, 'm');
  std::string const to_end = be32(0) + "mdat" + payload;
  OpenResult r = open(kFtyp + moov + to_end, OPEN_ALL, 1);
  ASSERT_NE(r.context, nullptr) << r.out;
  EXPECT_EQ(r.out, "");
  expect_atom(r.context->mdat_atom, "mdat", kFtyp.size() + moov.size(), to_end.size(), 0);

  // Whatever follows such an atom is inside it: a movie behind it is never
  // seen, and an atom of size 0 before the media data hides them.
  OpenResult hides_moov = open(kFtyp + to_end + moov, OPEN_ALL, 1);
  EXPECT_EQ(hides_moov.context, nullptr);
  EXPECT_EQ(count_of(hides_moov.out, "moov atom not found\n"), 1u) << hides_moov.out;
  OpenResult hides_mdat = open(kFtyp + moov + be32(0) + "free" + kMdat, OPEN_ALL, 1);
  EXPECT_EQ(hides_mdat.context, nullptr);
  EXPECT_EQ(count_of(hides_mdat.out, "mdat atom not found\n"), 1u) << hides_mdat.out;
}

TEST_F(Mp4Open, SixtyFourBitSizes) {
  // An mdat in the 16-byte form keeps short_size 1 and the full size.
  std::string const moov = movie();
  std::string const mdat64 = box64("mdat", std::string(300, 'm'));
  OpenResult r = open(kFtyp + moov + mdat64, OPEN_ALL, 1);
  ASSERT_NE(r.context, nullptr) << r.out;
  expect_atom(r.context->mdat_atom, "mdat", kFtyp.size() + moov.size(), mdat64.size(), 1);

  // A movie atom in the 16-byte form: its payload begins after all 16 bytes.
  std::string const body = moov.substr(8);
  std::string const moov64 = box64("moov", body);
  OpenResult r64 = open(kFtyp + moov64 + kMdat, OPEN_ALL, 1);
  ASSERT_NE(r64.context, nullptr) << r64.out;
  expect_atom(r64.context->moov_atom, "moov", kFtyp.size(), moov64.size(), 1);
  ASSERT_TRUE(r64.context->moov);
  EXPECT_EQ(r64.context->moov->traks.size(), 1u);
  EXPECT_EQ(r64.out, "");
}

TEST_F(Mp4Open, ADamagedLastAtomEndsTheScan) {
  std::string const moov = movie();
  struct Case {
    char const* name;
    std::string tail;
    char const* message;
    bool damages_the_middle;  // the same bytes before the media data stop the scan there
  } const cases[] = {
      {"size 5", be32(5) + "free" + std::string(20, 'x'), "invalid atom size\n", true},
      {"64-bit size below its header", be32(1) + "free" + be64(12) + std::string(8, 'x'),
       "invalid atom size\n", true},
      {"short header", "abcd", "cannot read an atom header\n", false},
      {"short extended header", be32(1) + "free" + "abcd", "cannot read an extended atom header\n", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // With the movie and the media data before it the file still opens...
    OpenResult r = open(kFtyp + moov + kMdat + c.tail, OPEN_ALL, 1);
    EXPECT_NE(r.context, nullptr);
    EXPECT_EQ(count_of(r.out, c.message), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "mp4_io."), 1u) << r.out;
    // ...but not when the damage hides the media data.
    if (!c.damages_the_middle) continue;
    OpenResult hidden = open(kFtyp + moov + c.tail + kMdat, OPEN_ALL, 1);
    EXPECT_EQ(hidden.context, nullptr);
    EXPECT_EQ(count_of(hidden.out, "mdat atom not found\n"), 1u) << hidden.out;
  }
}

TEST_F(Mp4Open, AtomsReachingPastTheEndAreRefusedBeforeTheyAreRead) {
  std::string const moov = movie();
  struct Case {
    char const* name;
    std::string bytes;
  } const cases[] = {
      {"mdat one byte too long", kFtyp + moov + kMdat.substr(0, kMdat.size() - 1)},
      {"moov claims 4 GiB", kFtyp + be32(0xfffffff0u) + "moov" + moov.substr(8) + kMdat},
      {"moov claims 2^60 bytes", kFtyp + be32(1) + "moov" + be64(uint64_t(1) << 60) + moov.substr(8)},
      {"moof claims 2^60 bytes", kFtyp + moov + be32(1) + "moof" + be64(uint64_t(1) << 60) + kMdat},
      {"mfra claims 4 GiB", kFtyp + moov + kMdat + be32(0xfffffff0u) + "mfra" + std::string(40, 'x')},
      // Sizes whose end wraps around to the start of the file, which would
      // send the scan back there for ever.
      {"free ends at 2^64", kFtyp + moov + kMdat + be32(1) + "free" +
                                be64(0 - uint64_t(kFtyp.size() + moov.size() + kMdat.size()))},
      {"mdat ends at 2^64", kFtyp + moov + be32(1) + "mdat" + be64(0 - uint64_t(kFtyp.size() + moov.size()))},
      {"moov ends at 2^64", kFtyp + be32(1) + "moov" + be64(0 - uint64_t(kFtyp.size())) + moov.substr(8) + kMdat},
  };
  // A scan that loops ends the test program instead of hanging it.
  alarm(60);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult r = open(c.bytes, OPEN_ALL, 1);
    EXPECT_EQ(r.context, nullptr);
    EXPECT_EQ(count_of(r.out, "Reached end of file prematurely\n"), 1u) << r.out;
    EXPECT_LE(r.largest_allocation, c.bytes.size() + 4096);
  }
  alarm(0);
  // Control: the same movie, intact, opens.
  OpenResult ok = open(kFtyp + moov + kMdat, OPEN_ALL, 1);
  EXPECT_NE(ok.context, nullptr) << ok.out;
}

TEST_F(Mp4Open, TheCallersSizeBoundsTheScan) {
  // The media data ends past the size the caller gave, though not past the file.
  std::string const bytes = kFtyp + movie() + kMdat;
  OpenResult r = open(bytes, OPEN_ALL, 1, bytes.size() - 10);
  EXPECT_EQ(r.context, nullptr);
  EXPECT_EQ(count_of(r.out, "Reached end of file prematurely\n"), 1u) << r.out;
}

TEST_F(Mp4Open, MovieOnlyStopsAfterTheMovie) {
  std::string const moov = movie();
  // What follows the movie is never looked at: even an atom past the end.
  std::string const bytes = kFtyp + moov + box("mdat", std::string(100, 'm')).substr(0, 50);
  OpenResult r = open(bytes, OPEN_MOVIE_ONLY, 1);
  ASSERT_NE(r.context, nullptr) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.context->moov);
  expect_zero(r.context->mdat_atom);
  EXPECT_EQ(static_cast<uint64_t>(ftello(r.context->infile)), kFtyp.size() + moov.size());

  // Without any media data: fine for the movie alone, not for a whole open.
  OpenResult movie_only = open(kFtyp + moov, OPEN_MOVIE_ONLY, 1);
  EXPECT_NE(movie_only.context, nullptr) << movie_only.out;
  OpenResult all = open(kFtyp + moov, OPEN_ALL, 1);
  EXPECT_EQ(all.context, nullptr);
  EXPECT_EQ(count_of(all.out, "mdat atom not found\n"), 1u) << all.out;
}

TEST_F(Mp4Open, ExpressionEncoderFragmentsAreRecognised) {
  // A first track without chunk offsets, then a fragment. This fragment's
  // own content is damaged, so the open fails after the repair notice.
  lt::box_movie_options options;
  options.tracks[0].with_stco = false;
  std::string const moof = box("moof", be32(0) + "mfhd");
  // The repair is a warning, shown from the warnings' level on; the reason
  // of the refusal is the damage.
  OpenResult ee = open(kFtyp + movie(options) + moof + kMdat, OPEN_ALL, 3);
  EXPECT_EQ(ee.context, nullptr);
  EXPECT_EQ(count_of(ee.out, ": (warning) the fragment offsets of an Expression Encoder file are repaired\n"), 1u) << ee.out;
  EXPECT_EQ(count_of(ee.out, "cannot parse a moof header\n"), 1u) << ee.out;
  EXPECT_EQ(ee.failure.find("Expression Encoder"), std::string::npos) << ee.failure;
  EXPECT_FALSE(ee.failure.empty());
  EXPECT_EQ(count_of(open(kFtyp + movie(options) + moof + kMdat, OPEN_ALL, 1).out, "Expression Encoder"), 0u);

  // Control: a movie with chunk offsets gets no repair.
  OpenResult plain = open(kFtyp + movie() + moof + kMdat, OPEN_ALL, 3);
  EXPECT_EQ(plain.context, nullptr);
  EXPECT_EQ(count_of(plain.out, "Expression Encoder"), 0u) << plain.out;
  EXPECT_EQ(count_of(plain.out, "cannot parse a moof header\n"), 1u) << plain.out;
}

// A movie with fragments whose file ends inside an atom (its header, of
// either form, or its body) ends there: served up to its last complete
// fragment, said in a warning, never an error.
TEST_F(Mp4Open, AFragmentedMovieEndsWhereTheFileCutsAnAtomShort) {
  std::string const head =
      lt::fb_file_head({lt::fb_fragmented_track("vide", 1)}, lt::fb_mvex({lt::fb_trex(1)}));
  std::string const first = lt::fb_fragment(1, {{1, lt::fb_samples(4, 100, 10)}});
  std::string const second = lt::fb_fragment(2, {{1, lt::fb_samples(3, 100, 10)}});
  size_t const second_moof = read_32(reinterpret_cast<unsigned char const*>(second.data()));
  std::string const second64 = box64("moof", second.substr(8, second_moof - 8));
  struct Case {
    char const* name;
    std::string tail;  // after the first fragment
  } const cases[] = {
      {"a header cut short", second.substr(0, 5)},
      {"a 64-bit header cut short after its type", second64.substr(0, 12)},
      {"a 64-bit header, its moof cut short", second64.substr(0, 20)},
      {"a moof, its mdat's header cut short", second.substr(0, second_moof + 4)},
      {"a moof, its mdat cut short", second.substr(0, second.size() - 1)},
  };
  std::string const said =
      "the fragments after byte " + std::to_string(head.size() + first.size()) + " were left out\n";
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult r = open(head + first + c.tail, OPEN_ALL, 2);
    ASSERT_NE(r.context, nullptr) << r.out;
    EXPECT_EQ(r.context->moov->traks[0]->sample_count, 4u) << "the second fragment is left out";
    EXPECT_EQ(count_of(r.out, said), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, ": (warning) the file ends inside the atom at byte "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "(error)"), 0u) << r.out;
    // Not shown below the warnings' level.
    EXPECT_EQ(open(head + first + c.tail, OPEN_ALL, 1).out, "");
  }
  // Control: whole, both fragments are read, and nothing is said.
  OpenResult whole = open(head + first + second, OPEN_ALL, 2);
  ASSERT_NE(whole.context, nullptr) << whole.out;
  EXPECT_EQ(whole.context->moov->traks[0]->sample_count, 7u);
  EXPECT_EQ(whole.out, "");
}

// Movies as ffmpeg writes them: media data first (the default) or the
// movie first (faststart).
TEST_F(Mp4Open, MoviesMadeByFfmpeg) {
  std::vector<std::string> const input = {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10",
                                          "-f", "lavfi", "-i", "sine=duration=1",
                                          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  std::vector<std::string> faststart = input;
  faststart.insert(faststart.end(), {"-movflags", "+faststart"});
  for (auto const& fixture : {lt::ffmpeg_fixture("open_mdat_first.mp4", input),
                              lt::ffmpeg_fixture("open_moov_first.mp4", faststart)}) {
    SCOPED_TRACE(fixture);
    ASSERT_FALSE(fixture.empty());
    uint64_t size = get_filesize(fixture.c_str());
    ::testing::internal::CaptureStderr();
    mp4_context_t* c = mp4_open(fixture.c_str(), size, OPEN_ALL, 1);
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr) << out;
    contexts_.push_back(c);
    EXPECT_EQ(out, "");
    EXPECT_EQ(c->ftyp_atom.start, 0u);
    EXPECT_NE(c->mdat_atom.size, 0u);
    ASSERT_TRUE(c->moov);
    EXPECT_EQ(c->moov->traks.size(), 2u);
    // The atoms cover the file: what the scan noted ends at its size.
    EXPECT_EQ(std::max(c->moov_atom.end, c->mdat_atom.end), size);
  }
}

TEST_F(Mp4Open, UnopenableFileIsSilent) {
  ::testing::internal::CaptureStderr();
  mp4_context_t* c = mp4_open(dir_.file("missing.mp4").c_str(), 1000, OPEN_ALL, 3);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(out, "");
}

TEST_F(Mp4Open, AtomInfoLinesAtVerbosityThree) {
  std::string const moov = movie();
  OpenResult r = open(kFtyp + moov + kMdat, OPEN_ALL, 3);
  ASSERT_NE(r.context, nullptr);
  EXPECT_NE(r.out.find(") Atom(ftyp," + std::to_string(kFtyp.size()) + ")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") Atom(mdat," + std::to_string(kMdat.size()) + ")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mp4_io."), std::string::npos);
  EXPECT_NE(r.out.find("(info) Atom(moov,"), std::string::npos);
  OpenResult quiet = open(kFtyp + moov + kMdat, OPEN_ALL, 2);
  EXPECT_EQ(quiet.out, "");
}

// Every failure message of the open, each from a file made to cause it.
TEST_F(Mp4Open, EveryMessageOnceAtVerbosityOneNoneAtZero) {
  std::string const moov = movie();
  std::string const head = kFtyp + moov + kMdat;
  // Files whose atoms fit the size the caller claims but not the file on
  // disk: the read of the atom itself fails.
  std::string const short_moov = kFtyp + moov.substr(0, 40);
  std::string const short_moof = head + box("moof", std::string(100, 'f')).substr(0, 40);
  struct Case {
    char const* message;
    std::string bytes;
    int mode;
    uint64_t filesize;
    bool opens;
  } const cases[] = {
      {"cannot read an atom header\n", head + "abcd", OPEN_ALL, UINT64_MAX, true},
      {"cannot read an extended atom header\n", head + be32(1) + "free", OPEN_ALL, UINT64_MAX, true},
      {"invalid atom size\n", head + be32(4) + "free", OPEN_ALL, UINT64_MAX, true},
      {"cannot read the moov atom\n", short_moov, OPEN_ALL, kFtyp.size() + moov.size(), false},
      {"cannot read the moof atom\n", short_moof, OPEN_ALL, head.size() + 108, false},
      {"cannot parse the moov header\n", kFtyp + box("moov", std::string(40, 'x')) + kMdat, OPEN_ALL,
       UINT64_MAX, false},
      {"cannot parse a moof header\n", head + box("moof", be32(0) + "mfhd"), OPEN_ALL, UINT64_MAX, false},
      {"Reached end of file prematurely\n", head.substr(0, head.size() - 1), OPEN_ALL, UINT64_MAX, false},
      {"moov atom not found\n", kFtyp + kMdat, OPEN_ALL, UINT64_MAX, false},
      {"mdat atom not found\n", kFtyp + moov, OPEN_ALL, UINT64_MAX, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    OpenResult loud = open(c.bytes, c.mode, 1, c.filesize);
    EXPECT_EQ(loud.context != nullptr, c.opens);
    EXPECT_EQ(count_of(loud.out, c.message), 1u) << loud.out;
    // It is an error line of this unit.
    size_t at = loud.out.find(c.message);
    ASSERT_NE(at, std::string::npos);
    size_t line = loud.out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::string prefix = loud.out.substr(line, at - line);
    EXPECT_EQ(prefix.rfind("mp4_io.", 0), 0u) << prefix;
    EXPECT_EQ(prefix.substr(prefix.size() - 10), ": (error) ") << prefix;

    OpenResult quiet = open(c.bytes, c.mode, 0, c.filesize);
    EXPECT_EQ(quiet.context != nullptr, c.opens);
    EXPECT_EQ(quiet.out, "");
  }
}

// ---------------------------------------------------------------------------
TEST(Mp4AtomHeader, ReadsBothFormsAndLeavesTheStreamAfterTheHeader) {
  mp4_context_t context;
  struct Case {
    char const* name;
    std::string bytes;
    int ok;
    uint32_t short_size;
    uint64_t size;
    long after;
  } const cases[] = {
      {"32-bit", be32(24) + "free" + std::string(16, 'x'), 1, 24, 24, 8 + 8},
      {"64-bit", be32(1) + "mdat" + be64((uint64_t(1) << 32) + 16), 1, 1, (uint64_t(1) << 32) + 16, 8 + 16},
      {"header only", be32(8) + "free", 1, 8, 8, 8 + 8},
      {"size 0: to the end of the file", be32(0) + "mdat" + std::string(16, 'x'), 1, 0, 24, 8 + 8},
      {"size 7", be32(7) + "free" + std::string(16, 'x'), 0, 7, 7, 8 + 8},
      {"64-bit size 15", be32(1) + "free" + be64(15), 0, 1, 15, 8 + 16},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Eight bytes in front, so that start is the stream position, not 0.
    std::string data = std::string(8, 'p') + c.bytes;
    fwrite(data.data(), 1, data.size(), f);
    fseek(f, 8, SEEK_SET);
    atom_t atom;
    EXPECT_EQ(mp4_atom_read_header(&context, f, data.size(), &atom), c.ok);
    EXPECT_EQ(atom.start, 8u);
    EXPECT_EQ(atom.short_size, c.short_size);
    EXPECT_EQ(atom.size, c.size);
    EXPECT_EQ(atom.end, 8 + c.size);
    EXPECT_EQ(atom.type, read_32(reinterpret_cast<unsigned char const*>(c.bytes.data()) + 4));
    EXPECT_EQ(ftell(f), c.after);
    fclose(f);
  }
}

TEST(Mp4AtomHeader, ShortReadsFail) {
  mp4_context_t context;
  context.verbosity = 1;
  for (std::string const& bytes : {std::string("abc"), be32(1) + "mdat" + "abc"}) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    atom_t atom;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mp4_atom_read_header(&context, f, bytes.size(), &atom), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        out.find(bytes.size() < 8 ? "cannot read an atom header\n" : "cannot read an extended atom header\n"),
        std::string::npos)
        << out;
    fclose(f);
  }
}

// Asked, a header that the end of the file cuts short is the caller's to
// report: by the caller's size or by the file itself, in either form. A
// header that is there but damaged is no cut.
TEST(Mp4AtomHeader, ACallerThatAsksIsToldOfAHeaderCutShort) {
  mp4_context_t context;
  context.verbosity = 1;
  struct Case {
    char const* name;
    std::string bytes;
    uint64_t filesize;  // the caller's
    bool cut_short;
    char const* error;  // printed when the caller does not ask
  } const cases[] = {
      {"3 bytes", "abc", 3, true, "cannot read an atom header\n"},
      {"the file shorter than the caller's size", be32(16) + "mo", 100, true, "cannot read an atom header\n"},
      {"bytes past the caller's size", be32(16) + "moof" + std::string(8, 'x'), 7, true, ""},
      {"64-bit, its size cut short", be32(1) + "mdat" + "abc", 11, true,
       "cannot read an extended atom header\n"},
      {"64-bit, its size past the caller's size", be32(1) + "mdat" + be64(32), 12, true, ""},
      {"size 7", be32(7) + "free" + std::string(8, 'x'), 16, false, "invalid atom size\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool const asks : {false, true}) {
      FILE* f = tmpfile();
      ASSERT_NE(f, nullptr);
      fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      rewind(f);
      atom_t atom;
      bool cut_short = false;
      ::testing::internal::CaptureStderr();
      int const read = mp4_atom_read_header(&context, f, c.filesize, &atom, asks ? &cut_short : nullptr);
      std::string const out = ::testing::internal::GetCapturedStderr();
      fclose(f);
      if (!asks) {
        // Not asked, as before: a header the file holds past the caller's
        // size is read (the scan finds its atom past the end); any other
        // fails with its error.
        EXPECT_EQ(read, c.error[0] == '\0' ? 1 : 0);
        if (c.error[0] == '\0') {
          EXPECT_EQ(out, "");
        } else {
          EXPECT_EQ(count_of(out, c.error), 1u) << out;
        }
        continue;
      }
      EXPECT_EQ(read, 0);
      EXPECT_EQ(cut_short, c.cut_short);
      if (c.cut_short) {
        EXPECT_EQ(out, "");
      } else {
        EXPECT_EQ(count_of(out, c.error), 1u) << out;
      }
    }
  }
}

TEST(Mp4AtomHeader, WritesEightOrSixteenBytes) {
  unsigned char buffer[32];
  atom_t big;
  big.type = MP4_FOURCC('m', 'd', 'a', 't');
  big.short_size = 1;
  big.size = (uint64_t(1) << 32) + 16;
  std::memset(buffer, 0xee, sizeof(buffer));
  ASSERT_EQ(mp4_atom_write_header(buffer, &big), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), be32(1) + "mdat" + be64(big.size));
  EXPECT_EQ(buffer[16], 0xee);

  atom_t small;
  small.type = MP4_FOURCC('m', 'o', 'o', 'v');
  small.short_size = 100;
  small.size = 100;
  std::memset(buffer, 0xee, sizeof(buffer));
  ASSERT_EQ(mp4_atom_write_header(buffer, &small), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), be32(100) + "moov");
  EXPECT_EQ(buffer[8], 0xee);
}

}  // namespace
