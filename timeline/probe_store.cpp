#include "probe_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "movie_cache.h"
#include "owned_fd.h"

namespace {

// The first line of a store; another version is not read.
constexpr char const store_magic[] = "lumbrel-probes 1";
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

// The fields of one line, unescaped; false when an escape is not ours.
bool split_fields(std::string_view line, std::vector<std::string>* fields) {
  fields->assign(1, std::string());
  for (size_t i = 0; i < line.size(); ++i) {
    char const c = line[i];
    if (c == '\t') {
      fields->emplace_back();
    } else if (c != '\\') {
      fields->back() += c;
    } else if (++i == line.size()) {
      return false;
    } else if (line[i] == '\\') {
      fields->back() += '\\';
    } else if (line[i] == 't') {
      fields->back() += '\t';
    } else if (line[i] == 'n') {
      fields->back() += '\n';
    } else {
      return false;
    }
  }
  return true;
}

// A decimal number of the whole field.
bool number_of(std::string const& field, uint64_t* v) {
  if (field.empty() || field.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long const n = strtoull(field.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || field[0] == '-' || field[0] == '+') return false;
  *v = n;
  return true;
}

// Fields of a recording before its tracks, and of each track.
constexpr size_t RECORDING_FIELDS = 12;
constexpr size_t TRACK_FIELDS = 6;

void put_recording(std::string* out, recording_t const& r) {
  put_text(out, r.rel);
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
  *out += '\t';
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

bool parse_recording(std::vector<std::string> const& f, recording_t* r) {
  if (f.size() < RECORDING_FIELDS) return false;
  uint64_t n[10];
  for (size_t i = 0; i != 9; ++i)
    if (!number_of(f[1 + i], &n[i])) return false;
  if (!number_of(f[11], &n[9]) || n[5] > 1 || n[6] > 1) return false;
  if (n[9] > (f.size() - RECORDING_FIELDS) / TRACK_FIELDS || f.size() != RECORDING_FIELDS + n[9] * TRACK_FIELDS)
    return false;
  r->rel = f[0];
  r->identity = {n[0], n[1], n[2], static_cast<int64_t>(n[3]), static_cast<int64_t>(n[4])};
  r->state = n[5] == 0 ? recording_t::state_t::ready : recording_t::state_t::unreadable;
  r->fragmented = n[6] == 1;
  r->duration_ns = static_cast<int64_t>(n[7]);
  r->created = n[8];
  r->reason = f[10];
  for (uint64_t k = 0; k != n[9]; ++k) {
    uint64_t t[TRACK_FIELDS];
    for (size_t i = 0; i != TRACK_FIELDS; ++i)
      if (!number_of(f[RECORDING_FIELDS + k * TRACK_FIELDS + i], &t[i])) return false;
    if (t[0] > UINT32_MAX || t[1] > UINT32_MAX || t[2] > UINT32_MAX || t[3] > UINT32_MAX) return false;
    r->tracks.push_back({static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]), static_cast<uint32_t>(t[2]),
                         static_cast<uint32_t>(t[3]), t[4], static_cast<int64_t>(t[5])});
  }
  return !r->rel.empty();
}

bool read_whole(int fd, std::string* out) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > STORE_MAX_BYTES) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t const n = pread(fd, &(*out)[got], out->size() - got, static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_whole(int fd, std::string const& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t const n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string probe_store_path(std::string const& folder, std::string const& camera_dir) {
  char name[32];
  snprintf(name, sizeof name, "/%016" PRIx64 ".probes", fnv1a(camera_dir.data(), camera_dir.size()));
  return folder + name;
}

probed_t load_probes(std::string const& path) {
  probed_t probed;
  owned_fd_t const fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string bytes;
  if (fd.get() < 0 || !read_whole(fd.get(), &bytes)) return probed;
  std::string_view rest(bytes);
  std::vector<std::string> fields;
  bool first = true;
  while (!rest.empty()) {
    size_t const end = rest.find('\n');
    if (end == std::string_view::npos) return {};  // cut short
    std::string_view const line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != store_magic) return {};
      first = false;
      continue;
    }
    auto r = std::make_shared<recording_t>();
    if (!split_fields(line, &fields) || !parse_recording(fields, r.get())) return {};
    probed[r->rel] = std::move(r);
  }
  return probed;
}

bool save_probes(std::string const& path, std::vector<std::shared_ptr<recording_t const>> const& files) {
  std::string bytes = std::string(store_magic) + "\n";
  for (auto const& f : files)
    if (f->state != recording_t::state_t::writing) put_recording(&bytes, *f);
  // A name of this process's own beside the store, renamed over it.
  char suffix[48];
  snprintf(suffix, sizeof suffix, ".%ld.%p", static_cast<long>(getpid()), static_cast<void const*>(&files));
  std::string const temporary = path + suffix;
  owned_fd_t const fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  bool const written = write_whole(fd.get(), bytes) && fsync(fd.get()) == 0;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
