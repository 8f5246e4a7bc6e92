// The dispatch: decides how one request is answered and appends the body
// to the bucket list.
#include "mp4_process.h"

#include <cstdio>
#include <memory>

#include "mp4_io.h"
#include "mp4_io_open.h"
#include "output_mp4.h"

namespace {

// Sent ahead of a range that starts inside an FLV file: signature, version
// 1, flags 1, header length 9, then a zero-sized previous tag.
unsigned char const flv_header[13] = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00,
                                      0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

// Index records: key, offset, size, each a big-endian 64-bit value.
constexpr uint64_t index_record_size = 24;
// Records scanned per mapping: the largest whole number of records in one
// minimum-size window, so no record straddles two windows.
constexpr uint32_t index_chunk_size = 0x1000000 / index_record_size * index_record_size;

// No bucket may ever describe bytes outside the media file.
bool range_in_file(uint64_t offset, uint64_t size, uint64_t filesize) {
  return offset <= filesize && size <= filesize - offset;
}

int mp4_process_flv(uint64_t filesize, bucket_t** buckets, mp4_split_options_t const* options) {
  int64_t const start = options->start_offset;
  // Offset 0 is the whole file, even an empty one; any other offset must
  // name a byte of the file.
  if (start < 0 || (start != 0 && static_cast<uint64_t>(start) >= filesize)) return 403;
  uint64_t const offset = static_cast<uint64_t>(start);
  if (offset != 0) bucket_insert_tail(buckets, bucket_init_memory(flv_header, sizeof flv_header));
  bucket_insert_tail(buckets, bucket_init_file(offset, filesize - offset));
  return 200;
}

// Outcome of the fragment index lookup; INDEX_UNAVAILABLE sends the request
// on to the movie path.
enum { INDEX_UNAVAILABLE = 0 };

// Scans the mapped index for the first record with the key; 200 with one
// file bucket, 404 when no record matches or the record's range is not
// inside the media file, 500 when the index cannot be mapped.
int scan_fragment_index(mem_range_t* index, uint64_t filesize, bucket_t** buckets, uint64_t key) {
  // A trailing partial record is not a record.
  uint64_t const records_end = index->filesize / index_record_size * index_record_size;
  for (uint64_t position = 0; position != records_end;) {
    uint64_t const left = records_end - position;
    uint32_t const chunk = left < index_chunk_size ? static_cast<uint32_t>(left) : index_chunk_size;
    auto const* records = static_cast<unsigned char const*>(mem_range_map(index, position, chunk));
    if (records == nullptr) return 500;
    for (cursor_t cursor(records, chunk); cursor.has(index_record_size);) {
      uint64_t const record_key = cursor.u64();
      uint64_t const offset = cursor.u64();
      uint64_t const size = cursor.u64();
      if (record_key != key) continue;
      if (!range_in_file(offset, size, filesize)) return 404;
      bucket_insert_tail(buckets, bucket_init_file(offset, size));
      return 200;
    }
    position += chunk;
  }
  return 404;
}

int mp4_process_fragment(char const* filename, uint64_t filesize, bucket_t** buckets,
                         mp4_split_options_t const* options) {
  char index_filename[256];
  int const length =
      snprintf(index_filename, sizeof index_filename, "%s.%u.rxs", filename, options->index_number);
  // A name cut to fit the buffer would be some other file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof index_filename) return INDEX_UNAVAILABLE;
  std::unique_ptr<mem_range_t, void (*)(mem_range_t*)> index(mem_range_init_read(index_filename),
                                                             mem_range_exit);
  if (!index) return INDEX_UNAVAILABLE;
  return scan_fragment_index(index.get(), filesize, buckets, static_cast<uint64_t>(options->fragment_key));
}

// The trimmed-MP4 path: open, choose the sample ranges, assemble, close.
// 415 for a file that cannot be opened, parsed or split, and for an output
// format other than MP4, which this engine does not produce.
int mp4_process_movie(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                      mp4_split_options_t const* options, int open_mode) {
  if (options->output_format != OUTPUT_FORMAT_MP4) return 415;
  std::unique_ptr<mp4_context_t, void (*)(mp4_context_t*)> context(
      mp4_open(filename, filesize, open_mode, verbosity), mp4_close);
  // An open in fragment index mode can stop at the mfra, without a movie.
  if (!context || !context->moov) return 415;
  unsigned int start_sample[MAX_TRACKS] = {};
  unsigned int end_sample[MAX_TRACKS] = {};
  if (!mp4_split(context.get(), start_sample, end_sample, options)) return 415;
  return output_mp4(context.get(), start_sample, end_sample, buckets, options) ? 200 : 415;
}

int mp4_dispatch(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                 mp4_split_options_t const* options) {
  if (ends_with(filename, ".flv") || options->input_format == INPUT_FORMAT_FLV)
    return mp4_process_flv(filesize, buckets, options);
  int open_mode = OPEN_ALL;
  if (options->index_lookup) {
    int const status = mp4_process_fragment(filename, filesize, buckets, options);
    if (status != INDEX_UNAVAILABLE) return status;
    open_mode = OPEN_FRAGMENT_INDEX;
  }
  return mp4_process_movie(filename, filesize, verbosity, buckets, options, open_mode);
}

}  // namespace

int mp4_process(char const* filename, uint64_t filesize, int verbosity, bucket_t** buckets,
                mp4_split_options_t const* options) {
  // Nothing may escape into the server: a refused allocation anywhere in
  // the engine is a 500, like any other failure it did not expect.
  try {
    return mp4_dispatch(filename, filesize, verbosity, buckets, options);
  } catch (...) {
    return 500;
  }
}
