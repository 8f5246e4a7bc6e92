// The child walk and the container readers: which children are kept, which
// fail their container, the track rules and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mp4_reader.h"
#include "mp4_reader_internal.h"
#include "mp4_writer.h"
#include "reader_boxes.h"
#include "test_util.h"
#include "writer_test_util.h"

using namespace lt;

namespace {

// Built from the iterator pair, so zero bytes inside the box survive; a C string conversion would
// stop at the first one.
std::string bytes_of(unknown_atom_t const* atom) { return std::string(atom->atom.begin(), atom->atom.end()); }

// Follows the next pointers from the head, so the vector has the list's own order and an empty
// list gives an empty vector. The list keeps ownership; the loop only borrows raw pointers.
std::vector<std::string> unknown_list(unknown_atoms_t const& head) {
  std::vector<std::string> atoms;
  for (unknown_atom_t const* a = head.get(); a; a = a->next.get()) atoms.push_back(bytes_of(a));
  return atoms;
}

bool contains(std::string const& haystack, std::string const& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

TEST(ReaderWalk, MinimalMovieWithVideoAndSoundIsRead) {
  // The two tracks use the defaults of reader_track. Later tests start from the same defaults and
  // change one part, so a failure here explains failures further down.
  read_result r = read_moov(rb_moov_payload({reader_track("vide"), reader_track("soun")}));
  // ASSERT rather than EXPECT, because the lines below dereference the movie; the captured
  // messages are shown when it is null.
  ASSERT_TRUE(r.moov) << r.out;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.moov->mvhd);
  EXPECT_EQ(r.moov->mvhd->timescale, 1000u);
  ASSERT_EQ(r.moov->traks.size(), 2u);
  trak_t const& video = *r.moov->traks[0];
  EXPECT_EQ(video.mdia->hdlr->handler_type, fourcc("vide"));
  EXPECT_EQ(video.tkhd->duration, 1000u);
  ASSERT_TRUE(video.mdia->minf->vmhd);
  EXPECT_FALSE(video.mdia->minf->smhd);
  ASSERT_TRUE(video.mdia->minf->dinf && video.mdia->minf->dinf->dref);
  stbl_t const& stbl = *video.mdia->minf->stbl;
  EXPECT_TRUE(stbl.stsd && stbl.stts && stbl.stsc && stbl.stsz && stbl.stco);
  // Both tables are optional: leaving them out gives null pointers, and the empty output above
  // shows that no message is printed for them either.
  EXPECT_FALSE(stbl.stss);
  EXPECT_FALSE(stbl.ctts);
  EXPECT_EQ(r.moov->traks[1]->mdia->hdlr->handler_type, fourcc("soun"));
  EXPECT_TRUE(r.moov->traks[1]->mdia->minf->smhd);
  // The sample index is built later.
  EXPECT_EQ(video.sample_count, 0u);
  EXPECT_TRUE(video.samples.empty());
}

TEST(ReaderWalk, UnknownChildrenAreKeptVerbatimInFileOrder) {
  std::string const free_box = box("free", "spare");
  // The udta box holds a well-formed child, so the comparison below also shows that the nested box
  // comes back inside its parent and not as an entry of its own.
  std::string const udta = box("udta", box("meta", "xyz"));
  std::string const uuid = box("uuid", std::string(16, 'u') + "data");
  std::string const stbl_extra = box("sgpd", "group");
  reader_track track("vide");
  // One extra box at trak level and one at stbl level, so that each container's own list is
  // checked and not just the movie's.
  track.trak_extra = uuid;
  track.stbl_extra = stbl_extra;
  // Unknown boxes between known ones keep their order.
  std::string const payload = free_box + rb_mvhd() + udta + rb_trak(track);
  read_result r = read_moov(payload);
  ASSERT_TRUE(r.moov) << r.out;
  // In the payload mvhd stands between these two boxes. It was recognised, so it leaves no gap or
  // entry in the list.
  EXPECT_EQ(unknown_list(r.moov->unknown_atoms), (std::vector<std::string>{free_box, udta}));
  EXPECT_EQ(unknown_list(r.moov->traks[0]->unknown_atoms), (std::vector<std::string>{uuid}));
  EXPECT_EQ(unknown_list(r.moov->traks[0]->mdia->minf->stbl->unknown_atoms), (std::vector<std::string>{stbl_extra}));
  // This mdia had only known children, so its list head stays null; the extra box in the stbl
  // below it must not turn up here.
  EXPECT_FALSE(r.moov->traks[0]->mdia->unknown_atoms);
}

// The 64-bit size form: the copy is the whole atom, not its 32-bit size
// field (1), and the writer puts all of it back.
TEST(ReaderWalk, UnknownChildWithLongSizeIsKeptWholeAndWrittenBack) {
  // The payload is 16 + 20 = 36 bytes behind a 16-byte header, so 52 bytes have to be kept.
  std::string const long_uuid = box64("uuid", std::string(16, 'L') + "sixty-four bit sized");
  reader_track track("vide");
  track.trak_extra = long_uuid;
  read_result r = read_moov(rb_moov_payload({track}));
  ASSERT_TRUE(r.moov) << r.out;
  ASSERT_TRUE(r.moov->traks[0]->unknown_atoms);
  EXPECT_EQ(bytes_of(r.moov->traks[0]->unknown_atoms.get()), long_uuid);

  moov_write_t const view = wt::view_of(r.moov.get());
  // The first call gets no buffer and only returns the size needed; the second fills a buffer of
  // exactly that size. Both calls must see the same view.
  std::vector<unsigned char> out(moov_write_view(view, nullptr));
  uint64_t const written = moov_write_view(view, out.data());
  // The sizing pass and the writing pass have to agree, since the buffer has no room to spare
  // beyond the first answer.
  ASSERT_EQ(written, out.size());
  EXPECT_TRUE(contains(std::string(out.begin(), out.end()), long_uuid));
}

// A known child in the 64-bit form is handed over with size - 16 bytes: the
// handler name would otherwise run 8 bytes past the box.
TEST(ReaderWalk, KnownChildWithLongSizeGetsItsRealPayload) {
  reader_track track("vide");
  std::string const hdlr = rb_hdlr("vide", "LongHandler");
  // Dropping the first 8 bytes removes the ordinary header, so the same payload is wrapped again
  // behind the 16-byte one.
  track.hdlr = box64("hdlr", hdlr.substr(8));
  // Level 3 is needed for the info line checked below.
  read_result r = read_moov(rb_moov_payload({track}), 3);
  ASSERT_TRUE(r.moov) << r.out;
  // The size in the message is that of the whole box, long header included, not of the payload
  // handed to the handler reader.
  EXPECT_TRUE(contains(r.out, ": (info) Atom(hdlr," + std::to_string(track.hdlr.size()) + ")\n")) << r.out;
  ASSERT_TRUE(r.moov->traks[0]->mdia->hdlr->name);
  EXPECT_EQ(*r.moov->traks[0]->mdia->hdlr->name, "LongHandler");
}

TEST(ReaderWalk, DroppedTrackIsReportedAtInfoLevelOnly) {
  reader_track hint("hint");
  hint.hdlr = rb_hdlr("hint", "HintHandler");
  // The dropped track sits in the middle, so the two kept ones must close up to indexes 0 and 1 in
  // their file order.
  std::string const payload = rb_moov_payload({reader_track("vide"), hint, reader_track("soun")});
  // At level 1 the track is dropped just the same, but without a word.
  read_result quiet = read_moov(payload, 1);
  ASSERT_TRUE(quiet.moov) << quiet.out;
  EXPECT_EQ(quiet.out, "");
  ASSERT_EQ(quiet.moov->traks.size(), 2u);
  EXPECT_EQ(quiet.moov->traks[0]->mdia->hdlr->handler_type, fourcc("vide"));
  EXPECT_EQ(quiet.moov->traks[1]->mdia->hdlr->handler_type, fourcc("soun"));

  read_result verbose = read_moov(payload, 3);
  ASSERT_TRUE(verbose.moov);
  EXPECT_TRUE(contains(verbose.out, ": (info) Trak ignored (handler_type=hint, name=HintHandler)\n")) << verbose.out;
  // Only the start of the prefix is checked, because the line number after it moves whenever the
  // reader's source is edited.
  EXPECT_TRUE(contains(verbose.out, "mp4_reader.")) << verbose.out;
  EXPECT_TRUE(contains(verbose.out, ": (info) Atom(trak,")) << verbose.out;
}

// Text and timecode tracks are kept with the movie's pictures and sound;
// one without a time scale could not be placed and is left out.
TEST(ReaderWalk, TextAndTimecodeTracksAreKept) {
  // The kind and the decision to keep are separate columns: "text" with time scale 0 still has the
  // kind text, yet its track is dropped.
  struct kind_case {
    char const* handler;
    uint32_t timescale;
    bool kept;
    track_kind_t kind;
  };
  for (kind_case const& c : {
           kind_case{"sbtl", 1000, true, track_kind_t::text},
           kind_case{"text", 1000, true, track_kind_t::text},
           kind_case{"subt", 90000, true, track_kind_t::text},
           kind_case{"clcp", 30000, true, track_kind_t::text},
           kind_case{"tmcd", 2500, true, track_kind_t::timecode},
           kind_case{"text", 0, false, track_kind_t::text},
           kind_case{"meta", 1000, false, track_kind_t::other},
       }) {
    SCOPED_TRACE(std::string(c.handler) + " at " + std::to_string(c.timescale));
    reader_track track(c.handler);
    // In a version 0 mdhd the third 32-bit field is the time scale, after the creation and
    // modification times. It is the only value here that differs from row to row.
    track.mdhd = full_box("mdhd", 0, 0, be32(0) + be32(0) + be32(c.timescale) + be32(1000) + be16(0x55C4) + be16(0));
    // The video track keeps the movie readable when the track under test is dropped; alone, a
    // dropped track would fail the whole movie for want of a trak.
    read_result r = read_moov(rb_moov_payload({reader_track("vide"), track}), 3);
    ASSERT_TRUE(r.moov) << r.out;
    EXPECT_EQ(r.moov->traks.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(contains(r.out, "Trak ignored"), !c.kept) << r.out;
    // Asks for the kind by handler code alone, so the time scale of the row has no part in this
    // check.
    EXPECT_EQ(track_kind_of(MP4_FOURCC(c.handler[0], c.handler[1], c.handler[2], c.handler[3])), c.kind);
  }
}

TEST(ReaderWalk, DroppedTrackWithoutHandlerNameShowsAnEmptyName) {
  reader_track hint("hint");
  // After version and flags come 4 zero bytes, the handler type and 12 more zero bytes, and there
  // the box ends. There is no name at all, not even a terminating zero.
  hint.hdlr = full_box("hdlr", 0, 0, std::string(4, '\0') + "hint" + std::string(12, '\0'));
  read_result r = read_moov(rb_moov_payload({hint, reader_track("soun")}), 3);
  ASSERT_TRUE(r.moov) << r.out;
  EXPECT_TRUE(contains(r.out, "Trak ignored (handler_type=hint, name=)\n")) << r.out;
}

TEST(ReaderWalk, MovieWithoutKeptTracksFails) {
  // Each track is well formed but of a kind that is not kept, so the movie ends up with an empty
  // track list, which counts as a missing trak.
  read_result r = read_moov(rb_moov_payload({reader_track("meta"), reader_track("hint")}));
  EXPECT_FALSE(r.moov);
  EXPECT_TRUE(contains(r.out, ": (error) moov: missing trak\n")) << r.out;
  // The movie header was present, so only the track line may appear.
  EXPECT_FALSE(contains(r.out, "missing mvhd"));
}

TEST(ReaderWalk, TrackLimit) {
  struct limit_case {
    char const* name;
    unsigned int kept;
    char const* extra;  // handler of a further track, or null
    bool accepted;
  };
  // Dropped tracks count towards the limit. MAX_TRACKS - 1 kept ones and a hint track make exactly
  // MAX_TRACKS and pass; MAX_TRACKS kept ones and a hint track are one too many, although the
  // movie would keep no more than the limit allows.
  limit_case const cases[] = {
      {"nine tracks", 9, nullptr, true},
      {"as many as the limit", MAX_TRACKS, nullptr, true},
      {"one below and a dropped one", MAX_TRACKS - 1, "hint", true},
      {"one more than the limit", MAX_TRACKS + 1, nullptr, false},
      {"the limit and a dropped one", MAX_TRACKS, "hint", false},
  };
  for (limit_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<reader_track> tracks;
    for (unsigned int i = 0; i != c.kept; ++i) tracks.emplace_back(i % 2 ? "soun" : "vide");
    if (c.extra) tracks.emplace_back(c.extra);
    read_result r = read_moov(rb_moov_payload(tracks));
    EXPECT_EQ(static_cast<bool>(r.moov), c.accepted) << r.out;
    if (r.moov) {
      // In the accepted rows c.kept is not above MAX_TRACKS, so this is c.kept itself: the hint
      // track of the third row must not be in the list.
      EXPECT_EQ(r.moov->traks.size(), std::min(c.kept, MAX_TRACKS));
    }
    // A refusal names the limit.
    if (!c.accepted) {
      EXPECT_NE(r.out.find("more than " + std::to_string(MAX_TRACKS) + " tracks"), std::string::npos) << r.out;
    }
  }
}

TEST(ReaderWalk, TrackWithoutChunksGetsZeroDuration) {
  // A stco without entries and an absent one both give duration 0; they differ only in whether the
  // missing box is reported.
  struct chunk_case {
    char const* name;
    std::string chunk_offsets;
    uint64_t duration;
    bool reported;
  };
  chunk_case const cases[] = {
      {"stco with one chunk", full_box("stco", 0, 0, be32(1) + be32(48)), 1000, false},
      {"empty stco", full_box("stco", 0, 0, be32(0)), 0, false},
      {"no chunk offset box", "", 0, true},
  };
  for (chunk_case const& c : cases) {
    SCOPED_TRACE(c.name);
    reader_track track("vide");
    // This replaces all the default tables, so the row alone decides about chunk offsets. The
    // other tables describe the same two samples each time: 2 of duration 40, 2 per chunk, 100
    // bytes each. Samples without a chunk to hold them do not save the duration.
    track.tables = full_box("stts", 0, 0, be32(1) + be32(2) + be32(40)) +
                   full_box("stsc", 0, 0, be32(1) + be32(1) + be32(2) + be32(1)) +
                   full_box("stsz", 0, 0, be32(100) + be32(2)) + c.chunk_offsets;
    // Warnings need level 2.
    read_result r = read_moov(rb_moov_payload({track}), 2);
    ASSERT_TRUE(r.moov) << r.out;
    // With a chunk present the 1000 from the default tkhd is left alone; otherwise the reader
    // overrides it with 0.
    EXPECT_EQ(r.moov->traks[0]->tkhd->duration, c.duration);
    // Reported as what it is: the track is read all the same.
    EXPECT_EQ(contains(r.out, ": (warning) stbl: missing mandatory stco\n"), c.reported) << r.out;
    EXPECT_FALSE(contains(r.out, "(error)")) << r.out;
  }
}

TEST(ReaderWalk, LaterChunkOffsetBoxWins) {
  std::string const stco = full_box("stco", 0, 0, be32(1) + be32(48));
  // The offset needs more than 32 bits, so a reader that cut it to 0x23456789 would be caught.
  std::string const co64 = full_box("co64", 0, 0, be32(1) + be64(0x123456789ull));
  for (bool co64_last : {false, true}) {
    SCOPED_TRACE(co64_last ? "co64 last" : "stco last");
    reader_track track("vide");
    // Both orders are tried, so the rule is shown to be about position: neither box type has
    // priority over the other.
    track.stbl_extra = co64_last ? stco + co64 : co64 + stco;
    read_result r = read_moov(rb_moov_payload({track}));
    ASSERT_TRUE(r.moov) << r.out;
    // Either box ends up in the same stco_t, with offsets wide enough for the 64-bit form.
    stco_t const& kept = *r.moov->traks[0]->mdia->minf->stbl->stco;
    // One entry and not two: the later box replaces the earlier table and does not add to it.
    ASSERT_EQ(kept.entry_count, 1u);
    EXPECT_EQ(kept.chunk_offsets[0], co64_last ? 0x123456789ull : 48u);
  }
}

TEST(ReaderWalk, MissingMandatoryChildren) {
  struct missing_case {
    char const* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*damage)(reader_track&);
    // In printing order, innermost container first. A container that fails is absent for its
    // parent, which then reports it as missing, so a lost stsd yields five lines from stbl up to
    // moov.
    std::vector<char const*> messages;
    bool accepted;
  };
  // In an stbl, a missing stsd or stts is an error that fails the movie, while a missing stsc or
  // stsz is a warning and the track is still read.
  missing_case const cases[] = {
      {"tkhd",
       [](reader_track& t) { t.tkhd = ""; },
       {"(error) trak: missing tkhd\n", "(error) moov: missing trak\n"},
       false},
      {"mdhd",
       [](reader_track& t) { t.mdhd = ""; },
       {"(error) mdia: missing mdhd\n", "(error) trak: missing mdia\n", "(error) moov: missing trak\n"},
       false},
      {"hdlr",
       [](reader_track& t) { t.hdlr = ""; },
       {"(error) mdia: missing hdlr\n", "(error) trak: missing mdia\n", "(error) moov: missing trak\n"},
       false},
      {"dref",
       [](reader_track& t) { t.dinf = box("dinf", ""); },
       {"(error) dinf: missing dref\n", "(error) minf: missing stbl\n", "(error) mdia: missing minf\n",
        "(error) trak: missing mdia\n", "(error) moov: missing trak\n"},
       false},
      {"stsd",
       [](reader_track& t) { t.stsd = ""; },
       {"(error) stbl: missing mandatory stsd\n", "(error) minf: missing stbl\n",
        "(error) mdia: missing minf\n", "(error) trak: missing mdia\n", "(error) moov: missing trak\n"},
       false},
      {"stts",
       [](reader_track& t) { t.tables = t.tables.substr(24); },  // the 24-byte stts comes first
       {"(error) stbl: missing mandatory stts\n", "(error) minf: missing stbl\n",
        "(error) mdia: missing minf\n", "(error) trak: missing mdia\n", "(error) moov: missing trak\n"},
       false},
      {"stsc and stsz",
       [](reader_track& t) {
         // The stts has no entries but is there, which is enough for the mandatory check. Keeping
         // stco as well leaves exactly two tables to be reported.
         t.tables = full_box("stts", 0, 0, be32(0)) + full_box("stco", 0, 0, be32(1) + be32(48));
       },
       {"(warning) stbl: missing mandatory stsc\n", "(warning) stbl: missing mandatory stsz\n"},
       true},
  };
  for (missing_case const& c : cases) {
    SCOPED_TRACE(c.name);
    reader_track track("vide");
    c.damage(track);
    // Level 2 lets the warnings through and keeps the info lines out; those would break the exact
    // comparison below.
    read_result r = read_moov(rb_moov_payload({track}), 2);
    EXPECT_EQ(static_cast<bool>(r.moov), c.accepted) << r.out;
    std::string expected;
    for (char const* m : c.messages) expected += std::string(": ") + m;
    // Strip "mp4_reader.<line>" from each line to compare the rest in order.
    std::string got;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t const eol = r.out.find('\n', pos);
      // The + 1 keeps the newline, which the expected messages also carry.
      std::string const line = r.out.substr(pos, eol - pos + 1);
      EXPECT_EQ(line.rfind("mp4_reader.", 0), 0u) << line;
      // Cutting at the first colon turns "mp4_reader.123: (error) ..." into ": (error) ...", the
      // form built in expected.
      got += line.substr(line.find(':'));
      pos = eol + 1;
    }
    // Comparing the whole text catches an extra line or a wrong order, which a search for each
    // message would let pass.
    EXPECT_EQ(got, expected);
  }
}

TEST(ReaderWalk, MovieWithoutMvhdOrTracksPrintsBothLines) {
  // The only child is an unknown box, so both required parts are absent. The reader has to check
  // for both before it gives up, with the movie header first.
  read_result r = read_moov(box("free", ""));
  EXPECT_FALSE(r.moov);
  size_t const mvhd = r.out.find("moov: missing mvhd\n");
  size_t const trak = r.out.find("moov: missing trak\n");
  ASSERT_NE(mvhd, std::string::npos) << r.out;
  ASSERT_NE(trak, std::string::npos) << r.out;
  EXPECT_LT(mvhd, trak);
}

TEST(ReaderWalk, NothingIsPrintedAtVerbosityZero) {
  // The box with size field 0 at the end makes the read fail, so there is an error to report and
  // level 0 has to hold it back.
  read_result r = read_moov(rb_moov_payload({reader_track("text")}) + be32(0) + "free", 0);
  EXPECT_FALSE(r.moov);
  EXPECT_EQ(r.out, "");
}

TEST(ReaderWalk, EmptyEditListContainerIsKept) {
  reader_track track("vide");
  // An edts of just 8 bytes is accepted: the record exists and its elst stays null, unlike the
  // empty stss further down, which its reader refuses.
  track.trak_extra = box("edts", "");
  read_result r = read_moov(rb_moov_payload({track}));
  ASSERT_TRUE(r.moov) << r.out;
  ASSERT_TRUE(r.moov->traks[0]->edts);
  EXPECT_FALSE(r.moov->traks[0]->edts->elst);
}

TEST(ReaderWalk, EmptyStbl) {
  reader_track track("vide");
  track.stsd = "";
  track.tables = "";
  // Level 2, since some of the five lines are warnings and would not show at level 1.
  read_result r = read_moov(rb_moov_payload({track}), 2);
  EXPECT_FALSE(r.moov);
  // The first missing table must not end the checks: all five are named in one read, whatever
  // their severity.
  for (char const* m : {"stsd", "stts", "stsc", "stsz", "stco"})
    EXPECT_TRUE(contains(r.out, std::string("stbl: missing mandatory ") + m + "\n")) << m << "\n" << r.out;
}

// An 8-byte child that its reader refuses may close its container; anywhere
// else it fails the container and everything above it.
TEST(ReaderWalk, EmptyStssLastOrInTheMiddle) {
  // Just a header, without the version, flags and entry count that an stss starts with.
  std::string const empty_stss = box("stss", "");
  reader_track last("vide");
  last.stbl_extra = empty_stss;
  read_result kept = read_moov(rb_moov_payload({last}));
  ASSERT_TRUE(kept.moov) << kept.out;
  // The refused box leaves no record behind, so the track reads as if it had no stss.
  EXPECT_FALSE(kept.moov->traks[0]->mdia->minf->stbl->stss);

  reader_track middle("vide");
  // Put in front of the other tables, the same 8 bytes now have siblings after them, and the
  // refusal is no longer forgiven.
  middle.tables = empty_stss + middle.tables;
  read_result failed = read_moov(rb_moov_payload({middle}));
  EXPECT_FALSE(failed.moov);
  EXPECT_TRUE(contains(failed.out, "minf: missing stbl\n")) << failed.out;
}

TEST(ReaderWalk, InvalidChildSizesFailTheMovie) {
  struct size_case {
    char const* name;
    void (*damage)(reader_track&);
  };
  // Each row puts one bad size into a different place. A long size of 12 is below its own 16-byte
  // header; the truncated long header has 12 of its 16 bytes; "abc" cannot even hold a size and a
  // type.
  size_case const cases[] = {
      {"size field 0", [](reader_track& t) { t.trak_extra = be32(0) + "free"; }},
      {"size below 8", [](reader_track& t) { t.stbl_extra = be32(7) + "free"; }},
      {"long size below its header", [](reader_track& t) { t.minf_extra = be32(1) + "free" + be64(12); }},
      {"truncated long header", [](reader_track& t) { t.mdia_extra = be32(1) + "free" + be32(0); }},
      {"fewer than 8 bytes left", [](reader_track& t) { t.trak_extra = "abc"; }},
      // Claims more than its own container holds, though still inside moov.
      {"known child past its container",
       [](reader_track& t) { t.mdhd = be32(static_cast<uint32_t>(t.mdhd.size()) + 400) + t.mdhd.substr(4); }},
      {"unknown child past its container", [](reader_track& t) { t.stbl_extra = be32(4000) + "free" + "abcd"; }},
  };
  for (size_case const& c : cases) {
    SCOPED_TRACE(c.name);
    reader_track track("vide");
    c.damage(track);
    // The sound track supplies bytes after the damaged one, so a child claiming 400 bytes too many
    // still ends inside the moov. Only a check against the child's own container can refuse it.
    read_result r = read_moov(rb_moov_payload({track, reader_track("soun")}));
    EXPECT_FALSE(r.moov);
    EXPECT_TRUE(contains(r.out, ": (error) invalid atom size\n")) << r.out;
  }
}

TEST(ReaderWalk, LastChildPastTheMoovFailsIt) {
  std::string payload = rb_moov_payload({reader_track("vide")});
  // Reads the payload without the bad box first, so the failure below can only come from what is
  // appended.
  read_result control = read_moov(payload);
  ASSERT_TRUE(control.moov) << control.out;
  // The box claims 64 bytes but only 24 are there: 8 of header and 16 of text.
  payload += be32(64) + "free" + "only a few bytes";
  read_result r = read_moov(payload);
  EXPECT_FALSE(r.moov);
  EXPECT_TRUE(contains(r.out, "invalid atom size\n")) << r.out;
}

TEST(ReaderWalk, DinfChildOtherThanDrefIsPassedOver) {
  reader_track track("vide");
  // The foreign box comes first, so the reader has to step over it by its size to find the dref at
  // all.
  track.dinf = box("dinf", box("xtra", "x") + full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1, "")));
  read_result r = read_moov(rb_moov_payload({track}));
  ASSERT_TRUE(r.moov) << r.out;
  dinf_t const& dinf = *r.moov->traks[0]->mdia->minf->dinf;
  ASSERT_TRUE(dinf.dref);
  EXPECT_EQ(dinf.dref->entry_count, 1u);
}

// ---------------------------------------------------------------------------
// The nesting cap: a row whose reader walks its own payload again nests as
// deep as the input does (an edts record stands for any container).
namespace {

// Declared ahead because the two depend on each other: nest_rows names nest_read as a template
// argument, and nest_read walks with nest_rows.
std::unique_ptr<edts_t> nest_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size);
// Takes the child by value and lets it go on return, so no deep tree builds up and only the depth
// of the walk is tested. Returning 1 accepts the child.
int nest_add(mp4_context_t const*, edts_t*, std::unique_ptr<edts_t>) { return 1; }
atom_read_entry_t const nest_rows[] = {
    {fourcc("nest"), fourcc("nest"), atom_child<nest_read, nest_add>::attach}};

std::unique_ptr<edts_t> nest_read(mp4_context_t const* mp4_context, unsigned char const* buffer,
                                  uint64_t size) {
  auto nest = std::make_unique<edts_t>();
  // A failed inner walk becomes a null record, which is how a refusal at the bottom travels up to
  // the outermost call.
  if (!atom_reader(mp4_context, nest_rows, 1, nest.get(), nullptr, buffer, size)) return nullptr;
  return nest;
}

// The innermost box holds a child, so refusing it fails its parent.
std::string nested(int levels) {
  std::string b = box("free", "");
  // Wraps from the inside out. With 0 levels the result is the bare free box; each level adds one
  // box and so one more walk.
  for (int i = 0; i != levels; ++i) b = box("nest", b);
  return b;
}

}  // namespace

TEST(ReaderWalk, NestingIsCappedAt32Walks) {
  // The last depth that is accepted, the first that is refused, and one far beyond the cap.
  for (int walks : {32, 33, 1000}) {
    SCOPED_TRACE(walks);
    mp4_context_t context;
    context.verbosity = 1;
    // The top-level call is a walk too: 31 nest boxes give 32 walks, and 32 boxes give the 33rd,
    // which is refused.
    exact_bytes const bytes(nested(walks - 1));  // the outer walk is the first
    edts_t top;
    // The messages go to stderr. The capture covers only the walk, so that gtest's own reports are
    // not mixed in.
    testing::internal::CaptureStderr();
    int const ok = atom_reader(&context, nest_rows, 1, &top, nullptr, bytes.data(), bytes.size());
    std::string const out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, walks <= MAX_ATOM_DEPTH ? 1 : 0);
    EXPECT_EQ(contains(out, "atoms nested too deeply\n"), walks > MAX_ATOM_DEPTH) << out;
    // Every walk entered must be counted out again, after a refusal as well; a leftover count
    // would shrink the depth available to the next read with this context.
    EXPECT_EQ(context.atom_depth, 0);
  }
}

// Boxes nested deeply inside unknown children are copied, not walked.
TEST(ReaderWalk, DeeplyNestedUnknownBoxIsCopiedWhole) {
  std::string deep;
  // Starting from an empty string, 2000 headers of 8 bytes give 16000 bytes, nested far deeper
  // than the cap on walks would allow.
  for (int i = 0; i != 2000; ++i) deep = box("udta", deep);
  reader_track track("vide");
  track.trak_extra = deep;
  read_result r = read_moov(rb_moov_payload({track}));
  ASSERT_TRUE(r.moov) << r.out;
  EXPECT_EQ(bytes_of(r.moov->traks[0]->unknown_atoms.get()), deep);
}
