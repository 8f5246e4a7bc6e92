// What the engine makes of a request: an answer (its body's pieces and
// what the driver tells the client about them) or a refusal (its kind and
// a reason a person can read).
#ifndef LUMBREL_PIPELINE_ANSWER_H
#define LUMBREL_PIPELINE_ANSWER_H

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_identity.h"
#include "output_bucket.h"

// Why a request is refused. An open list: a new kind is a value here and
// a row in the table of answer.cpp, which gives its HTTP status and the
// level of its log line.
enum class refusal_kind_t {
  bad_request,            // 400
  forbidden,              // 403: the query, or a file that may not be read
  not_found,              // 404: a fragment, track or segment the movie lacks
  method_not_allowed,     // 405
  conflict,               // 409
  precondition_failed,    // 412
  unsupported_media,      // 415: the movie cannot be served for the query
  range_not_satisfiable,  // 416
  internal,               // 500: memory, a fault, a file changed under the read
  unavailable,            // 503
};

struct refusal_kind_row_t {
  refusal_kind_t kind;
  int status;               // HTTP
  int log_level;            // MP4_LOG_ERROR: a failure to look at; MP4_LOG_INFO: the client's
  char const* status_text;  // "Unsupported Media Type"
};

refusal_kind_row_t const& refusal_row(refusal_kind_t kind);
// The kind of an HTTP status another part decided (the server's checks of
// the preconditions); internal for a status no row has.
refusal_kind_t refusal_kind_of_status(int status);

struct refusal_t {
  refusal_kind_t kind = refusal_kind_t::internal;
  std::string reason;
};

// A refusal whose reason is formatted as by printf.
refusal_t refused(refusal_kind_t kind, char const* fmt, ...) __attribute__((format(printf, 2, 3)));

// The pieces of a body, in order (owned bytes, shared bytes, file ranges),
// given back when the body goes.
class body_t {
 public:
  body_t() = default;
  ~body_t() { clear(); }
  body_t(body_t&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  body_t& operator=(body_t&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
  }
  body_t(body_t const&) = delete;
  body_t& operator=(body_t const&) = delete;

  bucket_t const* head() const { return head_; }
  // Where the engine appends (bucket_insert_tail).
  bucket_t** list() { return &head_; }
  void clear() {
    if (head_) buckets_exit(head_);
    head_ = nullptr;
  }
  // Hands the list on; the body is empty afterwards.
  bucket_t* release() { return std::exchange(head_, nullptr); }

 private:
  bucket_t* head_ = nullptr;
};

// What a 200 carries, for its content type: a movie without pictures, a
// QuickTime movie (the ftyp's brand "qt  "), any other movie, or the file's
// own bytes (FLV, a fragment); streaming resources name their type.
enum class answer_kind_t { bytes, sound, quicktime, movie, stream };

// A file an answer's ranges name besides the request's movie: where it
// is, and the version of it the answer was made from (whoever sends a
// range of it checks that it still is that version).
struct answer_file_t {
  std::string path;
  file_identity_t identity;
};

struct answer_header_t {
  std::string name;
  std::string value;
};

struct answer_t {
  body_t body;
  // The files the body's ranges name by index (bucket_t::file i: files[i - 1]).
  std::vector<answer_file_t> files;
  // Headers the answer carries besides its type, length and validators.
  std::vector<answer_header_t> headers;
  // Set when the digest alone makes the entity tag (an answer of several
  // files: no device or inode, so that origins holding the same files agree).
  bool digest_is_tag = false;
  answer_kind_t kind = answer_kind_t::bytes;
  char const* content_type = "video/mp4";  // a constant text
  // 0 when the body is the file as it stands; otherwise a digest of what
  // the answer keeps of it (a cut's samples and timeline and whether it is
  // adaptive, a streaming resource, or the ranges and headers of a
  // pass-through or a fragment), which its entity tag carries so that no
  // two different bodies of a file share a tag.
  uint64_t digest = 0;
};

// The content type of a movie's answer of this kind.
char const* movie_content_type(answer_kind_t kind);

// An answer kept for its repeats: its pieces (bytes of its own copied once,
// shared bytes referred to, file ranges as they are) and what the driver
// tells about it. Each repeat is a new answer of the same pieces; the kept
// one never changes.
class kept_answer_t {
 public:
  explicit kept_answer_t(answer_t const& answer);
  answer_t answer() const;
  // Memory it holds, the shared bytes included.
  uint64_t bytes() const { return bytes_; }

 private:
  struct piece_t {
    int type;
    uint32_t file;
    shared_bytes_t shared;
    generated_t generated;
    std::vector<unsigned char> own;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<piece_t> pieces_;
  std::vector<answer_file_t> files_;
  std::vector<answer_header_t> headers_;
  bool digest_is_tag_;
  answer_kind_t kind_;
  char const* content_type_;
  uint64_t digest_;
  uint64_t bytes_ = 0;
};

// The engine's reply to one request: an answer or a refusal.
class reply_t {
 public:
  reply_t(answer_t answer) : value_(std::move(answer)) {}     // NOLINT: a reply is either
  reply_t(refusal_t refusal) : value_(std::move(refusal)) {}  // NOLINT
  bool answered() const { return std::holds_alternative<answer_t>(value_); }
  answer_t& answer() { return std::get<answer_t>(value_); }
  answer_t const& answer() const { return std::get<answer_t>(value_); }
  refusal_t const& refusal() const { return std::get<refusal_t>(value_); }
  // 200, or the refusal's status.
  int status() const { return answered() ? 200 : refusal_row(refusal().kind).status; }

 private:
  std::variant<answer_t, refusal_t> value_;
};

#endif
