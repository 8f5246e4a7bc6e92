// Exports across the standard camera's files: one progressive movie whose
// decode is the sources' frames from the keyframe at or before from to the
// end, across joins, the five-minute gap and the 320x180 -> 480x270
// change; sound and picture together at every join; Range slices, the
// timelapse, the tag, and the refusals.
#include "export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "movie_cache.h"
#include "mp4_io_open.h"
#include "stream_support.h"
#include "test_util.h"
#include "trim_support.h"
#include "export_tracks.h"
#include "listed_samples.h"
#include "wall_time.h"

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

// What a file's longest track lasts, in nanoseconds (its samples' decoding
// times to the end of the last one): where the file after it starts when
// the two join.
wall_ns_t longest_track(std::string const& path) {
  static std::map<std::string, wall_ns_t> known;
  auto const found = known.find(path);
  if (found != known.end()) return found->second;
  wall_ns_t longest = 0;
  for (lt::probe_stream const& s : lt::probe_file(path).streams) {
    if (s.packets.empty()) continue;
    long long first = s.packets[0].dts;
    long long end = 0;
    for (lt::probe_packet const& p : s.packets) {
      first = std::min(first, p.dts);
      end = std::max(end, p.dts + p.duration);
    }
    longest = std::max<wall_ns_t>(longest, (end - first) * S * s.time_base_num / s.time_base_den);
  }
  return known[path] = longest;
}

// The files that meet [from, to) (seconds of the fixture) as the spans
// place them (a file that joins the one before starts where that one's
// longest track ends), and the gaps the range holds.
export_request_t request_of(int from, int to, camera_t const& cam = camera()) {
  export_request_t request;
  request.camera = "cam1";
  request.max_export_ns = 6 * 3600 * S;
  request.query.from = epoch + from * S;
  request.query.to = epoch + to * S;
  int previous_end = -1;
  wall_ns_t placed_end = 0;  // where the file before ends, as placed
  for (lt::CameraFile const& f : cam.files) {
    auto file = std::make_shared<recording_t>();
    file->rel = lt::camera_file_name(f.start);
    file->path = cam.file_path(f);
    file->named = epoch + f.start * S;
    placed_recording_t placed;
    placed.file = file;
    bool const joins = previous_end >= 0 && f.start <= previous_end + 1;
    placed.start = joins ? placed_end : file->named;
    placed_end = placed.start + longest_track(file->path);
    // A gap of the camera's, as much of it as the range holds.
    if (!joins && previous_end >= 0 && f.start > from && previous_end < to)
      request.gaps.push_back({epoch + std::max(previous_end, from) * S, epoch + std::min(f.start, to) * S});
    previous_end = f.start + f.seconds;
    if (f.start < to && f.start + f.seconds > from) request.files.push_back(placed);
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
  std::string error;
  std::vector<std::string> const hashes = lt::frame_hashes(path, "v", &error, "scale=320:180");
  EXPECT_EQ(error, "");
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
  size_t skip;       // pictures of the first file before the first shown
  size_t frames;     // pictures shown (0: all to the last file's end)
  size_t change_at;  // the export's first picture at 480x270 (0: the range holds no change)
  char const* gaps;  // X-Lumbrel-Gaps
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
  std::vector<std::string> expected = source_frames(request, c.skip);
  if (c.frames != 0) expected.resize(c.frames);
  EXPECT_EQ(first_difference(frame_hashes(path), expected), "");
  EXPECT_EQ(header_of(e.answer, "X-Lumbrel-Gaps"), c.gaps);
  // avc3 descriptions only where the parameter sets change inside.
  bool const changes = c.change_at != 0;
  EXPECT_EQ(count_in_moov(e.body, "avc3") != 0, changes);
  EXPECT_EQ(count_in_moov(e.body, "avc1") != 0, !changes);
  if (changes) {
    // The new parameter sets go first in the first picture after the
    // change (a sequence parameter set, NAL type 7), in no other.
    std::vector<lt::probe_packet> const packets = lt::probe_packets(path, "video");
    ASSERT_GT(packets.size(), c.change_at);
    auto const nal_type = [&](size_t i) {
      return static_cast<unsigned char>(e.body.at(packets[i].pos + 4)) & 0x1F;
    };
    EXPECT_EQ(nal_type(c.change_at), 7);
    EXPECT_NE(nal_type(0), 7);
    EXPECT_NE(nal_type(c.change_at - 250), 7);
    EXPECT_NE(nal_type(c.change_at + 250), 7) << "no change there";
  }
  EXPECT_LT(e.body.find("moov"), e.body.find("mdat")) << "the moov comes first";
  // The movie's creation time is the wall clock at its first picture.
  lt::CommandResult const created = lt::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags=creation_time", "-of", "csv=p=0", path});
  EXPECT_EQ(created.out.substr(0, 19),
            format_wall_time(request.files[0].start + static_cast<wall_ns_t>(c.skip) * S / 25).substr(0, 19));
}

// Keyframes every 2 s, 25 pictures a second. The files that join start
// where the one before ends (10.027 s, its sound's end): 14:00:30 lies
// inside the third file, before its last picture.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ExportFrames,
    testing::Values(frames_case_t{"one_file", 2, 8, false, 50, 150, 0, "0 0.000"},
                    frames_case_t{"across_joins", 5, 31, false, 100, 0, 0, "1 1.000"},
                    frames_case_t{"exact_start", 5, 31, true, 125, 0, 0, "1 1.000"},
                    frames_case_t{"to_inside_a_file", 5, 30, false, 100, 649, 0, "0 0.000"},
                    frames_case_t{"across_the_gap_and_the_change", 0, 361, false, 0, 0, 1000, "1 300.000"},
                    frames_case_t{"from_inside_the_gap", 100, 361, false, 0, 0, 250, "1 230.000"}),
    [](testing::TestParamInfo<frames_case_t> const& info) { return info.param.what; });

}  // namespace

namespace {

double seconds_of(lt::probe_stream const& s, long long t) {
  return static_cast<double>(t) * static_cast<double>(s.time_base_num) / static_cast<double>(s.time_base_den);
}

// Each file's first picture and first sound frame keep the distance they
// have in the first file: one sound frame at most apart, however many
// joins lie before them (a track left to end where its own samples end
// would drift by the sound's surplus at every join).
TEST(Export, SoundAndPictureTogetherAtEveryJoin) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  export_request_t const request = request_of(0, 361);
  exported_t const e = run_export(request);
  ASSERT_EQ(e.status, 200) << e.reason;
  lt::TempDir const dir;
  lt::probe_result const r = lt::probe_file(written(dir, "export.mp4", e.body));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.streams.size(), 2u);
  lt::probe_stream const& video = r.streams[0].codec_type == "video" ? r.streams[0] : r.streams[1];
  lt::probe_stream const& sound = r.streams[0].codec_type == "video" ? r.streams[1] : r.streams[0];
  size_t v = 0;
  size_t a = 0;
  double first_distance = 0;
  for (size_t k = 0; k != request.files.size(); ++k) {
    SCOPED_TRACE(request.files[k].file->rel);
    ASSERT_LT(v, video.packets.size());
    ASSERT_LT(a, sound.packets.size());
    double const distance = seconds_of(video, video.packets[v].pts) - seconds_of(sound, sound.packets[a].pts);
    if (k == 0) first_distance = distance;
    EXPECT_NEAR(distance, first_distance, 1024.0 / 48000 + 0.001);
    lt::probe_result const source = lt::probe_file(request.files[k].file->path);
    for (lt::probe_stream const& s : source.streams) (s.codec_type == "video" ? v : a) += s.packets.size();
  }
  EXPECT_EQ(v, video.packets.size());
  EXPECT_EQ(a, sound.packets.size());
}

// The top-level boxes of a file: type, start, size.
struct top_box_t {
  std::string type;
  uint64_t start, size;
};
std::vector<top_box_t> top_boxes(std::string const& data) {
  std::vector<top_box_t> boxes;
  for (uint64_t at = 0; at + 8 <= data.size();) {
    auto const byte = [&](uint64_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(data[i])); };
    uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (size == 1 && at + 16 <= data.size()) {
      size = 0;
      for (int i = 0; i != 8; ++i) size = size << 8 | byte(at + 8 + static_cast<uint64_t>(i));
    }
    if (size == 0) size = data.size() - at;
    boxes.push_back({data.substr(at + 4, 4), at, size});
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

// Every range of the answer lies inside one file's media: none crosses a
// file's end or carries its moov, and each file is named by its index.
TEST(Export, RangesStayInsideEachFilesMedia) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  movie_cache_t cache(64 << 20, 0);
  reply_t reply = export_process(request_of(0, 360), &cache, 0);
  ASSERT_TRUE(reply.answered());
  answer_t const& answer = reply.answer();
  ASSERT_EQ(answer.files.size(), 6u);
  std::vector<std::vector<top_box_t>> boxes;
  for (answer_file_t const& f : answer.files) boxes.push_back(top_boxes(lt::read_file(f.path)));
  size_t ranges = 0;
  std::vector<bool> named(answer.files.size(), false);
  bucket_t const* head = answer.body.head();
  bucket_t const* b = head;
  do {
    if (b->type == BUCKET_TYPE_FILE) {
      ++ranges;
      ASSERT_GE(b->file, 1u);
      ASSERT_LE(b->file, answer.files.size());
      named[b->file - 1] = true;
      bool inside = false;
      for (top_box_t const& box : boxes[b->file - 1])
        inside = inside || (box.type == "mdat" && b->offset >= box.start + 8 &&
                            b->offset + b->size <= box.start + box.size);
      EXPECT_TRUE(inside) << "range " << b->offset << "+" << b->size << " of file " << b->file;
    }
    b = b->next;
  } while (b != head);
  EXPECT_GE(ranges, answer.files.size());
  EXPECT_EQ(named, std::vector<bool>(answer.files.size(), true));
}

// A moov whose tables are made as it is sent (as a day's export's is)
// holds the bytes of the one written whole, whichever stretches are asked
// for and however far apart the marks the stretches start from lie.
struct made_case_t {
  char const* what;
  int from, to;
  bool exact;
  uint32_t speed;
  bool clock;
};

class ExportMadeMoov : public testing::TestWithParam<made_case_t> {};

std::string stretches_of(generated_bytes_t const& made, uint64_t step) {
  std::string out;
  for (uint64_t at = 0; at < made.size(); at += step) {
    std::string bytes(std::min(step, made.size() - at), '\0');
    if (!made.write(at, bytes.size(), reinterpret_cast<unsigned char*>(&bytes[0])))
      return out + "<stretch at " + std::to_string(at) + " not made>";
    out += bytes;
  }
  return out;
}

TEST_P(ExportMadeMoov, HoldsTheBytesOfTheMoovWrittenWhole) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  made_case_t const& c = GetParam();
  export_request_t request = request_of(c.from, c.to);
  request.query.exact = c.exact;
  request.query.speed = c.speed;
  request.query.clock = c.clock;
  request.piecewise = piecewise_t{};
  exported_t const whole = run_export(request);
  ASSERT_EQ(whole.status, 200) << whole.reason;
  bucket_t const* head = whole.answer.body.head();
  ASSERT_NE(head->next->shared, nullptr) << "the whole moov is written into shared bytes";
  std::string const moov = whole.body.substr(head->size, head->next->size);
  // Every table made (held 0), and the few-entry tables held as a day's are.
  for (piecewise_t const made_from : {piecewise_t{1, 1, 0}, piecewise_t{1, 2, 0}, piecewise_t{1, 3, 0},
                                      piecewise_t{1, 1000, 0}, piecewise_t{1, 2, 4096}}) {
    uint32_t const marks = made_from.marks;
    request.piecewise = made_from;
    exported_t const made = run_export(request);
    ASSERT_EQ(made.status, 200) << made.reason;
    bucket_t const* laid_out = made.answer.body.head()->next;
    ASSERT_EQ(laid_out->type, BUCKET_TYPE_GENERATED);
    EXPECT_EQ(made.body, whole.body) << "marks every " << marks << ", held up to " << made_from.held;
    EXPECT_EQ(made.answer.digest, whole.answer.digest);
    for (uint64_t step : {uint64_t{1}, uint64_t{7}, uint64_t{4093}})
      EXPECT_EQ(stretches_of(*laid_out->generated, step), moov)
          << "marks every " << marks << ", held up to " << made_from.held << ", stretches of " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportMadeMoov,
    testing::Values(made_case_t{"across_the_gap_and_the_change", 0, 360, false, 1, false},
                    made_case_t{"exact_from_inside_a_file", 5, 345, true, 1, false},
                    made_case_t{"timelapse", 0, 360, false, 4, false},
                    made_case_t{"with_the_clock", 0, 40, false, 1, true}),
    [](testing::TestParamInfo<made_case_t> const& info) { return std::string(info.param.what); });

// A recording rewritten after the export was made: the stretches of its
// moov made after that are refused, so the answer ends short.
TEST(Export, AMadeMoovRefusesStretchesOnceARecordingChanged) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  camera_t const own;
  export_request_t request = request_of(0, 30, own);
  request.piecewise = piecewise_t{1, 4, 0};
  exported_t const made = run_export(request);
  ASSERT_EQ(made.status, 200) << made.reason;
  generated_bytes_t const& moov = *made.answer.body.head()->next->generated;
  std::string bytes(moov.size(), '\0');
  ASSERT_TRUE(moov.write(0, bytes.size(), reinterpret_cast<unsigned char*>(&bytes[0])));
  // The same size, other bytes, another modification time.
  std::string const path = made.answer.files[1].path;
  std::string body = lt::read_file(path);
  body[body.size() / 2] ^= 1;
  lt::write_file(path, body);
  struct timeval const later[2] = {{lt::camera_epoch + 7200, 0}, {lt::camera_epoch + 7200, 0}};
  ASSERT_EQ(utimes(path.c_str(), later), 0);
  EXPECT_FALSE(moov.write(0, bytes.size(), reinterpret_cast<unsigned char*>(&bytes[0])));
}

// A keyframe timelapse: pictures only, every one a keyframe of the
// sources in order, shown `speed` times faster, never more than 30 a
// second of its own time.
struct lapse_case_t {
  char const* what;
  int from, to;
  uint32_t speed;
  size_t pictures;  // 0: as the rate bound leaves them
};

class ExportTimelapse : public testing::TestWithParam<lapse_case_t> {};

TEST_P(ExportTimelapse, KeepsKeyframesAtTheSpeedAndTheRateBound) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  lapse_case_t const& c = GetParam();
  export_request_t request = request_of(c.from, c.to);
  request.query.speed = c.speed;
  exported_t const e = run_export(request);
  ASSERT_EQ(e.status, 200) << e.reason;
  lt::TempDir const dir;
  std::string const path = written(dir, "lapse.mp4", e.body);
  lt::probe_result const r = lt::probe_file(path);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.streams.size(), 1u) << "no sound";
  lt::probe_stream const& video = r.streams[0];
  ASSERT_EQ(video.codec_type, "video");
  // The sources' keyframes, every 50th picture, in order.
  std::vector<std::string> keyframes;
  for (placed_recording_t const& p : request.files) {
    std::vector<std::string> const own = frame_hashes(p.file->path);
    for (size_t i = 0; i < own.size(); i += 50) keyframes.push_back(own[i]);
  }
  std::vector<std::string> const shown = frame_hashes(path);
  if (c.pictures != 0) {
    EXPECT_EQ(first_difference(shown, keyframes), "");
    // Two seconds between keyframes, shown speed times shorter.
    for (size_t i = 1; i < video.packets.size() && i < 5; ++i)
      EXPECT_NEAR(seconds_of(video, video.packets[i].pts - video.packets[i - 1].pts), 2.0 / c.speed, 0.002);
  } else {
    EXPECT_GE(shown.size(), 2u);
    EXPECT_LT(shown.size(), keyframes.size());
    size_t at = 0;  // each shown picture is one of the keyframes, in order
    for (std::string const& h : shown) {
      while (at != keyframes.size() && keyframes[at] != h) ++at;
      EXPECT_NE(at, keyframes.size()) << "a picture that is no keyframe, or out of order";
    }
  }
  for (size_t i = 0; i != video.packets.size(); ++i) {
    EXPECT_TRUE(video.packets[i].key);
    if (i != 0) {
      EXPECT_GE(seconds_of(video, video.packets[i].pts - video.packets[i - 1].pts), 1.0 / 30 - 0.001);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ExportTimelapse,
                         testing::Values(lapse_case_t{"ten_times", 0, 30, 10, 15},
                                         lapse_case_t{"past_the_rate_bound", 0, 360, 600, 0}),
                         [](testing::TestParamInfo<lapse_case_t> const& info) { return info.param.what; });

// The tag of an export depends on the files' paths below the directory,
// sizes and modification times and the query: the same in another
// process, another with a file touched.
TEST(Export, TagStableAcrossProcessesAndChangedByAFilesTime) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  camera_t own;
  export_request_t const request = request_of(0, 30, own);
  exported_t const here = run_export(request);
  ASSERT_EQ(here.status, 200) << here.reason;
  EXPECT_TRUE(here.answer.digest_is_tag);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    movie_cache_t cache(0, 0);
    reply_t reply = export_process(request, &cache, 0);
    uint64_t const digest = reply.answered() ? reply.answer().digest : 0;
    _exit(write(fds[1], &digest, sizeof digest) == sizeof digest ? 0 : 1);
  }
  close(fds[1]);
  uint64_t there = 0;
  EXPECT_EQ(read(fds[0], &there, sizeof there), static_cast<ssize_t>(sizeof there));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(there, here.answer.digest);

  export_request_t other_query = request;
  other_query.query.exact = true;
  EXPECT_NE(run_export(other_query).answer.digest, here.answer.digest);
  struct timeval const times[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimes(request.files[1].file->path.c_str(), times), 0);
  EXPECT_NE(run_export(request).answer.digest, here.answer.digest);
}

// Refusals: the range, nothing recorded, a codec change inside.
TEST(Export, Refusals) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  export_request_t backwards = request_of(0, 30);
  std::swap(backwards.query.from, backwards.query.to);
  EXPECT_EQ(run_export(backwards).status, 400);
  export_request_t longer = request_of(0, 30);
  longer.max_export_ns = 20 * S;
  EXPECT_EQ(run_export(longer).status, 400);
  EXPECT_EQ(run_export(request_of(100, 200)).status, 404) << "inside the gap";

  camera_t mixed;
  using K = lt::CameraFile::Kind;
  mixed.path = lt::make_camera(
      mixed.dir.path(), "cam2",
      {{0, 10, 320, 180, K::complete, true, false}, {10, 10, 320, 180, K::complete, true, true}});
  mixed.files = {{0, 10, 320, 180, K::complete, true, false}, {10, 10, 320, 180, K::complete, true, true}};
  export_request_t const across = request_of(0, 20, mixed);
  exported_t const change = run_export(across);
  EXPECT_EQ(change.status, 409);
  EXPECT_NE(change.reason.find(format_wall_time(across.files[1].start)), std::string::npos) << change.reason;
  EXPECT_EQ(run_export(request_of(0, 10, mixed)).status, 200) << "before the change";
}

// clock=1: a text track with the wall clock of every second of the
// export, across the gap: the second after 14:00:30 is 14:05:30.
TEST(Export, ClockShowsTheWallClockOfEverySecond) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  export_request_t request = request_of(0, 361);
  request.query.clock = true;
  exported_t const e = run_export(request);
  ASSERT_EQ(e.status, 200) << e.reason;
  lt::TempDir const dir;
  std::string const path = written(dir, "clock.mp4", e.body);
  lt::CommandResult const r =
      lt::run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0:s", "-f", "srt", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> cues;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)  // the text inside its style's tags
    if (line.find("2027-01-02 ") != std::string::npos)
      cues.push_back(line.substr(line.find("2027-01-02 "), 19));
  ASSERT_EQ(cues.size(), 61u) << r.out.substr(0, 400);  // 60.1 s of media
  EXPECT_EQ(cues[0], "2027-01-02 14:00:00");
  EXPECT_EQ(cues[29], "2027-01-02 14:00:29");
  EXPECT_EQ(cues[31], "2027-01-02 14:05:30") << "the gap is left out, the clock goes on after it";
  EXPECT_EQ(frame_hashes(path).size(), 1500u) << "the pictures as without the clock";
}

// A file that overlaps the one before it starts at its first keyframe
// after what the spans leave out of it (skip_ns), every track from there.
TEST(Export, AnOverlappedFileStartsAtItsFirstKeyframeAfterTheSkip) {
  if (!have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  export_request_t request = request_of(0, 31);
  request.files[1].skip_ns = 3500 * S / 1000;  // the keyframe after it is at 4 s: picture 100
  exported_t const e = run_export(request);
  ASSERT_EQ(e.status, 200) << e.reason;
  lt::TempDir const dir;
  std::string const path = written(dir, "overlap.mp4", e.body);
  std::vector<std::string> expected = frame_hashes(request.files[0].file->path);
  std::vector<std::string> const second = frame_hashes(request.files[1].file->path);
  expected.insert(expected.end(), second.begin() + 100, second.end());
  std::vector<std::string> const third = frame_hashes(request.files[2].file->path);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(first_difference(frame_hashes(path), expected), "");
}

}  // namespace

namespace {

// A reader that notes every sample it is asked about other than through
// the sync walk: what the timelapse looks at of its track.
class noting_reader_t final : public track_reader_t {
 public:
  explicit noting_reader_t(track_reader_t& own) : own_(own) {}
  uint32_t count() const override { return own_.count(); }
  uint32_t chunk_count() const override { return own_.chunk_count(); }
  bool has_sync_table() const override { return own_.has_sync_table(); }
  uint32_t constant_size() const override { return own_.constant_size(); }
  bool has_offsets() const override { return own_.has_offsets(); }
  bool signed_offsets() const override { return own_.signed_offsets(); }
  uint64_t time_of(uint32_t j) override { return note(j), own_.time_of(j); }
  uint32_t sample_at(uint64_t t) override { return ++searches, own_.sample_at(t); }
  int32_t offset_of(uint32_t j) override { return note(j), own_.offset_of(j); }
  int32_t least_offset() const override { return own_.least_offset(); }
  bool is_sync(uint32_t j) override { return own_.is_sync(j); }
  uint32_t sync_at_or_before(uint32_t j) override { return own_.sync_at_or_before(j); }
  uint32_t sync_after(uint32_t j) override { return own_.sync_after(j); }
  uint32_t chunk_of(uint32_t j) override { return note(j), own_.chunk_of(j); }
  chunk_info_t chunk(uint32_t k) override { return own_.chunk(k); }
  bool read(uint32_t first, uint32_t end, each_t const& each) override {
    for (uint32_t j = first; j < end; ++j) note(j);
    return own_.read(first, end, each);
  }
  std::vector<uint32_t> asked;  // samples, in the order asked
  int searches = 0;

 private:
  void note(uint32_t j) { asked.push_back(j); }
  track_reader_t& own_;
};

// A timelapse walks its track's sync samples and asks about nothing else
// (but where its range ends): its work follows the keyframes, not the
// pictures between them.
TEST(ExportTimelapseWork, AsksOnlyAboutKeyframes) {
  constexpr uint32_t every = 50;  // a keyframe every 2 s of 25 pictures a second
  lt::ListedSamples const listed(lt::regular_samples(3000, 512, every, 100, 0));
  slice_reader_t file(-1);
  std::unique_ptr<track_reader_t> const own = listed.open(file);
  struct Case {
    uint32_t s, e, speed;
  } const cases[] = {{0, 3000, 2}, {10, 2990, 2}, {0, 3000, 600}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + "-" + std::to_string(c.e) + " at " + std::to_string(c.speed));
    noting_reader_t track(*own);
    timelapse_samples_t const lapse(track, c.s, c.e, c.speed, 12800);
    std::unique_ptr<track_reader_t> const shown = lapse.open(file);
    ASSERT_NE(shown->count(), 0u);
    shown->read(0, shown->count(), [](sample_info_t const& s) { return s.sync; });
    for (uint32_t j : track.asked)
      EXPECT_TRUE(j % every == 0 || j == c.s || j == c.e) << "asked about picture " << j;
    EXPECT_EQ(track.searches, 0);
    // At most a few questions a keyframe of the range.
    EXPECT_LE(track.asked.size(), 4 * ((c.e - c.s) / every + 2));
  }
}

}  // namespace
