// The request driver: query string to options, the pipeline's bucket list
// to a brigade, and the response headers around it.
#include "mod_lumbrel.h"

#include <cstdint>
#include <cstring>

#include <new>

#include "apr_buckets.h"
#include "apr_file_info.h"
#include "apr_file_io.h"
#include "apr_portable.h"
#include "apr_strings.h"
#include "http_protocol.h"
#include "http_request.h"
#include "movie_cache.h"
#include "mp4_process.h"
#include "util_filter.h"

namespace {

// The process's prepared movies and written moovs, made in child_init (null
// before, or when it could not be made: then each request prepares its own).
movie_cache_t* movie_cache = nullptr;

char const version_header[] = "X-Mod-Lumbrel";
char const version_value[] = "version=2.2.7";

// The request's own objects, released on every way out of the driver,
// an exception's included.
struct options_holder {
  mp4_split_options_t* options = mp4_split_options_init();
  ~options_holder() { release(); }
  void release() {
    if (options != nullptr) mp4_split_options_exit(options);
    options = nullptr;
  }
};

struct bucket_list {
  bucket_t* head = nullptr;
  ~bucket_list() { release(); }
  void release() {
    if (head != nullptr) buckets_exit(head);
    head = nullptr;
  }
};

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

// The status and identity of the file actually opened, so that the
// validators describe the bytes served, not whatever the URI maps to.
bool served_file_info(apr_file_t* file, apr_finfo_t* info) {
  apr_int32_t const wanted = APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_INODE;
  apr_status_t const rv = apr_file_info_get(info, wanted, file);
  if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) return false;
  return (info->valid & wanted) == wanted && info->filetype == APR_REG && info->size >= 0;
}

bool range_in_file(uint64_t offset, uint64_t size, uint64_t filesize) {
  return offset <= filesize && size <= filesize - offset;
}

// A bucket over bytes the engine shares between answers (a written moov):
// the brigade refers to them, holding a reference, instead of copying them.
struct shared_bucket_data_t {
  apr_bucket_refcount refcount;
  shared_bytes_t bytes;
};

void shared_bucket_destroy(void* data) {
  auto* shared = static_cast<shared_bucket_data_t*>(data);
  if (apr_bucket_shared_destroy(shared)) {
    shared->~shared_bucket_data_t();
    apr_bucket_free(shared);
  }
}

apr_status_t shared_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e /*block*/) {
  auto const* shared = static_cast<shared_bucket_data_t const*>(b->data);
  *str = reinterpret_cast<char const*>(shared->bytes->data()) + b->start;
  *len = b->length;
  return APR_SUCCESS;
}

// The bytes live as long as the bucket, whatever pool goes: setting it
// aside needs nothing.
apr_bucket_type_t const shared_bucket_type = {
    "LUMBREL_SHARED", 5, apr_bucket_type_t::APR_BUCKET_DATA, shared_bucket_destroy,
    shared_bucket_read, apr_bucket_setaside_noop, apr_bucket_shared_split, apr_bucket_shared_copy,
};

void insert_shared(apr_bucket_brigade* bb, shared_bytes_t const& bytes) {
  apr_bucket_alloc_t* list = bb->bucket_alloc;
  auto* shared = new (apr_bucket_alloc(sizeof(shared_bucket_data_t), list)) shared_bucket_data_t{{0}, bytes};
  auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list));
  APR_BUCKET_INIT(b);
  b->free = apr_bucket_free;
  b->list = list;
  b = apr_bucket_shared_make(b, shared, 0, static_cast<apr_size_t>(bytes->size()));
  b->type = &shared_bucket_type;
  APR_BRIGADE_INSERT_TAIL(bb, b);
}

// Copies the small memory buckets, refers to the shared ones and to the
// file ranges; false when the brigade refused a write or a range does not
// lie inside the opened file (the body would then end short of its
// announced length).
bool fill_brigade(apr_bucket_brigade* bb, bucket_t const* head, apr_file_t* file, uint64_t filesize,
                  apr_pool_t* pool, uint64_t* total) {
  uint64_t const max_total = static_cast<uint64_t>(INT64_MAX);
  *total = 0;
  if (head == nullptr) return true;
  bucket_t const* bucket = head;
  do {
    if (bucket->size > max_total - *total) return false;
    if (bucket->type == BUCKET_TYPE_MEMORY && bucket->shared) {
      if (bucket->size != 0) insert_shared(bb, bucket->shared);
    } else if (bucket->type == BUCKET_TYPE_MEMORY) {
      if (bucket->size != 0 &&
          (bucket->buf == nullptr ||
           apr_brigade_write(bb, nullptr, nullptr, reinterpret_cast<char const*>(bucket->buf),
                             static_cast<apr_size_t>(bucket->size)) != APR_SUCCESS))
        return false;
    } else {
      if (!range_in_file(bucket->offset, bucket->size, filesize)) return false;
      if (bucket->size != 0 && apr_brigade_insert_file(bb, file, static_cast<apr_off_t>(bucket->offset),
                                                       static_cast<apr_off_t>(bucket->size), pool) == nullptr)
        return false;
    }
    *total += bucket->size;
    bucket = bucket->next;
  } while (bucket != head);
  return true;
}

// The variant validator joins the body length to the file's entity tag, so
// two different cuts of one movie never share a tag.
void set_validators(request_rec* r, apr_finfo_t const& served, uint64_t total) {
  r->finfo = served;
  ap_update_mtime(r, served.mtime);
  ap_set_last_modified(r);
  int const length_word = static_cast<int32_t>(static_cast<uint32_t>(total));
  r->vlist_validator = apr_pstrcat(r->pool, "X", apr_itoa(r->pool, length_word), "\"", nullptr);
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

int serve_request(request_rec* r) {
  options_holder options;
  if (options.options == nullptr) return answer_status(r, HTTP_INTERNAL_SERVER_ERROR);
  // The query decides before the file is looked at.
  if (r->args != nullptr &&
      !mp4_split_options_set(options.options, r->args, static_cast<unsigned int>(strlen(r->args))))
    return answer_status(r, HTTP_FORBIDDEN);

  char path[256];
  apr_cpystrn(path, LUMBREL_MEDIA_PATH, sizeof path);
  apr_finfo_t finfo;
  if (apr_stat(&finfo, path, APR_FINFO_SIZE | APR_FINFO_TYPE, r->pool) != APR_SUCCESS) return decline(r);
  // Only a plain file is opened: a pipe in its place would block the worker.
  if (finfo.filetype != APR_REG) return answer_status(r, HTTP_FORBIDDEN);

  // Opened once, for everything the request reads: without waiting on a
  // pipe put there since, and so that the server may send the media range
  // with sendfile where EnableSendfile allows.
  apr_file_t* file = nullptr;
  apr_int32_t const flags = APR_FOPEN_READ | APR_FOPEN_SENDFILE_ENABLED | APR_FOPEN_NONBLOCK;
  if (apr_file_open(&file, path, flags, APR_OS_DEFAULT, r->pool) != APR_SUCCESS)
    return answer_status(r, HTTP_FORBIDDEN);
  // Everything below describes the opened file: a movie replaced between
  // the status query and the open is served, and validated, as the new one.
  apr_finfo_t served;
  apr_os_file_t fd = -1;
  media_file_t media{path, -1, {}};
  if (!served_file_info(file, &served) || apr_os_file_get(&fd, file) != APR_SUCCESS ||
      !file_identity_of(fd, &media.identity))
    return answer_status(r, HTTP_FORBIDDEN);
  media.fd = fd;
  uint64_t const filesize = media.identity.size;

  bucket_list buckets;
  int const status = mp4_process_file(media, movie_cache, 0, &buckets.head, options.options);
  options.release();
  if (status != HTTP_OK) return answer_status(r, status);

  ap_set_content_type(r, "video/mp4");
  apr_bucket_brigade* bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  uint64_t total = 0;
  if (bb == nullptr || !fill_brigade(bb, buckets.head, file, filesize, r->pool, &total))
    return answer_status(r, HTTP_INTERNAL_SERVER_ERROR);
  buckets.release();
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));

  ap_set_content_length(r, static_cast<apr_off_t>(total));
  set_validators(r, served, total);
  apr_table_setn(r->headers_out, "Accept-Ranges", "bytes");

  int const conditions = ap_meets_conditions(r);
  // A 304 keeps the response headers; any other refusal is an error page.
  if (conditions == HTTP_NOT_MODIFIED) return conditions;
  if (conditions != OK) return answer_status(r, conditions);
  return passed_status(r, ap_pass_brigade(r->output_filters, bb));
}

}  // namespace

void lumbrel_child_init(apr_pool_t* pool, uint64_t cache_bytes) noexcept {
  if (cache_bytes == 0) return;
  movie_cache = new (std::nothrow) movie_cache_t(cache_bytes);
  apr_pool_cleanup_register(
      pool, nullptr,
      [](void*) -> apr_status_t {
        delete movie_cache;
        movie_cache = nullptr;
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
}

int drive_lumbrel(request_rec* r) noexcept {
  apr_table_set(r->headers_out, version_header, version_value);
  // The request's objects release themselves on the way out; whatever was
  // not expected (a refused allocation above all) is a 500, never an
  // exception unwinding into the server.
  try {
    return serve_request(r);
  } catch (...) {
    return answer_status(r, HTTP_INTERNAL_SERVER_ERROR);
  }
}
