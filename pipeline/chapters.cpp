// Chapter lists of an answer: moved to the answer's own timeline.
#include "chapters.h"

#include <string>
#include <vector>

#include "mp4_io.h"
#include "mp4_io_query.h"

namespace {

constexpr uint32_t udta_type = MP4_FOURCC('u', 'd', 't', 'a');
constexpr uint32_t chpl_type = MP4_FOURCC('c', 'h', 'p', 'l');
// Chapter times count in 100 ns units, whatever the movie's scale.
constexpr uint32_t chapter_scale = 10000000;

using bytes_t = std::vector<unsigned char>;

uint32_t type_of(bytes_t const& box) { return box.size() >= 8 ? read_32(&box[4]) : 0; }

void put_be(bytes_t* out, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

bytes_t boxed(uint32_t type, bytes_t const& body) {
  bytes_t box;
  put_be(&box, 8 + body.size(), 4);
  put_be(&box, type, 4);
  box.insert(box.end(), body.begin(), body.end());
  return box;
}

struct chapter_t {
  uint64_t start;
  std::string title;
};

// The list's header (version, flags and, in version 1, a reserved word)
// and its chapters; false when the box does not hold what it claims.
bool read_chapters(bytes_t const& chpl, bytes_t* header, std::vector<chapter_t>* chapters) {
  cursor_t cursor(chpl.data() + 8, chpl.size() - 8);
  uint32_t const version = cursor.u8();
  cursor.skip(3);
  if (version != 0) cursor.skip(4);
  if (!cursor.ok()) return false;
  header->assign(chpl.begin() + 8, chpl.begin() + 8 + (version != 0 ? 8 : 4));
  uint32_t const count = cursor.u8();
  for (uint32_t i = 0; i != count && cursor.ok(); ++i) {
    uint64_t const start = cursor.u64();
    uint32_t const length = cursor.u8();
    if (!cursor.has(length)) return false;
    chapters->push_back({start, std::string(reinterpret_cast<char const*>(cursor.pos), length)});
    cursor.skip(length);
  }
  return cursor.ok();
}

// The list for the window [from, to) (100 ns units); empty when no
// chapter is left or the list cannot be read.
bytes_t kept_chapters(bytes_t const& chpl, uint64_t from, uint64_t to) {
  bytes_t header;
  std::vector<chapter_t> chapters;
  if (!read_chapters(chpl, &header, &chapters)) return {};
  bytes_t body = header;
  body.push_back(0);  // the count, set below
  size_t const count_at = body.size() - 1;
  unsigned int kept = 0;
  for (size_t i = 0; i != chapters.size(); ++i) {
    // A chapter lasts until the next one starts (the last to the end).
    uint64_t const end = i + 1 != chapters.size() ? chapters[i + 1].start : UINT64_MAX;
    if (end <= from || chapters[i].start >= to) continue;
    put_be(&body, chapters[i].start > from ? chapters[i].start - from : 0, 8);
    body.push_back(static_cast<unsigned char>(chapters[i].title.size()));
    body.insert(body.end(), chapters[i].title.begin(), chapters[i].title.end());
    ++kept;
  }
  if (kept == 0) return {};
  body[count_at] = static_cast<unsigned char>(kept);
  return boxed(chpl_type, body);
}

// The "udta" with its chapter list kept for the window; empty when
// nothing is left in it. Bytes after the last whole child stay as they are.
bytes_t kept_udta(bytes_t const& udta, uint64_t from, uint64_t to) {
  bytes_t body;
  size_t at = 8;
  while (at + 8 <= udta.size()) {
    uint32_t const size = read_32(&udta[at]);
    if (size < 8 || size > udta.size() - at) break;
    bytes_t child(udta.begin() + static_cast<long>(at), udta.begin() + static_cast<long>(at + size));
    if (type_of(child) == chpl_type) child = kept_chapters(child, from, to);
    body.insert(body.end(), child.begin(), child.end());
    at += size;
  }
  body.insert(body.end(), udta.begin() + static_cast<long>(at), udta.end());
  return body.empty() ? body : boxed(udta_type, body);
}

}  // namespace

unknown_atoms_t chapters_for(unknown_atom_t const* atoms, cut_window_t const& window, uint32_t movie_scale) {
  uint64_t const from = rescale_time(window.start, chapter_scale, movie_scale);
  uint64_t const to = window.end == CUT_WINDOW_OPEN ? UINT64_MAX : rescale_time(window.end, chapter_scale, movie_scale);
  bool changes = false;
  for (unknown_atom_t const* a = atoms; a && !changes; a = a->next.get())
    changes = type_of(a->atom) == udta_type && kept_udta(a->atom, from, to) != a->atom;
  if (!changes) return nullptr;

  unknown_atoms_t head;
  std::unique_ptr<unknown_atom_t>* tail = &head;
  for (unknown_atom_t const* a = atoms; a; a = a->next.get()) {
    bytes_t bytes = type_of(a->atom) == udta_type ? kept_udta(a->atom, from, to) : a->atom;
    if (bytes.empty()) continue;
    *tail = std::make_unique<unknown_atom_t>();
    (*tail)->atom = std::move(bytes);
    tail = &(*tail)->next;
  }
  // Every child may be gone: an empty list still stands in for the movie's.
  if (!head) head = std::make_unique<unknown_atom_t>();
  return head;
}
