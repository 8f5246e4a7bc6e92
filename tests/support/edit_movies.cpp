#include "edit_movies.h"

#include "test_util.h"

namespace lt {

std::string edit_source_movie() {
  return ffmpeg_fixture("edit_source.mp4",
                        {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=22050:duration=20", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-threads", "1",
                         "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
}

std::string edit_copy_cut_movie() {
  return ffmpeg_fixture("edit_copy_cut.mp4", {"-ss", "7.32", "-i", edit_source_movie(), "-c", "copy"});
}

}  // namespace lt
