// Subtitles, timecodes and chapters cut with the movie, checked on movies
// made with ffmpeg: what the answer shows at each moment is what the source
// shows at the same moment of the stretch the answer holds (found by the
// first picture's hash). Also the chapter list rewritten by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chapters.h"
#include "edit_movies.h"
#include "mp4_io.h"
#include "test_util.h"

namespace {

// Ten seconds at 25 pictures a second make 250 pictures, 0.04 s apart. The frame counts and
// tolerances in the tests below rest on this rate.
std::vector<std::string> const pictures = {"-f", "lavfi", "-i", "testsrc=duration=10:size=128x96:rate=25"};
// With scene cut detection off and a group size of 50, key frames fall every 2 s: at 0, 2, 4, 6
// and 8. The queries can therefore start both on a key frame, as start=4 does, and between two, as
// start=3.5 does.
std::vector<std::string> const h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                                       "-pix_fmt", "yuv420p", "-threads", "1"};

// The left list is taken by value, so the shared constants stay unchanged when lists are chained.
// Order matters to ffmpeg: the input must come before the options for the output.
std::vector<std::string> operator+(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using lt::subtitled_movie;

// A QuickTime movie whose timecode track starts at 01:00:00:00 (25 fps).
std::string timecode_movie() {
  return lt::ffmpeg_fixture("text_timecode_128.mov", pictures + h264 + std::vector<std::string>{"-timecode", "01:00:00:00"});
}

// Where the answer's first picture is shown in the source.
double source_moment_of_start(std::string const& movie, std::string const& answer) {
  // Keyed by hash, so that a picture of the answer can be looked up to give its moment in the
  // source.
  std::map<std::string, double> moments;
  std::vector<lt::shown_frame> const source = lt::shown_frames(movie);
  // emplace keeps the first moment of a repeated hash, so two equal pictures leave the map smaller
  // than the list. The size check below catches that, since a repeated picture would make the
  // moment found ambiguous.
  for (lt::shown_frame const& f : source) moments.emplace(f.hash, f.at);
  EXPECT_EQ(moments.size(), source.size()) << "the source's pictures must tell apart";
  std::vector<lt::shown_frame> const frames = lt::shown_frames(answer);
  // The failure recorded here does not stop the test: the caller goes on with -1, and its later
  // checks are then meaningless.
  if (frames.empty() || !moments.count(frames.front().hash)) {
    ADD_FAILURE() << "the answer's first picture is not the source's";
    return -1;
  }
  EXPECT_NEAR(frames.front().at, 0.0, 0.002);
  return moments.at(frames.front().hash);
}

struct cue_t {
  double start;
  double end;
  std::string text;
};

// Reads one SRT time, such as 00:01:02,500, which gives 62.5. sscanf stops after the milliseconds,
// so the rest of the line may follow, and a field that cannot be read stays 0.
double srt_seconds(char const* at) {
  int h = 0, m = 0, s = 0, ms = 0;
  sscanf(at, "%d:%d:%d,%d", &h, &m, &s, &ms);
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// The cues of the file's first subtitle track as a player shows them.
std::vector<cue_t> cues_of(std::string const& path) {
  lt::CommandResult const r =
      lt::run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0:s:0", "-f", "srt", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<cue_t> cues;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t const arrow = line.find(" --> ");
    // Skips the cue numbers and blank lines; only a line with the arrow opens a cue.
    if (arrow == std::string::npos) continue;
    // The arrow with its spaces is five characters long, so the end time begins at arrow + 5.
    cue_t cue{srt_seconds(line.c_str()), srt_seconds(line.c_str() + arrow + 5), ""};
    // A blank line or the end of the output closes the cue. Text of several lines is joined
    // without a separator, for source and answer alike.
    for (std::string text; std::getline(lines, text) && !text.empty();) cue.text += text;
    cues.push_back(cue);
  }
  return cues;
}

// A cue covers its start but not its end, so of two cues that touch only the later one shows at
// the shared moment. A gap gives an empty string, which lets the tests also require that nothing
// shows where the source shows nothing.
std::string cue_at(std::vector<cue_t> const& cues, double t) {
  for (cue_t const& c : cues)
    if (c.start <= t && t < c.end) return c.text;
  return "";
}

TEST(TextTracks, SubtitlesShowTheSourcesCueAtEveryMoment) {
  lt::TempDir dir;
  std::string const movie = subtitled_movie();
  std::vector<cue_t> const source = cues_of(movie);
  ASSERT_EQ(source.size(), 3u);
  for (char const* query : {"", "start=4&end=8", "start=3.5", "start=1&end=2", "start=5.52&end=8.2&exact=1",
                            "start=0.7&end=2&exact=1", "start=6.6&exact=1"}) {
    SCOPED_TRACE(query);
    lt::answer_t const a = lt::answer(dir, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(lt::decode_errors(a.path), "");
    // The start is measured from the pictures, not taken from the query, so the comparison holds
    // wherever the cut really begins.
    double const from = source_moment_of_start(movie, a.path);
    double const length = lt::probe_number(a.path, "format=duration");
    std::vector<cue_t> const cues = cues_of(a.path);
    // The cut's first moment, then every quarter second (off the cues'
    // own boundaries).
    EXPECT_EQ(cue_at(cues, 0.0), cue_at(source, from + 0.0001));
    // Stops 0.05 s short of the end, a little more than one picture, so that rounding of the
    // duration cannot decide the result.
    for (double t = 0.01; t < length - 0.05; t += 0.25)
      EXPECT_EQ(cue_at(cues, t), cue_at(source, from + t)) << "at " << t << " s of the answer";
  }
}

// Writes a frame count as hh:mm:ss:ff at 25 frames a second: 90000 frames are an hour and 1500 a
// minute. For example 90088 gives 01:00:03:13, since 90088 / 25 is 3603 with 13 frames left over.
std::string timecode_of(int frames) {
  char text[32];
  snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", frames / 90000, frames / 1500 % 60, frames / 25 % 60,
           frames % 25);
  return text;
}

TEST(TextTracks, TimecodeShownIsTheSourcesAtTheFirstPicture) {
  lt::TempDir dir;
  std::string const movie = timecode_movie();
  // Checks the source first, because the expected values below count from one hour.
  ASSERT_EQ(lt::run_command({"ffprobe", "-v", "error", "-select_streams", "d:0", "-show_entries",
                             "stream_tags=timecode", "-of", "csv=p=0", movie})
                .out,
            "01:00:00:00\n");
  // The last query asks for the last picture of all: 9.96 * 25 is 249, and the pictures count from
  // 0 to 249.
  for (char const* query : {"", "start=4&end=8", "start=7.3", "start=3.52&exact=1", "start=9.96&exact=1"}) {
    SCOPED_TRACE(query);
    lt::answer_t const a = lt::answer(dir, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(lt::decode_errors(a.path), "");
    double const from = source_moment_of_start(movie, a.path);
    // Rounds instead of truncating, since a moment read back a hair below its true value would
    // otherwise give the frame before. A start at 3.52 s is frame 88, hence 90088.
    int const frames = 90000 + static_cast<int>(std::lround(from * 25));
    lt::CommandResult const shown = lt::run_command({"ffprobe", "-v", "error", "-select_streams", "d:0",
                                                     "-show_entries", "stream_tags=timecode", "-of", "csv=p=0", a.path});
    EXPECT_EQ(shown.out, timecode_of(frames) + "\n");
    // The timecode lasts as long as the pictures.
    EXPECT_NEAR(lt::probe_number(a.path, "stream=duration", "d:0"), lt::probe_number(a.path, "stream=duration", "v:0"),
                0.04);
  }
}

struct chapter_t {
  double start;
  std::string title;
};

std::vector<chapter_t> chapters_of(std::string const& path) {
  lt::CommandResult const r = lt::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "chapter=start_time:chapter_tags=title", "-of", "csv=p=0", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<chapter_t> chapters;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first comma: strtod stops there by itself and the rest is the title. A line
    // without a comma, so without a title, is left out.
    size_t const comma = line.find(',');
    if (comma != std::string::npos) chapters.push_back({strtod(line.c_str(), nullptr), line.substr(comma + 1)});
  }
  return chapters;
}

TEST(TextTracks, ChaptersCountFromTheCutsStart) {
  lt::TempDir dir;
  std::string const movie = subtitled_movie();
  std::vector<chapter_t> const source = chapters_of(movie);
  ASSERT_EQ(source.size(), 3u);
  for (char const* query : {"", "start=4&end=8", "start=8", "start=0&end=2", "start=3.2&end=7.4&exact=1"}) {
    SCOPED_TRACE(query);
    lt::answer_t const a = lt::answer(dir, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    double const from = source_moment_of_start(movie, a.path);
    double const to = from + lt::probe_number(a.path, "format=duration");
    std::vector<chapter_t> expected;
    for (size_t i = 0; i != source.size(); ++i) {
      // A chapter lasts until the next one starts; the last gets an end beyond any movie's length.
      double const end = i + 1 != source.size() ? source[i + 1].start : 1e9;
      // Keeps the chapters that overlap the cut by more than a millisecond, so one that merely
      // touches an edge is not expected. With chapters at 0, 3 and 7 s and a cut from 4 to 8 s,
      // the first goes, the second is clamped to 0 and the third moves to 3.
      if (end > from + 0.001 && source[i].start < to - 0.001)
        expected.push_back({std::max(source[i].start - from, 0.0), source[i].title});
    }
    std::vector<chapter_t> const got = chapters_of(a.path);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i != got.size(); ++i) {
      EXPECT_EQ(got[i].title, expected[i].title);
      EXPECT_NEAR(got[i].start, expected[i].start, 0.002) << got[i].title;
    }
  }
}

// The bytes of an answer's mdat that no sample of it points at: its
// payload less every packet ffprobe finds in it.
uint64_t unreferenced_bytes(std::string const& path) {
  std::string const body = lt::read_file(path);
  uint64_t payload = 0;
  // Walks the top-level boxes, each opening with a 4-byte size that includes its header and then a
  // 4-byte type.
  for (size_t at = 0; at + 8 <= body.size();) {
    uint64_t const size = read_32(reinterpret_cast<unsigned char const*>(body.data() + at));
    if (body.compare(at + 4, 4, "mdat") == 0) payload = size - 8;
    // A size below 8 cannot cover the header, and a size of 0 would keep the loop in place
    // forever.
    if (size < 8) break;
    at += size;
  }
  lt::CommandResult const r = lt::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", path});
  uint64_t packets = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) packets += strtoull(line.c_str(), nullptr, 10);
  // Without this, a listing that came back empty would count the whole payload as unreferenced.
  EXPECT_GT(packets, 0u);
  return payload > packets ? payload - packets : 0;
}

// The chapter track's samples lie at the front of the file, the cues'
// between the pictures: a short cut late in the movie carries them as
// ranges of their own instead of one range from the file's front, so its
// size follows its length; what it shows stays the source's.
TEST(TextTracks, TextSamplesFarFromThePicturesGoAsRangesOfTheirOwn) {
  lt::TempDir dir;
  std::string const movie = lt::long_chaptered_movie();
  ASSERT_FALSE(movie.empty());
  struct cut_case {
    char const* query;
    char const* chapter;
  };
  for (cut_case const& c : {cut_case{"start=50&end=51", "Two"}, cut_case{"start=40.5&end=42&exact=1", "Two"},
                            cut_case{"start=56", "Two"}, cut_case{"start=10&end=12", "One"}}) {
    SCOPED_TRACE(c.query);
    lt::answer_t const a = lt::answer(dir, movie, c.query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(lt::decode_errors(a.path), "");
    // The limit is 64 KiB, the same for each cut, whatever its distance from the front of the
    // file.
    EXPECT_LE(unreferenced_bytes(a.path), 64u << 10);
    std::vector<chapter_t> const chapters = chapters_of(a.path);
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].title, c.chapter);
  }
}

// The chapter list alone, built by hand: versions 0 and 1, what is kept of
// it for a window, and a list that cannot be read.
TEST(TextTracks, ChapterListRewrittenForTheWindow) {
  // One entry of the list: the start as 64 bits in units of 100 ns, so 3 s is 30000000, then a
  // one-byte title length, which limits a title to 255 bytes.
  auto chapter = [](uint64_t start_100ns, std::string const& title) {
    return lt::be64(start_100ns) + lt::be8(static_cast<uint32_t>(title.size())) + title;
  };
  // Any version but 0 has four more bytes before the one-byte count, so reading a list with the
  // wrong layout would misplace every entry.
  auto chpl = [](uint32_t version, std::vector<std::string> const& chapters) {
    std::string body = version != 0 ? lt::be32(0) : "";
    body += lt::be8(static_cast<uint32_t>(chapters.size()));
    for (std::string const& c : chapters) body += c;
    return lt::full_box("chpl", version, 0, body);
  };
  // A neighbour of the list inside udta, which must come through the rewrite byte for byte and in
  // its place.
  std::string const meta = lt::box("meta", "keep");
  auto window = [](uint64_t start, uint64_t end) {
    cut_window_t w;
    w.start = start;
    w.end = end;
    return w;
  };
  struct chapter_case {
    char const* name;
    std::string udta;
    cut_window_t window;  // in ms
    bool changes;
    std::string expected;  // the moov's children after the rewrite
  };
  // Chapters at 0, 3 and 7 s. For the window from 4000 to 8000 ms, "b" is in progress and starts
  // at 0, while "c" moves to 3 s, again 30000000.
  std::string const three = chpl(1, {chapter(0, "a"), chapter(30000000, "b"), chapter(70000000, "c")});
  // The window's end is exclusive: "b" at 3000 ms goes when the window ends there. The unreadable
  // list announces two chapters but holds one. In the last case the window is empty, so no chapter
  // stays and udta has nothing left to hold.
  for (chapter_case const& c : {
           chapter_case{"whole movie", lt::box("udta", meta + three), window(0, CUT_WINDOW_OPEN), false, ""},
           chapter_case{"the one in progress starts at 0",
                        lt::box("udta", meta + three),
                        window(4000, 8000),
                        true,
                        lt::box("udta", meta + chpl(1, {chapter(0, "b"), chapter(30000000, "c")}))},
           chapter_case{"those from the end on go",
                        lt::box("udta", three),
                        window(1000, 3000),
                        true,
                        lt::box("udta", chpl(1, {chapter(0, "a")}))},
           chapter_case{"version 0",
                        lt::box("udta", chpl(0, {chapter(0, "a"), chapter(20000000, "b")})),
                        window(2500, CUT_WINDOW_OPEN),
                        true,
                        lt::box("udta", chpl(0, {chapter(0, "b")}))},
           chapter_case{"a list that cannot be read goes",
                        lt::box("udta", meta + lt::full_box("chpl", 1, 0, lt::be32(0) + lt::be8(2) + chapter(0, "a"))),
                        window(1000, CUT_WINDOW_OPEN),
                        true,
                        lt::box("udta", meta)},
           chapter_case{"a udta left empty goes", lt::box("udta", chpl(1, {chapter(0, "a")})), window(0, 0), true, ""},
       }) {
    SCOPED_TRACE(c.name);
    unknown_atoms_t atoms = std::make_unique<unknown_atom_t>();
    atoms->atom.assign(c.udta.begin(), c.udta.end());
    // The 1000 goes with windows given in milliseconds. The raw pointer leaves the atoms owned by
    // this test.
    unknown_atoms_t const rebuilt = chapters_for(atoms.get(), c.window, 1000);
    // Null means the atoms stay as they are. A udta that goes entirely must therefore still give a
    // result that is not null, only one without bytes.
    ASSERT_EQ(rebuilt != nullptr, c.changes);
    if (!rebuilt) continue;
    std::string got;
    // Joins the atoms of the whole list, so the comparison covers their order as well as their
    // content.
    for (unknown_atom_t const* a = rebuilt.get(); a; a = a->next.get()) got.append(a->atom.begin(), a->atom.end());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
