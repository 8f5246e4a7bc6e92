// The refusal kinds' table and the answers' content types.
#include "answer.h"

#include <cstdarg>
#include <cstdio>

#include "mp4_io.h"

namespace {

// One row a kind, in the order of refusal_kind_t. The client's mistakes
// are information; what the server cannot serve (a movie, memory, a file
// changed under the read) is an error someone may have to look at.
constexpr refusal_kind_row_t refusal_rows[] = {
    {refusal_kind_t::bad_request, 400, MP4_LOG_INFO, "Bad Request"},
    {refusal_kind_t::forbidden, 403, MP4_LOG_INFO, "Forbidden"},
    {refusal_kind_t::not_found, 404, MP4_LOG_INFO, "Not Found"},
    {refusal_kind_t::method_not_allowed, 405, MP4_LOG_INFO, "Method Not Allowed"},
    {refusal_kind_t::conflict, 409, MP4_LOG_INFO, "Conflict"},
    {refusal_kind_t::precondition_failed, 412, MP4_LOG_INFO, "Precondition Failed"},
    {refusal_kind_t::unsupported_media, 415, MP4_LOG_ERROR, "Unsupported Media Type"},
    {refusal_kind_t::range_not_satisfiable, 416, MP4_LOG_INFO, "Range Not Satisfiable"},
    {refusal_kind_t::internal, 500, MP4_LOG_ERROR, "Internal Server Error"},
    {refusal_kind_t::unavailable, 503, MP4_LOG_ERROR, "Service Unavailable"},
};

// refusal_row indexes the table by the kind's value, so a row out of place would give another
// kind's status. The size check ties the table's end to unavailable, the last kind: a value of 9
// needs ten rows.
constexpr bool rows_in_order() {
  for (size_t i = 0; i != sizeof refusal_rows / sizeof refusal_rows[0]; ++i)
    if (static_cast<size_t>(refusal_rows[i].kind) != i) return false;
  return sizeof refusal_rows / sizeof refusal_rows[0] == static_cast<size_t>(refusal_kind_t::unavailable) + 1;
}
static_assert(rows_in_order(), "one row a refusal kind, in the kinds' order");

// What fmt makes of args, whatever its length (a reason may name a long
// path).
std::string formatted(char const* fmt, va_list args) {
  // vsnprintf uses up the list it is given, so the measuring pass runs on a copy and args stays
  // fresh for the second pass.
  va_list measuring;
  va_copy(measuring, args);
  int const length = vsnprintf(nullptr, 0, fmt, measuring);
  va_end(measuring);
  // A negative length is a formatting error; it gives an empty reason, as an empty text does.
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  // The size passed counts the terminator, which lands on the string's own closing null; one less
  // would cut the last character.
  vsnprintf(&text[0], text.size() + 1, fmt, args);
  return text;
}

}  // namespace

refusal_kind_row_t const& refusal_row(refusal_kind_t kind) { return refusal_rows[static_cast<size_t>(kind)]; }

// Looks the table up backwards, by status: 412 gives precondition_failed, while 418, which has no
// row, falls through to internal.
refusal_kind_t refusal_kind_of_status(int status) {
  for (refusal_kind_row_t const& row : refusal_rows)
    if (row.status == status) return row.kind;
  return refusal_kind_t::internal;
}

refusal_t refused(refusal_kind_t kind, char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  refusal_t refusal{kind, formatted(fmt, args)};
  va_end(args);
  return refusal;
}

// Only sound and quicktime have a type of their own here; the default also takes in bytes and
// stream.
char const* movie_content_type(answer_kind_t kind) {
  switch (kind) {
    case answer_kind_t::sound:
      return "audio/mp4";
    case answer_kind_t::quicktime:
      return "video/quicktime";
    default:
      return "video/mp4";
  }
}

// Walks the body's buckets and records one piece for each, in order, leaving the body itself
// untouched. The list is circular, so the walk ends on meeting the head again, and an empty body,
// whose head is null, returns before it with no pieces and a count of 0.
kept_answer_t::kept_answer_t(answer_t const& answer)
    : files_(answer.files),
      headers_(answer.headers),
      digest_is_tag_(answer.digest_is_tag),
      kind_(answer.kind),
      content_type_(answer.content_type),
      digest_(answer.digest) {
  bucket_t const* const head = answer.body.head();
  if (head == nullptr) return;
  bucket_t const* b = head;
  do {
    piece_t piece{b->type, b->file, nullptr, b->generated, {}, b->offset, b->size};
    if (b->type == BUCKET_TYPE_MEMORY) {
      // Shared bytes whole are referred to; anything else is copied.
      if (b->shared && b->buf == b->shared->data() && b->size == b->shared->size()) {
        // A shared piece is rebuilt from the shared bytes alone, with no offset or length, so only
        // a bucket covering all of them may take this way. One showing the last 800 of 1000 shared
        // bytes is copied instead.
        piece.shared = b->shared;
      } else {
        piece.own.assign(b->buf, b->buf + b->size);
      }
      bytes_ += b->size;
    } else if (b->generated) {
      // Generated pieces count what their generator holds, not the size they send; file ranges add
      // nothing here, as their bytes stay on disk.
      bytes_ += b->generated->held();
    }
    pieces_.push_back(std::move(piece));
    b = b->next;
  } while (b != head);
  // The records themselves count too, so an answer made only of file ranges still has a cost.
  bytes_ += pieces_.size() * sizeof(piece_t);
}

// Builds new buckets from the pieces, appended in their order, and leaves the kept answer as it
// was, so it can be called again for the next repeat.
answer_t kept_answer_t::answer() const {
  answer_t answer;
  for (piece_t const& piece : pieces_) {
    bucket_t* bucket = nullptr;
    if (piece.type == BUCKET_TYPE_FILE) {
      bucket = bucket_init_file(piece.offset, piece.size, piece.file);
    } else if (piece.type == BUCKET_TYPE_GENERATED) {
      bucket = bucket_init_generated(piece.generated, piece.offset, piece.size);
    } else if (piece.shared) {
      // What is left is a memory piece: a set shared pointer means its bytes are referred to, a
      // null one that they are in own.
      bucket = bucket_init_shared(piece.shared);
    } else {
      bucket = bucket_init_memory(piece.own.data(), piece.own.size());
    }
    bucket_insert_tail(answer.body.list(), bucket);
  }
  // The file ranges name their files by index into this list, so it must go along whole and in the
  // same order.
  answer.files = files_;
  answer.headers = headers_;
  answer.digest_is_tag = digest_is_tag_;
  answer.kind = kind_;
  answer.content_type = content_type_;
  answer.digest = digest_;
  return answer;
}
