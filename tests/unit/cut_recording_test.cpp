// Fragmented recordings whose file ends inside a fragment (a power cut, a
// recording still being written), answered through the engine: cuts, the
// whole movie and every streaming answer are those of the same file ending
// after its last complete fragment, and the streamed segments hold the
// complete fragments only. What leaves nothing whole to serve, and any
// movie without fragments cut short, is still refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mp4_process.h"
#include "output_bucket.h"
#include "playlist_rules.h"
#include "prepared_movie.h"
#include "recording_cuts.h"
#include "stream_process.h"
#include "test_util.h"

namespace {

using lt::count_of;

struct Answer {
  int status = 0;
  std::string body;
  std::string log;        // what the engine printed
  uint64_t file_end = 0;  // the end of the last byte range read from the movie
  bool ranges_inside = true;
  std::string parts;  // the body as written: its own bytes, and the file's ranges by offset and size
};

// The body of the buckets, their file ranges read from media (the movie's
// bytes); a range outside them is noted, never read.
void take_body(bucket_t* head, std::string const& media, Answer* a) {
  if (head == nullptr) return;
  bucket_t const* b = head;
  do {
    if (b->type == BUCKET_TYPE_FILE) {
      a->parts += "[" + std::to_string(b->offset) + "+" + std::to_string(b->size) + "]";
      a->file_end = std::max<uint64_t>(a->file_end, b->offset + b->size);
      if (b->offset > media.size() || b->size > media.size() - b->offset)
        a->ranges_inside = false;
      else
        a->body += media.substr(b->offset, b->size);
    } else {
      a->body.append(reinterpret_cast<char const*>(b->buf), b->size);
      a->parts.append(reinterpret_cast<char const*>(b->buf), b->size);
    }
    b = b->next;
  } while (b != head);
  buckets_exit(head);
}

// A cut or the whole movie (query "") as the module answers it.
Answer serve(std::string const& path, std::string const& query, int verbosity) {
  Answer a;
  mp4_split_options_t options;
  mp4_split_options_set(&options, query.c_str(), static_cast<unsigned int>(query.size()));
  std::string const media = lt::read_file(path);
  bucket_t* buckets = nullptr;
  testing::internal::CaptureStderr();
  a.status = lt::take_reply(mp4_process(path.c_str(), media.size(), verbosity, &options), &buckets);
  a.log = testing::internal::GetCapturedStderr();
  take_body(buckets, media, &a);
  return a;
}

// A streaming resource, segments of one second (a fragment each).
Answer stream(std::string const& path, std::string const& name) {
  Answer a;
  std::string const media = lt::read_file(path);
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  media_file_t file{path.c_str(), fd, {}};
  if (fd < 0 || !file_identity_of(fd, &file.identity)) {
    ADD_FAILURE() << "cannot open " << path;
    if (fd >= 0) close(fd);
    return a;
  }
  stream_request_t request;
  std::string const bare = name.substr(0, name.find('?'));
  std::string const args = name.size() > bare.size() ? name.substr(bare.size() + 1) : "";
  request.name = parse_stream_name(bare.c_str());
  request.segment_ms = 1000;
  mp4_split_options_t options;
  mp4_split_options_set(&options, args.c_str(), static_cast<unsigned int>(args.size()));
  bucket_t* buckets = nullptr;
  a.status = lt::take_reply(stream_process_file(file, nullptr, 0, request, &options), &buckets);
  close(fd);
  take_body(buckets, media, &a);
  return a;
}

// Every streaming name of the movie: the master playlist, the manifest,
// each track's playlist, init segment and media segments, also of a clip.
std::vector<std::string> streaming_names(std::string const& path) {
  std::vector<std::string> names = {"master.m3u8", "manifest.mpd"};
  for (char const* clip : {"", "?start=0.5&end=2.5"}) {
    for (std::string const track : {"1", "2"}) {
      std::string const playlist = "track-" + track + ".m3u8" + clip;
      names.push_back(playlist);
      lt::MediaPlaylist const p = lt::parse_media_playlist(stream(path, playlist).body);
      EXPECT_TRUE(p.faults.empty()) << playlist << ": " << ::testing::PrintToString(p.faults);
      EXPECT_FALSE(p.segments.empty()) << playlist;
      if (!p.map_uri.empty()) names.push_back(p.map_uri);
      for (lt::PlaylistSegment const& s : p.segments) names.push_back(s.uri);
    }
  }
  return names;
}

double streamed_seconds(std::string const& path, char const* track) {
  double total = 0;
  for (lt::PlaylistSegment const& s :
       lt::parse_media_playlist(stream(path, std::string("track-") + track + ".m3u8").body).segments)
    total += s.duration;
  return total;
}

std::string const left_out = "the fragments after byte ";

// The line of text that holds needle ("" when none does).
std::string line_of(std::string const& text, std::string const& needle) {
  size_t const at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t const begin = text.rfind('\n', at);
  size_t const from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

class CutRecording : public ::testing::TestWithParam<lt::recording_movie> {
 protected:
  std::string write(std::string const& name, std::string const& bytes) {
    std::string const path = dir_.file(name);
    lt::write_file(path, bytes);
    return path;
  }
  lt::TempDir dir_;
};

TEST_P(CutRecording, AnswersAsTheFileEndingAfterItsLastCompleteFragment) {
  lt::recording_movie const& movie = GetParam();
  std::string const source = lt::ffmpeg_fixture(movie.name, movie.args);
  ASSERT_FALSE(source.empty());
  std::string const bytes = lt::read_file(source);
  std::vector<lt::recording_cut> const cuts = lt::recording_cuts(bytes);
  ASSERT_EQ(cuts.size(), 8u) << "the layout has no third fragment and mfra";
  double const whole_seconds = streamed_seconds(source, "1");

  for (lt::recording_cut const& cut : cuts) {
    SCOPED_TRACE(cut.name + ": cut at byte " + std::to_string(cut.at) + ", complete up to " +
                 std::to_string(cut.complete_end));
    std::string const cut_path = write("cut" + movie.name, bytes.substr(0, cut.at));
    std::string const complete_path = write("complete" + movie.name, bytes.substr(0, cut.complete_end));
    bool const cut_inside = cut.at != cut.complete_end;

    for (std::string const query : {"", "start=0.5&end=2.5", "start=1.5"}) {
      SCOPED_TRACE("?" + query);
      Answer const expected = serve(complete_path, query, 2);
      ASSERT_EQ(expected.status, 200) << expected.log;
      Answer const got = serve(cut_path, query, 2);
      EXPECT_EQ(got.status, 200) << got.log;
      EXPECT_TRUE(got.ranges_inside);
      EXPECT_LE(got.file_end, cut.complete_end);
      EXPECT_TRUE(got.body == expected.body)
          << got.body.size() << " bytes, expected " << expected.body.size();
      // Said once, as a warning: a cut-off recording is served, no failure.
      std::string const said = left_out + std::to_string(cut.complete_end) + " were left out\n";
      EXPECT_EQ(count_of(got.log, said), cut_inside ? 1u : 0u) << got.log;
      if (cut_inside) {
        EXPECT_NE(line_of(got.log, said).find(": (warning) "), std::string::npos) << got.log;
      }
      EXPECT_EQ(count_of(got.log, "(error)"), 0u) << got.log;
    }

    // The streamed segments are those of the complete fragments.
    for (std::string const& name : streaming_names(complete_path)) {
      SCOPED_TRACE(name);
      Answer const expected = stream(complete_path, name);
      ASSERT_EQ(expected.status, 200);
      Answer const got = stream(cut_path, name);
      EXPECT_EQ(got.status, 200);
      EXPECT_TRUE(got.ranges_inside);
      EXPECT_LE(got.file_end, cut.complete_end);
      EXPECT_TRUE(got.body == expected.body)
          << got.body.size() << " bytes, expected " << expected.body.size();
    }
    // A cut inside the third fragment loses it and the ones after it; the
    // mfra after the last fragment loses none.
    if (cut.complete_end == cuts.back().complete_end)
      EXPECT_DOUBLE_EQ(streamed_seconds(cut_path, "1"), whole_seconds);
    else
      EXPECT_LT(streamed_seconds(cut_path, "1"), whole_seconds - 0.5);
  }
}

// The n-th (from 1) top-level box of the type.
lt::top_box nth(std::vector<lt::top_box> const& boxes, char const* type, int n) {
  for (lt::top_box const& b : boxes)
    if (b.type == type && --n == 0) return b;
  ADD_FAILURE() << "no such " << type;
  return {};
}

std::vector<std::string> layout(std::vector<std::string> more) {
  std::vector<std::string> args = lt::recording_args();
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Cuts that leave no complete fragment: the movie's own samples, where it
// has any, are served (refused when they are cut off); any movie without
// fragments cut short is refused as before.
TEST(CutRecordingEdges, CutShortWithoutACompleteFragment) {
  lt::recording_movie const& fragments = lt::recording_movies()[0];
  lt::recording_movie const& own_samples = lt::recording_movies()[1];
  lt::recording_movie const faststart{"edge_faststart.mp4", layout({"-movflags", "+faststart"})};
  lt::recording_movie const moov_end{"edge_moov_end.mp4", layout({})};
  char const* const premature = "Reached end of file prematurely";
  struct Case {
    char const* name;
    lt::recording_movie const& movie;
    char const* box;  // the cut lies in the middle of the n-th box of this type
    int n;
    int status;
    char const* reason;  // of a refusal, the engine's first error
    char const* ends;    // it answers as the file ending at the first box of this type ("": none)
  };
  // clang-format off
  std::vector<Case> const cases = {
      {"fragments only, inside the first fragment", fragments, "mdat", 1, 415, "mdat atom not found", "moof"},
      {"the movie's own samples, inside the first fragment", own_samples, "mdat", 2, 200, "", "moof"},
      {"the movie's own samples cut off", own_samples, "mdat", 1, 415, premature, ""},
      {"fragments, inside the moov", fragments, "moov", 1, 415, premature, ""},
      {"no fragments, inside the moov", faststart, "moov", 1, 415, premature, ""},
      {"no fragments, inside the mdat", faststart, "mdat", 1, 415, premature, ""},
      {"no fragments, the moov behind the mdat missing", moov_end, "mdat", 1, 415, premature, ""},
  };
  // clang-format on
  lt::TempDir dir;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const source = lt::ffmpeg_fixture(c.movie.name, c.movie.args);
    ASSERT_FALSE(source.empty());
    std::string const bytes = lt::read_file(source);
    std::vector<lt::top_box> const boxes = lt::top_level_boxes(bytes);
    lt::top_box const cut = nth(boxes, c.box, c.n);
    std::string const path = dir.file("cut.mp4");
    lt::write_file(path, bytes.substr(0, cut.start + cut.size / 2));
    for (std::string const query : {"", "start=0.5"}) {
      Answer const got = serve(path, query, 1);
      EXPECT_EQ(got.status, c.status) << got.log;
      if (c.reason[0] != '\0') {
        EXPECT_NE(line_of(got.log, c.reason).find(": (error) "), std::string::npos) << got.log;
      } else {
        EXPECT_EQ(count_of(got.log, "(error)"), 0u) << got.log;
      }
      if (c.ends[0] == '\0') continue;
      std::string const complete = dir.file("complete.mp4");
      lt::write_file(complete, bytes.substr(0, nth(boxes, c.ends, 1).start));
      Answer const expected = serve(complete, query, 1);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_TRUE(got.body == expected.body)
          << got.body.size() << " bytes, expected " << expected.body.size();
      EXPECT_LE(got.file_end, nth(boxes, c.ends, 1).start);
    }
  }
}

// An mdat of size 0 runs to the end of the file: the fragment it closes is
// complete, and the file is served whole. (The body differs from the sized
// file's in the mdat's size alone: the moofs and mdat headers between the
// kept samples go along.)
TEST(CutRecordingEdges, AnMdatOfSizeZeroRunsToTheEndOfTheFile) {
  lt::recording_movie const& movie = lt::recording_movies()[0];
  std::string const bytes = lt::read_file(lt::ffmpeg_fixture(movie.name, movie.args));
  std::vector<lt::top_box> const boxes = lt::top_level_boxes(bytes);
  lt::top_box const last = nth(boxes, "mdat", 3);
  std::string const sized = bytes.substr(0, last.end());
  std::string unsized = sized;
  unsized.replace(last.start, 4, std::string(4, '\0'));
  lt::TempDir dir;
  lt::write_file(dir.file("sized.mp4"), sized);
  lt::write_file(dir.file("unsized.mp4"), unsized);
  for (std::string const query : {"", "start=2.5"}) {
    SCOPED_TRACE("?" + query);
    Answer const expected = serve(dir.file("sized.mp4"), query, 2);
    ASSERT_EQ(expected.status, 200) << expected.log;
    Answer const got = serve(dir.file("unsized.mp4"), query, 2);
    EXPECT_EQ(got.status, 200) << got.log;
    EXPECT_EQ(got.log.find(left_out), std::string::npos) << got.log;
    EXPECT_TRUE(got.parts == expected.parts);
    EXPECT_EQ(got.file_end, last.end()) << "the last fragment's samples are served";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CutRecording, ::testing::ValuesIn(lt::recording_movies()),
                         [](::testing::TestParamInfo<lt::recording_movie> const& info) {
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
