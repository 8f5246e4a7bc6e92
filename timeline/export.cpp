// The export across files. Each file is prepared through the process's
// cache as a single movie is; its tracks are matched to the first file's
// by handler and order; each export track is a joined directory of the
// files' tracks, every file starting where the previous file's longest
// track ends, in an address space where file k's media bytes follow file
// k - 1's. A movie made of the first file's track headers and the joined
// descriptions is then split and written as one movie, and the mdat's
// pieces are split back into ranges of each file.
#define MP4_UNIT "export"

#include "export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "camera_index.h"
#include "descriptions.h"
#include "export_tracks.h"
#include "joined_samples.h"
#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "mp4_io_query.h"
#include "mp4_process.h"
#include "output_mp4.h"
#include "request_movie.h"
#include "wall_time.h"

namespace {

constexpr uint32_t NS_SCALE = 1000000000;

// The export's files while it is made: each prepared through the cache
// and opened as its reads reach it, at most EXPORT_OPEN_FILES at once (an
// export of six hours of one-minute files reads 360 of them). A file
// opened anew must still be the version it was prepared from.
class export_files_t : public joined_files_t {
 public:
  struct file_t {
    std::string path;
    file_identity_t identity;
    int fd = -1;
    uint64_t used = 0;  // when its reads last reached it
    std::unique_ptr<request_movie_t> movie;
  };

  explicit export_files_t(size_t count) { files_.reserve(count); }
  ~export_files_t() override {
    for (file_t& f : files_)
      if (f.fd >= 0) close(f.fd);
  }
  export_files_t(export_files_t const&) = delete;
  export_files_t& operator=(export_files_t const&) = delete;

  // Opens and prepares the file at path; its refusal when it cannot be served.
  std::optional<refusal_t> add(std::string const& path, movie_cache_t* cache, int verbosity) {
    files_.emplace_back();
    file_t& f = files_.back();
    f.path = path;
    make_room();
    f.fd = open_recording(f.path, &f.identity);
    if (f.fd < 0 && (errno == EMFILE || errno == ENFILE))
      return refused(refusal_kind_t::unavailable, "no descriptor is free to read %s", f.path.c_str());
    if (f.fd < 0)
      return refused(refusal_kind_t::internal, "%s cannot be opened as a plain file", f.path.c_str());
    ++open_;
    f.used = ++clock_;
    f.movie =
        std::make_unique<request_movie_t>(media_file_t{f.path.c_str(), f.fd, f.identity}, cache, verbosity);
    if (refusal_t const* refusal = f.movie->refusal()) return *refusal;
    return std::nullopt;
  }

  void reach(uint32_t i) override {
    file_t& f = files_[i];
    f.used = ++clock_;
    if (f.fd >= 0) return;
    make_room();
    file_identity_t now;
    f.fd = open_recording(f.path, &now);
    if (f.fd < 0 || now.device != f.identity.device || now.inode != f.identity.inode ||
        !same_content(now, f.identity))
      changed_ = true;
    if (f.fd >= 0) ++open_;
    f.movie->rebind(f.fd);
  }

  // Every slice read came whole from the versions prepared.
  bool whole() const {
    if (changed_) return false;
    for (file_t const& f : files_) {
      if (f.movie->reads().slices.failed()) return false;
      if (f.fd >= 0 && !content_unchanged(f.fd, f.identity)) return false;
    }
    return true;
  }

  file_t& operator[](size_t i) { return files_[i]; }
  size_t size() const { return files_.size(); }

  // Closes every file, reopened as reads reach it again: a kept export
  // holds no descriptor between the stretches of its moov.
  void close_all() {
    for (file_t& f : files_) close_file(f);
  }

 private:
  // Closes the file reached longest ago while the bound is reached.
  void make_room() {
    while (open_ >= EXPORT_OPEN_FILES) {
      file_t* oldest = nullptr;
      for (file_t& f : files_)
        if (f.fd >= 0 && (!oldest || f.used < oldest->used)) oldest = &f;
      if (!oldest) return;
      close_file(*oldest);
    }
  }

  void close_file(file_t& f) {
    if (f.fd < 0) return;
    close(f.fd);
    f.fd = -1;
    f.movie->rebind(-1);
    --open_;
  }

  std::vector<file_t> files_;
  uint32_t open_ = 0;
  uint64_t clock_ = 0;
  bool changed_ = false;
};

stsd_t const* stsd_of(trak_t const* trak) {
  stbl_t const* stbl = trak_stbl(trak);
  return stbl ? stbl->stsd.get() : nullptr;
}

// One track of the export: the first file's track it is written as, and
// the track of each file that joins it (-1: the file has none).
struct export_track_t {
  trak_t const* trak = nullptr;
  uint32_t scale = 0;
  std::vector<int> in_file;
  std::vector<sample_entry_t const*> descriptions;  // the distinct ones, in order of appearance
  std::vector<joined_part_t> parts;
  uint64_t lead_in = 0;       // media ticks of the first file before its first part (an overlap left out)
  uint64_t first_length = 0;  // media ticks of the first file's part
};

uint32_t media_scale(trak_t const* trak) { return trak->mdia->mdhd->timescale; }

// File k's track that stands where the first file's track i does: the
// same handler, as many of them before it.
int matching_track(moov_t const* first, uint32_t i, moov_t const* other) {
  uint32_t const handler = first->traks[i]->mdia->hdlr->handler_type;
  uint32_t order = 0;
  for (uint32_t j = 0; j != i; ++j) order += first->traks[j]->mdia->hdlr->handler_type == handler;
  for (uint32_t j = 0; j != other->traks.size(); ++j) {
    trak_t const* t = other->traks[j].get();
    if (!t->mdia || !t->mdia->hdlr || t->mdia->hdlr->handler_type != handler) continue;
    if (order-- == 0) return static_cast<int>(j);
  }
  return -1;
}

// A track the export can carry: pictures, sound or text with a media
// header, a handler and samples.
bool exportable(trak_t const* trak, track_samples_t const* samples) {
  track_kind_t const kind = trak_kind(trak);
  return samples && samples->count() != 0 && trak->mdia->mdhd && trak->mdia->mdhd->timescale != 0 &&
         stsd_of(trak) &&
         (kind == track_kind_t::video || kind == track_kind_t::sound || kind == track_kind_t::text);
}

// What one file's samples of a track are on their own: where the part
// starts in its directory, how long it lasts.
uint64_t part_ns(track_reader_t& reader, uint32_t first, uint32_t scale) {
  return rescale_time(reader.time_of(reader.count()) - reader.time_of(first), NS_SCALE, scale,
                      rounding_t::nearest);
}

// The first sample of each track of file k that follows skip_ns of its
// media: the lead's first keyframe there, the others' sample at its time.
std::vector<uint32_t> first_samples(std::vector<export_track_t> const& tracks, size_t k,
                                    request_movie_t& movie, int64_t skip_ns) {
  std::vector<uint32_t> first(tracks.size(), 0);
  if (skip_ns <= 0) return first;
  int lead = -1;
  for (size_t i = 0; i != tracks.size() && lead < 0; ++i)
    if (tracks[i].in_file[k] >= 0 && trak_kind(tracks[i].trak) == track_kind_t::video)
      lead = static_cast<int>(i);
  if (lead < 0) return first;
  auto const track = static_cast<uint32_t>(tracks[lead].in_file[k]);
  track_reader_t& reader = *movie.track(track);
  uint32_t const scale = media_scale(movie.moov()->traks[track].get());
  uint64_t const skip = rescale_time(static_cast<uint64_t>(skip_ns), scale, NS_SCALE, rounding_t::up);
  uint32_t j = reader.sample_at(reader.time_of(0) + skip);
  if (j < reader.count() && !reader.is_sync(j)) j = reader.sync_after(j);
  uint64_t const at = reader.time_of(j) - reader.time_of(0);
  for (size_t i = 0; i != tracks.size(); ++i) {
    if (tracks[i].in_file[k] < 0) continue;
    auto const t = static_cast<uint32_t>(tracks[i].in_file[k]);
    track_reader_t& other = *movie.track(t);
    uint64_t const there = rescale_time(at, media_scale(movie.moov()->traks[t].get()), scale);
    first[i] = static_cast<int>(i) == lead ? j : other.sample_at(other.time_of(0) + there);
  }
  return first;
}

// The track an export writes: the first file's headers, the joined
// descriptions (in_band: renamed for parameter sets in the samples) and
// an edit list that shows the joined track from where the first file
// showed its own.
std::unique_ptr<trak_t> export_trak(export_track_t const& track, bool in_band, uint32_t movie_scale,
                                    track_reader_t& joined) {
  trak_t const* from = track.trak;
  auto trak = std::make_unique<trak_t>();
  if (from->tkhd) trak->tkhd = std::make_unique<tkhd_t>(*from->tkhd);
  trak->mdia = std::make_unique<mdia_t>();
  trak->mdia->mdhd = std::make_unique<mdhd_t>(*from->mdia->mdhd);
  trak->mdia->hdlr = std::make_unique<hdlr_t>(*from->mdia->hdlr);
  trak->mdia->minf = std::make_unique<minf_t>();
  minf_t const* minf = from->mdia->minf.get();
  if (minf->vmhd) trak->mdia->minf->vmhd = std::make_unique<vmhd_t>(*minf->vmhd);
  if (minf->smhd) trak->mdia->minf->smhd = std::make_unique<smhd_t>(*minf->smhd);
  if (minf->dinf && minf->dinf->dref) {
    trak->mdia->minf->dinf = std::make_unique<dinf_t>();
    trak->mdia->minf->dinf->dref = std::make_unique<dref_t>(*minf->dinf->dref);
  }
  auto stbl = std::make_unique<stbl_t>();
  stbl->stsd = std::make_unique<stsd_t>();
  stbl->stsd->version = stsd_of(from)->version;
  stbl->stsd->flags = stsd_of(from)->flags;
  for (sample_entry_t const* entry : track.descriptions)
    stbl->stsd->entries.push_back(
        copy_description(*entry, in_band ? in_band_fourcc(entry->fourcc) : entry->fourcc));
  stbl->stsd->entry_count = static_cast<uint32_t>(stbl->stsd->entries.size());
  trak->mdia->minf->stbl = std::move(stbl);
  // The first file's edits, the last that shows media lasting as much
  // longer as the joined track is longer than the first file's; media
  // times from the first kept sample.
  if (from->edts && from->edts->elst) {
    elst_t elst = *from->edts->elst;
    uint64_t const end = joined.time_of(joined.count());
    uint64_t const more = end > track.first_length ? end - track.first_length : 0;
    for (uint32_t j = elst.entry_count; j-- != 0;) {
      elst_entry_t& edit = elst.entries[j];
      if (edit.media_time < 0) continue;
      edit.media_time = std::max<int64_t>(edit.media_time - static_cast<int64_t>(track.lead_in), 0);
      edit.segment_duration += rescale_time(more, movie_scale, track.scale, rounding_t::up);
      elst.entry_count = j + 1;
      break;
    }
    trak->edts = std::make_unique<edts_t>();
    trak->edts->elst = std::make_unique<elst_t>(std::move(elst));
  }
  return trak;
}

}  // namespace

std::string compact_wall_time(wall_ns_t t) {
  std::string const text = format_wall_time(t);  // 2027-01-02T14:05:00.000Z
  std::string out;
  for (size_t i = 0; i != text.size() && text[i] != '.'; ++i)
    if (text[i] != '-' && text[i] != ':') out += text[i];
  return out + "Z";
}

namespace {

// "1 300.000": how many gaps the range holds and their seconds.
std::string gaps_header(std::vector<gap_t> const& gaps, wall_ns_t from, wall_ns_t to) {
  uint64_t count = 0;
  int64_t total = 0;
  for (gap_t const& g : gaps) {
    wall_ns_t const start = std::max(g.start, from);
    wall_ns_t const end = std::min(g.end, to);
    if (end <= start) continue;
    ++count;
    total += end - start;
  }
  char text[64];
  snprintf(text, sizeof text, "%" PRIu64 " %" PRId64 ".%03" PRId64, count, total / NS_SCALE,
           total % NS_SCALE / 1000000);
  return text;
}

// Of the files' versions and the query: the same on every origin that
// holds the same files (their paths below the directory, sizes and
// modification times; no device or inode).
uint64_t export_digest(export_request_t const& request, export_files_t& files) {
  uint64_t digest = fnv1a(nullptr, 0);
  for (size_t k = 0; k != files.size(); ++k) {
    std::string const rel = request.camera + "/" + request.files[k].file->rel;
    digest = fnv1a(rel.c_str(), rel.size() + 1, digest);
    digest = fnv1a(&files[k].identity.size, sizeof files[k].identity.size, digest);
    digest = fnv1a(&files[k].identity.mtime_ns, sizeof files[k].identity.mtime_ns, digest);
  }
  export_query_t const& q = request.query;
  int64_t const fields[] = {q.from, q.to, q.exact, q.speed, q.download, q.clock};
  return fnv1a(fields, sizeof fields, digest);
}

// The file whose name changes the codec, or -1.
std::optional<refusal_t> codec_change(export_request_t const& request,
                                      std::vector<export_track_t> const& tracks, export_files_t& files) {
  for (export_track_t const& track : tracks) {
    stsd_t const* own = stsd_of(track.trak);
    uint32_t const codec = own->entries.empty() ? 0 : codec_family(own->entries[0].fourcc);
    for (size_t k = 1; k != files.size(); ++k) {
      if (track.in_file[k] < 0) continue;
      stsd_t const* stsd = stsd_of(files[k].movie->moov()->traks[track.in_file[k]].get());
      uint32_t const other = stsd && !stsd->entries.empty() ? codec_family(stsd->entries[0].fourcc) : 0;
      if (other != codec)
        return refused(
            refusal_kind_t::conflict, "the codec changes at %s (%c%c%c%c to %c%c%c%c): an export holds one",
            format_wall_time(request.files[k].start).c_str(), MP4_FOURCC_ARGS(codec), MP4_FOURCC_ARGS(other));
    }
  }
  return std::nullopt;
}

// Each track's distinct descriptions and each part's numbering of its own.
void join_descriptions(std::vector<export_track_t>* tracks, export_files_t& files) {
  for (export_track_t& track : *tracks) {
    for (size_t k = 0; k != files.size(); ++k) {
      joined_part_t& part = track.parts[k];
      if (track.in_file[k] < 0) continue;
      stsd_t const* stsd = stsd_of(files[k].movie->moov()->traks[track.in_file[k]].get());
      for (sample_entry_t const& entry : stsd->entries) {
        auto const same = std::find_if(track.descriptions.begin(), track.descriptions.end(),
                                       [&](sample_entry_t const* d) { return same_description(*d, entry); });
        if (same == track.descriptions.end()) track.descriptions.push_back(&entry);
        auto const index = std::find_if(track.descriptions.begin(), track.descriptions.end(),
                                        [&](sample_entry_t const* d) { return same_description(*d, entry); });
        part.descriptions.push_back(static_cast<uint32_t>(index - track.descriptions.begin()) + 1);
      }
    }
  }
}

bool changes_pictures(export_track_t const& track) {
  return trak_kind(track.trak) == track_kind_t::video && track.descriptions.size() > 1;
}

// The pieces of the mdat, in the joined address space, as ranges of each
// file and the parameter sets put in front of samples.
struct joined_layout_t {
  std::vector<joined_file_t> files;
  std::vector<std::vector<std::vector<unsigned char>>> inserted;  // per file, per insert
  // Bytes from memory after every file's (the clock's samples).
  uint64_t memory_base = 0;
  std::vector<unsigned char> const* memory = nullptr;

  void append(media_piece_t const& piece, bucket_t** buckets) const {
    uint64_t at = piece.offset;
    uint64_t const end = piece.offset + piece.size;
    append_files(at, end, buckets);
    if (memory && at >= memory_base && end > at && end - memory_base <= memory->size())
      bucket_insert_tail(buckets, bucket_init_memory(memory->data() + (at - memory_base), end - at));
  }

  // The files' part of [at, end); at moves past it.
  void append_files(uint64_t& at, uint64_t end, bucket_t** buckets) const {
    for (size_t k = 0; k != files.size() && at < end; ++k) {
      joined_file_t const& f = files[k];
      if (at >= f.base + f.size()) continue;
      // Its stretches: file bytes up to each insert, the insert, the rest.
      uint64_t place = f.base;
      uint64_t pos = f.lo;
      for (size_t i = 0; i <= f.inserts.size() && at < end; ++i) {
        uint64_t const until = i < f.inserts.size() ? f.inserts[i].at : f.hi;
        uint64_t const stretch_end = place + (until - pos);
        if (at < stretch_end) {
          uint64_t const n = std::min(end, stretch_end) - at;
          bucket_insert_tail(buckets, bucket_init_file(pos + (at - place), n, static_cast<uint32_t>(k + 1)));
          at += n;
        }
        place = stretch_end;
        pos = until;
        if (i == f.inserts.size()) break;
        std::vector<unsigned char> const& bytes = inserted[k][i];
        if (at < place + bytes.size()) {
          uint64_t const skip = at - place;
          uint64_t const n = std::min<uint64_t>(end - at, bytes.size() - skip);
          bucket_insert_tail(buckets, bucket_init_memory(bytes.data() + skip, n));
          at += n;
        }
        place += bytes.size();
      }
    }
  }
};

// A moment of the wall clock on the export's timeline (nanoseconds): in
// the last file that starts at or before it, bounded by that file's stretch.
int64_t export_time(export_request_t const& request, std::vector<int64_t> const& time, wall_ns_t at) {
  size_t k = request.files.size() - 1;
  while (k != 0 && request.files[k].start > at) --k;
  return std::min(std::max(time[k] + (at - request.files[k].start), time[k]), time[k + 1]);
}

// The range asked of the export, in movie ticks of its timeline: each
// file is shown from where it starts (time[k], nanoseconds) for as long
// as it lasts, whatever gap lies before it on the wall clock.
void export_range(export_request_t const& request, std::vector<int64_t> const& time, uint32_t movie_scale,
                  uint64_t* start, uint64_t* end) {
  auto const ticks = [&](int64_t ns) {
    return rescale_time(static_cast<uint64_t>(ns), movie_scale, NS_SCALE);
  };
  *start = ticks(export_time(request, time, request.query.from));
  int64_t const to = export_time(request, time, request.query.to);
  *end = to < time.back() ? std::max(ticks(to), *start + 1) : 0;
}

// Why the query cannot be exported, or nothing.
std::optional<refusal_t> query_refusal(export_request_t const& request, std::string const& range) {
  export_query_t const& q = request.query;
  if (q.to <= q.from)
    return refused(refusal_kind_t::bad_request, "the range %s ends before it starts", range.c_str());
  if (request.max_export_ns > 0 && q.to - q.from > request.max_export_ns)
    return refused(refusal_kind_t::bad_request,
                   "the range %s is longer than the %" PRId64 " s an export may last", range.c_str(),
                   request.max_export_ns / NS_SCALE);
  if (q.speed == 0 || q.speed > 3600)
    return refused(refusal_kind_t::bad_request, "speed %u is not one of 1-3600", q.speed);
  if (request.files.empty())
    return refused(refusal_kind_t::not_found, "nothing was recorded from %s", range.c_str());
  return std::nullopt;
}

// The first file's tracks an export carries (the pictures alone for a
// timelapse), each matched in every file.
std::vector<export_track_t> matched_tracks(export_files_t& files, bool pictures_only) {
  moov_t const* first = files[0].movie->moov();
  std::vector<export_track_t> tracks;
  for (uint32_t i = 0; i != first->traks.size(); ++i) {
    trak_t const* trak = first->traks[i].get();
    if (!exportable(trak, files[0].movie->prepared().samples(i))) continue;
    if (pictures_only && trak_kind(trak) != track_kind_t::video) continue;
    export_track_t track;
    track.trak = trak;
    track.scale = media_scale(trak);
    for (size_t k = 0; k != files.size(); ++k) {
      int const j = k == 0 ? static_cast<int>(i) : matching_track(first, i, files[k].movie->moov());
      bool const ok = j >= 0 && exportable(files[k].movie->moov()->traks[j].get(),
                                           files[k].movie->prepared().samples(static_cast<uint32_t>(j)));
      track.in_file.push_back(ok ? j : -1);
    }
    track.parts.resize(files.size());
    tracks.push_back(std::move(track));
    if (pictures_only) break;  // the first pictures alone
  }
  return tracks;
}

class export_t;

// The moov of an export made a stretch at a time as it is sent, by
// whichever thread sends it: one stretch at a time, since the export's
// readers move as they read.
class export_moov_t : public generated_bytes_t {
 public:
  export_moov_t(std::shared_ptr<export_t> owner, std::shared_ptr<written_moov_t const> written)
      : owner_(std::move(owner)), written_(std::move(written)) {}
  uint64_t size() const override { return written_->layout->size(); }
  bool write(uint64_t offset, uint64_t n, unsigned char* out) const override;
  uint64_t held() const override;

 private:
  std::shared_ptr<export_t> owner_;
  std::shared_ptr<written_moov_t const> written_;
  mutable std::mutex mutex_;
};

// One export being made: its files, tracks, their places and the movie
// they are written as. A moov of millions of samples is made a stretch
// at a time as it is sent (export_moov_t), through this export's readers,
// which then live as long as the answer: the request is read only while
// the answer is made.
class export_t : public std::enable_shared_from_this<export_t> {
 public:
  export_t(export_request_t const& request, int verbosity)
      : request_(request), verbosity_(verbosity), files_(request.files.size()) {}

  // A stretch of the laid-out moov, read whole from the versions the
  // export was made from; the files closed again after it.
  bool write_moov(moov_layout_t const& layout, uint64_t offset, uint64_t n, unsigned char* out) {
    bool const made = layout.write(offset, n, out) && files_.whole();
    files_.close_all();
    return made;
  }
  // Memory the export holds for its moov's stretches besides the layout:
  // its files' readers, a few KiB each.
  uint64_t held() const { return files_.size() * (4 << 10); }

  reply_t answer(movie_cache_t* cache, export_answer_t const& other) {
    export_query_t const& q = request_.query;
    std::string const range = format_wall_time(q.from) + " to " + format_wall_time(q.to);
    if (std::optional<refusal_t> refusal = query_refusal(request_, range)) return std::move(*refusal);
    for (placed_recording_t const& placed : request_.files)
      if (std::optional<refusal_t> refusal = files_.add(placed.file->path, cache, verbosity_))
        return std::move(*refusal);
    tracks_ = matched_tracks(files_, q.speed > 1);
    if (tracks_.empty())
      return refused(refusal_kind_t::unsupported_media, "the recordings hold no track to export");
    if (std::optional<refusal_t> refusal = codec_change(request_, tracks_, files_))
      return std::move(*refusal);
    join_descriptions(&tracks_, files_);
    for (export_track_t const& track : tracks_) in_band_ = in_band_ || changes_pictures(track);
    place_files();
    if (!files_.whole()) return request_movie_t::torn();
    build_movie();
    if (q.clock && q.speed == 1) add_clock();

    uint64_t start = 0;
    uint64_t end = 0;
    export_range(request_, time_, movie_scale(), &start, &end);
    starts_.assign(moov()->traks.size(), 0);
    ends_.assign(moov()->traks.size(), 0);
    int const split = mp4_split_ticks(moov(), readers_.data(), verbosity_, start, end, q.exact,
                                      starts_.data(), ends_.data(), &window_);
    if (!files_.whole()) return request_movie_t::torn();
    if (!split) return refused(refusal_kind_t::not_found, "nothing was recorded from %s", range.c_str());
    if (q.speed > 1) make_timelapse();
    return other ? other(made()) : write();
  }

 private:
  moov_t* moov() { return context_.moov.get(); }
  uint32_t movie_scale() { return moov()->mvhd->timescale; }
  slice_reader_t& first_reads() { return files_[0].movie->reads().slices; }

  // Each file's parts, from where the previous file's longest track ends,
  // and the place of its bytes after the previous file's.
  void place_files() {
    time_.assign(files_.size() + 1, 0);
    layout_.files.resize(files_.size());
    layout_.inserted.resize(files_.size());
    std::vector<uint32_t> previous(tracks_.size(), 0);  // each track's last description
    for (size_t k = 0; k != files_.size(); ++k) {
      files_.reach(static_cast<uint32_t>(k));
      joined_file_t& file = layout_.files[k];
      file.lo = UINT64_MAX;
      uint64_t longest = 0;
      std::vector<uint32_t> const firsts =
          first_samples(tracks_, k, *files_[k].movie, request_.files[k].skip_ns);
      for (size_t i = 0; i != tracks_.size(); ++i)
        longest = std::max(longest, place_part(k, i, firsts[i], &previous[i]));
      files_[k].movie->close_tracks();  // the joined readers read it from here on
      time_[k + 1] = time_[k] + static_cast<int64_t>(longest);
      prepared_movie_t const& prepared = files_[k].movie->prepared();
      uint64_t const mdat_end = prepared.context->mdat_atom.end;
      if (file.lo == UINT64_MAX)
        file.lo = file.hi = 0;  // no sample of it is kept: it takes no room
      else
        file.hi = prepared.fragmented || mdat_end <= file.lo ? files_[k].identity.size : mdat_end;
      file.base = base_;
      base_ += file.size();
    }
  }

  // Track i's part of file k from sample first; what it lasts (ns).
  uint64_t place_part(size_t k, size_t i, uint32_t first, uint32_t* previous) {
    export_track_t& track = tracks_[i];
    joined_part_t& part = track.parts[k];
    if (track.in_file[k] < 0) return 0;
    request_movie_t& movie = *files_[k].movie;
    auto const t = static_cast<uint32_t>(track.in_file[k]);
    track_reader_t& reader = *movie.track(t);
    joined_file_t& file = layout_.files[k];
    part.samples = movie.prepared().samples(t);
    part.reads = &movie.reads().slices;
    part.file = &file;
    part.file_index = static_cast<uint32_t>(k);
    part.first = first;
    part.scale = media_scale(movie.moov()->traks[t].get());
    part.time = rescale_time(static_cast<uint64_t>(time_[k]), track.scale, NS_SCALE, rounding_t::nearest);
    if (part.first >= reader.count()) return 0;
    if (k == 0) {
      track.lead_in = reader.time_of(part.first) - reader.time_of(0);
      track.first_length = reader.time_of(reader.count()) - reader.time_of(part.first);
    }
    uint64_t const pos = sample_position(reader, part.first);
    file.lo = std::min(file.lo, pos);
    // Pictures whose parameter sets change carry them in front of the
    // first sample after each change (the first ones are in the
    // description's own box, which avc3 keeps).
    uint32_t const own = reader.chunk(reader.chunk_of(part.first)).description;
    uint32_t const description =
        own != 0 && own <= part.descriptions.size() ? part.descriptions[own - 1] : own;
    if (changes_pictures(track) && description != 0 && *previous != 0 && description != *previous)
      insert_in_band(k, pos, in_band_parameter_sets(*track.descriptions[description - 1]));
    *previous = description;
    return part_ns(reader, part.first, part.scale);
  }

  // Bytes in front of the sample at pos of file k, kept in file order.
  void insert_in_band(size_t k, uint64_t pos, std::vector<unsigned char> sets) {
    if (sets.empty()) return;
    auto& inserts = layout_.files[k].inserts;
    size_t at = 0;
    while (at != inserts.size() && inserts[at].at < pos) ++at;
    inserts.insert(inserts.begin() + static_cast<long>(at), {pos, static_cast<uint32_t>(sets.size())});
    layout_.inserted[k].insert(layout_.inserted[k].begin() + static_cast<long>(at), std::move(sets));
  }

  // The joined tracks under the first file's headers.
  void build_movie() {
    context_.moov = std::make_unique<moov_t>();
    moov()->mvhd = std::make_unique<mvhd_t>(*files_[0].movie->moov()->mvhd);
    for (export_track_t& track : tracks_) {
      std::vector<joined_part_t> parts;
      for (size_t k = 0; k != files_.size(); ++k)
        if (track.in_file[k] >= 0) parts.push_back(track.parts[k]);
      directories_.push_back(std::make_unique<joined_samples_t>(std::move(parts), track.scale, &files_));
      add_reader(directories_.back()->open(first_reads()));
      moov()->traks.push_back(
          export_trak(track, in_band_ && changes_pictures(track), movie_scale(), *readers_.back()));
    }
  }

  void add_reader(std::unique_ptr<track_reader_t> reader) {
    readers_.push_back(reader.get());
    owned_.push_back(std::move(reader));
  }

  // The wall clock as a text track of its own, its bytes after the files'.
  void add_clock() {
    clock_ = std::make_unique<clock_samples_t>(time_, request_.files, base_);
    layout_.memory_base = base_;
    layout_.memory = &clock_->data();
    base_ += clock_->data().size();
    uint32_t track_id = 0;
    for (auto const& t : moov()->traks) track_id = std::max(track_id, t->tkhd ? t->tkhd->track_id : 0);
    moov()->traks.push_back(clock_trak(tracks_[0].trak, track_id + 1));
    add_reader(clock_->open(first_reads()));
    moov()->mvhd->next_track_id = std::max(moov()->mvhd->next_track_id, track_id + 2);
  }

  // The keyframes alone, from the first shown: no edit list.
  void make_timelapse() {
    lapse_ = std::make_unique<timelapse_samples_t>(*readers_[0], starts_[0], ends_[0], request_.query.speed,
                                                   tracks_[0].scale);
    add_reader(lapse_->open(first_reads()));
    readers_[0] = readers_.back();
    readers_.pop_back();
    moov()->traks[0]->edts.reset();
    starts_[0] = 0;
    ends_[0] = lapse_->count();
    window_ = cut_window_t();
  }

  export_movie_t made() {
    export_movie_t movie;
    movie.moov = moov();
    movie.readers = readers_;
    movie.size = base_;
    movie.append = [this](media_piece_t const& piece, bucket_t** buckets) { layout_.append(piece, buckets); };
    for (size_t k = 0; k != files_.size(); ++k) movie.files.push_back({files_[k].path, files_[k].identity});
    movie.digest = export_digest(request_, files_);
    movie.whole = [this] { return files_.whole(); };
    return movie;
  }

  reply_t write() {
    movie_source_t source = files_[0].movie->prepared().source(verbosity_, readers_.data());
    source.context = &context_;
    source.filesize = base_;
    source.fragmented = true;  // the media is the kept samples' span, no mvex
    wall_ns_t const shown = request_.files.front().start +
                            static_cast<wall_ns_t>(rescale_time(window_.start, NS_SCALE, movie_scale()));
    source.creation_time =
        static_cast<uint64_t>(std::max<wall_ns_t>(shown, 0) / NS_SCALE) + MOVIE_EPOCH_TO_UNIX;
    source.piecewise = request_.piecewise;
    std::shared_ptr<written_moov_t const> written;
    mp4_failure_t failure;
    int const wrote =
        write_trimmed_moov(source, starts_.data(), ends_.data(), window_, UINT64_MAX, &written, &failure);
    if (!files_.whole()) return request_movie_t::torn();
    if (!wrote)
      return refused(refusal_kind_t::unsupported_media, "%s",
                     failure.reason_or("the export's moov cannot be written"));
    answer_t answer;
    mp4_split_options_t options;
    generated_t made_moov;
    if (written->layout) made_moov = std::make_shared<export_moov_t>(shared_from_this(), written);
    append_trimmed_answer(
        source, written, answer.body.list(), &options,
        [this](media_piece_t const& piece, bucket_t** buckets) { layout_.append(piece, buckets); }, made_moov);
    for (size_t k = 0; k != files_.size(); ++k) answer.files.push_back({files_[k].path, files_[k].identity});
    export_query_t const& q = request_.query;
    answer.headers.push_back({"X-Lumbrel-Gaps", gaps_header(request_.gaps, q.from, q.to)});
    if (q.download)
      answer.headers.push_back({"Content-Disposition", "attachment; filename*=UTF-8''" + request_.camera +
                                                           "-" + compact_wall_time(q.from) + ".mp4"});
    answer.digest = export_digest(request_, files_);
    answer.digest_is_tag = true;
    answer.kind = answer_kind_t::movie;
    answer.content_type = movie_content_type(answer.kind);
    // A kept answer that is never sent (a HEAD) holds no descriptor.
    if (made_moov) files_.close_all();
    MP4_INFO(verbosity_, "export of %zu files, %zu tracks%s\n", files_.size(), tracks_.size(),
             in_band_ ? ", parameter sets in-band" : "");
    return answer;
  }

  export_request_t const& request_;
  int verbosity_;
  export_files_t files_;
  std::vector<export_track_t> tracks_;
  bool in_band_ = false;
  std::vector<int64_t> time_;  // each file's start on the export's timeline (ns), and its end
  joined_layout_t layout_;
  uint64_t base_ = 0;  // the joined address space's size
  mp4_context_t context_;
  std::vector<std::unique_ptr<joined_samples_t>> directories_;
  std::unique_ptr<clock_samples_t> clock_;
  std::unique_ptr<timelapse_samples_t> lapse_;
  std::vector<std::unique_ptr<track_reader_t>> owned_;
  std::vector<track_reader_t*> readers_;  // per track of the movie written
  std::vector<unsigned int> starts_;
  std::vector<unsigned int> ends_;
  cut_window_t window_;
};

bool export_moov_t::write(uint64_t offset, uint64_t n, unsigned char* out) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return owner_->write_moov(*written_->layout, offset, n, out);
}

uint64_t export_moov_t::held() const {
  uint64_t bytes = written_->layout->held() + owner_->held();
  for (auto const& made : written_->made) bytes += made->held();
  return bytes;
}

}  // namespace

reply_t export_process(export_request_t const& request, movie_cache_t* cache, int verbosity,
                       export_answer_t const& answer) {
  return reply_guarded([&] { return std::make_shared<export_t>(request, verbosity)->answer(cache, answer); });
}
