// Feeds each input to the dispatch as the served media file, for a few
// queries, exactly as a request would: open, split, assemble. Every body
// must describe bytes that exist: memory buckets with their bytes and file
// ranges inside the file. A body answered 200 is read back as a movie, so
// that what the writers make of damaged input is fuzzed as input too. The
// dispatch reads each track through its sample layer, from the tables; each of its
// answers must be the one of the plain road (open, index every sample,
// split, write), status and bytes. The streaming answers of the input
// (playlists, manifest, init and media segments) are checked the same way.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "split.h"
#include "mp4_io_open.h"
#include "mp4_process.h"
#include "output_mp4.h"
#include "plain_road.h"
#include "prepared_movie.h"
#include "stream_process.h"

namespace {

std::string input_path;
std::string output_path;

void remove_files() {
  unlink(input_path.c_str());
  unlink(output_path.c_str());
}

// Checks the body and joins it into one buffer (the file ranges copied from
// the input); aborts on any bucket that describes bytes that do not exist.
std::string body_of(bucket_t const* head, uint8_t const* data, size_t size) {
  std::string body;
  if (head == nullptr) return body;
  bucket_t const* bucket = head;
  do {
    if (bucket->next->prev != bucket) abort();
    if (bucket->type == BUCKET_TYPE_MEMORY) {
      if (bucket->size != 0 && bucket->buf == nullptr) abort();
      if (bucket->size > (uint64_t{1} << 30)) abort();  // a header, never this large here
      body.append(reinterpret_cast<char const*>(bucket->buf), bucket->size);
    } else if (bucket->type == BUCKET_TYPE_FILE) {
      if (bucket->offset > size || bucket->size > size - bucket->offset) abort();
      body.append(reinterpret_cast<char const*>(data) + bucket->offset, bucket->size);
    } else {
      abort();
    }
    bucket = bucket->next;
  } while (bucket != head);
  return body;
}

// The plain road's answer to an MP4 query: 0 when it serves none.
int plain_answer(mp4_split_options_t const* options, uint8_t const* data, size_t size, std::string* body) {
  mp4_context_t* ctx = mp4_open(input_path.c_str(), size, OPEN_ALL, 0);
  if (!ctx) return 415;
  unsigned int start[MAX_TRACKS] = {};
  unsigned int end[MAX_TRACKS] = {};
  bucket_t* buckets = nullptr;
  int status = 415;
  cut_window_t window;
  if (ctx->moov && mp4_split(ctx, start, end, &window, options) &&
      output_mp4(ctx, start, end, window, &buckets, options))
    status = 200;
  mp4_close(ctx);
  *body = body_of(buckets, data, size);
  if (buckets) buckets_exit(buckets);
  return status;
}

void answer(char const* query, uint8_t const* data, size_t size) {
  mp4_split_options_t options;
  mp4_split_options_set(&options, query, static_cast<unsigned int>(strlen(query)));
  reply_t const reply = mp4_process(input_path.c_str(), size, 3, &options);
  int const status = reply.status();
  std::string const body = reply.answered() ? body_of(reply.answer().body.head(), data, size) : std::string();
  if (status != 200 && status != 403 && status != 404 && status != 415) abort();
  if (!options.index_lookup && options.input_format != INPUT_FORMAT_FLV) {
    std::string plain;
    if (plain_answer(&options, data, size, &plain) != status || plain != body) abort();
  }
  if (status == 200) {
    if (!write_fuzz_file(output_path, reinterpret_cast<uint8_t const*>(body.data()), body.size())) abort();
    mp4_context_t* again = mp4_open(output_path.c_str(), body.size(), OPEN_ALL, 0);
    if (again) mp4_close(again);
  }
}

// The streaming resources of the input, the whole movie's and a clip's:
// statuses the driver knows, bodies inside what exists.
void stream_answers(uint8_t const* data, size_t size) {
  int const fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  media_file_t file{input_path.c_str(), fd, {}};
  if (fd < 0 || !file_identity_of(fd, &file.identity)) abort();
  static char const* const names[] = {"master.m3u8",  "manifest.mpd", "track-1.m3u8", "iframes-1.m3u8",
                                      "init-1.mp4",   "init-2.mp4",   "seg-1-1.m4s",  "seg-2-2.m4s",
                                      "track-3.m3u8", "seg-3-1.vtt",  "seg-2-2.vtt"};
  for (char const* args : {"", "start=0.2&end=0.6"}) {
    mp4_split_options_t options;
    mp4_split_options_set(&options, args, static_cast<unsigned int>(strlen(args)));
    for (char const* name : names) {
      stream_request_t request;
      request.name = parse_stream_name(name);
      request.segment_ms = 200;
      reply_t const reply = stream_process_file(file, nullptr, 3, request, &options);
      int const status = reply.status();
      if (reply.answered()) body_of(reply.answer().body.head(), data, size);
      if (status != 200 && status != 404 && status != 415 && status != 500) abort();
      if (reply.answered() && reply.answer().content_type == nullptr) abort();
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string const stem = fuzz_file_name("lumbrel-fuzz-process");
  input_path = stem + ".mp4";
  output_path = stem + "-out.mp4";
  atexit(remove_files);
  // Every trace line is formatted (verbosity 3) but none is kept.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!write_fuzz_file(input_path, data, size)) abort();
  static char const* const queries[] = {"",        "start=0.3&end=0.7", "start=0.2", "end=0.25&adaptive",
                                        "video=1", "input=flv&start=9"};
  for (char const* query : queries) answer(query, data, size);
  stream_answers(data, size);
  return 0;
}
