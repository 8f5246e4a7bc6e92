// The dispatch: decides how one request is answered and appends the body
// to the bucket list.
#define MP4_UNIT "mp4_process"

#include "mp4_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "movie_cache.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "output_mp4.h"
#include "prepared_movie.h"

namespace {

// Sent ahead of a range that starts inside an FLV file: signature, version
// 1, flags 1, header length 9, then a zero-sized previous tag.
unsigned char const flv_header[13] = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00,
                                      0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

// Index records: key, offset, size, each a big-endian 64-bit value.
constexpr uint64_t index_record_size = 24;
// Records read at once: whole records only, so none straddles two reads.
constexpr size_t index_read_size = FRAGMENT_INDEX_READ_RECORDS * index_record_size;

// No bucket may ever describe bytes outside the media file.
bool range_in_file(uint64_t offset, uint64_t size, uint64_t filesize) {
  return offset <= filesize && size <= filesize - offset;
}

int mp4_process_flv(uint64_t filesize, int verbosity, bucket_t** buckets,
                    mp4_split_options_t const* options) {
  int64_t const start = options->start_offset;
  // Offset 0 is the whole file, even an empty one; any other offset must
  // name a byte of the file.
  if (start < 0 || (start != 0 && static_cast<uint64_t>(start) >= filesize)) {
    MP4_ERROR(verbosity, "%s", "Error: the FLV offset lies outside the file\n");
    return 403;
  }
  uint64_t const offset = static_cast<uint64_t>(start);
  if (offset != 0) bucket_insert_tail(buckets, bucket_init_memory(flv_header, sizeof flv_header));
  bucket_insert_tail(buckets, bucket_init_file(offset, filesize - offset));
  return 200;
}

struct fd_holder_t {
  int fd;
  ~fd_holder_t() {
    if (fd >= 0) close(fd);
  }
};

// Opens a file for reading only when it is a plain one, checked on the
// opened descriptor (so that nothing put in its place meanwhile counts),
// without waiting on a pipe; -1 otherwise.
int open_regular(char const* path, struct stat* st) {
  int const fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Scans the index for the first record with the key; 200 with one file
// bucket, 404 when no record matches or the record's range is not inside
// the media file, 500 when the index cannot be read. The index is read,
// not mapped: another process may truncate it meanwhile, and a read then
// ends early where a mapping would fault.
int scan_fragment_index(int fd, uint64_t index_size, uint64_t filesize, int verbosity, bucket_t** buckets,
                        uint64_t key) {
  std::vector<unsigned char> records(index_read_size);
  // A trailing partial record is not a record.
  uint64_t const records_end = index_size / index_record_size * index_record_size;
  for (uint64_t position = 0; position < records_end;) {
    size_t const wanted = static_cast<size_t>(std::min<uint64_t>(records_end - position, index_read_size));
    ssize_t const got = pread(fd, records.data(), wanted, static_cast<off_t>(position));
    if (got < 0) {
      MP4_ERROR(verbosity, "Error: the fragment index cannot be read: %s\n", strerror(errno));
      return 500;
    }
    if (got == 0) break;  // the file is shorter now than it was
    size_t const whole = static_cast<size_t>(got) / index_record_size * index_record_size;
    for (cursor_t cursor(records.data(), whole); cursor.has(index_record_size);) {
      uint64_t const record_key = cursor.u64();
      uint64_t const offset = cursor.u64();
      uint64_t const size = cursor.u64();
      if (record_key != key) continue;
      if (!range_in_file(offset, size, filesize)) {
        MP4_ERROR(verbosity, "%s", "Error: the fragment's range lies outside the movie\n");
        return 404;
      }
      bucket_insert_tail(buckets, bucket_init_file(offset, size));
      return 200;
    }
    if (whole == 0) break;
    position += whole;
  }
  MP4_ERROR(verbosity, "%s", "Error: no fragment of the index has the key\n");
  return 404;
}

// The index of a movie lies beside it: "<movie>.<number>.rxs". A key asked
// of a movie without one (no file, an empty one, not a plain file) is not
// there: 404, whatever the movie is.
int mp4_process_fragment(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                         mp4_split_options_t const* options) {
  std::string const index_filename =
      std::string(filename) + "." + std::to_string(options->index_number) + ".rxs";
  // A name the system cannot open is refused, never cut to another file.
  if (index_filename.size() >= PATH_MAX) {
    MP4_ERROR(verbosity, "Error: the fragment index name is %zu bytes long, the system takes fewer than %d\n",
              index_filename.size(), PATH_MAX);
    return 404;
  }
  struct stat st;
  fd_holder_t index{open_regular(index_filename.c_str(), &st)};
  uint64_t const index_size = index.fd < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  if (index_size == 0) {
    MP4_ERROR(verbosity, "%s", "Error: the movie has no fragment index\n");
    return 404;
  }
  if (index_size > FRAGMENT_INDEX_MAX_BYTES) {
    MP4_ERROR(verbosity, "Error: fragment index of %llu bytes, at most %llu are scanned\n",
              static_cast<unsigned long long>(index_size),
              static_cast<unsigned long long>(FRAGMENT_INDEX_MAX_BYTES));
    return 404;
  }
  return scan_fragment_index(index.fd, index_size, filesize, verbosity, buckets,
                             static_cast<uint64_t>(options->fragment_key));
}

// The media file of a request, and whether it is open yet.
struct movie_file_t {
  char const* path;
  uint64_t filesize;
  int fd;                    // -1: opened on demand, for the movie path only
  file_identity_t identity;  // when fd is open
};

// What a movie's answer carries: no video track is sound, the QuickTime
// brand a QuickTime movie.
answer_kind_t kind_of(prepared_movie_t const& movie) {
  moov_t const* moov = movie.context->moov.get();
  bool pictures = false;
  for (auto const& trak : moov->traks) pictures = pictures || trak_kind(trak.get()) == track_kind_t::video;
  if (!pictures) return answer_kind_t::sound;
  bool const quicktime = movie.ftyp.size() >= 12 && memcmp(movie.ftyp.data() + 8, "qt  ", 4) == 0;
  return quicktime ? answer_kind_t::quicktime : answer_kind_t::movie;
}

// A table of the prepared movie that a request could not read in full:
// the file changed in place after it was prepared.
int unreadable_tables(int verbosity) {
  MP4_ERROR(verbosity, "%s", "Error: the movie's sample tables cannot be read in full: the file changed since it was prepared\n");
  return 500;
}

// The trimmed-MP4 path: the prepared movie (from the cache when there is
// one), the sample ranges of the query, the moov of those ranges (from the
// cache of written moovs when the same cut was answered before), the body.
// 415 for a file that cannot be opened, parsed or split, for a moov over
// the request's bound, and for an output format other than MP4, which this
// engine does not produce.
int mp4_process_movie(movie_file_t file, movie_cache_t* cache, int verbosity, bucket_t** buckets,
                      mp4_split_options_t const* options, mp4_answer_t* answer) {
  if (options->output_format != OUTPUT_FORMAT_MP4) {
    MP4_ERROR(verbosity, "%s", "Error: only MP4 is produced, not the format asked for\n");
    return 415;
  }
  fd_holder_t opened{-1};
  if (file.fd < 0) {
    struct stat st;
    opened.fd = open_regular(file.path, &st);
    if (opened.fd < 0 || !file_identity_of(opened.fd, &file.identity)) {
      MP4_ERROR(verbosity, "Error: %s cannot be opened as a plain file\n", file.path);
      return 415;
    }
    file.fd = opened.fd;
  }
  bool settled = false;
  std::shared_ptr<prepared_movie_t const> const movie =
      prepared_movie_of(file.fd, file.path, file.filesize, file.identity, cache, verbosity, &settled);
  if (movie->status != 200) {
    // Said again for each request the cached or shared refusal answers.
    if (cache) MP4_ERROR(verbosity, "%s", movie->reason.c_str());
    return movie->status;
  }
  moov_t const* moov = movie->context->moov.get();
  // The slices of the tables the cut needs come from this request's
  // descriptor, the one whose identity matched the prepared movie.
  request_reads_t reads(file.fd, file.identity);
  track_readers_t const tracks = movie->open_tracks(reads.slices);
  cut_key_t key;
  key.identity = movie->identity;
  key.open_mode = OPEN_ALL;
  key.max_moov_size = options->max_moov_size;
  key.start.assign(moov->traks.size(), 0);
  key.end.assign(moov->traks.size(), 0);
  int const split = mp4_split_ranges(moov, tracks.get(), verbosity, key.start.data(), key.end.data(),
                                     &key.window, options);
  if (!reads.whole()) return unreadable_tables(verbosity);
  if (!split) {
    MP4_ERROR(verbosity, "%s", "Error: the range holds no keyframe-aligned samples\n");
    return 415;
  }
  movie_source_t const source = movie->source(verbosity, tracks.get());
  // A moov written from tables that could not be read whole is never
  // kept nor sent.
  auto write = [&]() {
    std::shared_ptr<written_moov_t const> moov;
    if (!write_trimmed_moov(source, key.start.data(), key.end.data(), key.window, key.max_moov_size, &moov) ||
        !reads.whole())
      moov.reset();
    return moov;
  };
  std::shared_ptr<written_moov_t const> const written = cache ? cache->written(key, settled, write) : write();
  if (!reads.whole()) return unreadable_tables(verbosity);
  if (!written) {
    // A request that shared another's failed writing says why too.
    if (cache) MP4_ERROR(verbosity, "%s", "Error: the moov of this cut cannot be written\n");
    return 415;
  }
  append_trimmed_answer(source, written, buckets, options);
  int const adaptive = options->adaptive ? 1 : 0;
  answer->digest = fnv1a(&adaptive, sizeof adaptive, key.kept_digest());
  // An answer whose text samples go as ranges of their own is laid out
  // otherwise than the one range it had been: it gets a tag of its own.
  size_t const pieces = written->media.size();
  if (pieces > 1) answer->digest = fnv1a(&pieces, sizeof pieces, answer->digest);
  answer->kind = kind_of(*movie);
  return 200;
}

// The digest of a body that is not a cut: none for the whole file as it
// stands, else its ranges and the bytes put before them.
uint64_t pass_through_digest(bucket_t const* head, uint64_t filesize) {
  if (head == nullptr) return 0;
  if (head->next == head && head->type == BUCKET_TYPE_FILE && head->offset == 0 && head->size == filesize)
    return 0;
  uint64_t digest = fnv1a(nullptr, 0);
  bucket_t const* bucket = head;
  do {
    if (bucket->type == BUCKET_TYPE_FILE) {
      digest = fnv1a(&bucket->offset, sizeof bucket->offset, digest);
      digest = fnv1a(&bucket->size, sizeof bucket->size, digest);
    } else {
      digest = fnv1a(bucket->buf, static_cast<size_t>(bucket->size), digest);
    }
    bucket = bucket->next;
  } while (bucket != head);
  return digest;
}

int mp4_dispatch(movie_file_t const& file, movie_cache_t* cache, int verbosity, bucket_t** buckets,
                 mp4_split_options_t const* options, mp4_answer_t* answer) {
  if (ends_with(file.path, ".flv") || options->input_format == INPUT_FORMAT_FLV) {
    int const status = mp4_process_flv(file.filesize, verbosity, buckets, options);
    answer->digest = pass_through_digest(*buckets, file.filesize);
    return status;
  }
  if (options->index_lookup) {
    int const status = mp4_process_fragment(file.path, file.filesize, verbosity, buckets, options);
    answer->digest = pass_through_digest(*buckets, file.filesize);
    return status;
  }
  return mp4_process_movie(file, cache, verbosity, buckets, options, answer);
}

int dispatch_safely(movie_file_t const& file, movie_cache_t* cache, int verbosity, bucket_t** buckets,
                    mp4_split_options_t const* options, mp4_answer_t* answer) {
  return answer_guarded(verbosity, buckets, [&] {
    mp4_answer_t made;
    int const status = mp4_dispatch(file, cache, verbosity, buckets, options, &made);
    if (answer != nullptr) *answer = made;
    return status;
  });
}

}  // namespace

int answer_refused(int verbosity, bucket_t** buckets, bool out_of_memory) {
  MP4_ERROR(verbosity, "%s", out_of_memory ? "Error: out of memory\n" : "Error: internal fault\n");
  if (*buckets) buckets_exit(*buckets);
  *buckets = nullptr;
  return 500;
}

std::shared_ptr<prepared_movie_t const> prepared_movie_of(int fd, char const* path, uint64_t filesize,
                                                          file_identity_t const& identity, movie_cache_t* cache,
                                                          int verbosity, bool* settled) {
  // Judged by the times before the read and the identity after it: a
  // file that may have changed under the read serves its own request (and
  // those that shared its preparation), never later ones.
  auto prepare = [&] {
    int64_t const read_at = wall_clock_ns();
    movie_cache_t::preparation_t made;
    made.movie = prepare_movie(fd, path, filesize, identity, OPEN_ALL, verbosity);
    made.settled = cache && file_settled(fd, identity, read_at, cache->settled_ns());
    MP4_INFO(verbosity, "prepared %s: %llu bytes, %s\n", path, static_cast<unsigned long long>(made.movie->bytes),
             made.settled ? "settled" : "changed too recently to be kept");
    return made;
  };
  *settled = false;
  return cache ? cache->movie({identity, OPEN_ALL}, prepare, settled) : prepare().movie;
}

int mp4_process(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                mp4_split_options_t const* options) {
  return dispatch_safely({filename, filesize, -1, {}}, nullptr, verbosity, buckets, options, nullptr);
}

int mp4_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity, bucket_t** buckets,
                     mp4_split_options_t const* options, mp4_answer_t* answer) {
  return dispatch_safely({file.path, file.identity.size, file.fd, file.identity}, cache, verbosity, buckets,
                         options, answer);
}
