// A camera's recordings as one HLS and DASH presentation: the files' own
// segments placed on the wall clock, a discontinuity only at the gap and at
// the change of picture size, and segments of joined files that continue
// each other's timeline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "camera_fixture.h"
#include "camera_stream.h"
#include "movie_cache.h"
#include "stream_process.h"
#include "stream_support.h"
#include "test_util.h"
#include "wall_time.h"

namespace {

constexpr wall_ns_t S = WALL_NS_PER_SECOND;

class CameraStream : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new lt::TempDir;
    dir_ = lt::make_camera(root_->path(), "cam1", lt::standard_camera());
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  // The fixture's spans as the index places them: files of 10 s, each
  // where its name says, the second span's size changing at 14:05:40.
  static camera_timeline_t timeline() {
    camera_timeline_t t;
    for (std::vector<int> const& starts : {std::vector<int>{0, 10, 20}, std::vector<int>{330, 340, 350}}) {
      span_t span;
      for (int start : starts) {
        auto rec = std::make_shared<recording_t>();
        rec->rel = lt::camera_file_name(start);
        rec->path = dir_ + "/" + rec->rel;
        int const fd = open(rec->path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(fd >= 0 && file_identity_of(fd, &rec->identity)) << rec->path;
        if (fd >= 0) close(fd);
        rec->named = (lt::camera_epoch + start) * S;
        rec->duration_ns = 10 * S;
        placed_recording_t placed;
        placed.file = rec;
        placed.start = rec->named;
        placed.changes = start == 340;
        span.files.push_back(placed);
      }
      span.start = span.files.front().start;
      span.end = span.files.back().start + 10 * S;
      t.spans.push_back(span);
    }
    return t;
  }

  static camera_stream_t stream(int from, int to, bool live = false) {
    camera_stream_t s;
    std::string reason;
    EXPECT_TRUE(build_camera_stream(timeline(), (lt::camera_epoch + from) * S, (lt::camera_epoch + to) * S, live,
                                    &cache_, 0, STREAM_SEGMENT_MS_DEFAULT, &s, &reason))
        << reason;
    return s;
  }

  // A resource below one of the camera's files, as the camera's URIs name it.
  static std::string resource(placed_recording_t const& placed, std::string const& name) {
    int const fd = open(placed.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    media_file_t file{placed.file->path.c_str(), fd, {}};
    EXPECT_TRUE(file_identity_of(fd, &file.identity));
    mp4_split_options_t options;
    stream_request_t request;
    request.name = parse_stream_name(name.c_str());
    request.shift_ns = camera_shift_ns(placed);
    bucket_t* buckets = nullptr;
    int const status = lt::take_reply(stream_process_file(file, &cache_, 0, request, &options), &buckets);
    EXPECT_EQ(status, 200) << placed.file->rel << "/" << name;
    std::string const body = lt::body_bytes(buckets, lt::read_file(placed.file->path));
    if (buckets) buckets_exit(buckets);
    close(fd);
    return body;
  }

  static lt::TempDir* root_;
  static std::string dir_;
  static movie_cache_t cache_;
};

lt::TempDir* CameraStream::root_ = nullptr;
std::string CameraStream::dir_;
movie_cache_t CameraStream::cache_{MOVIE_CACHE_DEFAULT_BYTES, 0};

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CameraStream, PlaylistsBreakOnlyAtTheGapAndTheChangeAndShowTheWallClock) {
  camera_stream_t const s = stream(0, 360);
  ASSERT_EQ(s.files.size(), 6u);
  std::string const playlist = camera_media_playlist(s, 1);
  EXPECT_EQ(lt::count_of(playlist, "#EXT-X-DISCONTINUITY\n"), 2u) << playlist;
  EXPECT_EQ(lt::count_of(playlist, "#EXT-X-MAP:"), 3u);
  EXPECT_NE(playlist.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"2027-01-02/14-05-30.mp4/init-1.mp4\""),
            std::string::npos);
  EXPECT_NE(playlist.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"2027-01-02/14-05-40.mp4/init-1.mp4\""),
            std::string::npos);
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
  // Every segment says when it was recorded: the file's start plus where
  // the segment starts in it.
  std::vector<std::string> const lines = lines_of(playlist);
  size_t segments = 0;
  for (size_t i = 0; i != lines.size(); ++i) {
    if (lines[i].rfind("#EXTINF:", 0) != 0) continue;
    ++segments;
    ASSERT_GT(i, 0u);
    ASSERT_EQ(lines[i - 1].rfind("#EXT-X-PROGRAM-DATE-TIME:", 0), 0u) << lines[i];
  }
  size_t expected = 0;
  for (size_t f = 0; f != s.files.size(); ++f) expected += s.files[f].list->tracks[0].segment_count();
  EXPECT_EQ(segments, expected);
  EXPECT_NE(playlist.find("#EXT-X-PROGRAM-DATE-TIME:2027-01-02T14:00:00.000Z\n#EXTINF:"), std::string::npos);
  EXPECT_NE(playlist.find("#EXT-X-PROGRAM-DATE-TIME:2027-01-02T14:05:30.000Z\n#EXTINF:"), std::string::npos);

  std::string const mpd = camera_dash_manifest(s);
  EXPECT_EQ(lt::count_of(mpd, "<Period "), 3u) << mpd;
  // The gap is left out: the second period starts where the first span ends.
  EXPECT_NE(mpd.find("<Period id=\"2\" start=\"PT30.000S\">"), std::string::npos) << mpd;
  uint32_t const ts = s.files[0].list->tracks[0].timescale;
  EXPECT_NE(mpd.find("<S t=\"" + std::to_string(static_cast<unsigned long long>(lt::camera_epoch) * ts) + "\""),
            std::string::npos);

  std::string const master = camera_multivariant_playlist(s, "?from=x");
  EXPECT_NE(master.find("RESOLUTION=480x270"), std::string::npos) << master;
  EXPECT_NE(master.find("\ntrack-1.m3u8?from=x\n"), std::string::npos) << master;
}

TEST_F(CameraStream, RangesKeepTheSegmentsThatShowThem) {
  struct Case {
    int from, to;
    char const* first_date;
    size_t files;
  } const cases[] = {
      // Segments of 6 s and 4 s a file (keyframes every 2 s, a target of 6 s).
      {5, 15, "2027-01-02T14:00:00.000Z", 2},     // the segments around the join
      {7, 9, "2027-01-02T14:00:06.000Z", 1},      // inside the second segment
      {100, 335, "2027-01-02T14:05:30.000Z", 1},  // from inside the gap
      {345, 347, "2027-01-02T14:05:40.000Z", 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.from);
    camera_stream_t const s = stream(c.from, c.to);
    EXPECT_EQ(s.files.size(), c.files);
    std::string const playlist = camera_media_playlist(s, 1);
    std::string const first = lines_of(playlist.substr(playlist.find("#EXT-X-PROGRAM-DATE-TIME:")))[0];
    EXPECT_EQ(first, std::string("#EXT-X-PROGRAM-DATE-TIME:") + c.first_date) << playlist;
    EXPECT_EQ(lt::count_of(playlist, "#EXT-X-DISCONTINUITY"), 0u);
  }
  // A range that reaches the present: the playlist stays open (its newest
  // file was written whole, so all of it is listed).
  camera_stream_t const whole = stream(0, 30);
  camera_stream_t const live = stream(0, 30, true);
  std::string const open_list = camera_media_playlist(live, 1);
  EXPECT_EQ(open_list.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_NE(open_list.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
  EXPECT_EQ(lt::count_of(open_list, "#EXTINF:"), lt::count_of(camera_media_playlist(whole, 1), "#EXTINF:"));
  // DASH of it is a dynamic presentation whose periods keep the gap where
  // the clock puts it (a live player places the newest segment by it).
  camera_stream_t all_live = stream(0, 360, true);
  all_live.now = (lt::camera_epoch + 361) * S;
  std::string const mpd = camera_dash_manifest(all_live);
  EXPECT_NE(mpd.find("type=\"dynamic\" availabilityStartTime=\"2027-01-02T14:00:00.000Z\" "
                     "publishTime=\"2027-01-02T14:06:01.000Z\""),
            std::string::npos)
      << mpd;
  EXPECT_NE(mpd.find("<Period id=\"2\" start=\"PT330.000S\">"), std::string::npos) << mpd;
  EXPECT_EQ(mpd.find("mediaPresentationDuration"), std::string::npos);
  std::string reason;
  camera_stream_t none;
  EXPECT_FALSE(build_camera_stream(timeline(), (lt::camera_epoch + 100) * S, (lt::camera_epoch + 200) * S, false,
                                   &cache_, 0, STREAM_SEGMENT_MS_DEFAULT, &none, &reason));
  EXPECT_FALSE(reason.empty());
}

TEST_F(CameraStream, SegmentsOfJoinedFilesPlayAsOneStream) {
  camera_stream_t const s = stream(0, 30);
  ASSERT_EQ(s.files.size(), 3u);
  lt::TempDir out;
  std::vector<std::string> sources;
  for (char const* track : {"1", "2"}) {
    SCOPED_TRACE(track);
    std::string joined = resource(s.files[0].placed, std::string("init-") + track + ".mp4");
    std::vector<std::string> source_hashes;
    for (size_t f = 0; f != s.files.size(); ++f) {
      uint32_t const n = s.files[f].list->tracks[0].segment_count();
      for (uint32_t k = 1; k <= n; ++k)
        joined += resource(s.files[f].placed, std::string("seg-") + track + "-" + std::to_string(k) + ".m4s");
      std::string error;
      for (std::string const& h : lt::frame_hashes(s.files[f].placed.file->path, track[0] == '1' ? "v" : "a", &error))
        source_hashes.push_back(h);
    }
    std::string const path = out.file(std::string("joined-") + track + ".mp4");
    lt::write_file(path, joined);
    std::string error;
    std::vector<std::string> const hashes = lt::frame_hashes(path, track[0] == '1' ? "v" : "a", &error);
    if (track[0] == '1') {
      EXPECT_EQ(hashes, source_hashes) << error;
    } else {
      EXPECT_EQ(hashes.size(), source_hashes.size()) << error;
    }
    // No jump in decoding time at the joins: every step is one frame, but
    // where a file's sound lasts a little longer than its pictures (its last
    // frame ends up to one sound frame past the file's end, where the next
    // file starts), and the stream starts at the wall clock's second.
    lt::CommandResult const r = lt::run_command(
        {"ffprobe", "-v", "error", "-select_streams", "0", "-show_entries", "packet=dts_time", "-of", "csv=p=0", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> dts;
    for (std::string const& line : lines_of(r.out)) dts.push_back(std::strtod(line.c_str(), nullptr));
    ASSERT_GT(dts.size(), 100u);
    EXPECT_NEAR(dts.front(), static_cast<double>(lt::camera_epoch), 0.2);
    double const step = dts[1] - dts[0];
    size_t joins = 0;
    for (size_t i = 1; i != dts.size(); ++i) {
      double const d = dts[i] - dts[i - 1];
      if (std::fabs(d - step) < 0.0005) continue;
      ++joins;
      EXPECT_GT(d, 0) << "packet " << i;
      EXPECT_LT(d, 2 * step) << "packet " << i;
    }
    EXPECT_LE(joins, 2u);
  }
}

}  // namespace
