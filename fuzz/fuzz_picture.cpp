// Feeds each input to the picture road as the served movie: the jobs a
// thumbnail (keyframe and exact), a storyboard and its first sheet plan
// from it, and the decoder's run of each job, in this process. Every job
// must read back from its wire form as it was written; a picture made
// must be a JPEG. The input's bytes reach libavcodec as the samples of
// its video track, through the module's own code.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "picture_decode.h"
#include "picture_process.h"
#include "prepared_movie.h"

namespace {

std::string input_path;

void remove_file() { unlink(input_path.c_str()); }

void check_job(picture_job_t const& job) {
  std::string const wire = encode_job(job);
  std::optional<picture_job_t> const back =
      decode_job(reinterpret_cast<unsigned char const*>(wire.data()), wire.size());
  if (!back || encode_job(*back) != wire) abort();
  // Canvases past a sheet's size cost time, not coverage.
  if (uint64_t{job.canvas_width} * job.canvas_height > 1024 * 1024) return;
  picture_result_t const result = run_picture_job(job);
  if (result.status == picture_status_t::ok && (result.jpeg.size() < 4 || result.jpeg.compare(0, 2, "\xFF\xD8") != 0))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_path = fuzz_file_name("lumbrel-fuzz-picture");
  atexit(remove_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!write_fuzz_file(input_path, data, size)) return 0;
  int const fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  media_file_t file{input_path.c_str(), fd, {}};
  if (file_identity_of(fd, &file.identity)) {
    picture_pool_t pool;
    pool.max_decode = 30;
    struct asked_t {
      char const* name;
      char const* args;
    };
    asked_t const asked[] = {{"thumb.jpg", "t=0.2&w=64"},
                             {"thumb.jpg", "t=0.3&w=48&exact=1"},
                             {"storyboard.vtt", "every=0.1&w=16"},
                             {"storyboard-1.jpg", "every=0.1&w=16&cols=3&rows=2"}};
    for (asked_t const& a : asked) {
      mp4_split_options_t options;
      mp4_split_options_set(&options, a.args, static_cast<unsigned int>(strlen(a.args)));
      request_movie_t movie(file, nullptr, 0);
      picture_plan_t const plan = plan_picture(movie, parse_stream_name(a.name), a.args, options, pool);
      if (!plan.refusal && !plan.text) check_job(plan.job);
    }
  }
  close(fd);
  return 0;
}
