/*
 * Turns probe results into lines of text on disk and back. save_probes builds the text in memory
 * through put_recording, writes it to a temporary file and renames that into place; load_probes
 * reads the file whole, cuts it at newlines and tabs and hands each line to parse_recording, where
 * one bad line discards the entire result. The field order is laid down in both put_recording and
 * parse_recording, so a change to one needs the same change in the other and a new store_magic.
 */
#include "probe_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <string_view>

#include "movie_cache.h"
#include "owned_fd.h"

namespace {

// The first line of a store; another version is not read.
constexpr char const store_magic[] = "lumbrel-probes 2";
// A year of hourly files takes under a megabyte; anything this large is
// not a store of ours.
constexpr off_t STORE_MAX_BYTES = 256 << 20;

// Fields are separated by tabs and records by newlines: both, and the
// backslash, are written escaped.
void put_text(std::string* out, std::string const& text) {
  for (char c : text) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

void put_number(std::string* out, uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, v);
  *out += text;
}

// A field as written: text unescaped; false when an escape is not ours.
bool text_of(std::string_view field, std::string* out) {
  // Runs after the line has been split, which works because put_text leaves no raw tab or newline
  // inside a field.
  out->clear();
  if (field.find('\\') == std::string_view::npos) {
    out->assign(field);
    return true;
  }
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *out += field[i];
      continue;
    }
    // Steps onto the character after the backslash; a field that ends in a lone backslash is
    // refused.
    if (++i == field.size()) return false;
    char const c = field[i];
    if (c != '\\' && c != 't' && c != 'n') return false;
    *out += c == 't' ? '\t' : c == 'n' ? '\n' : '\\';
  }
  return true;
}

// A decimal number of the whole field.
template <typename T>
bool number_of(std::string_view field, T* v) {
  if (field.empty() || field[0] == '+') return false;
  // from_chars also fails when the value does not fit T, so 4294967296 is refused for a uint32_t,
  // and the end check refuses trailing characters such as "12x".
  auto const [end, error] = std::from_chars(field.data(), field.data() + field.size(), *v);
  return error == std::errc() && end == field.data() + field.size();
}

// Fields of a recording before its tracks, and of each track.
constexpr size_t RECORDING_FIELDS = 13;
constexpr size_t TRACK_FIELDS = 6;

void put_recording(std::string* out, recording_t const& r) {
  put_text(out, r.rel);
  // The state is 0 for ready and 1 for anything else. save_probes leaves out files still being
  // written, so a 1 can be read back as unreadable.
  uint64_t const numbers[] = {r.identity.device,
                              r.identity.inode,
                              r.identity.size,
                              static_cast<uint64_t>(r.identity.mtime_ns),
                              static_cast<uint64_t>(r.identity.ctime_ns),
                              r.state == recording_t::state_t::ready ? 0u : 1u,
                              r.fragmented ? 1u : 0u,
                              static_cast<uint64_t>(r.duration_ns),
                              r.created};
  for (uint64_t v : numbers) {
    *out += '\t';
    put_number(out, v);
  }
  // Signed, unlike the numbers above. The longest value takes 20 characters with its sign, so two
  // tabs and the terminator make 23 of the 24 bytes.
  char named[24];
  snprintf(named, sizeof named, "\t%" PRId64 "\t", r.named);
  *out += named;
  put_text(out, r.reason);
  *out += '\t';
  put_number(out, r.tracks.size());
  for (recorded_track_t const& t : r.tracks) {
    uint64_t const track[] = {t.handler,     t.codec, t.width, t.height, t.description,
                              static_cast<uint64_t>(t.duration_ns)};
    for (uint64_t v : track) {
      *out += '\t';
      put_number(out, v);
    }
  }
  *out += '\n';
}

bool parse_recording(std::vector<std::string_view> const& f, recording_t* r) {
  // Also keeps the subtraction in the track count check below from wrapping.
  if (f.size() < RECORDING_FIELDS) return false;
  uint64_t n[9];
  uint64_t tracks = 0;
  for (size_t i = 0; i != 9; ++i)
    if (!number_of(f[1 + i], &n[i])) return false;
  if (!number_of(f[10], &r->named) || !number_of(f[12], &tracks) || n[5] > 1 || n[6] > 1) return false;
  // Dividing first bounds the count, so a huge one cannot wrap in the multiplication and match by
  // accident. Two tracks need 13 + 2 * 6 = 25 fields, and 25 fields allow (25 - 13) / 6 = 2.
  if (tracks > (f.size() - RECORDING_FIELDS) / TRACK_FIELDS || f.size() != RECORDING_FIELDS + tracks * TRACK_FIELDS)
    return false;
  if (!text_of(f[0], &r->rel) || !text_of(f[11], &r->reason)) return false;
  // A time before 1970 was written as its unsigned image, -1 as 18446744073709551615; the cast
  // restores the sign.
  r->identity = {n[0], n[1], n[2], static_cast<int64_t>(n[3]), static_cast<int64_t>(n[4])};
  r->state = n[5] == 0 ? recording_t::state_t::ready : recording_t::state_t::unreadable;
  r->fragmented = n[6] == 1;
  r->duration_ns = static_cast<int64_t>(n[7]);
  r->created = n[8];
  r->tracks.reserve(tracks);
  for (uint64_t k = 0; k != tracks; ++k) {
    uint32_t small[4];
    uint64_t description = 0;
    int64_t duration = 0;
    size_t const at = RECORDING_FIELDS + k * TRACK_FIELDS;
    for (size_t i = 0; i != 4; ++i)
      if (!number_of(f[at + i], &small[i])) return false;
    if (!number_of(f[at + 4], &description) || !number_of(f[at + 5], &duration)) return false;
    r->tracks.push_back({small[0], small[1], small[2], small[3], description, duration});
  }
  // The path becomes the key in load_probes, so a record without one is refused.
  return !r->rel.empty();
}

bool read_whole(int fd, std::string* out) {
  struct stat st{};
  // The size is checked before the buffer is allocated from it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > STORE_MAX_BYTES) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t const n = pread(fd, &(*out)[got], out->size() - got, static_cast<off_t>(got));
    // A file that shrank after fstat gives 0 here, which ends the loop as a failure.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_whole(int fd, std::string const& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    ssize_t const n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string probe_store_path(std::string const& folder, std::string const& camera_dir) {
  char name[32];
  // The name has a fixed length, 1 + 16 + 7 = 24 characters, however long the key is.
  snprintf(name, sizeof name, "/%016" PRIx64 ".probes", fnv1a(camera_dir.data(), camera_dir.size()));
  return folder + name;
}

probed_t load_probes(std::string const& path) {
  probed_t probed;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which read_whole then refuses as not a
  // regular file.
  owned_fd_t const fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string bytes;
  if (fd.get() < 0 || !read_whole(fd.get(), &bytes)) return probed;
  std::string_view rest(bytes);
  std::vector<std::string_view> fields;
  bool first = true;
  while (!rest.empty()) {
    size_t const end = rest.find('\n');
    if (end == std::string_view::npos) return {};  // cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != store_magic) return {};
      first = false;
      continue;
    }
    fields.clear();
    // Empty fields are kept, as an empty reason must still count. The views point into bytes,
    // which has to stay unchanged while they are used.
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    auto r = std::make_shared<recording_t>();
    if (!parse_recording(fields, r.get())) return {};
    // Written in the snapshot's order, which is mostly the paths' order.
    std::string const rel = r->rel;
    // The hint makes insertion cheap when paths ascend; out of order it still lands correctly, and
    // a repeated path keeps its first record.
    probed.emplace_hint(probed.end(), rel, std::move(r));
  }
  return probed;
}

bool save_probes(std::string const& path, std::vector<std::shared_ptr<recording_t const>> const& files) {
  std::string bytes = std::string(store_magic) + "\n";
  for (auto const& f : files)
    if (f->state != recording_t::state_t::writing) put_recording(&bytes, *f);
  // A name of this process's own beside the store, renamed over it.
  char suffix[48];
  // The process id separates processes, and the address of files separates overlapping saves of
  // different vectors within one.
  snprintf(suffix, sizeof suffix, ".%ld.%p", static_cast<long>(getpid()), static_cast<void const*>(&files));
  std::string const temporary = path + suffix;
  owned_fd_t const fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  // No fsync: the scan that saves holds its camera's requests, and a store
  // a crash leaves short is read as none (everything is probed again).
  bool const written = write_whole(fd.get(), bytes);
  // A failed write skips the rename, so the previous store stays as it was, and the temporary file
  // is removed in either case.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
