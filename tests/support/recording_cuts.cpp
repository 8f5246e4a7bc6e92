/*
 * Lists the ffmpeg arguments of the fragmented movies and works out, from a finished movie's
 * bytes, where to cut it. The layouts share recording_args and differ in what is added after it.
 * recording_cuts finds its boxes with top_level_boxes and pairs each cut with the end of the last
 * whole fragment.
 */
#include "recording_cuts.h"

namespace lt {

namespace {

uint64_t be_at(std::string const& bytes, uint64_t pos, int n) {
  uint64_t v = 0;
  for (int i = 0; i != n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[pos + static_cast<uint64_t>(i)]);
  return v;
}

}  // namespace

std::vector<std::string> recording_args() {
  return {"-f",       "lavfi",   "-i",       "testsrc=duration=4:size=64x48:rate=25",
          "-f",       "lavfi",   "-i",       "sine=frequency=440:sample_rate=22050:duration=4",
          "-c:v",     "libx264", "-preset",  "ultrafast",
          "-g",       "25",      "-pix_fmt", "yuv420p",
          "-threads", "1",       "-c:a",     "aac",
          "-b:a",     "24k",     "-ac",      "1"};
}

std::vector<recording_movie> const& recording_movies() {
  static std::vector<recording_movie> const movies = [] {
    auto with = [](std::vector<std::string> const& more) {
      std::vector<std::string> args = recording_args();
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };
    // The .ismv movie needs no flags: ffmpeg picks the Smooth Streaming muxer from the file
    // extension.
    return std::vector<recording_movie>{
        {"recording_empty_moov.mp4", with({"-movflags", "frag_keyframe+empty_moov"})},
        {"recording_moov_samples.mp4", with({"-movflags", "frag_keyframe"})},
        {"recording_smooth.ismv", with({})},
    };
  }();
  return movies;
}

std::vector<top_box> top_level_boxes(std::string const& bytes) {
  std::vector<top_box> boxes;
  uint64_t const n = bytes.size();
  // The subtraction cannot wrap, since a box is accepted below only when it fits in the remaining
  // n - pos bytes.
  for (uint64_t pos = 0; n - pos >= 8;) {
    uint64_t size = be_at(bytes, pos, 4);
    uint64_t header = 8;
    if (size == 1) {
      if (n - pos < 16) break;
      size = be_at(bytes, pos + 8, 8);
      header = 16;
    } else if (size == 0) {
      // Size 0 means that the box runs to the end of the file.
      size = n - pos;
    }
    if (size < header || size > n - pos) break;
    boxes.push_back({bytes.substr(pos + 4, 4), pos, size});
    pos += size;
  }
  return boxes;
}

std::vector<recording_cut> recording_cuts(std::string const& bytes) {
  std::vector<top_box> const boxes = top_level_boxes(bytes);
  size_t moof = boxes.size();
  for (size_t i = 0, seen = 0; i != boxes.size(); ++i)
    if (boxes[i].type == "moof" && ++seen == 3) {
      moof = i;
      break;
    }
  // With fewer than three moofs, moof is still boxes.size(), so the first test returns before the
  // list is indexed or back() is called on an empty one.
  if (moof + 1 >= boxes.size() || boxes[moof + 1].type != "mdat" || boxes.back().type != "mfra") return {};
  top_box const& f = boxes[moof];
  top_box const& m = boxes[moof + 1];
  top_box const& mfra = boxes.back();
  // With a moof at 1000 of 400 bytes and its mdat of 600, the cuts fall at 1005, 1200, 1399, 1404,
  // 1700, 1999 and 1000, all complete up to 1000.
  return {
      {"inside the moof's header", f.start + 5, f.start},
      {"inside the moof", f.start + f.size / 2, f.start},
      {"one byte short of the moof", f.end() - 1, f.start},
      {"inside the mdat's header", m.start + 4, f.start},
      {"inside the mdat", m.start + m.size / 2, f.start},
      {"one byte short of the mdat", m.end() - 1, f.start},
      {"at the fragment's start", f.start, f.start},
      {"inside the mfra, after every fragment", mfra.start + 9, mfra.start},
  };
}

}  // namespace lt
