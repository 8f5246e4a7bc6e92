// Exports across the standard camera's files: one progressive movie whose
// decode is the sources' frames from the keyframe at or before from to the
// end, across joins, the five-minute gap and the 320x180 -> 480x270
// change; sound and picture together at every join; Range slices, the
// timelapse, the tag, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "export.h"
#include "movie_cache.h"
#include "mp4_io_open.h"
#include "test_util.h"
#include "trim_support.h"

namespace {

constexpr wall_ns_t S = WALL_NS_PER_SECOND;
constexpr wall_ns_t epoch = lt::camera_epoch * S;

bool have_ffmpeg() { return lt::have_program("ffmpeg") && lt::have_program("ffprobe"); }

// The fixture's camera, made once for the whole file.
struct camera_t {
  lt::TempDir dir;
  std::string path;
  std::vector<lt::CameraFile> files;  // the complete ones, in order
  camera_t() {
    path = lt::make_camera(dir.path(), "cam1", lt::standard_camera());
    for (lt::CameraFile const& f : lt::standard_camera())
      if (f.kind == lt::CameraFile::Kind::complete) files.push_back(f);
  }
  std::string file_path(lt::CameraFile const& f) const { return path + "/" + lt::camera_file_name(f.start); }
};

camera_t& camera() {
  static camera_t* made = new camera_t();
  return *made;
}

// The files that meet [from, to) (seconds of the fixture) as the spans
// place them, and the gaps the range holds.
export_request_t request_of(int from, int to, camera_t const& cam = camera()) {
  export_request_t request;
  request.camera = "cam1";
  request.max_export_ns = 6 * 3600 * S;
  request.query.from = epoch + from * S;
  request.query.to = epoch + to * S;
  int previous_end = -1;
  for (lt::CameraFile const& f : cam.files) {
    int const end = previous_end;
    if (f.start + f.seconds <= to) previous_end = f.start + f.seconds;
    // A gap of the camera's, as much of it as the range holds.
    if (end >= 0 && f.start > end + 1 && f.start > from && end < to)
      request.gaps.push_back({epoch + std::max(end, from) * S, epoch + std::min(f.start, to) * S});
    if (f.start >= to || f.start + f.seconds <= from) continue;
    auto file = std::make_shared<recording_t>();
    file->rel = lt::camera_file_name(f.start);
    file->path = cam.file_path(f);
    file->named = epoch + f.start * S;
    placed_recording_t placed;
    placed.file = file;
    placed.start = file->named;
    request.files.push_back(placed);
  }
  return request;
}

struct exported_t {
  int status = 0;
  std::string reason;
  std::string body;
  answer_t answer;
};

exported_t run_export(export_request_t const& request, movie_cache_t* cache = nullptr) {
  movie_cache_t own(64 << 20, 0);
  reply_t reply = export_process(request, cache ? cache : &own, 0);
  exported_t out;
  out.status = reply.status();
  if (!reply.answered()) {
    out.reason = reply.refusal().reason;
    return out;
  }
  std::vector<std::string> files;
  for (answer_file_t const& f : reply.answer().files) files.push_back(lt::read_file(f.path));
  out.body = lt::body_bytes(reply.answer().body.head(), "", files);
  out.answer = std::move(reply.answer());
  return out;
}

std::string header_of(answer_t const& answer, std::string const& name) {
  for (answer_header_t const& h : answer.headers)
    if (h.name == name) return h.value;
  return "";
}

// Every picture of a movie decoded, as 320x180 (the larger pictures scaled
// the same way in the sources and the export), in the order shown.
std::vector<std::string> frame_hashes(std::string const& path) {
  lt::CommandResult const r = lt::run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                                               "scale=320:180", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> hashes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::string written(lt::TempDir const& dir, std::string const& name, std::string const& body) {
  std::string const path = dir.file(name);
  lt::write_file(path, body);
  return path;
}

// The sources' pictures from picture `skip` of the first file on.
std::vector<std::string> source_frames(export_request_t const& request, size_t skip) {
  std::vector<std::string> all;
  for (placed_recording_t const& p : request.files) {
    std::vector<std::string> const own = frame_hashes(p.file->path);
    all.insert(all.end(), own.begin() + static_cast<long>(all.empty() ? skip : 0), own.end());
  }
  return all;
}

// How often a name occurs in the movie box.
size_t count_in_moov(std::string const& body, char const* what) {
  size_t const at = body.find("moov");
  if (at == std::string::npos || at < 4) return 0;
  auto const byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(body[i])); };
  uint32_t const size = byte(at - 4) << 24 | byte(at - 3) << 16 | byte(at - 2) << 8 | byte(at - 1);
  return lt::count_of(body.substr(at - 4, size), what);
}

// The first place two lists of pictures differ ("" when they do not).
std::string first_difference(std::vector<std::string> const& got, std::vector<std::string> const& want) {
  for (size_t i = 0; i != std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) return "picture " + std::to_string(i) + " differs";
  if (got.size() != want.size())
    return std::to_string(got.size()) + " pictures, " + std::to_string(want.size()) + " expected";
  return "";
}

struct frames_case_t {
  char const* what;
  int from, to;
  bool exact;
  size_t skip;         // pictures of the first file before the first shown
  size_t frames;       // pictures shown (0: all to the last file's end)
  bool changes;        // the range holds the 320x180 -> 480x270 change
  char const* gaps;    // X-Lumbrel-Gaps
};

class ExportFrames : public testing::TestWithParam<frames_case_t> {};

TEST_P(ExportFrames, DecodesAsTheSourcesFramesInOrder) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  frames_case_t const& c = GetParam();
  export_request_t request = request_of(c.from, c.to);
  request.query.exact = c.exact;
  exported_t const e = run_export(request);
  ASSERT_EQ(e.status, 200) << e.reason;
  lt::TempDir const dir;
  std::string const path = written(dir, "export.mp4", e.body);
  if (getenv("KEEP")) lt::write_file(std::string(getenv("KEEP")) + "/" + c.what + ".mp4", e.body);
  std::vector<std::string> expected = source_frames(request, c.skip);
  if (c.frames != 0) expected.resize(c.frames);
  EXPECT_EQ(first_difference(frame_hashes(path), expected), "");
  EXPECT_EQ(header_of(e.answer, "X-Lumbrel-Gaps"), c.gaps);
  // avc3 descriptions only where the parameter sets change inside.
  EXPECT_EQ(count_in_moov(e.body, "avc3") != 0, c.changes);
  EXPECT_EQ(count_in_moov(e.body, "avc1") != 0, !c.changes);
  EXPECT_LT(e.body.find("moov"), e.body.find("mdat")) << "the moov comes first";
}

// Keyframes every 2 s, 25 pictures a second.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ExportFrames,
    testing::Values(frames_case_t{"one_file", 2, 8, false, 50, 150, false, "0 0.000"},
                    frames_case_t{"across_joins", 5, 30, false, 100, 0, false, "0 0.000"},
                    frames_case_t{"exact_start", 5, 30, true, 125, 0, false, "0 0.000"},
                    frames_case_t{"across_the_gap_and_the_change", 0, 360, false, 0, 0, true, "1 300.000"},
                    frames_case_t{"from_inside_the_gap", 100, 350, false, 0, 0, true, "1 230.000"}),
    [](testing::TestParamInfo<frames_case_t> const& info) { return info.param.what; });

}  // namespace
