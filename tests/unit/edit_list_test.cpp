// Cuts on the presentation timeline, checked on movies made with ffmpeg:
// every frame an answer shows is mapped back, by its decoded picture, to
// the moment the source shows it. Also the mended short ranges, exact cuts,
// the query key, the cache of written moovs and track references.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "edit_movies.h"
#include "movie_cache.h"
#include "split.h"
#include "mp4_process.h"
#include "prepared_movie.h"
#include "test_util.h"
#include "track_refs.h"

namespace {

using lt::answer;
using lt::answer_t;
using lt::decode_errors;
using lt::probe_number;
using lt::shown_frame;
using lt::shown_frames;

constexpr double frame = 0.04;  // 25 fps
constexpr double tick = 0.002;  // what movie ticks (ms) and rounding may move a frame
// A declared duration may exceed the pictures' by a sound frame (1024
// samples at 22050 Hz): keyframe cuts end the sound at its first frame
// after the last picture.
constexpr double duration_slack = 0.047;

std::vector<std::string> const video_input = {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=25"};
std::vector<std::string> const audio_input = {"-f", "lavfi", "-i",
                                              "sine=frequency=440:sample_rate=22050:duration=20"};
std::vector<std::string> const codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                                         "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-b:a", "24k",
                                         "-ac", "1"};

std::vector<std::string> operator+(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// B-frames: the single edit hides the composition delay.
std::string bframes_movie() {
  return lt::ffmpeg_fixture("edit_bframes.mp4",
                            video_input + audio_input +
                                std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g",
                                                         "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                                                         "-threads", "1", "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
}

// ffmpeg's default x264 settings at 30 fps: keyframes every 250 frames.
std::string long_gop_movie() {
  return lt::ffmpeg_fixture("edit_long_gop.mp4",
                            {"-f", "lavfi", "-i", "testsrc=duration=30:size=128x96:rate=30", "-c:v", "libx264",
                             "-pix_fmt", "yuv420p", "-threads", "1"});
}

// A query and what its answer shows: the source moments of its first and
// last picture, and its declared duration.
struct shown_case {
  char const* query;
  double first;
  double last;
  double duration;
};

class TimelineCuts : public ::testing::Test {
 protected:
  // Each source picture by its hash, with the moment the source shows it.
  std::map<std::string, double> moments_of(std::string const& movie) {
    std::map<std::string, double> moments;
    std::vector<shown_frame> const frames = shown_frames(movie);
    for (shown_frame const& f : frames) moments.emplace(f.hash, f.at);
    EXPECT_EQ(moments.size(), frames.size()) << "the source's pictures must tell apart";
    return moments;
  }

  // tolerated: a decoder's complaint that the movie itself causes.
  void expect_shown(std::string const& movie, std::vector<shown_case> const& cases,
                    std::string const& tolerated = "") {
    std::map<std::string, double> const moments = moments_of(movie);
    for (shown_case const& c : cases) {
      SCOPED_TRACE(c.query);
      answer_t const a = answer(dir_, movie, c.query);
      ASSERT_TRUE(a.ok) << a.message;
      std::string errors;
      std::istringstream lines(decode_errors(a.path));
      for (std::string line; std::getline(lines, line);)
        if (tolerated.empty() || line.find(tolerated) == std::string::npos) errors += line + "\n";
      EXPECT_EQ(errors, "");
      std::vector<shown_frame> const frames = shown_frames(a.path);
      ASSERT_FALSE(frames.empty());
      EXPECT_NEAR(frames.front().at, 0.0, tick) << "the first picture opens the answer";
      // Every picture is one of the source's, shown as far from the
      // answer's start as from the first one in the source.
      for (shown_frame const& f : frames) {
        auto const found = moments.find(f.hash);
        ASSERT_NE(found, moments.end()) << "a picture at " << f.at << " s the source never shows";
        EXPECT_NEAR(found->second - f.at, c.first, tick) << "picture at " << f.at << " s";
      }
      EXPECT_NEAR(moments.at(frames.front().hash), c.first, tick);
      EXPECT_NEAR(moments.at(frames.back().hash), c.last, tick);
      EXPECT_NEAR(probe_number(a.path, "format=duration"), c.duration, duration_slack);
    }
  }

  lt::TempDir dir_;
};

TEST_F(TimelineCuts, StreamCopyCut) {
  // Shown t is media t + 1.32 s; media keyframes every 2 s are shown at
  // 0.68, 2.68, 4.68, ... s (the one at media 0 lies in the hidden lead-in).
  expect_shown(lt::edit_copy_cut_movie(), {
                                     {"start=5&end=12", 4.68, 11.96, 7.32},
                                     {"start=0&end=3", 0.0, 2.96, 3.0},
                                     {"start=0.2", 0.0, 12.64, 12.68},
                                     // A short range ends where asked too.
                                     {"start=1&end=1.5", 0.68, 1.48, 0.82},
                                     {"start=5.48&end=9.48&exact=1", 5.48, 9.44, 4.0},
                                     {"start=0.12&end=0.52&exact=1", 0.12, 0.48, 0.4},
                                     // Between two pictures: the one shown at that moment.
                                     {"start=5.50&end=9.48&exact=1", 5.48, 9.44, 4.0},
                                     {"start=0.159&end=0.52&exact=1", 0.12, 0.48, 0.4},
                                     // At or past the end: the last group of pictures (shown
                                     // from 10.68 s), in either mode.
                                     {"start=20", 10.68, 12.64, 2.0},
                                     {"start=12.68&end=30", 10.68, 12.64, 2.0},
                                     {"start=20&exact=1", 10.68, 12.64, 2.0},
                                 });
}

// Exact cuts that start between two frames show the frame shown at that
// moment first, and the sound from the same moment.
TEST_F(TimelineCuts, ExactStartsBetweenFramesShowThatFrame) {
  expect_shown(lt::edit_source_movie(), {
                                           {"start=6.01&end=8&exact=1", 6.0, 7.96, 2.0},
                                           {"start=12.039&end=13&exact=1", 12.0, 12.96, 1.0},
                                           {"start=3.04&end=4&exact=1", 3.04, 3.96, 0.96},
                                       });
  answer_t const a = answer(dir_, lt::edit_source_movie(), "start=6.01&end=8&exact=1");
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_NEAR(probe_number(a.path, "stream=start_time", "a:0"), 0.0, tick);
}

// At 29.97 pictures a second no picture lies on a millisecond of the
// movie's clock: the exact start's edits place the chosen picture (and the
// sound with it, which the A/V test measures) in the tracks' own ticks, so
// the video's edit starts on that picture's very tick, not a fraction of a
// millisecond inside the picture before it (which a browser shows first;
// ffmpeg moves such an edit to the picture itself, so its decode cannot
// tell).
TEST_F(TimelineCuts, ExactStartsOnPicturesBetweenTheMoviesTicks) {
  std::string const movie = lt::ffmpeg_fixture(
      "edit_2997.mov", {"-f", "lavfi", "-i", "testsrc=duration=20:size=128x96:rate=30000/1001", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "60", "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-b:a", "32k", "-ac", "1"});
  ASSERT_FALSE(movie.empty());
  std::vector<shown_frame> const source = shown_frames(movie);
  for (double start : {8.278, 3.31, 12.5}) {
    std::string const query = "start=" + std::to_string(start) + "&end=" + std::to_string(start + 2) + "&exact=1";
    SCOPED_TRACE(query);
    answer_t const a = answer(dir_, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    // The picture the source shows at start.
    std::string expected;
    for (shown_frame const& f : source)
      if (f.at <= start) expected = f.hash;
    std::vector<shown_frame> const frames = shown_frames(a.path);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().hash, expected);
    // The video track comes first: its edit's media time, version 0, in
    // ticks of 1/30000 s, from its first kept picture (a keyframe: these
    // pictures are not reordered, each lasts 1001 ticks).
    std::string const body = lt::read_file(a.path);
    size_t const elst = body.find("elst");
    size_t const mdhd = body.find("mdhd");
    ASSERT_NE(elst, std::string::npos);
    ASSERT_NE(mdhd, std::string::npos);
    EXPECT_EQ(lt::be32_at(body, mdhd + 16), 30000u);
    EXPECT_EQ(lt::be32_at(body, elst + 16) % 1001, 0u) << "media time " << lt::be32_at(body, elst + 16);
  }
}

// Open groups of pictures: HEVC's leading pictures (shown before the
// keyframe, decoded after it) decode from the group before and stay hidden;
// x264's open groups have none, only a decoder's note about the references
// it lacks. Either way the keyframe is shown first, with the sound.
TEST_F(TimelineCuts, OpenGroupsShowTheKeyframeFirstWithTheSound) {
  struct open_case {
    char const* name;
    std::vector<std::string> codec;
    char const* tolerated;
  };
  for (open_case const& c : {
           open_case{"edit_open_hevc.mp4",
                     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                      "keyint=50:min-keyint=50:scenecut=0:log-level=error", "-tag:v", "hvc1"},
                     ""},
           open_case{"edit_open_h264.mp4",
                     {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "50", "-sc_threshold", "0",
                      "-x264opts", "open-gop=1", "-threads", "1"},
                     "mmco: unref short failure"},
       }) {
    SCOPED_TRACE(c.name);
    std::string const movie = lt::ffmpeg_fixture(
        c.name, video_input + audio_input + c.codec +
                    std::vector<std::string>{"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "24k", "-ac", "1"});
    ASSERT_FALSE(movie.empty());
    expect_shown(movie, {{"start=3&end=6", 2.0, 5.96, 4.0}, {"start=5.3", 4.0, 19.96, 16.0}}, c.tolerated);
    answer_t const a = answer(dir_, movie, "start=3&end=6");
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_NEAR(probe_number(a.path, "stream=start_time", "a:0"), 0.0, tick);
  }
}

// A start at or past the end of a sound alone answers its last part, as a
// movie answers its last group of pictures.
TEST_F(TimelineCuts, SoundAlonePastItsEndAnswersItsLastPart) {
  std::string const movie =
      lt::ffmpeg_fixture("edit_sound_alone.m4a", audio_input + std::vector<std::string>{"-c:a", "aac", "-b:a", "24k"});
  for (char const* query : {"start=30", "start=20", "start=25&end=26", "start=30&exact=1"}) {
    SCOPED_TRACE(query);
    answer_t const a = answer(dir_, movie, query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(decode_errors(a.path), "");
    double const duration = probe_number(a.path, "format=duration");
    EXPECT_GT(duration, 0.0);
    EXPECT_LT(duration, 0.1);
  }
}

TEST_F(TimelineCuts, TwoEdits) {
  // Shows media 0-5 s, then media 10-15 s from 5 s on.
  expect_shown(lt::two_edit_movie(), {
                                         {"start=6&end=9", 5.0, 8.96, 4.0},
                                         {"start=3&end=8", 2.0, 7.96, 6.0},
                                         {"start=0", 0.0, 9.96, 10.0},
                                         {"start=4.52&end=6&exact=1", 4.52, 5.96, 1.48},
                                     });
}

TEST_F(TimelineCuts, CompositionDelayEditKeepsTheKeyframeCut) {
  expect_shown(bframes_movie(), {
                                    {"start=5&end=9", 4.0, 8.96, 5.0},
                                    {"start=0.5&end=1.5", 0.0, 1.48, 1.5},
                                    {"start=5.52&end=7.52&exact=1", 5.52, 7.48, 2.0},
                                });
}

// The same pictures with B-frames stored two ways: composition offsets
// that are never negative behind an edit that hides the delay, and signed
// offsets (version 1 tables) without one. Both cut alike: exact starts
// land on the picture shown at start (a picture shown before it is
// decoded included), the last picture before the end stays, and a start
// on one of the last pictures answers from that picture, not from the
// last group.
TEST_F(TimelineCuts, SignedCompositionOffsetsCutAsTheirDelayedTwin) {
  std::vector<std::string> const bframes = {"-c:v", "libx264", "-preset", "medium", "-bf", "2", "-x264-params",
                                            "b-adapt=0:keyint=50:min-keyint=50:scenecut=0", "-pix_fmt", "yuv420p",
                                            "-threads", "1", "-c:a", "aac", "-b:a", "24k", "-ac", "1"};
  std::vector<shown_case> const cases = {
      {"start=3.02&end=4&exact=1", 3.0, 3.96, 0.98},
      {"start=3.06&end=4&exact=1", 3.04, 3.96, 0.94},
      {"start=10&end=12.55", 10.0, 12.52, 2.55},
      {"start=10&end=12.51", 10.0, 12.48, 2.51},
      {"start=19.95&exact=1", 19.92, 19.96, 0.08},
      {"start=19.9&exact=1", 19.88, 19.96, 0.12},
  };
  for (char const* flags : {"+faststart", "+negative_cts_offsets"}) {
    SCOPED_TRACE(flags);
    std::string const movie =
        lt::ffmpeg_fixture(std::string("edit_cts") + flags + ".mp4",
                           video_input + audio_input + bframes + std::vector<std::string>{"-movflags", flags});
    ASSERT_FALSE(movie.empty());
    expect_shown(movie, cases);
  }
}

// The end is never moved back to a keyframe, nor forward to one: the
// answer shows every picture before it, however long the groups.
TEST_F(TimelineCuts, LongGroupsEndWhereAsked) {
  // Keyframes at 0, 8.33, 16.67 and 25 s.
  constexpr double f30 = 1.0 / 30;
  expect_shown(long_gop_movie(), {
                                     {"start=17&end=24", 500 * f30, 719 * f30, 24 - 500 * f30},
                                     {"start=0&end=1", 0.0, 29 * f30, 1.0},
                                     {"end=1.9", 0.0, 56 * f30, 1.9},
                                     {"start=26&end=27", 750 * f30, 809 * f30, 2.0},
                                     {"start=17&end=24&exact=1", 17.0, 24 - f30, 7.0},
                                 });
}

TEST_F(TimelineCuts, DelayedSoundKeepsItsPlace) {
  // The sound is shown from 0.453 s (0.5 s less ffmpeg's priming) on.
  struct sound_case {
    char const* query;
    double sound_start;
    double sound_duration;
  };
  std::string const movie = lt::delayed_sound_movie();
  for (sound_case const& c : {
           sound_case{"start=2&end=4", 0.0, 2.0},
           sound_case{"start=0.2&end=3", 0.453, 2.547},  // the pictures keep 0 to 3 s
           sound_case{"start=0.2&end=3&exact=1", 0.253, 2.547},
           sound_case{"start=0.2&end=0.4&exact=1", 0.2, 0.0},  // before the sound
       }) {
    SCOPED_TRACE(c.query);
    answer_t const a = answer(dir_, movie, c.query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(decode_errors(a.path), "");
    if (c.sound_duration == 0) {
      lt::CommandResult const packets = lt::run_command({"ffprobe", "-v", "error", "-select_streams", "a:0",
                                                         "-show_entries", "packet=pts", "-of", "csv=p=0", a.path});
      EXPECT_EQ(packets.out, "") << "no sound is kept";
      continue;
    }
    EXPECT_NEAR(probe_number(a.path, "stream=start_time", "a:0"), c.sound_start, tick);
    EXPECT_NEAR(probe_number(a.path, "stream=duration", "a:0"), c.sound_duration, 0.05);
  }
}

// The track headers and the movie's declare what the edits show: the
// sound's priming hidden by its edit does not lengthen the movie.
TEST_F(TimelineCuts, DeclaredDurationsAreTheEdits) {
  for (char const* query : {"", "start=0", "vbegin=0&vend=30&start=0"}) {
    SCOPED_TRACE(query);
    answer_t const a = answer(dir_, lt::edit_source_movie(), query);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_NEAR(probe_number(a.path, "format=duration"), 20.0, 0.001);
    EXPECT_NEAR(probe_number(a.path, "stream=duration", "a:0"), 20.0, 0.001);
  }
}

TEST_F(TimelineCuts, ExactCutsCutTheSoundAtTheStart) {
  // Stream-copy cut: the sound's edit hides its lead-in as the picture's does.
  answer_t const a = answer(dir_, lt::edit_copy_cut_movie(), "start=5.48&end=9.48&exact=1");
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_NEAR(probe_number(a.path, "stream=start_time", "a:0"), 0.0, tick);
  EXPECT_NEAR(probe_number(a.path, "stream=duration", "a:0"), 4.0, 0.05);
  EXPECT_NEAR(probe_number(a.path, "stream=duration", "v:0"), 4.0, frame);
}

// Requests whose samples are the same but whose timelines differ get
// moovs of their own from the cache.
TEST(TimelineCache, TheWindowIsPartOfTheCutsKey) {
  std::string const movie = lt::edit_copy_cut_movie();
  int const fd = open(movie.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  media_file_t file{movie.c_str(), fd, {}};
  ASSERT_TRUE(file_identity_of(fd, &file.identity));
  movie_cache_t cache(MOVIE_CACHE_DEFAULT_BYTES);
  auto moov_of = [&](char const* query) {
    auto options = std::make_unique<mp4_split_options_t>();
    EXPECT_EQ(mp4_split_options_set(options.get(), query, static_cast<unsigned>(strlen(query))), 1);
    bucket_t* head = nullptr;
    EXPECT_EQ(lt::take_reply(mp4_process_file(file, &cache, 0, options.get()), &head), 200) << query;
    std::string moov;
    if (head) moov.assign(reinterpret_cast<char const*>(head->next->buf), head->next->size);
    if (head) buckets_exit(head);
    return moov;
  };
  // Both keep the samples from the keyframe shown at 4.7 s on.
  std::string const from_keyframe = moov_of("start=5&end=12");
  std::string const exact = moov_of("start=5&end=12&exact=1");
  std::string const exact_later = moov_of("start=5.2&end=12&exact=1");
  EXPECT_NE(from_keyframe, exact);
  EXPECT_NE(exact, exact_later);
  EXPECT_EQ(moov_of("start=5&end=12"), from_keyframe) << "a repeat is the same answer";
  EXPECT_EQ(moov_of("start=5.2&end=12&exact=1"), exact_later);
  close(fd);
}

TEST(ExactKey, ComesLastInTheKeyOrder) {
  struct key_case {
    char const* query;
    int exact;
    float end;
  };
  for (key_case const& c : {
           key_case{"start=1&end=3", 0, 3},
           key_case{"start=1&end=3&exact=1", 1, 3},
           key_case{"start=1&end=3&ex=1", 1, 3},
           key_case{"start=1&e=3", 0, 3},  // still the end
           key_case{"start=1&end=3&exact=0", 0, 3},
           key_case{"start=1&end=3&exact=yes", 1, 3},
       }) {
    mp4_split_options_t options;
    options.exact_cut = 0;
    ASSERT_EQ(mp4_split_options_set(&options, c.query, static_cast<unsigned>(strlen(c.query))), 1);
    EXPECT_EQ(options.exact_cut, c.exact) << c.query;
    EXPECT_EQ(options.end, c.end) << c.query;
  }
  // The directory turns it on; the query can turn it off.
  mp4_split_options_t options;
  options.exact_cut = 1;
  ASSERT_EQ(mp4_split_options_set(&options, "exact=0", 7), 1);
  EXPECT_EQ(options.exact_cut, 0);
}

TEST(TrackReferences, OnlyKeptTracksAreNamed) {
  auto tref = [](std::string const& children) { return lt::box("tref", children); };
  auto refs = [](char const* type, std::vector<uint32_t> ids) {
    std::string payload;
    for (uint32_t id : ids) payload += lt::be32(id);
    return lt::box(type, payload);
  };
  auto list_of = [](std::vector<std::string> const& atoms) {
    unknown_atoms_t head;
    std::unique_ptr<unknown_atom_t>* tail = &head;
    for (std::string const& a : atoms) {
      *tail = std::make_unique<unknown_atom_t>();
      (*tail)->atom.assign(a.begin(), a.end());
      tail = &(*tail)->next;
    }
    return head;
  };
  auto bytes_of = [](unknown_atom_t const* a) {
    std::string s;
    for (; a; a = a->next.get()) s.append(a->atom.begin(), a->atom.end());
    return s;
  };
  std::string const udta = lt::box("udta", "x");
  struct ref_case {
    char const* name;
    std::vector<std::string> atoms;
    std::vector<uint32_t> kept;
    bool changes;
    std::string expected;
  };
  for (ref_case const& c : {
           ref_case{"all named tracks kept", {tref(refs("chap", {2}))}, {1, 2}, false, ""},
           ref_case{"chapter track left out",
                    {tref(refs("chap", {3})), udta},
                    {1, 2},
                    true,
                    udta},
           ref_case{"one of two references left",
                    {udta, tref(refs("chap", {3}) + refs("sync", {2, 3}))},
                    {1, 2},
                    true,
                    udta + tref(refs("sync", {2}))},
           ref_case{"nothing else held", {tref(refs("hint", {5}))}, {1}, true, ""},
       }) {
    unknown_atoms_t const atoms = list_of(c.atoms);
    unknown_atoms_t const rebuilt = references_to(atoms.get(), c.kept);
    EXPECT_EQ(rebuilt != nullptr, c.changes) << c.name;
    if (rebuilt) {
      EXPECT_EQ(bytes_of(rebuilt.get()), c.expected) << c.name;
    }
  }
}

// The chapter track is kept and cut with the movie: the references to it
// stay, and players find it.
TEST(TrackReferences, AnswerKeepsTheChapterTrackItNames) {
  lt::TempDir dir;
  std::string const chapters = dir.file("chapters.txt");
  lt::write_file(chapters,
                 ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=one\n"
                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=10000\ntitle=two\n");
  std::string const movie = dir.file("chapters.mp4");
  lt::CommandResult const made = lt::run_command(
      {"ffmpeg", "-y", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=10:size=64x48:rate=25",
       "-i", chapters, "-map_metadata", "1", "-map_chapters", "1", "-c:v", "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", movie});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_NE(lt::read_file(movie).find("chap"), std::string::npos) << "the source refers to its chapter track";
  answer_t const a = answer(dir, movie, "start=3&end=6");
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_EQ(lt::count_of(lt::read_file(a.path), "chap"), lt::count_of(lt::read_file(movie), "chap"));
  lt::CommandResult const probe = lt::run_command({"ffprobe", "-v", "warning", a.path});
  EXPECT_EQ(probe.err.find("chapter track not found"), std::string::npos) << probe.err;
}

}  // namespace
