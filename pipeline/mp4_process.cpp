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
#include <optional>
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

std::optional<refusal_t> mp4_process_flv(uint64_t filesize, bucket_t** buckets,
                                         mp4_split_options_t const* options) {
  int64_t const start = options->start_offset;
  // Offset 0 is the whole file, even an empty one; any other offset must
  // name a byte of the file.
  if (start < 0 || (start != 0 && static_cast<uint64_t>(start) >= filesize))
    return refused(refusal_kind_t::forbidden, "the FLV offset lies outside the file");
  uint64_t const offset = static_cast<uint64_t>(start);
  if (offset != 0) bucket_insert_tail(buckets, bucket_init_memory(flv_header, sizeof flv_header));
  bucket_insert_tail(buckets, bucket_init_file(offset, filesize - offset));
  return std::nullopt;
}

struct fd_holder_t {
  int fd;
  ~fd_holder_t() {
    if (fd >= 0) close(fd);
  }
};

// Scans the index for the first record with the key: one file bucket, or
// not found when no record matches or the record's range is not inside the
// media file, internal when the index cannot be read. The index is read,
// not mapped: another process may truncate it meanwhile, and a read then
// ends early where a mapping would fault.
std::optional<refusal_t> scan_fragment_index(int fd, uint64_t index_size, uint64_t filesize,
                                             bucket_t** buckets, uint64_t key) {
  std::vector<unsigned char> records(index_read_size);
  // A trailing partial record is not a record.
  uint64_t const records_end = index_size / index_record_size * index_record_size;
  for (uint64_t position = 0; position < records_end;) {
    size_t const wanted = static_cast<size_t>(std::min<uint64_t>(records_end - position, index_read_size));
    ssize_t const got = pread(fd, records.data(), wanted, static_cast<off_t>(position));
    if (got < 0)
      return refused(refusal_kind_t::internal, "the fragment index cannot be read: %s", strerror(errno));
    if (got == 0) break;  // the file is shorter now than it was
    size_t const whole = static_cast<size_t>(got) / index_record_size * index_record_size;
    for (cursor_t cursor(records.data(), whole); cursor.has(index_record_size);) {
      uint64_t const record_key = cursor.u64();
      uint64_t const offset = cursor.u64();
      uint64_t const size = cursor.u64();
      if (record_key != key) continue;
      if (!range_in_file(offset, size, filesize))
        return refused(refusal_kind_t::not_found, "the fragment's range lies outside the movie");
      bucket_insert_tail(buckets, bucket_init_file(offset, size));
      return std::nullopt;
    }
    if (whole == 0) break;
    position += whole;
  }
  return refused(refusal_kind_t::not_found, "no fragment of the index has the key");
}

// The index of a movie lies beside it: "<movie>.<number>.rxs". A key asked
// of a movie without one (no file, an empty one, not a plain file) is not
// there, whatever the movie is.
std::optional<refusal_t> mp4_process_fragment(char const* filename, uint64_t filesize, bucket_t** buckets,
                                              mp4_split_options_t const* options) {
  std::string const index_filename =
      std::string(filename) + "." + std::to_string(options->index_number) + ".rxs";
  // A name the system cannot open is refused, never cut to another file.
  if (index_filename.size() >= PATH_MAX)
    return refused(refusal_kind_t::not_found,
                   "the fragment index name is %zu bytes long, the system takes fewer than %d",
                   index_filename.size(), PATH_MAX);
  struct stat st;
  fd_holder_t index{open_regular(index_filename.c_str(), &st)};
  uint64_t const index_size = index.fd < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  if (index_size == 0) return refused(refusal_kind_t::not_found, "the movie has no fragment index");
  if (index_size > FRAGMENT_INDEX_MAX_BYTES)
    return refused(refusal_kind_t::not_found, "the fragment index takes %llu bytes, at most %llu are scanned",
                   static_cast<unsigned long long>(index_size),
                   static_cast<unsigned long long>(FRAGMENT_INDEX_MAX_BYTES));
  return scan_fragment_index(index.fd, index_size, filesize, buckets,
                             static_cast<uint64_t>(options->fragment_key));
}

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

// The trimmed-MP4 path: the request's movie (prepared once, from the cache
// when there is one), the sample ranges of the query, the moov of those
// ranges (from the cache of written moovs when the same cut was answered
// before), the body. Unsupported media for a file that cannot be parsed or
// split, for a moov over the request's bound, and for an output format
// other than MP4, which this engine does not produce. A file not open yet
// (fd -1: asked for by name) is opened here, for the movie's road only.
reply_t mp4_process_movie(media_file_t file, movie_cache_t* cache, int verbosity,
                          mp4_split_options_t const* options) {
  if (options->output_format != OUTPUT_FORMAT_MP4)
    return refused(refusal_kind_t::unsupported_media, "only MP4 is produced, not the format asked for");
  fd_holder_t opened{-1};
  if (file.fd < 0) {
    uint64_t const filesize = file.identity.size;
    struct stat st;
    opened.fd = open_regular(file.path, &st);
    if (opened.fd < 0 || !file_identity_of(opened.fd, &file.identity))
      return refused(refusal_kind_t::unsupported_media, "%s cannot be opened as a plain file", file.path);
    file.identity.size = filesize;
    file.fd = opened.fd;
  }
  request_movie_t movie(file, cache, verbosity);
  if (refusal_t const* refusal = movie.refusal()) return *refusal;
  if (std::optional<refusal_t> refusal = movie.split(options)) return std::move(*refusal);
  kept_ranges_t const& kept = movie.kept();
  cut_key_t key;
  key.identity = movie.prepared().identity;
  key.open_mode = OPEN_ALL;
  key.max_moov_size = options->max_moov_size;
  key.start = kept.start;
  key.end = kept.end;
  key.window = kept.window;
  movie_source_t const source = movie.source();
  // A moov written from tables that could not be read whole is never
  // kept nor sent.
  mp4_failure_t failure;
  auto write = [&]() {
    std::shared_ptr<written_moov_t const> moov;
    if (!write_trimmed_moov(source, key.start.data(), key.end.data(), key.window, key.max_moov_size, &moov,
                            &failure) ||
        !movie.whole())
      moov.reset();
    return moov;
  };
  std::shared_ptr<written_moov_t const> const written =
      cache ? cache->written(key, movie.settled(), write) : write();
  if (!movie.whole()) return request_movie_t::torn();
  // A request that shared another's failed writing has no reason of its own.
  if (!written)
    return refused(refusal_kind_t::unsupported_media, "%s",
                   failure.reason_or("the moov of this cut cannot be written"));
  answer_t answer;
  append_trimmed_answer(source, written, answer.body.list(), options);
  int const adaptive = options->adaptive ? 1 : 0;
  answer.digest = fnv1a(&adaptive, sizeof adaptive, key.kept_digest());
  // An answer whose text samples go as ranges of their own is laid out
  // otherwise than the one range it had been: it gets a tag of its own.
  size_t const pieces = written->media.size();
  if (pieces > 1) answer.digest = fnv1a(&pieces, sizeof pieces, answer.digest);
  answer.kind = kind_of(movie.prepared());
  answer.content_type = movie_content_type(answer.kind);
  return answer;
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

// A body that is the file's own bytes (FLV, a fragment), or why not.
reply_t pass_through(std::optional<refusal_t> refusal, answer_t answer, uint64_t filesize) {
  if (refusal) return std::move(*refusal);
  answer.digest = pass_through_digest(answer.body.head(), filesize);
  return answer;
}

reply_t mp4_dispatch(media_file_t const& file, movie_cache_t* cache, int verbosity,
                     mp4_split_options_t const* options) {
  uint64_t const filesize = file.identity.size;
  answer_t answer;
  if (ends_with(file.path, ".flv") || options->input_format == INPUT_FORMAT_FLV) {
    std::optional<refusal_t> refusal = mp4_process_flv(filesize, answer.body.list(), options);
    return pass_through(std::move(refusal), std::move(answer), filesize);
  }
  if (options->index_lookup) {
    std::optional<refusal_t> refusal = mp4_process_fragment(file.path, filesize, answer.body.list(), options);
    return pass_through(std::move(refusal), std::move(answer), filesize);
  }
  return mp4_process_movie(file, cache, verbosity, options);
}

}  // namespace

reply_t reply_refused(bool out_of_memory) noexcept {
  // Short texts: made without allocating.
  return refusal_t{refusal_kind_t::internal, out_of_memory ? "out of memory" : "internal fault"};
}

reply_t mp4_process(char const* filename, uint64_t filesize, int verbosity,
                    mp4_split_options_t const* options) {
  media_file_t file{filename, -1, {}};
  file.identity.size = filesize;
  return reply_guarded([&] { return mp4_dispatch(file, nullptr, verbosity, options); });
}

reply_t mp4_process_file(media_file_t const& file, movie_cache_t* cache, int verbosity,
                         mp4_split_options_t const* options) {
  return reply_guarded([&] { return mp4_dispatch(file, cache, verbosity, options); });
}
