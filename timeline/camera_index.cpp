#include "camera_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <tuple>

#include "movie_cache.h"
#include "mp4_io_query.h"
#include "owned_fd.h"
#include "probe_store.h"

namespace {

int64_t ticks_to_ns(uint64_t ticks, uint32_t timescale) {
  uint64_t const ns = rescale_time(ticks, static_cast<uint32_t>(WALL_NS_PER_SECOND), timescale);
  return ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
}

// The names in a folder (not "." and ".."), read through a descriptor of
// its own so that dir_fd stays open for the caller.
std::vector<std::string> folder_names(int dir_fd) {
  std::vector<std::string> names;
  int const own = dup(dir_fd);
  if (own < 0) return names;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return names;
  }
  rewinddir(dir);
  while (dirent const* entry = readdir(dir)) {
    std::string const name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// What a track shows: a fragmented one what its runs hold; another its
// edits (on the movie's clock: a sound's priming samples are not shown),
// else what its media header says.
int64_t shown_ns(trak_t const& trak, uint32_t movie_timescale) {
  mdhd_t const* mdhd = trak.mdia->mdhd.get();
  uint32_t const timescale = mdhd != nullptr ? mdhd->timescale : 0;
  if (!trak.runs.empty()) return ticks_to_ns(trak.runs_end, timescale);
  elst_t const* elst = trak.edts && trak.edts->elst ? trak.edts->elst.get() : nullptr;
  if (elst != nullptr && !elst->entries.empty()) {
    uint64_t edits = 0;
    for (elst_entry_t const& entry : elst->entries) edits += entry.segment_duration;
    return ticks_to_ns(edits, movie_timescale);
  }
  return ticks_to_ns(mdhd != nullptr ? mdhd->duration : 0, timescale);
}

recorded_track_t recorded_track(trak_t const& trak, uint32_t movie_timescale) {
  recorded_track_t track;
  track.handler = trak.mdia->hdlr->handler_type;
  track.duration_ns = shown_ns(trak, movie_timescale);
  stbl_t const* stbl = trak_stbl(&trak);
  if (stbl != nullptr && stbl->stsd && !stbl->stsd->entries.empty()) {
    sample_entry_t const& entry = stbl->stsd->entries[0];
    track.codec = entry.fourcc;
    // The picture's size as its description gives it (after the visual
    // fields' reserved and predefined bytes).
    if (track_kind_of(track.handler) == track_kind_t::video && entry.buf && entry.len >= 28) {
      track.width = read_16(entry.buf.get() + 24);
      track.height = read_16(entry.buf.get() + 26);
    }
    // The decoder's configuration (parameter sets), not the whole entry:
    // its bit rate box differs from file to file of one stream.
    if (entry.codec_private_data != nullptr)
      track.description = fnv1a(entry.codec_private_data, entry.codec_private_data_length);
    else if (entry.buf)
      track.description = fnv1a(entry.buf.get(), entry.len);
  }
  return track;
}

}  // namespace

bool is_camera_name(std::string const& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

int open_recording(std::string const& path, file_identity_t* identity) {
  struct stat st{};
  int const fd = open_regular(path.c_str(), &st);
  if (fd >= 0 && !file_identity_of(st, identity)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

recording_t probe_recording(media_file_t const& file, std::string const& rel, probe_movies_t const& movies) {
  recording_t recording;
  recording.rel = rel;
  recording.path = file.path;
  recording.identity = file.identity;
  request_movie_t const movie(file, movies.cache, movies.verbosity);
  prepared_movie_t const& prepared = movie.prepared();
  if (refusal_t const* refusal = movie.refusal()) {
    recording.state = prepared.before_moov ? recording_t::state_t::writing : recording_t::state_t::unreadable;
    recording.reason = refusal->reason;
    return recording;
  }
  moov_t const& moov = *movie.moov();
  recording.fragmented = prepared.fragmented;
  recording.created = moov.mvhd->creation_time;
  bool any_samples = false;
  for (uint32_t i = 0; i != moov.traks.size(); ++i) {
    trak_t const* trak = moov.traks[i].get();
    if (!trak || !trak->mdia || !trak->mdia->hdlr) continue;
    recording.tracks.push_back(recorded_track(*trak, moov.mvhd->timescale));
    recording.duration_ns = std::max(recording.duration_ns, recording.tracks.back().duration_ns);
    any_samples = any_samples || (prepared.samples(i) && prepared.samples(i)->count() != 0);
  }
  if (recording.tracks.empty()) {
    recording.state = recording_t::state_t::unreadable;
    recording.reason = "the movie has no track to show";
  } else if (recording.fragmented && (!any_samples || recording.duration_ns == 0)) {
    // No fragment is complete yet.
    recording.state = recording_t::state_t::writing;
  }
  return recording;
}

camera_index_t::camera_index_t(timeline_config_t config, std::shared_ptr<name_pattern_t const> pattern,
                               clock_t clock)
    : config_(std::move(config)), pattern_(std::move(pattern)), clock_(std::move(clock)) {
  char* real = realpath(config_.dir.c_str(), nullptr);
  real_dir_ = real != nullptr ? real : config_.dir;
  free(real);
}

bool camera_index_t::inside(std::string const& path) const {
  if (config_.follow_links) return true;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string const resolved = real;
  free(real);
  return resolved.compare(0, real_dir_.size() + 1, real_dir_ + "/") == 0;
}

std::vector<std::string> camera_index_t::cameras() const {
  std::vector<std::string> names;
  owned_fd_t const dir(open(config_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return names;
  for (std::string const& name : folder_names(dir.get())) {
    struct stat st{}, link{};
    if (!is_camera_name(name) || fstatat(dir.get(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
        !inside(config_.dir + "/" + name))
      continue;
    names.push_back(name);
  }
  return names;
}

// The paths below dir_fd (at rel, the pattern's level `level`) that the
// pattern's levels could name: only folders whose names match their level
// are entered.
void camera_index_t::walk(int dir_fd, std::string const& camera, std::string const& rel, size_t level,
                          std::vector<walked_t>* found) const {
  bool const last = level + 1 == pattern_->levels();
  for (std::string const& name : folder_names(dir_fd)) {
    if (!pattern_->level_matches(level, name)) continue;
    // One stat a name, as a listing of the tree makes; a link's target
    // only when it may be followed.
    struct stat st{};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string const below = rel.empty() ? name : rel + "/" + name;
    if (S_ISLNK(st.st_mode) &&
        (!inside(config_.dir + "/" + camera + "/" + below) || fstatat(dir_fd, name.c_str(), &st, 0) != 0))
      continue;
    if (!(last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) continue;
    if (last) {
      file_identity_t identity;
      if (file_identity_of(st, &identity)) found->push_back({below, identity});
      continue;
    }
    owned_fd_t const sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sub.get() >= 0) walk(sub.get(), camera, below, level + 1, found);
  }
}

std::shared_ptr<camera_snapshot_t const> camera_index_t::scan(std::string const& camera,
                                                              std::shared_ptr<camera_snapshot_t const> const& before,
                                                              recordings_t* newly_unreadable,
                                                              probe_movies_t const& movies) {
  owned_fd_t const dir(open(config_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return nullptr;
  struct stat link{};
  if (fstatat(dir.get(), camera.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      (S_ISLNK(link.st_mode) && !inside(config_.dir + "/" + camera)))
    return nullptr;
  owned_fd_t const camera_fd(openat(dir.get(), camera.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (camera_fd.get() < 0) return nullptr;

  std::vector<walked_t> found;
  walk(camera_fd.get(), camera, std::string(), 0, &found);
  // What the scan before knew (or, at a start, the store), by path: a file
  // whose identity is the walk's is not opened, nor probed again.
  std::map<std::string, std::shared_ptr<recording_t const>> known;
  if (before)
    for (auto const& file : before->files) known.emplace(file->rel, file);
  else
    known = stored(camera);

  auto snapshot = std::make_shared<camera_snapshot_t>();
  snapshot->camera = camera;
  size_t probed = 0;
  for (walked_t const& w : found) {
    auto const it = known.find(w.rel);
    if (it != known.end() && it->second->identity == w.identity) {
      snapshot->files.push_back(it->second);
      continue;
    }
    wall_ns_t named = 0;
    wall_ns_t later = 0;
    if (!pattern_->match(w.rel, &named, &later)) continue;
    // Opened once: the identity and the probe are of the same file.
    std::string const path = config_.dir + "/" + camera + "/" + w.rel;
    file_identity_t identity;
    owned_fd_t const file(open_recording(path, &identity));
    if (file.get() < 0) continue;
    probes_.fetch_add(1);
    ++probed;
    auto recording =
        std::make_shared<recording_t>(probe_recording({path.c_str(), file.get(), identity}, w.rel, movies));
    // A name of the repeated hour means the occurrence its movie was made in.
    recording->named = occurrence_by_creation(named, later, recording->created);
    if (recording->state == recording_t::state_t::unreadable && newly_unreadable != nullptr)
      newly_unreadable->push_back(recording);
    snapshot->files.push_back(std::move(recording));
  }
  std::stable_sort(snapshot->files.begin(), snapshot->files.end(),
                   [](auto const& a, auto const& b) { return std::tie(a->named, a->rel) < std::tie(b->named, b->rel); });
  // Nothing changed: the snapshot before stays, and with it what requests
  // derived from it (the answers kept with it).
  if (before && before->files == snapshot->files) return before;
  bool const store_behind = before ? true : probed != 0 || snapshot->files.size() != known.size();
  if (store_behind && !config_.cache_dir.empty()) save_probes(store_of(camera), snapshot->files);
  return snapshot;
}

std::string camera_index_t::store_of(std::string const& camera) const {
  // The pattern and zone too: they place the names.
  return probe_store_path(config_.cache_dir,
                          real_dir_ + "/" + camera + "\n" + config_.pattern + "\n" + config_.zone);
}

// The store's recordings, placed as their probes placed them.
std::map<std::string, std::shared_ptr<recording_t const>> camera_index_t::stored(std::string const& camera) const {
  std::map<std::string, std::shared_ptr<recording_t const>> known;
  if (config_.cache_dir.empty()) return known;
  std::string const prefix = config_.dir + "/" + camera + "/";
  for (auto& [rel, recording] : load_probes(store_of(camera))) {
    recording->path = prefix + rel;
    known.emplace_hint(known.end(), rel, std::move(recording));
  }
  return known;
}

std::shared_ptr<camera_snapshot_t const> camera_index_t::snapshot(std::string const& camera,
                                                                  recordings_t* newly_unreadable,
                                                                  probe_movies_t const& movies) {
  // Only a camera that is there gets an entry: names a client makes up
  // leave nothing behind.
  struct stat st{};
  if (!is_camera_name(camera) || fstatat(AT_FDCWD, (config_.dir + "/" + camera).c_str(), &st, 0) != 0 ||
      !S_ISDIR(st.st_mode))
    return nullptr;
  camera_t* entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<camera_t>& slot = cameras_[camera];
    if (!slot) slot = std::make_unique<camera_t>();
    entry = slot.get();
  }
  std::lock_guard<std::mutex> hold(entry->lock);
  int64_t const now = clock_();
  if (!entry->scanned || now - entry->scanned_at >= RESCAN_NS) {
    entry->snapshot = scan(camera, entry->snapshot, newly_unreadable, movies);
    entry->scanned = true;
    entry->scanned_at = now;
  }
  return entry->snapshot;
}

std::shared_ptr<camera_index_t> camera_indexes_t::index(timeline_config_t const& config,
                                                        std::shared_ptr<time_zone_t const> const& zone,
                                                        std::string* error) {
  std::string const key = config.dir + '\n' + config.pattern + '\n' + config.zone + '\n' +
                          (config.follow_links ? "1" : "0") + '\n' + config.cache_dir;
  std::lock_guard<std::mutex> hold(lock_);
  std::shared_ptr<camera_index_t>& slot = indexes_[key];
  if (!slot) {
    std::shared_ptr<name_pattern_t const> pattern = name_pattern_t::compile(config.pattern, zone, error);
    if (!pattern) return nullptr;
    slot = std::make_shared<camera_index_t>(config, std::move(pattern), clock_);
  }
  return slot;
}
