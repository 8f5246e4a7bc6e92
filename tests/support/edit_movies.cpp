/*
 * Supplies the movies that the timeline tests run on and the probes that examine the results. The
 * fixtures come from ffmpeg command lines; the two-edit movie is instead made by rewriting the
 * edit list boxes of the source movie in memory, which works without touching chunk offsets
 * because its moov follows the media. The probes run ffmpeg, ffprobe or the lumbrel tool as child
 * processes and turn their text output into values. A movie derived from another asks for that one
 * first, so tests may call these functions in whatever order they like.
 */
#include "edit_movies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "test_util.h"

namespace lt {

// Keyframes land on exact 2 s marks because -g 50 at 25 fps is 50 / 25 = 2 s and -sc_threshold 0
// stops x264 from adding others at scene changes. The sound's rate of 22050 is also how two_edits
// tells the sound track from the pictures, so the two must change together.
std::string edit_source_movie() {
  return ffmpeg_fixture("edit_source.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=22050:duration=20", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "1",
                         "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
}

// 7.32 s is 7.32 * 25 = frame 183 exactly. With -ss ahead of -i and streams copied, ffmpeg can
// only begin at a keyframe, hence the edit that hides the pictures from 6 s on.
std::string edit_copy_cut_movie() {
  return ffmpeg_fixture("edit_copy_cut.mp4", {"-ss", "7.32", "-i", edit_source_movie(), "-c", "copy"});
}

// -itsoffset acts on the input that follows it, so its place between the two inputs delays the
// sound alone.
std::string delayed_sound_movie() {
  return ffmpeg_fixture("edit_delayed.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=25", "-itsoffset", "0.5", "-f",
                         "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=20", "-c:v", "libx264",
                         "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads",
                         "1", "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
}

// The bytes go through unsigned char because plain char may be signed, and a byte from 0x80 up
// would become a negative number. The bytes 00 00 01 02 give 258. Nothing checks the range: at + 3
// must lie inside the string.
uint32_t be32_at(std::string const& bytes, size_t at) {
  return uint32_t{static_cast<unsigned char>(bytes[at])} << 24 |
         uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
         uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8 | uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

namespace {

// Writes the text anew at each call and returns its path, for use as an ffmpeg input. Movies share
// the one directory, so each text needs a name of its own.
std::string fixture_text(std::string const& name, std::string const& text) {
  std::string const dir = std::string(LUMBREL_BINARY_DIR) + "/fixtures";
  make_dirs(dir);
  write_file(dir + "/" + name, text);
  return dir + "/" + name;
}

// Offset of the first child box of that type in [begin, end), npos if none.
size_t find_box(std::string const& s, size_t begin, size_t end, char const* type) {
  // A box starts with its 32-bit size and four type letters. A size below 8 ends the walk, as a
  // size of 0 would keep it on the same spot forever; the special sizes 0 and 1 are therefore not
  // followed.
  for (size_t at = begin; at + 8 <= end && be32_at(s, at) >= 8; at += be32_at(s, at))
    if (s.compare(at + 4, 4, type) == 0) return at;
  return std::string::npos;
}

// The sum wraps at 32 bits, so a box also shrinks correctly when the growth was a negative number
// cast to uint32_t.
void grow_box(std::string* s, size_t at, uint32_t by) { s->replace(at, 4, be32(be32_at(*s, at) + by)); }

// The movie with every track's edit list replaced by edits(timescale) of
// (segment duration in ms, media time in the track's ticks). The moov must
// come last, so that no chunk offset moves.
std::string with_edits(std::string movie,
                       std::vector<std::pair<uint32_t, int64_t>> (*edits)(uint32_t timescale)) {
  size_t const moov = find_box(movie, 0, movie.size(), "moov");
  // A failed expectation marks the test as failed but does not stop the rewriting.
  EXPECT_EQ(moov + be32_at(movie, moov), movie.size()) << "the moov must be last";
  for (size_t trak = find_box(movie, moov + 8, movie.size(), "trak"); trak != std::string::npos;
       trak = find_box(movie, trak + be32_at(movie, trak), movie.size(), "trak")) {
    // This and the offsets below are taken before the replacement and hold only until then. The
    // loop's step reads the track's size again, already corrected, and so lands on the next track.
    size_t const trak_end = trak + be32_at(movie, trak);
    size_t const mdia = find_box(movie, trak + 8, trak_end, "mdia");
    size_t const mdhd = find_box(movie, mdia + 8, trak_end, "mdhd");
    // Past the 8-byte header come version and flags, creation time and modification time, 4 bytes
    // each; version 1 has 64-bit times and would put the time scale elsewhere.
    uint32_t const timescale = be32_at(movie, mdhd + 8 + 12);  // version 0
    size_t const edts = find_box(movie, trak + 8, trak_end, "edts");
    // The list is replaced, not added: each track must already carry an edts with an elst inside.
    size_t const elst = find_box(movie, edts + 8, edts + be32_at(movie, edts), "elst");
    std::string entries;
    auto const list = edits(timescale);
    // A version 0 entry is 12 bytes: duration, media time and the rate, where 0x10000 is 1.0 in
    // 16.16 fixed point.
    for (auto const& [duration, media] : list)
      entries += be32(duration) + be32(static_cast<uint32_t>(media)) + be32(0x10000);
    std::string const box = full_box("elst", 0, 0, be32(static_cast<uint32_t>(list.size())) + entries);
    // Two entries make a box of 16 + 2 * 12 = 40 bytes; in place of a one-entry box of 28 the
    // growth is 12.
    uint32_t const growth = static_cast<uint32_t>(box.size() - be32_at(movie, elst));
    movie.replace(elst, be32_at(movie, elst), box);
    // The three boxes that enclose the elst start ahead of it, so their offsets are still right
    // after the replacement. Leaving one out would make its size disagree with its content.
    for (size_t parent : {moov, trak, edts}) grow_box(&movie, parent, growth);
  }
  return movie;
}

std::vector<std::pair<uint32_t, int64_t>> two_edits(uint32_t timescale) {
  // Only the sound has priming, one AAC frame of 1024 samples. Its second edit thus starts at 10 *
  // 22050 + 1024 = 221524 ticks, while the pictures' starts at 10 * timescale.
  int64_t const priming = timescale == 22050 ? 1024 : 0;
  return {{5000, priming}, {5000, int64_t{10} * timescale + priming}};
}

}  // namespace

std::string two_edit_movie() {
  std::string const source = edit_source_movie();
  if (source.empty()) return "";
  std::string const dir = std::string(LUMBREL_BINARY_DIR) + "/fixtures";
  std::string const path = dir + "/edit_two_edits.mp4";
  // Several test processes may make it at once: each writes its own copy,
  // and the last rename wins with the same bytes.
  std::string const tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-edit_two_edits.mp4";
  // The temporary file lies in the same directory as the final one, so the rename stays within one
  // file system and readers find either the old file or a complete new one.
  write_file(tmp, with_edits(read_file(source), two_edits));
  rename(tmp.c_str(), path.c_str());
  return path;
}

std::string subtitled_movie() {
  std::string const srt = fixture_text("text_cues.srt",
                                       "1\n00:00:00,500 --> 00:00:03,000\nfirst cue\n\n"
                                       "2\n00:00:03,000 --> 00:00:06,500\nsecond cue\n\n"
                                       "3\n00:00:07,000 --> 00:00:09,000\nthird cue\n\n");
  std::string const chapters = fixture_text("text_chapters.txt",
                                            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Intro\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=7000\ntitle=Middle\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=10000\ntitle=End\n");
  // Inputs are numbered in order: 0 pictures, 1 sound, 2 cues, 3 chapters. The -map options and
  // -map_chapters rely on it. The cues are converted to mov_text, the text format MP4 carries.
  return ffmpeg_fixture("text_subtitled_128.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=10:size=128x96:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=10:sample_rate=22050", "-i", srt, "-i", chapters, "-map", "0:v", "-map", "1:a",
                         "-map", "2:s", "-map_chapters", "3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                         "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-ac", "1",
                         "-c:s", "mov_text"});
}

std::string long_chaptered_movie() {
  std::string const srt = fixture_text("text_long_cues.srt",
                                       "1\n00:00:05,000 --> 00:00:20,000\nearly cue\n\n"
                                       "2\n00:00:50,000 --> 00:00:58,000\nlate cue\n\n");
  std::string const chapters = fixture_text("text_long_chapters.txt",
                                            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=30000\ntitle=One\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=30000\nEND=60000\ntitle=Two\n");
  return ffmpeg_fixture("text_long_chaptered.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=60:size=320x240:rate=25", "-f", "lavfi", "-i",
                         "sine=duration=60:sample_rate=22050", "-i", srt, "-i", chapters, "-map", "0:v", "-map", "1:a",
                         "-map", "2:s", "-map_chapters", "3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                         "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-ac", "1",
                         "-c:s", "mov_text"});
}

// Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, and an
// encoder time base of -1 keeps the input's ticks, so each line stands for one decoded picture at
// its own time.
std::vector<shown_frame> shown_frames(std::string const& path) {
  CommandResult const r = run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                       "passthrough", "-enc_time_base", "-1", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<shown_frame> frames;
  double num = 1, den = 1;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The time base header must be tried before other # lines are skipped. With 1/12800, a pts of
    // 512 becomes 0.04 s.
    if (sscanf(line.c_str(), "#tb 0: %lf/%lf", &num, &den) == 2) continue;
    if (line.empty() || line[0] == '#') continue;
    long long dts, pts, duration, size;
    char hash[64] = {};
    // A space in the pattern matches any run of blanks, so padded columns parse too. The width 63
    // leaves room for the closing null in hash.
    if (sscanf(line.c_str(), "0, %lld, %lld, %lld, %lld, %63s", &dts, &pts, &duration, &size, hash) == 5)
      frames.push_back({static_cast<double>(pts) * num / den, hash});
  }
  return frames;
}

double probe_number(std::string const& path, std::string const& entry, std::string const& stream) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!stream.empty()) argv.insert(argv.end(), {"-select_streams", stream});
  argv.insert(argv.end(), {"-show_entries", entry, "-of", "csv=p=0", path});
  CommandResult const r = run_command(argv);
  char* end = nullptr;
  double const value = strtod(r.out.c_str(), &end);
  // When strtod consumes nothing, as with "N/A" or no output, end stays at the start and the
  // answer is -1.
  return r.exit_code == 0 && end != r.out.c_str() ? value : -1;
}

answer_t answer(TempDir const& dir, std::string const& movie, std::string const& query) {
  // The count runs on through the whole process, so several answers in one directory never
  // overwrite each other.
  static int n = 0;
  answer_t a;
  a.path = dir.file("answer" + std::to_string(++n) + ".mp4");
  CommandResult const r = run_command({std::string(LUMBREL_BINARY_DIR) + "/lumbrel", "-o", a.path, movie, query});
  // The path is filled in even when the tool fails; look at ok before reading the file.
  a.ok = r.exit_code == 0;
  a.message = r.err;
  return a;
}

// The null output discards what is decoded, and at this log level an empty string means that
// ffmpeg reported no error.
std::string decode_errors(std::string const& path) {
  return run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}).err;
}

}  // namespace lt
