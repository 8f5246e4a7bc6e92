#include "edit_movies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_util.h"

namespace lt {

std::string edit_source_movie() {
  return ffmpeg_fixture("edit_source.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=22050:duration=20", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "1",
                         "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
}

std::string edit_copy_cut_movie() {
  return ffmpeg_fixture("edit_copy_cut.mp4", {"-ss", "7.32", "-i", edit_source_movie(), "-c", "copy"});
}

namespace {

std::string fixture_text(std::string const& name, std::string const& text) {
  std::string const dir = std::string(LUMBREL_BINARY_DIR) + "/fixtures";
  make_dirs(dir);
  write_file(dir + "/" + name, text);
  return dir + "/" + name;
}

}  // namespace

std::string subtitled_movie() {
  std::string const srt = fixture_text("text_cues.srt",
                                       "1\n00:00:00,500 --> 00:00:03,000\nfirst cue\n\n"
                                       "2\n00:00:03,000 --> 00:00:06,500\nsecond cue\n\n"
                                       "3\n00:00:07,000 --> 00:00:09,000\nthird cue\n\n");
  std::string const chapters = fixture_text("text_chapters.txt",
                                            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Intro\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=7000\ntitle=Middle\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=10000\ntitle=End\n");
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

std::vector<shown_frame> shown_frames(std::string const& path) {
  CommandResult const r = run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                       "passthrough", "-enc_time_base", "-1", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<shown_frame> frames;
  double num = 1, den = 1;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (sscanf(line.c_str(), "#tb 0: %lf/%lf", &num, &den) == 2) continue;
    if (line.empty() || line[0] == '#') continue;
    long long dts, pts, duration, size;
    char hash[64] = {};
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
  return r.exit_code == 0 && end != r.out.c_str() ? value : -1;
}

answer_t answer(TempDir const& dir, std::string const& movie, std::string const& query) {
  static int n = 0;
  answer_t a;
  a.path = dir.file("answer" + std::to_string(++n) + ".mp4");
  CommandResult const r = run_command({std::string(LUMBREL_BINARY_DIR) + "/lumbrel", "-o", a.path, movie, query});
  a.ok = r.exit_code == 0;
  a.message = r.err;
  return a;
}

std::string decode_errors(std::string const& path) {
  return run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}).err;
}

}  // namespace lt
