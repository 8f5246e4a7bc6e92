// The camera index over the standard camera's folder: what each file is,
// which files a scan probes again, when a scan happens, and what stays
// out (names that do not match, links that leave the folder).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "camera_fixture.h"
#include "camera_index.h"
#include "movie_cache.h"
#include "owned_fd.h"
#include "test_util.h"
#include "wall_time.h"

namespace {

using state_t = recording_t::state_t;
constexpr int64_t S = WALL_NS_PER_SECOND;

class CameraIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = lt::make_camera(root_.path(), "cam1", lt::standard_camera());
    ASSERT_FALSE(camera_.empty());
    config_.dir = root_.path();
    config_.pattern = lt::camera_pattern;
  }
  std::unique_ptr<camera_index_t> index(bool follow_links = false, char const* zone = "UTC") {
    timeline_config_t config = config_;
    config.follow_links = follow_links;
    std::string error;
    auto pattern = name_pattern_t::compile(config.pattern, time_zone_t::load(zone, &error), &error);
    EXPECT_TRUE(pattern) << error;
    return std::make_unique<camera_index_t>(config, pattern, [this] { return now_; });
  }
  static std::vector<std::string> rels(camera_snapshot_t const& snapshot) {
    std::vector<std::string> out;
    for (auto const& f : snapshot.files) out.push_back(f->rel);
    return out;
  }

  lt::TempDir root_;
  lt::TempDir outside_;
  std::string camera_;
  timeline_config_t config_;
  int64_t now_ = 1000 * S;
};

TEST_F(CameraIndex, ProbesEachFileOnce) {
  auto idx = index();
  recordings_t damaged;
  auto const first = idx->snapshot("cam1", &damaged);
  ASSERT_TRUE(first);
  std::vector<std::string> expected;
  for (lt::CameraFile const& f : lt::standard_camera()) expected.push_back(lt::camera_file_name(f.start));
  EXPECT_EQ(rels(*first), expected);  // in order of their names, notes.txt left out
  EXPECT_EQ(idx->probes(), expected.size());
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0]->rel, lt::camera_file_name(180));

  // What each file is.
  for (auto const& f : first->files) {
    SCOPED_TRACE(f->rel);
    if (f->rel == lt::camera_file_name(180)) {
      EXPECT_EQ(f->state, state_t::unreadable);
      EXPECT_FALSE(f->reason.empty());
    } else if (f->rel == lt::camera_file_name(360)) {
      EXPECT_EQ(f->state, state_t::writing);
    } else {
      EXPECT_EQ(f->state, state_t::ready) << f->reason;
      EXPECT_EQ(f->duration_ns, 10 * S);  // what the edits show, not the sound's priming
      ASSERT_EQ(f->tracks.size(), 2u);
      bool const large = f->rel >= lt::camera_file_name(340);
      EXPECT_EQ(f->tracks[0].width, large ? 480u : 320u);
      EXPECT_EQ(f->tracks[0].codec, 0x61766331u);  // avc1
      EXPECT_NE(f->tracks[0].description, 0u);
    }
  }
  EXPECT_EQ(first->files[0]->named, lt::camera_epoch * S);
  EXPECT_EQ(first->files[0]->tracks[0].description, first->files[1]->tracks[0].description);
  EXPECT_NE(first->files[4]->tracks[0].description, first->files[5]->tracks[0].description);

  // Within the second: the same snapshot, nothing walked or probed.
  EXPECT_EQ(idx->snapshot("cam1"), first);
  // A second later: walked again, nothing probed, nothing logged again,
  // and, nothing having changed, the same snapshot (what answers kept
  // with it stays good).
  now_ += S;
  damaged.clear();
  auto const second = idx->snapshot("cam1", &damaged);
  EXPECT_EQ(second, first);
  EXPECT_EQ(idx->probes(), expected.size());
  EXPECT_TRUE(damaged.empty());

  // A file that grew, a new one and a removed one.
  std::string const grown = camera_ + "/" + lt::camera_file_name(360);
  lt::write_file(grown, lt::read_file(grown) + std::string(1000, '\0'));
  lt::write_file(camera_ + "/" + lt::camera_file_name(400), lt::read_file(camera_ + "/" + lt::camera_file_name(0)));
  ASSERT_EQ(unlink((camera_ + "/" + lt::camera_file_name(10)).c_str()), 0);
  now_ += S;
  auto const third = idx->snapshot("cam1");
  EXPECT_NE(third, second);
  EXPECT_EQ(idx->probes(), expected.size() + 2);
  expected.erase(expected.begin() + 1);
  expected.push_back(lt::camera_file_name(400));
  EXPECT_EQ(rels(*third), expected);
}

// A scan prepares each file through the movies it is given: what the
// answers then take from the cache is that preparation, and the index
// knows the same of each file whatever the cache keeps (an evicted movie
// is prepared again when asked for).
// What a listing shows of a recording, field by field.
std::string summary(recording_t const& r) {
  std::ostringstream out;
  out << r.rel << " " << r.path << " " << static_cast<int>(r.state) << " [" << r.reason << "] " << r.identity.size
      << " " << r.identity.mtime_ns << " " << r.named << " " << r.created << " " << r.fragmented << " "
      << r.duration_ns;
  for (recorded_track_t const& t : r.tracks)
    out << " (" << t.handler << " " << t.codec << " " << t.width << "x" << t.height << " " << t.description << " "
        << t.duration_ns << ")";
  return out.str();
}

std::vector<std::string> summaries(camera_snapshot_t const& snapshot) {
  std::vector<std::string> out;
  for (auto const& f : snapshot.files) out.push_back(summary(*f));
  return out;
}

// What the probes found, kept in LumbrelTimelineCache's folder: a new
// index (a restarted server) lists the camera probing only what changed
// and what is still being written, and a store that is not whole is not
// used at all.
TEST_F(CameraIndex, AStoreKeepsTheProbesAcrossStarts) {
  lt::TempDir cache;
  config_.cache_dir = cache.path();
  size_t writing = 0;
  for (lt::CameraFile const& f : lt::standard_camera()) writing += f.kind == lt::CameraFile::Kind::writing;
  auto const first = index();
  auto const listed = first->snapshot("cam1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(first->probes(), lt::standard_camera().size());
  std::vector<std::string> const expected = summaries(*listed);

  auto const restarted = index();
  auto const again = restarted->snapshot("cam1");
  ASSERT_TRUE(again);
  EXPECT_EQ(restarted->probes(), writing) << "only the file being written is probed again";
  EXPECT_EQ(summaries(*again), expected);

  std::vector<std::string> stores;
  if (DIR* dir = opendir(cache.path().c_str())) {
    while (dirent const* e = readdir(dir))
      if (e->d_name[0] != '.') stores.push_back(cache.path() + "/" + e->d_name);
    closedir(dir);
  }
  ASSERT_EQ(stores.size(), 1u) << "one store for the camera, no temporary left";
  std::string const whole = lt::read_file(stores[0]);

  // A recording changed since: it alone (and the one being written) is probed.
  std::string const changed = camera_ + "/" + listed->files[0]->rel;
  struct timespec const later[2] = {{0, UTIME_OMIT}, {lt::camera_epoch + 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, changed.c_str(), later, 0), 0);
  auto const after_change = index();
  ASSERT_TRUE(after_change->snapshot("cam1"));
  EXPECT_EQ(after_change->probes(), writing + 1);

  struct damage_t {
    char const* what;
    std::string bytes;
  };
  size_t const digit = whole.find('\t') + 1;  // the first record's first number
  std::vector<damage_t> const damages = {
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"another version", "lumbrel-probes 9" + whole.substr(whole.find('\n'))},
      {"a letter in a number", whole.substr(0, digit) + "x" + whole.substr(digit + 1)},
      {"an escape not ours", whole.substr(0, whole.find('\n') + 1) + "a\\q" + whole.substr(whole.find('\n') + 1)},
      {"a field more", whole.substr(0, whole.size() - 1) + "\t7\n"},
      {"nothing", ""},
  };
  for (damage_t const& d : damages) {
    SCOPED_TRACE(d.what);
    lt::write_file(stores[0], d.bytes);
    auto const fresh = index();
    auto const listing = fresh->snapshot("cam1");
    ASSERT_TRUE(listing);
    EXPECT_EQ(fresh->probes(), lt::standard_camera().size()) << "the store is not used";
  }
}

TEST_F(CameraIndex, TheProbePreparesTheMovieTheAnswersTake) {
  auto const summary = [](camera_snapshot_t const& snapshot) {
    std::vector<std::tuple<std::string, state_t, int64_t, size_t, uint64_t, bool>> out;
    for (auto const& f : snapshot.files)
      out.emplace_back(f->rel, f->state, f->duration_ns, f->tracks.size(),
                       f->tracks.empty() ? 0 : f->tracks[0].description, f->fragmented);
    return out;
  };
  auto const alone = index()->snapshot("cam1");
  ASSERT_TRUE(alone);
  size_t const files = alone->files.size();
  struct Case {
    char const* name;
    uint64_t bytes;
    size_t kept;  // movies the cache holds after the scan
  } const cases[] = {
      {"roomy", 64 << 20, files},  // every file, the damaged and the growing ones' refusals too
      {"keeps nothing", 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    movie_cache_t cache(c.bytes, 0);
    auto idx = index();
    auto const snapshot = idx->snapshot("cam1", nullptr, {&cache, 0});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(summary(*snapshot), summary(*alone));
    EXPECT_EQ(cache.movies_kept(), c.kept);
    // What an answer asks for afterwards: the kept movie, or one prepared again.
    for (auto const& f : snapshot->files) {
      if (f->state != state_t::ready) continue;
      file_identity_t identity;
      owned_fd_t const fd(open_recording(f->path, &identity));
      ASSERT_GE(fd.get(), 0);
      request_movie_t const movie({f->path.c_str(), fd.get(), identity}, &cache, 0);
      EXPECT_EQ(movie.refusal(), nullptr) << f->rel;
    }
    EXPECT_EQ(cache.movies_kept(), c.kept);
  }
}

// The movie with its header's creation time set (seconds since 1970; 0:
// none), as a recorder stamps it.
std::string created_at(std::string movie, int64_t unix_seconds) {
  size_t const mvhd = movie.find("mvhd");
  EXPECT_NE(mvhd, std::string::npos);
  EXPECT_EQ(movie[mvhd + 4], 0);  // version 0: 32-bit times after the version and flags
  uint32_t const created = unix_seconds == 0 ? 0 : static_cast<uint32_t>(unix_seconds + 2082844800);
  movie.replace(mvhd + 8, 4, lt::be32(created));
  return movie;
}

// Names of the hour that Berlin's clock repeats on 2027-10-31 (02:00-03:00
// local, first at +02:00, then at +01:00): each file is placed where its
// movie's creation time says it was made, when that time fits one of the
// two; else where its name alone reads, the first.
TEST_F(CameraIndex, ARepeatedHoursNamesFollowTheMoviesCreationTime) {
  int64_t const night = days_from_civil(2027, 10, 31) * 86400;  // 00:00 UTC, 02:00 local in summer time
  struct Case {
    char const* rel;
    int64_t created;  // seconds since 1970 (0: none)
    int64_t named;    // seconds since 1970
  } const cases[] = {
      {"2027-10-31/02-10-00.mp4", night + 3600 + 600 + 3, night + 3600 + 600},  // the second 02:10
      {"2027-10-31/02-20-00.mp4", 1767225600, night + 1200},                    // created 2026: the name reads
      {"2027-10-31/02-30-00.mp4", night + 1800 + 5, night + 1800},              // the first 02:30
      {"2027-10-31/02-50-00.mp4", 0, night + 3000},                             // no creation time
      {"2027-10-31/03-00-00.mp4", night + 3600 * 5, night + 7200},              // after the repeat
  };
  std::string const source = lt::read_file(camera_ + "/" + lt::camera_file_name(0));
  lt::make_dirs(root_.path() + "/night/2027-10-31");
  for (Case const& c : cases) lt::write_file(root_.path() + "/night/" + c.rel, created_at(source, c.created));
  auto const snapshot = index(false, "Europe/Berlin")->snapshot("night");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->files.size(), std::size(cases));
  std::map<std::string, int64_t> named;
  for (auto const& f : snapshot->files) named[f->rel] = f->named / S;
  for (Case const& c : cases) EXPECT_EQ(named[c.rel], c.named) << c.rel;
  // In the order of the moments: the second 02:10 after the first hour's names.
  EXPECT_EQ(rels(*snapshot),
            (std::vector<std::string>{"2027-10-31/02-20-00.mp4", "2027-10-31/02-30-00.mp4", "2027-10-31/02-50-00.mp4",
                                      "2027-10-31/02-10-00.mp4", "2027-10-31/03-00-00.mp4"}));
}

TEST_F(CameraIndex, RequestsAtOnceShareOneScan) {
  auto idx = index();
  std::vector<std::shared_ptr<camera_snapshot_t const>> seen(8);
  std::vector<std::thread> threads;
  for (auto& snapshot : seen) threads.emplace_back([&] { snapshot = idx->snapshot("cam1"); });
  for (std::thread& t : threads) t.join();
  for (auto const& snapshot : seen) EXPECT_EQ(snapshot, seen[0]);
  EXPECT_EQ(idx->probes(), lt::standard_camera().size());
}

TEST_F(CameraIndex, CamerasAndLinksStayInsideTheFolder) {
  lt::make_dirs(root_.path() + "/bad name");
  lt::make_dirs(outside_.path() + "/2027-01-02");
  lt::write_file(outside_.path() + "/2027-01-02/14-10-00.mp4", lt::read_file(camera_ + "/" + lt::camera_file_name(0)));
  ASSERT_EQ(symlink(outside_.path().c_str(), (root_.path() + "/away").c_str()), 0);
  ASSERT_EQ(symlink(camera_.c_str(), (root_.path() + "/alias").c_str()), 0);
  std::string const linked = camera_ + "/2027-01-02/14-10-00.mp4";
  ASSERT_EQ(symlink((outside_.path() + "/2027-01-02/14-10-00.mp4").c_str(), linked.c_str()), 0);
  std::string const inner = camera_ + "/2027-01-02/14-20-00.mp4";
  ASSERT_EQ(symlink((camera_ + "/" + lt::camera_file_name(0)).c_str(), inner.c_str()), 0);

  auto idx = index();
  // A link inside the folder is a camera; one that leaves it is not.
  EXPECT_EQ(idx->cameras(), (std::vector<std::string>{"alias", "cam1"}));
  EXPECT_FALSE(idx->snapshot("away"));
  EXPECT_FALSE(idx->snapshot("bad name"));
  EXPECT_FALSE(idx->snapshot(".."));
  EXPECT_FALSE(idx->snapshot("cam9"));
  auto const files = rels(*idx->snapshot("cam1"));
  EXPECT_EQ(std::count(files.begin(), files.end(), "2027-01-02/14-10-00.mp4"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "2027-01-02/14-20-00.mp4"), 1);

  auto followed = index(true);
  EXPECT_EQ(followed->cameras(), (std::vector<std::string>{"alias", "away", "cam1"}));
  auto const all = rels(*followed->snapshot("cam1"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "2027-01-02/14-10-00.mp4"), 1);
}

}  // namespace
