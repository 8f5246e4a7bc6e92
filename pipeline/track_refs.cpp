// Track references of an answer: only to the tracks it keeps.
#include "track_refs.h"

#include <algorithm>
#include <string>

#include "mp4_io.h"

namespace {

constexpr uint32_t tref_type = MP4_FOURCC('t', 'r', 'e', 'f');

uint32_t be32_at(unsigned char const* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_be32(std::vector<unsigned char>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

bool is_tref(unknown_atom_t const& atom) { return atom.atom.size() >= 8 && be32_at(&atom.atom[4]) == tref_type; }

// The "tref" box with the references to kept tracks only; empty when none
// is left. A reference box that does not hold whole track IDs (damaged) is
// not understood and goes too.
std::vector<unsigned char> kept_tref(std::vector<unsigned char> const& tref, std::vector<uint32_t> const& kept_ids) {
  std::vector<unsigned char> body;
  for (size_t at = 8; at + 8 <= tref.size();) {
    uint32_t const size = be32_at(&tref[at]);
    if (size < 8 || size > tref.size() - at) break;
    std::vector<unsigned char> ids;
    if ((size - 8) % 4 == 0) {
      for (size_t p = at + 8; p != at + size; p += 4) {
        uint32_t const id = be32_at(&tref[p]);
        if (std::find(kept_ids.begin(), kept_ids.end(), id) != kept_ids.end()) put_be32(&ids, id);
      }
    }
    if (!ids.empty()) {
      put_be32(&body, static_cast<uint32_t>(8 + ids.size()));
      body.insert(body.end(), tref.begin() + static_cast<long>(at) + 4, tref.begin() + static_cast<long>(at) + 8);
      body.insert(body.end(), ids.begin(), ids.end());
    }
    at += size;
  }
  if (body.empty()) return body;
  std::vector<unsigned char> box;
  put_be32(&box, static_cast<uint32_t>(8 + body.size()));
  put_be32(&box, tref_type);
  box.insert(box.end(), body.begin(), body.end());
  return box;
}

}  // namespace

unknown_atoms_t references_to(unknown_atom_t const* atoms, std::vector<uint32_t> const& kept_ids) {
  bool changes = false;
  for (unknown_atom_t const* a = atoms; a && !changes; a = a->next.get())
    changes = is_tref(*a) && kept_tref(a->atom, kept_ids) != a->atom;
  if (!changes) return nullptr;

  unknown_atoms_t head;
  std::unique_ptr<unknown_atom_t>* tail = &head;
  for (unknown_atom_t const* a = atoms; a; a = a->next.get()) {
    std::vector<unsigned char> bytes = is_tref(*a) ? kept_tref(a->atom, kept_ids) : a->atom;
    if (bytes.empty()) continue;
    *tail = std::make_unique<unknown_atom_t>();
    (*tail)->atom = std::move(bytes);
    tail = &(*tail)->next;
  }
  // Every child may be gone: an empty list still stands in for the track's.
  if (!head) head = std::make_unique<unknown_atom_t>();
  return head;
}
