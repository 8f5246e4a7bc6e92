// The request driver: the method and the movie, query string to options,
// the pipeline's bucket list to a brigade, the response headers around it,
// and the error log: the engine's trace at the module's LogLevel, one line
// for each refusal.
#include "mod_lumbrel.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "answer.h"
#include "apr_buckets.h"
#include "camera_index.h"
#include "apr_file_info.h"
#include "apr_file_io.h"
#include "apr_portable.h"
#include "apr_strings.h"
#include "apr_time.h"
#include "gathered_ranges.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "movie_cache.h"
#include "recording_ranges.h"
#include "mp4_io.h"
#include "mp4_process.h"
#include "stream_process.h"
#include "timeline_process.h"
#include "util_filter.h"
#ifdef LUMBREL_PICTURES
#include "picture_decoders.h"
#include "picture_process.h"
#endif

extern "C" {
APLOG_USE_MODULE(example);
}

namespace {

// The process's prepared movies and written moovs, made in child_init (null
// before, or when it could not be made: then each request prepares its own).
movie_cache_t* movie_cache = nullptr;
// The process's camera indexes, made in child_init as the cache is.
camera_indexes_t* camera_indexes = nullptr;

char const version_header[] = "X-Mod-Lumbrel";
char const version_value[] = "version=2.2.7";

// The server answers an error with a fresh set of headers; the version
// header is carried over so that every answer of the module shows it.
int answer_status(request_rec* r, int status) {
  apr_table_unset(r->headers_out, version_header);
  apr_table_set(r->err_headers_out, version_header, version_value);
  return status;
}

// A declined request is left to the server's other handlers as if the
// module had never seen it.
int decline(request_rec* r) {
  apr_table_unset(r->headers_out, version_header);
  return DECLINED;
}

// What the server knows of the file actually opened, from its identity,
// so that the validators describe the bytes served, not whatever the URI
// maps to.
apr_finfo_t served_file_info(file_identity_t const& identity) {
  apr_finfo_t info{};
  info.valid = APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_INODE | APR_FINFO_DEV;
  info.filetype = APR_REG;
  info.size = static_cast<apr_off_t>(identity.size);
  info.mtime = static_cast<apr_time_t>(identity.mtime_ns / 1000);
  info.inode = static_cast<apr_ino_t>(identity.inode);
  info.device = static_cast<apr_dev_t>(identity.device);
  return info;
}

bool range_in_file(uint64_t offset, uint64_t size, uint64_t filesize) {
  return offset <= filesize && size <= filesize - offset;
}

// The destroy of a bucket type whose data, a T, its copies share.
template <class T>
void destroy_shared_data(void* data) {
  auto* shared = static_cast<T*>(data);
  if (apr_bucket_shared_destroy(shared)) {
    shared->~T();
    apr_bucket_free(shared);
  }
}

// A bucket over bytes the engine shares between answers (a written moov):
// the brigade refers to them, holding a reference, instead of copying them.
struct shared_bucket_data_t {
  apr_bucket_refcount refcount;
  shared_bytes_t bytes;
};

apr_status_t shared_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  auto const* shared = static_cast<shared_bucket_data_t const*>(b->data);
  *str = reinterpret_cast<char const*>(shared->bytes->data()) + b->start;
  *len = b->length;
  return APR_SUCCESS;
}

// The bytes live as long as the bucket, whatever pool goes: setting it
// aside needs nothing.
apr_bucket_type_t const shared_bucket_type = {
    "LUMBREL_SHARED",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    destroy_shared_data<shared_bucket_data_t>,
    shared_bucket_read,
    apr_bucket_setaside_noop,
    apr_bucket_shared_split,
    apr_bucket_shared_copy,
};

// A bucket of type over a new T made of value, which its copies share;
// null when the allocator has no room.
template <class T, class V>
apr_bucket* shared_bucket(apr_bucket_alloc_t* list, apr_bucket_type_t const* type, V const& value,
                          apr_size_t length) {
  void* room = apr_bucket_alloc(sizeof(T), list);
  auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list));
  if (room == nullptr || b == nullptr) {
    if (room) apr_bucket_free(room);
    if (b) apr_bucket_free(b);
    return nullptr;
  }
  APR_BUCKET_INIT(b);
  b->free = apr_bucket_free;
  b->list = list;
  b = apr_bucket_shared_make(b, new (room) T{{0}, value}, 0, length);
  b->type = type;
  return b;
}

bool insert_shared(apr_bucket_brigade* bb, shared_bytes_t const& bytes) {
  apr_bucket* b = shared_bucket<shared_bucket_data_t>(bb->bucket_alloc, &shared_bucket_type, bytes,
                                                      static_cast<apr_size_t>(bytes->size()));
  if (b != nullptr) APR_BRIGADE_INSERT_TAIL(bb, b);
  return b != nullptr;
}

// Bytes the engine makes for each stretch sent (an export's moov of
// millions of samples): a bucket makes its first stretch into memory when
// read, the rest stays to be made; a Range answer splits it unread, so
// only the stretches asked for are made. A stretch that cannot be made
// fails the read: the answer ends short of its announced length.
struct generated_bucket_data_t {
  apr_bucket_refcount refcount;
  generated_t bytes;
};

constexpr apr_size_t generated_stretch = 256 << 10;
// The answer's first stretch is small, so that its headers and first
// bytes leave before the rest of the moov is made.
constexpr apr_size_t generated_first_stretch = 16 << 10;

bool generated_fill(void* data, apr_off_t at, apr_size_t n, char* out) {
  auto const* generated = static_cast<generated_bucket_data_t const*>(data);
  return generated->bytes->write(static_cast<uint64_t>(at), n, reinterpret_cast<unsigned char*>(out));
}

apr_status_t generated_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  apr_size_t const stretch = b->start == 0 ? generated_first_stretch : generated_stretch;
  return read_first_stretch(b, std::min(b->length, stretch), generated_fill,
                            destroy_shared_data<generated_bucket_data_t>, str, len);
}

apr_bucket_type_t const generated_bucket_type = {
    "LUMBREL_GENERATED",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    destroy_shared_data<generated_bucket_data_t>,
    generated_bucket_read,
    apr_bucket_setaside_noop,
    apr_bucket_shared_split,
    apr_bucket_shared_copy,
};

bool insert_generated(apr_bucket_brigade* bb, bucket_t const& bucket) {
  apr_bucket* b = shared_bucket<generated_bucket_data_t>(bb->bucket_alloc, &generated_bucket_type, bucket.generated, 0);
  if (b == nullptr) return false;
  // b is the record its copies share, none of the brigade.
  bool const inserted = insert_copies(bb, b, bucket.offset, bucket.size);
  apr_bucket_destroy(b);
  return inserted;
}

// How much of a file bucket is read at once where sendfile is off:
// ReadBufferSize when it is set, else a size that suits video (the
// server's 8 KB default makes a long body cost a read per 8 KB).
constexpr apr_size_t video_read_size = 128 << 10;

apr_size_t file_read_size(request_rec* r) {
  auto const* core = static_cast<core_dir_config const*>(ap_get_core_module_config(r->per_dir_config));
  return core->read_buf_size != 0 ? core->read_buf_size : video_read_size;
}

// The ranges of one opened file, read through sendfile or read(), never
// through a mapping: another process may truncate the movie, and a mapped
// page past its new end would kill the worker.
//
// Every range shares one file record. The server sets a record aside for
// a slow client by moving its file into a longer-lived pool; a record of
// each range's own moved the one descriptor into as many cleanups there,
// and the first to run closed it under the ranges still to be sent (the
// answer then ended short).
class file_ranges_t {
 public:
  file_ranges_t(apr_file_t* file, apr_size_t read_size, apr_pool_t* pool, apr_bucket_alloc_t* list)
      : record_(apr_bucket_file_create(file, 0, 0, pool, list)) {
    apr_bucket_file_enable_mmap(record_, 0);
    apr_bucket_file_set_buf_size(record_, read_size);
  }
  ~file_ranges_t() { apr_bucket_destroy(record_); }
  file_ranges_t(file_ranges_t const&) = delete;
  file_ranges_t& operator=(file_ranges_t const&) = delete;

  // Appends [offset, offset + size).
  bool insert(apr_bucket_brigade* bb, uint64_t offset, uint64_t size) {
    return insert_copies(bb, record_, offset, size);
  }

 private:
  apr_bucket* record_;  // no bucket of the brigade: the record they share
};

// A written moov held in a sealed memory file goes out as a file bucket,
// as the movie's bytes do: the server sets it aside without a copy and
// writes it as a slow client reads, without holding a worker thread. It
// is opened anew for the request (its own file offset, as the server reads
// with seek and read; its own descriptor, which lives as long as the
// bucket in whatever pool the bucket is set aside into, and keeps the
// memory file alive after the cache let it go).
bool insert_sealed(apr_bucket_brigade* bb, sealed_bytes_t const& bytes, apr_int32_t sendfile,
                   apr_size_t read_size, apr_pool_t* pool) {
  char const* path = apr_psprintf(pool, "/proc/self/fd/%d", bytes.fd());
  apr_file_t* file = nullptr;
  if (apr_file_open(&file, path, APR_FOPEN_READ | sendfile, APR_OS_DEFAULT, pool) != APR_SUCCESS)
    return false;
  return file_ranges_t(file, read_size, pool, bb->bucket_alloc).insert(bb, 0, bytes.size());
}

// Copies the small memory buckets, refers to the shared ones and to the
// file ranges (runs of small ones gathered; those of the answer's other
// files opened as they are read); false when the brigade refused a write
// or a range does not lie inside its file (the body would then end short
// of its announced length). file null: the answer names no range of the
// request's movie.
bool fill_brigade(request_rec* r, apr_bucket_brigade* bb, answer_t const& answer, apr_file_t* file,
                  media_file_t const& media, apr_int32_t sendfile, uint64_t* total) {
  bucket_t const* head = answer.body.head();
  uint64_t const filesize = media.identity.size;
  uint64_t const max_total = static_cast<uint64_t>(INT64_MAX);
  apr_size_t const read_size = file_read_size(r);
  // Where the server reads every range anyway, any that fits is gathered.
  uint64_t const gather_below = sendfile != 0 ? GATHER_SENDFILE_BELOW : GATHER_MAX_BYTES;
  std::optional<file_ranges_t> movie;
  if (file != nullptr) movie.emplace(file, read_size, r->pool, bb->bucket_alloc);
  recording_ranges_t others(answer.files, read_size, bb->bucket_alloc);
  std::vector<file_range_t> run;
  uint64_t run_bytes = 0;
  auto flush = [&] {
    bool const ok = run.empty()      ? true
                    : run.size() == 1 ? movie->insert(bb, run[0].offset, run[0].size)
                                      : insert_gathered(bb, media.fd, media.identity, run.data(), run.size());
    run.clear();
    run_bytes = 0;
    return ok;
  };
  *total = 0;
  if (head == nullptr) return true;
  bucket_t const* bucket = head;
  do {
    if (bucket->size > max_total - *total) return false;
    if (bucket->type == BUCKET_TYPE_FILE && bucket->file != 0) {
      if (!flush() || !others.insert(bb, bucket->file, bucket->offset, bucket->size)) return false;
    } else if (bucket->type == BUCKET_TYPE_GENERATED) {
      if (!flush() || !bucket->generated || !insert_generated(bb, *bucket)) return false;
    } else if (bucket->type == BUCKET_TYPE_FILE) {
      if (!movie || !range_in_file(bucket->offset, bucket->size, filesize)) return false;
      if (bucket->size >= gather_below) {
        if (!flush() || !movie->insert(bb, bucket->offset, bucket->size)) return false;
      } else if (bucket->size != 0) {
        if (run_bytes + bucket->size > GATHER_MAX_BYTES && !flush()) return false;
        run.push_back({bucket->offset, bucket->size});
        run_bytes += bucket->size;
      }
    } else if (!flush()) {
      return false;
    } else if (bucket->shared) {
      // Without procfs the memory file cannot be opened anew: its bytes
      // are referred to in memory instead.
      if (bucket->size != 0 &&
          (bucket->shared->fd() < 0 || !insert_sealed(bb, *bucket->shared, sendfile, read_size, r->pool)) &&
          !insert_shared(bb, bucket->shared))
        return false;
    } else if (bucket->size != 0 &&
               (bucket->buf == nullptr ||
                apr_brigade_write(bb, nullptr, nullptr, reinterpret_cast<char const*>(bucket->buf),
                                  static_cast<apr_size_t>(bucket->size)) != APR_SUCCESS)) {
      return false;
    }
    *total += bucket->size;
    bucket = bucket->next;
  } while (bucket != head);
  return flush();
}

// The last byte of every stretch of the movie an answer sends (the whole
// body's, or each range's of a Range answer, which the server's byte-range
// filter cuts before this filter sees the body): read only once every
// byte before it has left, and only while the movie is still the version
// the answer was made from. A movie truncated or rewritten while it was
// sent fails the read, so the answer ends short of its announced length
// and the client knows it is not whole. Each checked byte holds its own
// descriptor of the movie, so that it stays valid in whatever pool the
// server sets the bucket aside into.
struct checked_byte_t {
  apr_bucket_refcount refcount;
  int fd;
  apr_off_t offset;
  file_identity_t identity;
};

void checked_byte_destroy(void* data) {
  auto* checked = static_cast<checked_byte_t*>(data);
  if (!apr_bucket_shared_destroy(checked)) return;
  close(checked->fd);
  apr_bucket_free(checked);
}

apr_status_t checked_byte_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  auto* checked = static_cast<checked_byte_t*>(b->data);
  char byte = 0;
  if (!content_unchanged(checked->fd, checked->identity) || pread(checked->fd, &byte, 1, checked->offset) != 1)
    return APR_EGENERAL;
  char* copy = static_cast<char*>(apr_bucket_alloc(1, b->list));
  *copy = byte;
  checked_byte_destroy(checked);
  apr_bucket_heap_make(b, copy, 1, apr_bucket_free);
  *str = copy;
  *len = 1;
  return APR_SUCCESS;
}

apr_bucket_type_t const checked_byte_type = {
    "LUMBREL_CHECKED_BYTE",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    checked_byte_destroy,
    checked_byte_read,
    apr_bucket_setaside_noop,
    apr_bucket_shared_split,
    apr_bucket_shared_copy,
};

// What the filter checks against: the request's movie and its identity.
struct checked_movie_t {
  apr_file_t* file;
  int fd;
  file_identity_t identity;
};

ap_filter_rec_t* checked_byte_filter = nullptr;

bool is_movie_bucket(apr_bucket const* e, apr_bucket_brigade const* bb, checked_movie_t const& movie) {
  return e != APR_BRIGADE_SENTINEL(bb) && APR_BUCKET_IS_FILE(e) &&
         static_cast<apr_bucket_file const*>(e->data)->fd == movie.file;
}

// Replaces the last byte of each run of the movie's file buckets (a run
// ends before any other bucket, and at the end of the brigade) with a
// checked byte.
apr_status_t check_last_bytes(ap_filter_t* f, apr_bucket_brigade* bb) {
  auto const& movie = *static_cast<checked_movie_t const*>(f->ctx);
  for (apr_bucket* e = APR_BRIGADE_FIRST(bb); e != APR_BRIGADE_SENTINEL(bb); e = APR_BUCKET_NEXT(e)) {
    if (!is_movie_bucket(e, bb, movie) || e->length == 0 || is_movie_bucket(APR_BUCKET_NEXT(e), bb, movie))
      continue;
    if (e->length > 1) {
      apr_status_t const split = apr_bucket_split(e, e->length - 1);
      if (split != APR_SUCCESS) return split;
      e = APR_BUCKET_NEXT(e);
    }
    int const fd = dup(movie.fd);
    if (fd < 0) return APR_FROM_OS_ERROR(errno);
    auto* checked = static_cast<checked_byte_t*>(apr_bucket_alloc(sizeof(checked_byte_t), bb->bucket_alloc));
    *checked = {{0}, fd, e->start, movie.identity};
    auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), bb->bucket_alloc));
    APR_BUCKET_INIT(b);
    b->free = apr_bucket_free;
    b->list = bb->bucket_alloc;
    b = apr_bucket_shared_make(b, checked, 0, 1);
    b->type = &checked_byte_type;
    APR_BUCKET_INSERT_BEFORE(e, b);
    apr_bucket_delete(e);
    e = b;
  }
  return ap_pass_brigade(f->next, bb);
}

// A picture's Cache-Control (LumbrelPictureMaxAge), set after mod_expires
// had its say (its filter runs before this one): where it set a lifetime
// for the type, that one stands. Refusals keep none.
ap_filter_rec_t* picture_max_age_filter = nullptr;

apr_status_t set_picture_max_age(ap_filter_t* f, apr_bucket_brigade* bb) {
  bool const answered = f->r->status == HTTP_OK || f->r->status == HTTP_PARTIAL_CONTENT;
  if (answered && apr_table_get(f->r->headers_out, "Cache-Control") == nullptr &&
      apr_table_get(f->r->err_headers_out, "Cache-Control") == nullptr)
    apr_table_setn(f->r->headers_out, "Cache-Control", static_cast<char const*>(f->ctx));
  ap_remove_output_filter(f);
  return ap_pass_brigade(f->next, bb);
}

// A cut's tag is the file's with a digest of what the cut keeps, so that
// no two different bodies of one file share a tag; the file as it stands
// keeps the file's own tag.
void set_validators(request_rec* r, apr_finfo_t const& served, uint64_t digest) {
  r->finfo = served;
  ap_update_mtime(r, served.mtime);
  ap_set_last_modified(r);
  if (digest != 0) r->vlist_validator = apr_psprintf(r->pool, "\"%016" APR_UINT64_T_HEX_FMT "\"", digest);
  ap_set_etag(r);
  // The server cuts the last character of the merged validator, which
  // leaves the tag without its closing quote; clients drop such tags.
  char const* etag = apr_table_get(r->headers_out, "ETag");
  size_t const length = etag == nullptr ? 0 : strlen(etag);
  if (length > 1 && etag[length - 1] != '"')
    apr_table_setn(r->headers_out, "ETag", apr_pstrcat(r->pool, etag, "\"", nullptr));
}

// A failed pass has either been answered by a filter already or lost its
// client; neither leaves anything for the server to send.
int passed_status(request_rec* r, apr_status_t rv) {
  if (rv == APR_SUCCESS) return OK;
  if (rv == AP_FILTER_ERROR || r->connection->aborted) return AP_FILTER_ERROR;
  return HTTP_INTERNAL_SERVER_ERROR;
}

// How serve_request ends: a status the server answers (OK, DECLINED, 304,
// a pass that failed) or a refusal, which the driver logs and answers.
struct outcome_t {
  outcome_t(int status) : status(status) {}                      // NOLINT: either one
  outcome_t(refusal_t refusal) : refusal(std::move(refusal)) {}  // NOLINT
  int status = OK;
  std::optional<refusal_t> refusal;
};

// The streaming resource the URL names below the movie: the path info
// after a mapped movie ("/master.m3u8", one name), or the URL's last name
// below a location's movie; NONE for anything else.
stream_name_t streaming_name(request_rec const* r, lumbrel_movie_t const& movie) {
  if (movie.kind == lumbrel_movie_t::MAPPED) {
    char const* info = r->path_info;
    return info != nullptr && info[0] == '/' ? parse_stream_name(info + 1) : stream_name_t{};
  }
  char const* last = r->uri != nullptr ? strrchr(r->uri, '/') : nullptr;
  return last != nullptr ? parse_stream_name(last + 1) : stream_name_t{};
}

// What makes an answer's body once the request's conditions hold (a
// picture still to be decoded); empty when the answer has its body.
using late_body_t = std::function<reply_t(answer_t)>;

// A picture of the movie (pictures/), or 404 where they are not built in;
// *late: the decode its body waits for, if any.
reply_t picture_reply(media_file_t const& media, int verbosity, stream_name_t const& name, char const* args,
                      mp4_split_options_t const& options, late_body_t* late) {
#ifdef LUMBREL_PICTURES
  std::optional<pending_picture_t> pending;
  reply_t reply =
      picture_process_file(media, movie_cache, verbosity, name, args, &options, lumbrel_picture_pool(), &pending);
  if (pending) {
    *late = [job = std::make_shared<pending_picture_t>(std::move(*pending))](answer_t answer) {
      return make_picture(std::move(answer), std::move(*job), lumbrel_picture_pool());
    };
  }
  return reply;
#else
  (void)media, (void)verbosity, (void)name, (void)args, (void)options, (void)late;
  return refused(refusal_kind_t::not_found, "pictures are not built into this module");
#endif
}

// Whether the picture decoders run (the storyboards can be listed).
bool pictures_served() {
#ifdef LUMBREL_PICTURES
  return !lumbrel_picture_pool().socket_path.empty();
#else
  return false;
#endif
}

// The movie this location serves; null when the request is not one the
// module answers from the file the server mapped (no file, a directory,
// or a path beyond a file that names no streaming resource).
char const* chosen_movie(request_rec* r, lumbrel_movie_t const& movie, bool streaming) {
  switch (movie.kind) {
    case lumbrel_movie_t::PATH:
      return movie.path;
    case lumbrel_movie_t::MAPPED:
      if (r->filename == nullptr || r->finfo.filetype == APR_NOFILE || r->finfo.filetype == APR_DIR)
        return nullptr;
      if (!streaming && r->path_info != nullptr && r->path_info[0] != '\0') return nullptr;
      return r->filename;
    case lumbrel_movie_t::BUILT_IN:
    default:
      return LUMBREL_MEDIA_PATH;
  }
}

// An answer made of several files is tagged by its digest alone and
// dated by its newest file.
void set_files_validators(request_rec* r, answer_t const& answer) {
  int64_t newest = 0;
  for (answer_file_t const& f : answer.files) newest = std::max(newest, f.identity.mtime_ns);
  if (newest != 0) {
    ap_update_mtime(r, static_cast<apr_time_t>(newest / 1000));
    ap_set_last_modified(r);
  }
  apr_table_setn(r->headers_out, "ETag", apr_psprintf(r->pool, "\"%016" APR_UINT64_T_HEX_FMT "\"", answer.digest));
}

// The answer handed to the server: its type, validators and headers, the
// request's conditions, then its body as a brigade and its length. file
// null: the answer reads only its own files (answer_t::files).
outcome_t send_answer(request_rec* r, answer_t& answer, apr_file_t* file, media_file_t const& media,
                      apr_int32_t sendfile, late_body_t const& late = late_body_t()) {
  ap_set_content_type(r, answer.content_type);
  if (answer.digest_is_tag)
    set_files_validators(r, answer);
  else
    set_validators(r, served_file_info(media.identity), answer.digest);
  for (answer_header_t const& h : answer.headers)
    apr_table_set(r->headers_out, h.name.c_str(), h.value.c_str());
  apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");

  int const conditions = ap_meets_conditions(r);
  // A 304 keeps the response headers; any other refusal is an error page.
  if (conditions == HTTP_NOT_MODIFIED) return conditions;
  if (conditions != OK)
    return refused(refusal_kind_of_status(conditions), "the request's preconditions do not hold");
  if (late) {
    reply_t made = late(std::move(answer));
    if (!made.answered()) {
      // A refusal carries none of the validators of the answer it replaces.
      apr_table_unset(r->headers_out, "ETag");
      apr_table_unset(r->headers_out, "Last-Modified");
      return made.refusal();
    }
    answer = std::move(made.answer());
  }

  apr_bucket_brigade* bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  uint64_t total = 0;
  if (bb == nullptr || !fill_brigade(r, bb, answer, file, media, sendfile, &total))
    return refused(refusal_kind_t::internal, "the answer cannot be handed to the server");
  answer.body.clear();
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
  // With sendfile the kernel sends pages, not copies: a check of the last
  // byte could not see a change, and is left out.
  if (sendfile == 0 && file != nullptr) {
    auto* checked = static_cast<checked_movie_t*>(apr_palloc(r->pool, sizeof(checked_movie_t)));
    *checked = {file, media.fd, media.identity};
    ap_add_output_filter_handle(checked_byte_filter, checked, r, r->connection);
  }
  ap_set_content_length(r, static_cast<apr_off_t>(total));
  int const passed = passed_status(r, ap_pass_brigade(r->output_filters, bb));
  if (passed == HTTP_INTERNAL_SERVER_ERROR)
    return refused(refusal_kind_t::internal, "the output filters refused the answer");
  return passed;
}

// GET (and HEAD, which the server runs as a GET) only: the answer is a
// movie or a listing; nothing is stored, replaced or described here.
// The server builds Allow (GET and HEAD, with its own TRACE) from these.
bool get_only(request_rec* r) {
  r->allowed |= AP_METHOD_BIT << M_GET;
  ap_allow_standard_methods(r, REPLACE_ALLOW, M_GET, -1);
  return r->method_number == M_GET;
}

outcome_t serve_movie(request_rec* r, char const* path, stream_request_t const* stream,
                      mp4_split_options_t const& options, int verbosity, recording_resource_t const* listed);

// A picture's lifetime (LumbrelPictureMaxAge), set after mod_expires had
// its say.
void add_picture_max_age(request_rec* r, lumbrel_streaming_t const& streaming) {
  ap_add_output_filter_handle(picture_max_age_filter, apr_psprintf(r->pool, "max-age=%u", streaming.picture_max_age),
                              r, r->connection);
}

// *chosen: the movie the request asked for, once it is known (for the log).
outcome_t serve_request(request_rec* r, lumbrel_movie_t const& movie, bool exact_cuts, uint64_t max_moov_size,
                        lumbrel_streaming_t const& streaming, int verbosity, char const** chosen) {
  if (!get_only(r)) return refused(refusal_kind_t::method_not_allowed, "only GET and HEAD are answered");

  stream_request_t stream;
  stream.name = streaming_name(r, movie);
  bool const picture = is_picture_name(stream.name);
  if (!streaming.on && !picture) stream.name = stream_name_t{};
  bool const streamed = stream.name.kind != stream_name_t::NONE;
  stream.segment_ms = streaming.segment_ms;
  stream.storyboards = streaming.storyboards && pictures_served();
  char const* const path = chosen_movie(r, movie, streamed);
  if (path == nullptr) return decline(r);
  *chosen = path;
  mp4_split_options_t options;
  options.exact_cut = exact_cuts ? 1 : 0;  // the query may say otherwise
  options.max_moov_size = max_moov_size;
  // The query decides before the file is looked at.
  if (r->args != nullptr &&
      !mp4_split_options_set(&options, r->args, static_cast<unsigned int>(strlen(r->args))))
    return refused(refusal_kind_t::forbidden,
                   "the query is refused: start and end must lie inside [vbegin, vend]");
  if (picture) add_picture_max_age(r, streaming);
  return serve_movie(r, path, streamed ? &stream : nullptr, options, verbosity, nullptr);
}

// Whether the opened file is the version a camera's index saw (or, for one
// that may grow, that version grown).
bool is_listed_version(file_identity_t const& opened, recording_resource_t const& listed) {
  if (listed.may_grow) return opened.size >= listed.identity.size;
  return same_content(opened, listed.identity);
}

// The answer of one movie file: a cut, or the streaming resource *stream
// names (null: none). listed: the recording of a camera the answer must be
// made from (null: whatever the file is now); another version is a 404, as
// a file gone would be.
outcome_t serve_movie(request_rec* r, char const* path, stream_request_t const* stream,
                      mp4_split_options_t const& options, int verbosity, recording_resource_t const* listed) {
  // Opened once, for everything the request reads: without waiting on a
  // pipe put there since, and marked for sendfile where EnableSendfile is
  // On (as Apache's own handler does: the kernel then sends the page
  // cache's pages, so a movie truncated in place while it is sent can
  // reach the client with zeros that no check here can see; with it Off
  // the bytes are read, and the last-byte check ends such a body short).
  apr_file_t* file = nullptr;
  core_dir_config const* core =
      static_cast<core_dir_config const*>(ap_get_core_module_config(r->per_dir_config));
  apr_int32_t const flags = APR_FOPEN_READ | APR_FOPEN_NONBLOCK |
                            (core->enable_sendfile == ENABLE_SENDFILE_ON ? APR_FOPEN_SENDFILE_ENABLED : 0);
  apr_status_t const opened = apr_file_open(&file, path, flags, APR_OS_DEFAULT, r->pool);
  if (APR_STATUS_IS_ENOENT(opened) || APR_STATUS_IS_ENOTDIR(opened)) return decline(r);  // no movie there
  if (opened != APR_SUCCESS) {
    char error[120];
    apr_strerror(opened, error, sizeof error);
    return refused(refusal_kind_t::forbidden, "the movie cannot be opened: %s", error);
  }
  // Everything below describes the opened file, a plain one only (a pipe
  // put in its place is not read): a movie replaced since the URI was
  // mapped is served, and validated, as the new one.
  apr_os_file_t fd = -1;
  media_file_t media{path, -1, {}};
  if (apr_os_file_get(&fd, file) != APR_SUCCESS || !file_identity_of(fd, &media.identity))
    return refused(refusal_kind_t::forbidden, "the movie is not a plain file");
  if (listed != nullptr && !is_listed_version(media.identity, *listed))
    return refused(refusal_kind_t::not_found, "the recording changed since the camera's folder was read");
  media.fd = fd;

  late_body_t late;
  reply_t reply = stream == nullptr                ? mp4_process_file(media, movie_cache, verbosity, &options)
                  : is_picture_name(stream->name) ? picture_reply(media, verbosity, stream->name,
                                                                  listed != nullptr ? listed->query.c_str() : r->args,
                                                                  options, &late)
                                                  : stream_process_file(media, movie_cache, verbosity, *stream, &options);
  if (!reply.answered()) return reply.refusal();
  return send_answer(r, reply.answer(), file, media, flags & APR_FOPEN_SENDFILE_ENABLED, late);
}

// The engine verbosity the module's LogLevel asks for: debug and trace1
// show the engine's errors, trace2 its warnings, trace3 everything.
int engine_verbosity(request_rec const* r) {
  int const level = ap_get_request_module_loglevel(r, APLOG_MODULE_INDEX);
  if (level >= APLOG_TRACE3) return 3;
  if (level >= APLOG_TRACE2) return 2;
  if (level >= APLOG_DEBUG) return 1;
  return 0;
}

// The engine's shown messages of one request, each on a line of the error
// log (with the request's log id) at the level that shows it: a trace, never
// an error of the server's (a refusal has the driver's one line).
class request_trace_t : public mp4_log_sink_t {
 public:
  explicit request_trace_t(request_rec* r) noexcept : r_(r), scope_(this) {}
  void message(int level, char const* text) noexcept override {
    int const log_level = level == MP4_LOG_ERROR     ? APLOG_DEBUG
                          : level == MP4_LOG_WARNING ? APLOG_TRACE2
                                                     : APLOG_TRACE3;
    size_t const length = strcspn(text, "\n");
    ap_log_rerror(APLOG_MARK, log_level, 0, r_, "%s",
                  ap_escape_logitem(r_->pool, apr_pstrndup(r_->pool, text, length)));
  }

 private:
  request_rec* r_;
  mp4_log_scope_t scope_;
};

// The reason as a client may read it: the movie's path, which the reason
// may hold, is left out.
char const* reason_for_client(request_rec* r, char const* reason, char const* movie) {
  if (movie == nullptr || movie[0] == '\0') return reason;
  char const* text = reason;
  char const* found = nullptr;
  while ((found = strstr(text, movie)) != nullptr) {
    text = apr_pstrcat(r->pool, apr_pstrndup(r->pool, text, static_cast<apr_size_t>(found - text)),
                       "the movie", found + strlen(movie), nullptr);
  }
  return text;
}

// The server's level for a refusal's line.
int log_level_of(refusal_kind_row_t const& row) {
  switch (row.log_level) {
    case MP4_LOG_ERROR:
      return APLOG_ERR;
    case MP4_LOG_WARNING:
      return APLOG_WARNING;
    default:
      return APLOG_INFO;
  }
}

// A short plain-text answer naming the reason: "415 Unsupported Media Type: ...".
int refusal_body(request_rec* r, int status, char const* reason) {
  char const* const body = apr_pstrcat(r->pool, ap_get_status_line(status), ": ", reason, "\n", nullptr);
  r->status = status;
  ap_set_content_type(r, "text/plain; charset=utf-8");
  ap_set_content_length(r, static_cast<apr_off_t>(strlen(body)));
  ap_rputs(body, r);
  return OK;
}

// One line for the error log, and for a refused query (403) or movie (415)
// a short plain-text body naming the reason, never the path or the query.
int answer_refusal(request_rec* r, refusal_t const& refusal, char const* movie) {
  refusal_kind_row_t const& row = refusal_row(refusal.kind);
  int const status = row.status;
  char const* const reason = refusal.reason.empty() ? "no reason given" : refusal.reason.c_str();
  ap_log_rerror(APLOG_MARK, log_level_of(row), 0, r, "%d for movie \"%s\", query \"%s\": %s", status,
                ap_escape_logitem(r->pool, movie != nullptr ? movie : "-"),
                ap_escape_logitem(r->pool, r->args != nullptr ? r->args : ""),
                ap_escape_logitem(r->pool, reason));
  answer_status(r, status);
  // A busy server is asked again shortly.
  if (refusal.kind == refusal_kind_t::unavailable) apr_table_setn(r->err_headers_out, "Retry-After", "5");
  if (refusal.kind != refusal_kind_t::forbidden && refusal.kind != refusal_kind_t::unsupported_media)
    return status;
  return refusal_body(r, status, reason_for_client(r, reason, movie));
}

// The request's path below the timeline's location ("/cam1/spans.json");
// "" when the URL does not lie below it.
std::string timeline_path(request_rec const* r, char const* location) {
  size_t const length = strlen(location);
  if (r->uri == nullptr || strncmp(r->uri, location, length) != 0) return std::string();
  char const* rest = r->uri + length;
  return rest[0] == '\0' || rest[0] == '/' ? std::string(rest) : std::string();
}

// Whether the server's access rules let this client open the camera's
// own URL, checked as a request for it would be.
bool may_open_camera(request_rec* r, char const* location, std::string const& camera) {
  std::string const uri = std::string(location) + "/" + camera + "/";
  request_rec* sub = ap_sub_req_lookup_uri(uri.c_str(), r, nullptr);
  if (sub == nullptr) return false;
  bool const allowed = sub->status == HTTP_OK;
  ap_destroy_sub_req(sub);
  return allowed;
}

// What a timeline request ends with: as serve_request's outcome, with the
// camera and range its log line names.
struct timeline_outcome_t {
  outcome_t outcome;
  std::string camera;
  std::string range;
};

timeline_outcome_t serve_timeline(request_rec* r, lumbrel_timeline_t const& site) {
  if (!get_only(r)) return {refused(refusal_kind_t::method_not_allowed, "only GET and HEAD are answered"), "", ""};
  std::string error;
  std::shared_ptr<camera_index_t> index =
      camera_indexes != nullptr ? camera_indexes->index(site.config, site.zone, &error) : nullptr;
  if (!index) return {refused(refusal_kind_t::internal, "no camera index: %s", error.c_str()), "", ""};
  timeline_request_t request;
  request.path = timeline_path(r, site.location);
  if (request.path.empty() && r->uri != nullptr && strcmp(r->uri, site.location) != 0)
    return {refused(refusal_kind_t::not_found, "the URL lies outside the timeline's location"), "", ""};
  request.query = r->args != nullptr ? r->args : "";
  request.now = static_cast<wall_ns_t>(apr_time_now()) * 1000;
  request.may_open = [r, &site](std::string const& camera) { return may_open_camera(r, site.location, camera); };
  request.cache = movie_cache;
  request.verbosity = engine_verbosity(r);
  request.streaming = site.streaming.on;
  request.segment_ms = site.streaming.segment_ms;
  timeline_reply_t timeline = timeline_process(*index, site.config, request);
  for (auto const& file : timeline.newly_unreadable)
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "camera recording %s is unreadable: %s",
                  ap_escape_logitem(r->pool, file->path.c_str()), ap_escape_logitem(r->pool, file->reason.c_str()));
  timeline_outcome_t result{OK, timeline.camera, timeline.range};
  // A recording's own segment goes the way of any movie's, from the file
  // the index saw.
  if (!timeline.resource.path.empty()) {
    recording_resource_t const& resource = timeline.resource;
    if (is_picture_name(resource.stream.name)) add_picture_max_age(r, site.streaming);
    result.outcome =
        serve_movie(r, resource.path.c_str(), &resource.stream, mp4_split_options_t(), request.verbosity, &resource);
    return result;
  }
  if (!timeline.reply.answered()) {
    result.outcome = timeline.reply.refusal();
    return result;
  }
  answer_t& answer = timeline.reply.answer();
  // The list of cameras is the ones this client may open: no shared cache
  // may hand it to another client.
  if (timeline.camera.empty()) {
    answer.headers.push_back({"Cache-Control", "private, max-age=1"});
  } else if (timeline.reaches_now) {
    answer.headers.push_back({"Cache-Control", "max-age=1"});
  }
  // An answer that may change within a second says when it expires, which
  // also keeps mod_expires from giving it a location's longer lifetime.
  if (timeline.camera.empty() || timeline.reaches_now) {
    char expires[APR_RFC822_DATE_LEN];
    apr_rfc822_date(expires, r->request_time + apr_time_from_sec(1));
    answer.headers.push_back({"Expires", expires});
  }
  // No range of a movie of the request's own: a listing is memory, an
  // export the ranges of its recordings.
  result.outcome = send_answer(r, answer, nullptr, media_file_t{nullptr, -1, {}}, 0);
  return result;
}

// A timeline refusal's one line names the camera and the range, and every
// one has its reason as the body (no path is in it).
int answer_timeline_refusal(request_rec* r, refusal_t const& refusal, std::string const& camera,
                            std::string const& range) {
  refusal_kind_row_t const& row = refusal_row(refusal.kind);
  char const* const reason = refusal.reason.empty() ? "no reason given" : refusal.reason.c_str();
  ap_log_rerror(APLOG_MARK, log_level_of(row), 0, r, "%d for camera \"%s\", range %s, query \"%s\": %s",
                row.status, ap_escape_logitem(r->pool, camera.empty() ? "-" : camera.c_str()),
                range.empty() ? "-" : range.c_str(), ap_escape_logitem(r->pool, r->args != nullptr ? r->args : ""),
                ap_escape_logitem(r->pool, reason));
  answer_status(r, row.status);
  if (refusal.kind == refusal_kind_t::method_not_allowed) return row.status;
  return refusal_body(r, row.status, reason);
}

// glibc gives each thread that allocates at once an arena of its own and
// keeps what is freed there: a process whose threads each prepared a long
// movie would keep hundreds of MB it no longer uses. Two arenas serve all
// the threads. (Measured on eight 5.5-hour movies, 32 connections asking
// random cuts, the cache off: Apache's children hold 50 MB instead of
// 344 MB at the same rate; mapping every block of 256 KiB and more on its
// own as well took them to 16 MB but halved the rate.)
void tune_allocator() { mallopt(M_ARENA_MAX, 2); }

#ifdef LUMBREL_TEST_SEAMS
// Test builds only: LUMBREL_TEST_HOLD_PREPARATIONS=N holds each
// preparation until N other requests wait for its movie (or 20 s), so that
// a test's requests meet one preparation however the machine schedules
// them.
void install_test_seams(apr_pool_t* pool) noexcept {
  char const* const held = getenv("LUMBREL_TEST_HOLD_PREPARATIONS");
  if (held == nullptr || movie_cache == nullptr) return;
  char* end = nullptr;
  long const waiters = strtol(held, &end, 10);
  if (end == held || *end != '\0' || waiters < 1 || waiters > 1000) return;
  try {
    movie_cache->hold_preparations(static_cast<int>(waiters), std::chrono::seconds(20));
  } catch (...) {
    return;
  }
  ap_log_perror(APLOG_MARK, APLOG_WARNING, 0, pool,
                "test build: each preparation is held until %ld requests wait for it", waiters);
}
#endif

}  // namespace

void lumbrel_child_init(apr_pool_t* pool, uint64_t cache_bytes) noexcept {
  tune_allocator();
  movie_cache = new (std::nothrow) movie_cache_t(cache_bytes);
  camera_indexes = new (std::nothrow) camera_indexes_t([] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  });
#ifdef LUMBREL_TEST_SEAMS
  install_test_seams(pool);
#endif
  apr_pool_cleanup_register(
      pool, nullptr,
      [](void*) -> apr_status_t {
        delete movie_cache;
        movie_cache = nullptr;
        delete camera_indexes;
        camera_indexes = nullptr;
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
}

void lumbrel_register_filters() noexcept {
  checked_byte_filter = ap_register_output_filter("LUMBREL_CHECKED_BYTE", check_last_bytes, nullptr,
                                                  static_cast<ap_filter_type>(AP_FTYPE_PROTOCOL + 1));
  picture_max_age_filter =
      ap_register_output_filter("LUMBREL_PICTURE_MAX_AGE", set_picture_max_age, nullptr, AP_FTYPE_CONTENT_SET);
}

int drive_lumbrel(request_rec* r, lumbrel_movie_t const& movie, bool exact_cuts,
                  uint64_t max_moov_size, lumbrel_streaming_t const& streaming) noexcept {
  apr_table_set(r->headers_out, version_header, version_value);
  request_trace_t trace(r);
  char const* chosen = nullptr;
  // The request's objects release themselves on the way out; whatever was
  // not expected (a refused allocation above all) is a 500, never an
  // exception unwinding into the server.
  try {
    outcome_t const outcome =
        serve_request(r, movie, exact_cuts, max_moov_size, streaming, engine_verbosity(r), &chosen);
    if (!outcome.refusal) return outcome.status;
    return answer_refusal(r, *outcome.refusal, chosen);
  } catch (...) {
    // A short reason: made without allocating.
    return answer_refusal(r, refusal_t{refusal_kind_t::internal, "internal fault"}, chosen);
  }
}

int drive_timeline(request_rec* r, lumbrel_timeline_t const& site) noexcept {
  apr_table_set(r->headers_out, version_header, version_value);
  request_trace_t trace(r);
  try {
    timeline_outcome_t const result = serve_timeline(r, site);
    if (!result.outcome.refusal) return result.outcome.status;
    return answer_timeline_refusal(r, *result.outcome.refusal, result.camera, result.range);
  } catch (...) {
    return answer_timeline_refusal(r, refusal_t{refusal_kind_t::internal, "internal fault"}, "", "");
  }
}
