// What a file is known by: the version of it a prepared movie, a cache
// entry or an answer was made from.
#ifndef LUMBREL_PIPELINE_FILE_IDENTITY_H
#define LUMBREL_PIPELINE_FILE_IDENTITY_H

#include <sys/stat.h>

#include <cstdint>

// What tells one version of a file from another: a replaced movie (a new
// inode) and a movie changed in place (size or times) both differ.
struct file_identity_t {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(file_identity_t const& other) const;
  bool operator!=(file_identity_t const& other) const { return !(*this == other); }
};

// The identity of an open descriptor (or of what a stat said); false when
// it cannot be asked or the file is not a regular one.
bool file_identity_of(int fd, file_identity_t* identity);
bool file_identity_of(struct stat const& st, file_identity_t* identity);

// Whether two identities hold the same bytes: size and modification time
// tell a changed content; the change time alone moves when the file is
// only renamed or unlinked, which leaves its bytes as they were.
inline bool same_content(file_identity_t const& a, file_identity_t const& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Whether the open descriptor still holds the bytes it held at identity.
bool content_unchanged(int fd, file_identity_t const& identity);

// Opens a file for reading only when it is a plain one, checked on the
// opened descriptor (so that nothing put in its place meanwhile counts),
// without waiting on a pipe; -1 otherwise. *st: what the descriptor is.
int open_regular(char const* path, struct stat* st);

#endif
