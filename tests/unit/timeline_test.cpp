// One timeline for every answer of a window: the progressive cut, the
// segment list and the stream a player joins from the init segment and
// the first media segment show each track's first sample at the same
// moment, whatever the track's edit list (none, one that hides a
// composition delay, an empty edit first, two that show media, a sound
// delayed behind the pictures).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "edit_movies.h"
#include "movie_cache.h"
#include "split.h"
#include "mp4_io_open.h"
#include "plain_road.h"
#include "prepared_movie.h"
#include "segment_list.h"
#include "stream_process.h"
#include "test_util.h"
#include "track_directory.h"
#include "track_timeline.h"

namespace {

// 20 s of pictures with one B-frame at 12800 ticks a second (ffmpeg's
// edit hides the 512 ticks they are shown after they are decoded) and a
// sound, with ffmpeg's options `extra`.
std::string one_bframe_movie(std::string const& name, std::vector<std::string> const& extra) {
  std::vector<std::string> args = {"-f",       "lavfi",   "-i",      "testsrc=duration=20:size=128x96:rate=25",
                                   "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=22050:duration=20",
                                   "-c:v",     "libx264", "-preset", "veryfast",
                                   "-bf",      "1",       "-g",      "50",
                                   "-sc_threshold", "0",  "-pix_fmt", "yuv420p",
                                   "-threads", "1",       "-c:a",    "aac",
                                   "-b:a",     "24k",     "-ac",     "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return lt::ffmpeg_fixture(name, args);
}

std::string no_edit_movie() { return one_bframe_movie("timeline_no_edits.mp4", {"-use_editlist", "0"}); }
std::string delay_edit_movie() { return one_bframe_movie("timeline_delay_edit.mp4", {}); }
// Every track behind an empty edit of 0.5 s (the sound's 0.453 s: its
// priming shown).
std::string empty_first_movie() {
  return one_bframe_movie("timeline_empty_first.mp4", {"-output_ts_offset", "0.5"});
}

struct packet_t {
  double at;  // seconds on the file's timeline
  std::string hash;
};

// The stream's ("v:0", "a:0") samples as ffprobe reads them, in decoding
// order: where each is shown, and the hash of its bytes.
std::vector<packet_t> packets(std::string const& path, char const* stream) {
  lt::CommandResult const r =
      lt::run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_data_hash", "SHA256",
                       "-show_entries", "packet=pts_time,data_hash", "-of", "default=nw=1", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<packet_t> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) out.push_back({std::stod(line.substr(9)), ""});
    if (line.rfind("data_hash=SHA256:", 0) == 0 && !out.empty()) out.back().hash = line.substr(17);
  }
  return out;
}

// Where the answer shows the sample of that hash (the nearest to near
// where several are alike); NaN when it holds none.
double shown_in(std::vector<packet_t> const& answer, std::string const& hash, double near) {
  double at = NAN;
  for (packet_t const& p : answer)
    if (p.hash == hash && (std::isnan(at) || std::fabs(p.at - near) < std::fabs(at - near))) at = p.at;
  return at;
}

// A resource of the streaming road, as the driver asks for it.
std::string streamed(std::string const& movie, std::string const& name, std::string const& query) {
  int const fd = open(movie.c_str(), O_RDONLY | O_CLOEXEC);
  media_file_t file{movie.c_str(), fd, {}};
  EXPECT_TRUE(fd >= 0 && file_identity_of(fd, &file.identity)) << movie;
  movie_cache_t cache{MOVIE_CACHE_DEFAULT_BYTES, 0};
  mp4_split_options_t options;
  mp4_split_options_set(&options, query.c_str(), static_cast<unsigned int>(query.size()));
  stream_request_t request;
  request.name = parse_stream_name(name.c_str());
  bucket_t* buckets = nullptr;
  int const status = lt::take_reply(stream_process_file(file, &cache, 0, request, &options), &buckets);
  EXPECT_EQ(status, 200) << name << "?" << query;
  std::string const body = lt::body_bytes(buckets, lt::read_file(movie));
  if (buckets) buckets_exit(buckets);
  if (fd >= 0) close(fd);
  return body;
}

struct row_t {
  char const* name;
  std::string (*movie)();
  char const* query;
};

// What a stream shows of a track's edits (movie at 1000 ticks a second,
// media at 12800, 20 s of media decoded), and the track's own edits kept
// for a whole movie whose track lasts 20 s.
TEST(Timeline, StretchAndWholeEdits) {
  struct edit_row_t {
    char const* name;
    std::vector<std::pair<uint64_t, int64_t>> edits;  // (duration in ms, media time; -1: empty)
    bool listed;
    int64_t shift;
    bool open;
    uint64_t end;
    int64_t first_media;
    std::vector<uint64_t> whole;  // the kept edits' durations
    uint64_t shown;
  };
  edit_row_t const rows[] = {
      {"no edit list", {}, false, 0, true, 0, 0, {}, 20000},
      {"[media 512]", {{20000, 512}}, true, 512, false, 256000, 512, {20000}, 20000},
      // 0.453 s is 5798.4 ticks: the delay at the nearest.
      {"[empty 0.453 s, media 512]", {{453, -1}, {20000, 512}}, true, 512 - 5798, false, 261798, 512,
       {453, 20000}, 20453},
      {"two media edits", {{5000, 0}, {5000, 128000}}, true, 0, false, 128000, 0, {5000, 5000}, 10000},
      {"edits past the media", {{500, -1}, {30000, 0}}, true, -6400, false, 390400, 0, {500, 20000}, 20500},
      {"only empty edits", {{500, -1}}, true, 0, true, 0, -1, {500}, 500},
      {"a last edit of no length", {{500, -1}, {0, 0}}, true, -6400, true, 0, 0, {500, 0}, 500},
  };
  for (edit_row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    elst_t elst;
    for (auto const& [duration, media] : row.edits) {
      elst_entry_t entry;
      entry.segment_duration = duration;
      entry.media_time = media;
      entry.media_rate_integer = 1;
      elst.entries.push_back(entry);
    }
    elst.entry_count = static_cast<uint32_t>(elst.entries.size());
    track_timeline_t const t(row.listed ? &elst : nullptr, 1000, 12800, 20 * 12800);
    timeline_stretch_t const s = t.stretch();
    EXPECT_EQ(s.shift, row.shift);
    EXPECT_EQ(s.open, row.open);
    if (!row.open) {
      EXPECT_EQ(s.end, row.end);
    }
    EXPECT_EQ(t.first_media(), row.first_media);
    elst_t kept;
    EXPECT_EQ(t.whole_edit_list(20000, &kept), row.shown);
    std::vector<uint64_t> durations;
    for (elst_entry_t const& e : kept.entries) durations.push_back(e.segment_duration);
    EXPECT_EQ(durations, row.whole);
  }
}

TEST(Timeline, EveryAnswerShowsTheFirstKeptSampleAtTheSameMoment) {
  row_t const rows[] = {
      {"no edit list", no_edit_movie, "start=10&end=20"},
      {"[media 512]", delay_edit_movie, ""},
      {"[media 512] clip", delay_edit_movie, "start=10&end=20"},
      {"[empty 0.5 s, media 512]", empty_first_movie, ""},
      {"[empty 0.5 s, media 512] clip", empty_first_movie, "start=10&end=20"},
      // The clip's own first edit is empty: 0.3 s of the delay are shown.
      {"[empty 0.5 s, media 512] clip from inside the empty edit", empty_first_movie, "start=0.2&end=20"},
      {"two media edits, into the second", lt::two_edit_movie, "start=6&end=9"},
      {"two media edits, across both", lt::two_edit_movie, "start=3&end=8"},
      {"delayed sound, clip before it", lt::delayed_sound_movie, "start=0.2&end=3"},
      {"delayed sound, clip after it starts", lt::delayed_sound_movie, "start=2&end=4"},
  };
  lt::TempDir dir;
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " ?" + row.query);
    std::string const movie = row.movie();
    ASSERT_FALSE(movie.empty());
    lt::answer_t const cut = lt::answer(dir, movie, row.query);
    ASSERT_TRUE(cut.ok) << cut.message;
    std::string const bytes = lt::read_file(movie);

    // The list, made as the streaming road makes it, over the plain road's
    // readers.
    std::unique_ptr<mp4_context_t> const ctx(mp4_open(movie.c_str(), get_filesize(movie.c_str()), OPEN_ALL, 0));
    ASSERT_TRUE(ctx);
    moov_t const* moov = ctx->moov.get();
    segment_source_t source;
    source.moov = moov;
    source.start.assign(moov->traks.size(), 0);
    source.end.assign(moov->traks.size(), 0);
    mp4_split_options_t options;
    ASSERT_TRUE(mp4_split_options_set(&options, row.query, static_cast<unsigned int>(strlen(row.query))));
    int const split = mp4_split(ctx.get(), source.start.data(), source.end.data(), &source.window, &options);
    ASSERT_TRUE(split);
    index_tracks_t const tracks(moov, false);
    source.readers.assign(tracks.readers(), tracks.readers() + moov->traks.size());
    std::shared_ptr<segment_list_t const> const list = build_segment_list(source, STREAM_SEGMENT_MS_DEFAULT);
    ASSERT_EQ(list->status, 200) << list->reason;

    for (stream_track_t const& t : list->tracks) {
      char const* const stream = t.video() ? "v:0" : "a:0";
      SCOPED_TRACE(stream);
      // One tick of the coarser clock, and ffprobe's microseconds.
      double const tick = std::max(1.0 / moov->mvhd->timescale, 1.0 / t.timescale) + 1e-6;
      std::vector<packet_t> const progressive = packets(cut.path, stream);

      // Where the list shows its first sample.
      track_reader_t& r = *source.readers[t.index];
      uint32_t const first = t.first[0];
      double const listed =
          static_cast<double>(static_cast<int64_t>(r.time_of(first)) + t.decode_offset + r.offset_of(first) -
                              static_cast<int64_t>(t.hidden)) /
          t.timescale;
      std::string hash;
      r.read(first, first + 1, [&](sample_info_t const& sample) {
        hash = lt::sha256_hex(bytes.substr(sample.pos, sample.size));
        return true;
      });
      EXPECT_NEAR(listed, shown_in(progressive, hash, listed), tick) << "the segment list";

      // Where a player shows it, from the init segment and the first
      // media segment.
      std::string const number = std::to_string(t.index + 1);
      std::string const joined = dir.file(std::string("joined-") + number + ".mp4");
      lt::write_file(joined, streamed(movie, "init-" + number + ".mp4", row.query) +
                                 streamed(movie, "seg-" + number + "-1.m4s", row.query));
      std::vector<packet_t> const played = packets(joined, stream);
      ASSERT_FALSE(played.empty());
      EXPECT_EQ(played.front().hash, hash) << "the first segment starts with the list's first sample";
      EXPECT_NEAR(played.front().at, shown_in(progressive, hash, listed), tick) << "the init and media segment";
    }
  }
}

}  // namespace
