// Preparing a movie: everything of a request's work that depends only on
// the file, done once.
#define MP4_UNIT "prepared_movie"

#include "prepared_movie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "split.h"
#include "mp4_io.h"
#include "mp4_reader.h"
#include "mp4_reader_fragment.h"

namespace {

int64_t nanoseconds(struct timespec const& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

uint64_t stbl_bytes(stbl_t const* stbl) {
  if (!stbl) return 0;
  uint64_t bytes = sizeof(stbl_t);
  if (stbl->stts) bytes += table_bytes(stbl->stts->entries);
  if (stbl->ctts) bytes += table_bytes(stbl->ctts->entries);
  if (stbl->stss) bytes += table_bytes(stbl->stss->sample_numbers);
  if (stbl->stsc) bytes += table_bytes(stbl->stsc->entries);
  if (stbl->stsz) bytes += table_bytes(stbl->stsz->entry_sizes);
  if (stbl->stco) bytes += table_bytes(stbl->stco->chunk_offsets);
  if (stbl->stsd)
    for (sample_entry_t const& entry : stbl->stsd->entries) bytes += sizeof entry + entry.len;
  return bytes;
}

// The memory a prepared movie holds: its tables and indexes (the few
// small header records are in the constant).
uint64_t movie_bytes(prepared_movie_t const& movie) {
  uint64_t bytes = sizeof(prepared_movie_t) + sizeof(mp4_context_t) + movie.ftyp.capacity() + 4096;
  moov_t const* moov = movie.context ? movie.context->moov.get() : nullptr;
  if (!moov) return bytes;
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()); ++i) {
    trak_t const* trak = moov->traks[i].get();
    if (!trak) continue;
    bytes += sizeof(trak_t) + table_bytes(trak->samples) + table_bytes(trak->chunks);
    bytes += stbl_bytes(trak_stbl(trak));
    if (track_samples_t const* samples = movie.samples(i)) bytes += samples->bytes();
  }
  return bytes;
}

// The directories of a fragmented movie's tracks, from their runs. A
// fragmented movie goes out as one progressive movie: no movie extends
// follow. False, with the reason, when a run lies outside the file.
bool prepare_runs(prepared_movie_t* movie, moov_t* moov, uint64_t filesize) {
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()); ++i) {
    trak_t* trak = moov->traks[i].get();
    if (trak) {
      // Kept for as long as the movie: without the room they grew into.
      trak->runs.shrink_to_fit();
      trak->run_marks.shrink_to_fit();
    }
    bool outside_file = false;
    // A track without a sample table is left out by the assembly.
    movie->tracks.push_back(trak_stbl(trak) ? samples_from_runs(trak, filesize, &outside_file) : nullptr);
    if (outside_file) {
      MP4_FAIL(movie->context->failure, movie->context->verbosity, "the samples of track %u lie outside the file\n",
               i + 1);
      return false;
    }
  }
  moov->mvex.reset();
  return true;
}

// The refusal that every request for this movie gets: the reason noted
// where the preparation failed, or what failed when none was.
void refuse(prepared_movie_t* movie, char const* reason) {
  movie->refusal = refused(refusal_kind_t::unsupported_media, "%s", reason);
  movie->tracks.clear();
  movie->context.reset();
}

}  // namespace

bool file_identity_t::operator==(file_identity_t const& other) const {
  return device == other.device && inode == other.inode && size == other.size && mtime_ns == other.mtime_ns &&
         ctime_ns == other.ctime_ns;
}

int open_regular(char const* path, struct stat* st) {
  int const fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool content_unchanged(int fd, file_identity_t const& identity) {
  file_identity_t now;
  return file_identity_of(fd, &now) && same_content(now, identity);
}

bool file_identity_of(int fd, file_identity_t* identity) {
  struct stat st;
  return fstat(fd, &st) == 0 && file_identity_of(st, identity);
}

bool file_identity_of(struct stat const& st, file_identity_t* identity) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return false;
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->mtime_ns = nanoseconds(st.st_mtim);
  identity->ctime_ns = nanoseconds(st.st_ctim);
  return true;
}

track_readers_t prepared_movie_t::open_tracks(slice_reader_t& file) const {
  std::vector<track_samples_t const*> list;
  for (auto const& t : tracks) list.push_back(t.get());
  return track_readers_t(list, file);
}

movie_source_t prepared_movie_t::source(int verbosity, track_reader_t* const* readers) const {
  return {context.get(), ftyp.data(), ftyp.size(), identity.size, fragmented, verbosity, readers};
}

std::shared_ptr<prepared_movie_t const> prepare_movie(int fd, char const* name, uint64_t filesize,
                                                      file_identity_t const& identity, int open_mode,
                                                      int verbosity) {
  auto movie = std::make_shared<prepared_movie_t>();
  movie->identity = identity;
  movie->identity.size = filesize;
  movie->open_mode = open_mode;
  mp4_failure_t opened;

  // The same steps, in the same order, as a request that opens, splits and
  // writes on its own: what fails first decides the reason. The large
  // sample tables stay in the file: requests read the slices they need.
  movie->context.reset(mp4_open_descriptor(fd, name, filesize, open_mode, verbosity, true, &opened));
  mp4_context_t* ctx = movie->context.get();
  // An open that fails leaves no context: it says why itself.
  if (!ctx || !ctx->moov) {
    movie->before_moov = opened.before_moov;
    refuse(movie.get(), opened.reason_or("the movie cannot be opened"));
    return movie;
  }
  moov_t* moov = ctx->moov.get();
  if (!mp4_split_check(moov, verbosity, &ctx->failure)) {
    refuse(movie.get(), ctx->failure.reason_or("the movie cannot be cut"));
    return movie;
  }
  // A movie with fragments (or room for them: an mvex) is read from its
  // runs (its own samples, indexed within MP4_MAX_SAMPLE_INDEX_BYTES,
  // first); any other from its tables.
  movie->fragmented = moov->mvex != nullptr;
  if (movie->fragmented && !moov_index_as_runs(ctx, moov)) {
    refuse(movie.get(), ctx->failure.reason_or("the sample tables cannot be indexed"));
    return movie;
  }
  if (!mp4_read_ftyp(ctx, &movie->ftyp)) {
    refuse(movie.get(), ctx->failure.reason_or("the ftyp atom cannot be read"));
    return movie;
  }
  if (movie->fragmented && !prepare_runs(movie.get(), moov, filesize)) {
    refuse(movie.get(), ctx->failure.reason_or("the fragments cannot be served"));
    return movie;
  }
  slice_reader_t file(fd);
  for (uint32_t i = 0; i != static_cast<uint32_t>(moov->traks.size()) && !movie->fragmented; ++i) {
    trak_t const* trak = moov->traks[i].get();
    bool outside_file = false;
    if (!trak)
      movie->tracks.emplace_back();
    else
      movie->tracks.push_back(samples_from_tables(trak, file, filesize, &outside_file));
    if (outside_file) {
      std::string const reason = "the samples of track " +
                                 std::to_string(trak->tkhd ? trak->tkhd->track_id : i + 1) + " lie outside the file";
      refuse(movie.get(), reason.c_str());
      return movie;
    }
  }
  if (file.failed()) {
    refuse(movie.get(), "the sample tables cannot be read: the file is shorter than its moov says");
    return movie;
  }
  // Nothing reads the file through the context any more: requests send
  // from their own descriptor, and the raw moov is parsed.
  fclose(ctx->infile);
  ctx->infile = nullptr;
  ctx->moov_data.reset();
  ctx->sparse_moov.release();
  ctx->verbosity = 0;
  movie->bytes = movie_bytes(*movie);
  return movie;
}
