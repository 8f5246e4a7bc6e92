// Helpers shared by the tests: child processes, scratch folders, files,
// hand-built boxes and media made with ffmpeg.
#ifndef LUMBREL_TEST_UTIL_H
#define LUMBREL_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

struct bucket_t;
class reply_t;

namespace lt {

struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the given arguments and standard
// input, collecting both output streams.
CommandResult run_command(std::vector<std::string> const& argv, std::string const& input = "");
bool have_program(std::string const& name);

// A folder under /tmp, readable by every user (Apache's workers run as
// www-data), removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(std::string const& path);
// How often needle stands in text (overlapping matches counted).
size_t count_of(std::string const& text, std::string const& needle);
void write_file(std::string const& path, std::string const& data);
void remove_tree(std::string const& path);
void make_dirs(std::string const& path, unsigned mode = 0755);

// Big-endian fields and boxes built by hand.
std::string be8(uint32_t v);
std::string be16(uint32_t v);
std::string be24(uint32_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
std::string box(char const* type, std::string const& payload);
std::string box64(char const* type, std::string const& payload);  // 16-byte header
std::string full_box(char const* type, uint32_t version, uint32_t flags, std::string const& payload);
// One record of a fragment index: key, offset and size, each a big-endian
// 64-bit value.
std::string index_record(uint64_t key, uint64_t offset, uint64_t size);

// A movie made by ffmpeg once per build and its arguments, kept in the build
// tree under `name` with a digest of `args` before its extension; `args` go
// between "ffmpeg -y -v error" and the output file.
// Returns its path (the folder is readable by every user). Fails the
// calling test through ADD_FAILURE when ffmpeg fails, returning "".
std::string ffmpeg_fixture(std::string const& name, std::vector<std::string> const& args);

// The body a bucket list describes, its file ranges taken from media (the
// whole media file's bytes), a range of the answer's file i from others[i - 1].
std::string body_bytes(bucket_t const* head, std::string const& media, std::vector<std::string> const& others = {});

// The status of an engine reply (200 or its refusal's), its body's bucket
// list handed to *head (null for a refusal), which the caller then frees,
// and the refusal's reason in *reason ("" for an answer) when asked for.
int take_reply(reply_t&& reply, bucket_t** head, std::string* reason = nullptr);

// The "WIDTHxHEIGHT\n" ffprobe reads from a picture's bytes (a JPEG).
std::string picture_size(std::string const& bytes);

// Hex SHA-256 of bytes (through sha256sum), for comparing bodies with
// recorded ones.
std::string sha256_hex(std::string const& bytes);

}  // namespace lt

#endif
