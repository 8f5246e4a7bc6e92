// Subtitles as WebVTT: the cue text of timed text (tx3g) and WebVTT in
// MP4 (wvtt) samples, the documents written from them, and subtitle
// tracks cut on the picture's boundaries, each segment holding every cue
// shown during it.
#include "webvtt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edit_movies.h"
#include "listed_samples.h"
#include "mp4_io.h"
#include "mp4_io_open.h"
#include "playlist.h"
#include "playlist_rules.h"
#include "test_util.h"

namespace {

constexpr uint32_t tx3g = MP4_FOURCC('t', 'x', '3', 'g');
constexpr uint32_t wvtt = MP4_FOURCC('w', 'v', 't', 't');

// A tx3g sample: the text's length, the text, then any boxes.
std::string timed_text(std::string const& text, std::string const& boxes = "") {
  return lt::be16(static_cast<uint32_t>(text.size())) + text + boxes;
}

// A wvtt cue box of the payload and, where given, identifier and settings.
std::string vttc(std::string const& payload, std::string const& id = "", std::string const& settings = "") {
  std::string body;
  if (!id.empty()) body += lt::box("iden", id);
  if (!settings.empty()) body += lt::box("sttg", settings);
  if (!payload.empty()) body += lt::box("payl", payload);
  return lt::box("vttc", body);
}

std::vector<std::string> texts_of(std::vector<webvtt_cue_t> const& cues) {
  std::vector<std::string> out;
  for (webvtt_cue_t const& c : cues)
    out.push_back((c.id.empty() ? "" : c.id + "|") + c.text + (c.settings.empty() ? "" : "|" + c.settings));
  return out;
}

TEST(WebVtt, SamplesBecomeCueText) {
  std::string const style = lt::box("styl", lt::be16(1) + lt::be16(0) + lt::be16(5) + lt::be16(1) +
                                                std::string("\x01\x12\xff\xff\xff\xff", 6));
  struct case_t {
    char const* what;
    uint32_t format;
    std::string sample;
    std::vector<std::string> cues;  // id|text|settings, the parts given
  };
  case_t const cases[] = {
      {"timed text", tx3g, timed_text("first cue"), {"first cue"}},
      {"its style boxes left out", tx3g, timed_text("bold words", style), {"bold words"}},
      {"an empty sample is a gap", tx3g, timed_text(""), {}},
      {"white space only", tx3g, timed_text(" \r\n "), {}},
      {"markup characters escaped", tx3g, timed_text("a <b> & c --> d"), {"a &lt;b&gt; &amp; c --&gt; d"}},
      {"line ends made one kind", tx3g, timed_text("one\r\ntwo\rthree\n"), {"one\ntwo\nthree"}},
      {"no blank line inside a cue", tx3g, timed_text("one\n\n \ntwo"), {"one\ntwo"}},
      {"NULs dropped", tx3g, timed_text(std::string("ab\0c\0", 5)), {"abc"}},
      {"UTF-8 byte order mark dropped",
       tx3g,
       timed_text("\xef\xbb\xbf"
                  "caf\xc3\xa9"),
       {"caf\xc3\xa9"}},
      {"UTF-16 text",
       tx3g,
       timed_text(std::string("\xfe\xff\x00\x63\x00\xe9\xd8\x3d\xde\x00", 10)),
       {"c\xc3\xa9\xf0\x9f\x98\x80"}},
      {"UTF-16 little-endian text",
       tx3g,
       timed_text(std::string("\xff\xfe\x63\x00\xe9\x00", 6)),
       {"c\xc3\xa9"}},
      {"a length past the sample", tx3g, lt::be16(20) + "short", {}},
      {"too short for a length", tx3g, std::string(1, '\0'), {}},
      {"WebVTT's cue text kept as it is", wvtt, vttc("<i>x</i> &amp; y"), {"<i>x</i> &amp; y"}},
      {"identifier and settings",
       wvtt,
       vttc("text", "cue-7", "align:start line:0"),
       {"cue-7|text|align:start line:0"}},
      {"no cue: vtte", wvtt, lt::box("vtte", ""), {}},
      {"two cues at once, a comment between",
       wvtt,
       vttc("upper") + lt::box("vtta", "note") + vttc("lower"),
       {"upper", "lower"}},
      {"a cue without payload", wvtt, vttc("", "id"), {}},
      {"no arrow or blank line in a payload", wvtt, vttc("a --> b\n\nc"), {"a --&gt; b\nc"}},
      {"an identifier or settings that would break lines",
       wvtt,
       vttc("text", "two\nlines", "a --> b"),
       {"text"}},
      {"a box past the sample", wvtt, vttc("text").substr(0, 12), {}},
      {"a stray byte after the boxes", wvtt, vttc("text") + "x", {}},
      {"not a subtitle format", MP4_FOURCC('t', 'e', 'x', 't'), timed_text("Intro"), {}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<webvtt_cue_t> const cues =
        sample_cues(c.format, reinterpret_cast<unsigned char const*>(c.sample.data()), c.sample.size());
    EXPECT_EQ(texts_of(cues), c.cues);
  }
  EXPECT_TRUE(subtitle_format(tx3g));
  EXPECT_TRUE(subtitle_format(wvtt));
  EXPECT_FALSE(subtitle_format(MP4_FOURCC('t', 'e', 'x', 't')));
  EXPECT_FALSE(subtitle_format(MP4_FOURCC('c', '6', '0', '8')));
}

TEST(WebVtt, DocumentsMapCueTimeZeroToMediaTimeZeroAndListCuesInOrder) {
  std::vector<timed_cue_t> const cues = {
      {3000, 6500, {"", "", "second"}},
      {500, 3000, {"one", "align:start", "first\nline two"}},
      {3000, 4000, {"", "", "third"}},
  };
  EXPECT_EQ(webvtt_document(cues),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n"
            "\none\n00:00:00.500 --> 00:00:03.000 align:start\nfirst\nline two\n"
            "\n00:00:03.000 --> 00:00:06.500\nsecond\n"
            "\n00:00:03.000 --> 00:00:04.000\nthird\n");
  EXPECT_EQ(webvtt_document({}), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n");
  struct case_t {
    uint64_t ms;
    char const* text;
  };
  for (case_t const& c : {case_t{0, "00:00:00.000"}, case_t{61001, "00:01:01.001"},
                          case_t{3599999, "00:59:59.999"}, case_t{360000000, "100:00:00.000"}})
    EXPECT_EQ(webvtt_time(c.ms), c.text);
}

// A list of the subtitled movie's headers with samples chosen here: 10 s
// of pictures (a keyframe every 2 s, cut at 2, 4, 6 and 8 s), or of sound
// alone (cut by the target), and a text track whose cues are written to a
// file of their own, in the format its description is given.
struct SubtitledList {
  std::unique_ptr<mp4_context_t> movie;
  std::unique_ptr<lt::ListedSamples> lead;
  std::unique_ptr<lt::ListedSamples> text;
  std::unique_ptr<track_reader_t> readers[2];  // the lead's and the text's
  lt::TempDir dir;
  std::string cue_path;
  int fd = -1;
  std::unique_ptr<slice_reader_t> file;
  std::shared_ptr<segment_list_t const> list;

  struct cue_t {
    uint64_t us;  // duration, in the text track's microseconds
    std::string sample;
  };

  // The movie's bytes are changed by `edit` before it is read.
  SubtitledList(std::string const& format, std::vector<cue_t> const& cues,
                std::string (*edit)(std::string) = nullptr, bool pictures = true) {
    std::string bytes = lt::read_file(lt::subtitled_movie());
    size_t const entry = bytes.find("tx3g");
    if (entry == std::string::npos) return;
    bytes.replace(entry, 4, format);
    if (edit) bytes = edit(bytes);
    std::string const path = dir.file("movie.mp4");
    lt::write_file(path, bytes);
    movie.reset(mp4_open(path.c_str(), bytes.size(), OPEN_ALL, 0));
    if (!movie) return;

    // 25 pictures a second of 12800 ticks, or sound frames of 1024 at 22050.
    lead = std::make_unique<lt::ListedSamples>(
        pictures ? lt::regular_samples(250, 512, 50, 1000, 0) : lt::regular_samples(215, 1024, 1, 300, 0),
        pictures);
    std::vector<sample_info_t> samples;
    std::string stored;
    for (cue_t const& c : cues) {
      sample_info_t s;
      s.duration = c.us;
      s.size = static_cast<uint32_t>(c.sample.size());
      s.pos = stored.size();
      samples.push_back(s);
      stored += c.sample;
    }
    text = std::make_unique<lt::ListedSamples>(samples, false);
    cue_path = dir.file("cues.bin");
    lt::write_file(cue_path, stored);
    fd = open(cue_path.c_str(), O_RDONLY | O_CLOEXEC);
    file = std::make_unique<slice_reader_t>(fd);
    readers[0] = lead->open(*file);
    readers[1] = text->open(*file);
    segment_source_t source;
    source.moov = movie->moov.get();
    source.readers = {pictures ? readers[0].get() : nullptr, pictures ? nullptr : readers[0].get(),
                      readers[1].get(), nullptr};
    source.start = {0, 0, 0, 0};
    source.end = {pictures ? lead->count() : 0, pictures ? 0 : lead->count(), text->count(), 0};
    list = build_segment_list(source, 2000);
  }
  ~SubtitledList() {
    if (fd >= 0) close(fd);
  }

  // Segment k's cues, "start --> end text" each.
  std::vector<std::string> segment(stream_track_t const& t, uint32_t k) {
    std::string vtt;
    EXPECT_TRUE(write_webvtt_segment(*movie->moov->traks[2], t, k, *readers[1], *file, 1 << 20, &vtt)) << k;
    std::vector<std::string> cues;
    for (size_t at = vtt.find(" --> "); at != std::string::npos; at = vtt.find(" --> ", at + 1)) {
      size_t const line = vtt.rfind('\n', at) + 1;
      size_t const text = vtt.find('\n', at) + 1;
      cues.push_back(vtt.substr(line, text - 1 - line) + " " + vtt.substr(text, vtt.find('\n', text) - text));
    }
    return cues;
  }
};

// The text track's first edit shows its media from 0.5 s on.
std::string text_shown_from_half_a_second(std::string movie) {
  // The third track's edit: its media time after the version, flags,
  // count and the edit's duration.
  size_t at = std::string::npos;
  for (int n = 0; n != 3; ++n) at = movie.find("elst", at + 1);
  if (at != std::string::npos) movie.replace(at + 16, 4, lt::be32(500000));
  return movie;
}

// Cues (seconds) that end on a boundary, start on one, last no time, span
// three, run past the pictures' end, and gaps, each in the segments it is
// shown in and no other; the same from wvtt samples, and with the track
// moved by its edit.
TEST(WebVtt, EachSegmentHoldsTheCuesShownDuringIt) {
  struct case_t {
    char const* what;
    char const* format;
    std::string (*edit)(std::string);
    std::vector<SubtitledList::cue_t> cues;
    std::vector<std::vector<std::string>> segments;
  };
  std::string const gap = timed_text("");
  case_t const cases[] = {
      {"timed text",
       "tx3g",
       nullptr,
       {{1000000, gap},
        {1000000, timed_text("ends on a boundary")},
        {0, timed_text("never shown")},
        {2000000, timed_text("starts on one")},
        {1000000, timed_text("a <b> & c")},
        {4500000, timed_text("spans three")},
        {2500000, timed_text("outlasts the pictures")}},
       {{"00:00:01.000 --> 00:00:02.000 ends on a boundary"},
        {"00:00:02.000 --> 00:00:04.000 starts on one"},
        {"00:00:04.000 --> 00:00:05.000 a &lt;b&gt; &amp; c", "00:00:05.000 --> 00:00:09.500 spans three"},
        {"00:00:05.000 --> 00:00:09.500 spans three"},
        {"00:00:05.000 --> 00:00:09.500 spans three",
         "00:00:09.500 --> 00:00:12.000 outlasts the pictures"}}},
      {"WebVTT in MP4",
       "wvtt",
       nullptr,
       {{1000000, lt::box("vtte", "")},
        {1000000, vttc("ends on a boundary")},
        {0, vttc("never shown")},
        {2000000, vttc("starts on one", "", "line:0")},
        {1000000, vttc("a <b>b</b> &amp; c")},
        {4500000, vttc("spans three")},
        {2500000, vttc("outlasts the pictures")}},
       {{"00:00:01.000 --> 00:00:02.000 ends on a boundary"},
        {"00:00:02.000 --> 00:00:04.000 line:0 starts on one"},
        {"00:00:04.000 --> 00:00:05.000 a <b>b</b> &amp; c", "00:00:05.000 --> 00:00:09.500 spans three"},
        {"00:00:05.000 --> 00:00:09.500 spans three"},
        {"00:00:05.000 --> 00:00:09.500 spans three",
         "00:00:09.500 --> 00:00:12.000 outlasts the pictures"}}},
      {"timed text its edit shows from 0.5 s",
       "tx3g",
       text_shown_from_half_a_second,
       {{1000000, gap}, {1000000, timed_text("A")}, {2000000, timed_text("B")}, {5000000, timed_text("C")}},
       {{"00:00:00.500 --> 00:00:01.500 A", "00:00:01.500 --> 00:00:03.500 B"},
        {"00:00:01.500 --> 00:00:03.500 B", "00:00:03.500 --> 00:00:08.500 C"},
        {"00:00:03.500 --> 00:00:08.500 C"},
        {"00:00:03.500 --> 00:00:08.500 C"},
        {"00:00:03.500 --> 00:00:08.500 C"}}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    SubtitledList s(c.format, c.cues, c.edit);
    ASSERT_NE(s.movie, nullptr);
    ASSERT_EQ(s.list->status, 200) << s.list->reason;
    // The picture, then the subtitles (file order), the picture leading;
    // the chapter track is not offered.
    ASSERT_EQ(s.list->tracks.size(), 2u);
    EXPECT_EQ(s.list->lead, 0u);
    stream_track_t const& t = s.list->tracks[1];
    ASSERT_TRUE(t.subtitle());
    EXPECT_EQ(t.index, 2u);
    EXPECT_EQ(s.list->track(4), nullptr);
    ASSERT_EQ(t.segment_count(), c.segments.size());
    stream_track_t const& picture = s.list->tracks[0];
    for (uint32_t k = 0; k + 1 < t.segment_count(); ++k) EXPECT_EQ(t.duration(k), picture.duration(k)) << k;
    for (uint32_t k = 0; k != t.segment_count(); ++k)
      EXPECT_EQ(s.segment(t, k), c.segments[k]) << "segment " << k;
  }
}

// The texts name the subtitle track: its playlist lists WebVTT segments
// as long as the picture's (the last one until its last cue ends), the
// multivariant playlist a rendition every variant names, the manifest a
// text adaptation set whose presentation lasts as long as the cues.
TEST(WebVtt, ThePlaylistsAndTheManifestNameTheSubtitles) {
  SubtitledList s("tx3g", {{1000000, timed_text("")}, {11000000, timed_text("to 12 s")}});
  ASSERT_NE(s.movie, nullptr);
  ASSERT_EQ(s.list->tracks.size(), 2u);
  segment_list_t const& list = *s.list;
  stream_track_t const& t = list.tracks[1];
  lt::MediaPlaylist const p = lt::parse_media_playlist(hls_media_playlist(list, t, "?start=1"));
  EXPECT_TRUE(p.faults.empty()) << ::testing::PrintToString(p.faults);
  EXPECT_TRUE(p.webvtt);
  EXPECT_EQ(p.map_uri, "");
  ASSERT_EQ(p.segments.size(), 5u);
  EXPECT_EQ(p.segments[0].uri, "seg-3-1.vtt?start=1");
  EXPECT_EQ(p.segments[4].duration, 4.0);
  EXPECT_EQ(p.target, 4);

  std::vector<track_reader_t*> const readers = {s.readers[0].get(), nullptr, s.readers[1].get(), nullptr};
  auto const sizes = measure_segments(list, readers);
  std::string const master = hls_multivariant_playlist(list, *sizes, "", nullptr);
  lt::MultivariantPlaylist const m = lt::parse_multivariant_playlist(master);
  EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults) << master;
  EXPECT_EQ(m.rendition_types, std::vector<std::string>{"SUBTITLES"});
  EXPECT_EQ(m.rendition_uris, std::vector<std::string>{"track-3.m3u8"});
  EXPECT_NE(master.find("NAME=\"Subtitles 3 (und)\",DEFAULT=NO,AUTOSELECT=YES"), std::string::npos) << master;
  ASSERT_EQ(m.variants.size(), 1u);
  EXPECT_EQ(m.variants[0].subtitle_group, "subs");
  EXPECT_EQ(m.variants[0].uri, "track-1.m3u8");

  std::string const mpd = dash_manifest(list, *sizes, "?start=1&end=2", nullptr);
  lt::Manifest const d = lt::parse_manifest(mpd);
  EXPECT_TRUE(d.faults.empty()) << ::testing::PrintToString(d.faults) << mpd;
  EXPECT_EQ(d.values("MPD", "mediaPresentationDuration"), std::vector<std::string>{"PT12.000S"});
  EXPECT_EQ(d.values("AdaptationSet", "contentType"), (std::vector<std::string>{"video", "text"}));
  EXPECT_EQ(d.values("AdaptationSet", "mimeType"), (std::vector<std::string>{"video/mp4", "text/vtt"}));
  EXPECT_EQ(d.values("SegmentTemplate", "media"),
            (std::vector<std::string>{"seg-$RepresentationID$-$Number$.m4s?start=1&end=2",
                                      "seg-$RepresentationID$-$Number$.vtt?start=1&end=2"}));
  EXPECT_EQ(d.values("SegmentTemplate", "initialization").size(), 1u);  // the picture's
  EXPECT_EQ(d.values("Representation", "codecs").size(), 1u);
  // The manifest check finds what a text set must not be.
  struct case_t {
    char const* from;
    char const* to;
  };
  for (case_t const& c : {case_t{"contentType=\"text\"", "contentType=\"subtitles\""},
                          case_t{"schemeIdUri=\"urn:mpeg:dash:role:2011\"", "schemeIdUri=\"role\""},
                          case_t{"<Role schemeIdUri=\"urn:mpeg:dash:role:2011\"", "<Role"},
                          case_t{"mimeType=\"text/vtt\"", "mimeType=\"vtt\""}}) {
    SCOPED_TRACE(c.from);
    std::string wrong = mpd;
    size_t const at = wrong.find(c.from);
    ASSERT_NE(at, std::string::npos);
    wrong.replace(at, strlen(c.from), c.to);
    EXPECT_FALSE(lt::parse_manifest(wrong).faults.empty()) << wrong;
  }
}

// Sound alone leads: the subtitles take its segments, and the sound's
// variant names them.
TEST(WebVtt, SubtitlesOfSoundAlone) {
  SubtitledList s("tx3g", {{1000000, timed_text("")}, {3000000, timed_text("heard")}}, nullptr, false);
  ASSERT_NE(s.movie, nullptr);
  ASSERT_EQ(s.list->status, 200) << s.list->reason;
  segment_list_t const& list = *s.list;
  ASSERT_EQ(list.tracks.size(), 2u);
  EXPECT_EQ(list.lead, 0u);
  EXPECT_EQ(list.tracks[0].index, 1u);
  stream_track_t const& t = list.tracks[1];
  ASSERT_TRUE(t.subtitle());
  EXPECT_EQ(t.time, list.tracks[0].time);
  std::vector<track_reader_t*> const readers = {nullptr, s.readers[0].get(), s.readers[1].get(), nullptr};
  auto const sizes = measure_segments(list, readers);
  std::string const master = hls_multivariant_playlist(list, *sizes, "", nullptr);
  lt::MultivariantPlaylist const m = lt::parse_multivariant_playlist(master);
  EXPECT_TRUE(m.faults.empty()) << ::testing::PrintToString(m.faults) << master;
  EXPECT_EQ(m.rendition_uris, std::vector<std::string>{"track-3.m3u8"});
  ASSERT_EQ(m.variants.size(), 1u);
  EXPECT_EQ(m.variants[0].uri, "track-2.m3u8");
  EXPECT_EQ(m.variants[0].subtitle_group, "subs");
  std::string const mpd = dash_manifest(list, *sizes, "", nullptr);
  EXPECT_TRUE(lt::parse_manifest(mpd).faults.empty()) << mpd;
  EXPECT_EQ(s.segment(t, 0), std::vector<std::string>{"00:00:01.000 --> 00:00:04.000 heard"});
}

}  // namespace
