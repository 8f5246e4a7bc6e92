// The command-line tool: arguments, statuses and messages, and the body it
// writes (memory blocks and file ranges, in order, to a file or a pipe).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "box_movie.h"
#include "test_util.h"

namespace {

// The tests start the built binary as a child process and judge it by exit code, standard output
// and standard error. The path comes from the build directory, so the target must be built before
// the tests run.
std::string const tool = std::string(LUMBREL_BINARY_DIR) + "/lumbrel";

// Restarts the search one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(std::string const& text, std::string const& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

class Tool : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing binary shows up as this
  // one message instead of a series of odd exit codes.
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(0, stat(tool.c_str(), &st)) << "build the lumbrel target first";
  }

  // Takes the arguments by value because the program's path is put in front of them, where
  // run_command expects it.
  lt::CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return lt::run_command(args);
  }

  // ftyp, moov, mdat with four 100-byte samples.
  std::string small_movie() {
    std::string const ftyp = lt::box_movie_ftyp();
    lt::box_movie_options options;
    std::string moov = lt::box_movie_moov(options);
    // The chunk offset depends on the size of the moov that holds it, so the moov is built once to
    // be measured and again with the real offset. This works because a new offset value leaves the
    // size as it was. The 8 bytes are the mdat box's size and type fields, which precede the
    // payload.
    options.tracks[0].chunk_offset = ftyp.size() + moov.size() + 8;
    moov = lt::box_movie_moov(options);
    std::string payload;
    // Each sample is filled with its own letter, 'a' to 'd', so a test can tell from the body's
    // bytes which samples were kept.
    for (int i = 0; i < 4; ++i) payload += std::string(100, static_cast<char>('a' + i));
    return ftyp + moov + lt::box("mdat", payload);
  }

  lt::TempDir dir;
};

TEST_F(Tool, BadArgumentsPrintTheUsage) {
  struct bad_case {
    std::vector<std::string> args;
    char const* says;
  };
  std::vector<bad_case> const cases = {
      {{}, "no media file"},
      {{"-x", "a.mp4"}, "unknown option"},
      {{"-v"}, "-v needs a value"},
      {{"-v", "high", "-o", "x", "a.mp4"}, "-v needs a level"},
      {{"-v", "-1", "-o", "x", "a.mp4"}, "-v needs a level"},
      {{"-o", "", "a.mp4"}, "-o needs a file name"},
      {{"a.mp4", "start=1", "end=2"}, "too many arguments"},
  };
  for (auto const& c : cases) {
    lt::CommandResult r = run(c.args);
    EXPECT_EQ(1, r.exit_code) << c.says;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("usage: lumbrel")) << r.err;
    // Standard output is reserved for the body, so a usage error must leave it empty even when no
    // output file was named.
    EXPECT_EQ("", r.out);
  }
}

TEST_F(Tool, HelpAndVersionGoToStandardOutputAndSucceed) {
  struct info_case {
    std::vector<std::string> args;
    char const* starts;
  };
  std::vector<info_case> const cases = {
      {{"--help"}, "usage: lumbrel"},
      {{"-h"}, "usage: lumbrel"},
      {{"--version"}, "lumbrel (mod_lumbrel) " LUMBREL_VERSION "\n"},
      {{"-V"}, "lumbrel (mod_lumbrel) " LUMBREL_VERSION "\n"},
      // Before the operands it is still an option, and the operands are not opened.
      {{"--help", dir.file("missing.mp4")}, "usage: lumbrel"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args[0]);
    lt::CommandResult r = run(c.args);
    EXPECT_EQ(0, r.exit_code) << r.err;
    // Position 0 makes this a prefix check: nothing may be printed before the expected text.
    EXPECT_EQ(0u, r.out.find(c.starts)) << r.out;
    EXPECT_EQ("", r.err);
  }
  EXPECT_NE(std::string::npos, run({"--help"}).out.find("--version")) << "the usage names both";
  // An option that merely begins with a known one is refused, so long options have to match in
  // full.
  lt::CommandResult r = run({"--helpme", "a.mp4"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("unknown option")) << r.err;
}

TEST_F(Tool, StatusesAndMessages) {
  std::string const movie = dir.file("movie.mp4");
  lt::write_file(movie, small_movie());
  std::string const junk = dir.file("junk.mp4");
  lt::write_file(junk, std::string(5000, 'x'));
  struct status_case {
    std::vector<std::string> args;
    int exit_code;
    char const* says;
  };
  // Each text is compared with the start of standard error. Where it ends in a newline it pins the
  // whole line, so nothing may follow the reason; the others leave the rest of the line open.
  std::vector<status_case> const cases = {
      {{movie}, 0, "lumbrel: 200 OK"},
      {{dir.file("missing.mp4")}, 1, "lumbrel: 404 Not Found: no media file"},
      {{dir.path()}, 1, "lumbrel: 403 Forbidden"},
      {{movie, "vbegin=10&vend=20&start=15"}, 1, "lumbrel: 403 Forbidden: the query"},
      // The engine's reason, not a guess from the status.
      {{junk}, 1, "lumbrel: 415 Unsupported Media Type: Reached end of file prematurely\n"},
      {{movie, "format=ts"}, 1, "lumbrel: 415 Unsupported Media Type: only MP4 is produced"},
      {{movie, "input=flv&start=99999"}, 1, "lumbrel: 403 Forbidden: the FLV offset lies outside the file\n"},
      {{movie, "format=flv"}, 1, "lumbrel: 415"},
      {{movie, "video=1"}, 1, "lumbrel: 404 Not Found: the movie has no fragment index\n"},
  };
  for (auto const& c : cases) {
    std::string const out = dir.file("out.mp4");
    // The first row succeeds and leaves a file at this path. Without the unlink, the failing rows
    // after it would find that file and the check at the end of the loop would be wrong.
    unlink(out.c_str());
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    lt::CommandResult r = run(args);
    std::string const label = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(c.exit_code, r.exit_code) << label << ": " << r.err;
    EXPECT_EQ(0u, r.err.find(c.says)) << label << ": " << r.err;
    EXPECT_EQ("", r.out) << label << ": no trace without -v";
    EXPECT_EQ(1u, count_of(r.err, "\n")) << label << ": one status line, no trace without -v: " << r.err;
    // A failed request leaves no output file behind.
    struct stat st;
    // The file must exist exactly when the row expects exit code 0, so this checks both
    // directions.
    EXPECT_EQ(c.exit_code == 0, stat(out.c_str(), &st) == 0) << label;
  }
}

TEST_F(Tool, BodyOnStandardOutputEqualsTheFile) {
  std::string const movie = dir.file("movie.mp4");
  lt::write_file(movie, small_movie());
  std::string const out = dir.file("out.mp4");
  lt::CommandResult to_file = run({"-o", out, movie, "start=0.04"});
  ASSERT_EQ(0, to_file.exit_code) << to_file.err;
  EXPECT_EQ("", to_file.out) << "no trace without -v";
  lt::CommandResult to_stdout = run({movie, "start=0.04"});
  ASSERT_EQ(0, to_stdout.exit_code) << to_stdout.err;
  std::string const body = lt::read_file(out);
  EXPECT_EQ(body, to_stdout.out);
  EXPECT_NE(std::string::npos, to_file.err.find(std::to_string(body.size()) + " bytes"));
  // The body ends with the media data of the kept samples, read from the file.
  std::string const tail = std::string(100, 'b') + std::string(100, 'c') + std::string(100, 'd');
  // Guards the subtraction below: with a body shorter than the 300-byte tail the unsigned
  // difference would wrap and substr would throw.
  ASSERT_GT(body.size(), tail.size());
  EXPECT_EQ(tail, body.substr(body.size() - tail.size()));
}

TEST_F(Tool, TraceGoesToStandardErrorAndLeavesTheBodyAlone) {
  std::string const movie = dir.file("movie.mp4");
  lt::write_file(movie, small_movie());
  std::string const out = dir.file("out.mp4");
  lt::CommandResult quiet = run({"-o", out, movie});
  ASSERT_EQ(0, quiet.exit_code);
  // The run without -v gives the reference body for both ways of writing it below.
  std::string const body = lt::read_file(out);
  for (bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "-o OUT" : "standard output");
    // Removes the quiet run's file, so that the comparison can't pass on its old bytes.
    unlink(out.c_str());
    lt::CommandResult r = to_file ? run({"-v", "3", "-o", out, movie}) : run({"-v", "3", movie});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("output_mp4."));
    EXPECT_NE(std::string::npos, r.err.find("(info) moov: writing header"));
    EXPECT_EQ(body, to_file ? lt::read_file(out) : r.out);
    if (to_file) {
      EXPECT_EQ("", r.out);
    }
  }
}

TEST_F(Tool, TrackWithoutSamplesIsLeftOutWithAWarningAtItsLevel) {
  // A sound track without chunk offsets has no samples; the video is served.
  std::string const ftyp = lt::box_movie_ftyp();
  lt::box_movie_options options;
  lt::box_movie_track sound;
  sound.handler = "soun";
  sound.track_id = 2;
  // Only tracks[0] gets a chunk offset below, since this track has no table to hold one.
  sound.with_stco = false;
  options.tracks.push_back(sound);
  std::string moov = lt::box_movie_moov(options);
  options.tracks[0].chunk_offset = ftyp.size() + moov.size() + 8;
  moov = lt::box_movie_moov(options);
  std::string const movie = dir.file("two.mp4");
  lt::write_file(movie, ftyp + moov + lt::box("mdat", std::string(400, 'v')));
  std::string const out = dir.file("out.mp4");
  // The message counts tracks from 0: the sound track has track_id 2 but stands second in the
  // list, so it is track 1.
  std::string const warning = "(warning) track 1 is left out: it has no samples";
  struct level_case {
    char const* level;
    bool warns;
    bool informs;
  };
  // Levels add up: 0 and 1 print neither kind, 2 adds warnings, and 3 adds information while
  // keeping the warnings.
  for (level_case const& c : {level_case{"0", false, false}, level_case{"1", false, false},
                              level_case{"2", true, false}, level_case{"3", true, true}}) {
    lt::CommandResult r = run({"-v", c.level, "-o", out, movie});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(c.warns, r.err.find(warning) != std::string::npos) << c.level << ": " << r.err;
    EXPECT_EQ(c.informs, r.err.find("(info)") != std::string::npos) << c.level;
    std::string const body = lt::read_file(out);
    // Searching the whole body is sound because the media data is all 'v' and can't contain the
    // box name by chance.
    EXPECT_EQ(1u, count_of(body, "trak")) << "only the video track is written";
    EXPECT_EQ(std::string(400, 'v'), body.substr(body.size() - 400));
  }
}

TEST_F(Tool, FileRangesLargerThanOneReadAreCopiedWhole) {
  // An FLV file goes out as one file range from the requested offset.
  std::string data;
  // The total is 3,158,073 bytes. The arithmetic is unsigned because the product passes 32 bits
  // from i = 542,363 on, where it wraps in a defined way.
  for (uint32_t i = 0; i < 3 * 1024 * 1024 + 12345; ++i) data += static_cast<char>((i * 7919u) >> 5);
  std::string const flv = dir.file("clip.flv");
  lt::write_file(flv, data);
  std::string const out = dir.file("out.flv");
  lt::CommandResult whole = run({"-o", out, flv});
  ASSERT_EQ(0, whole.exit_code) << whole.err;
  EXPECT_EQ(data, lt::read_file(out));
  lt::CommandResult part = run({"-o", out, flv, "start=1000000"});
  ASSERT_EQ(0, part.exit_code) << part.err;
  // The length is given because the literal holds zero bytes; without it the string would end
  // after five characters. A request from an offset gets these 13 bytes in front of the range,
  // while the whole file above goes out without them.
  std::string const header("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09", 13);
  EXPECT_EQ(header + data.substr(1000000), lt::read_file(out));
}

TEST_F(Tool, ClosedPipeEndsTheToolQuietlyWithAFailure) {
  std::string const flv = dir.file("clip.flv");
  // 8 MiB is far more than a pipe buffers by default, so the tool is still writing when head
  // leaves after 10 bytes.
  lt::write_file(flv, std::string(8 * 1024 * 1024, 'f'));
  lt::CommandResult r = lt::run_command(
      {"bash", "-c", "'" + tool + "' '" + flv + "' | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}"});
  // PIPESTATUS[0] is the tool's own status, not that of head. The value 1 shows an ordinary exit:
  // bash would report 141 (128 + 13) had SIGPIPE killed it.
  EXPECT_EQ("1\n", r.out);
  EXPECT_EQ("", r.err) << "no status line for a reader that went away";
  // Control: read to the end, the same request succeeds.
  r = lt::run_command({"bash", "-c", "'" + tool + "' '" + flv + "' | wc -c; echo ${PIPESTATUS[0]}"});
  // wc prints the full 8 * 1024 * 1024 bytes, then comes the tool's status 0.
  EXPECT_EQ("8388608\n0\n", r.out) << r.err;
}

}  // namespace
