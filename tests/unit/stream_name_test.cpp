// The streaming names below a movie's URL: each form, and the near misses
// that must stay ordinary requests.
#include "stream_name.h"

#include <gtest/gtest.h>

#include <cstring>

#include "split.h"
#include "stream_process.h"

namespace {

// Each name is parsed, its fields compared, and the result written back. Since the written name
// must equal the input, a form has one spelling, and parser and writer have to be changed
// together.
TEST(StreamName, EachFormParsesAndIsWrittenBack) {
  struct case_t {
    char const* name;
    stream_name_t::kind_t kind;
    // A field the form does not carry is 0, which cannot be mistaken for a number from the name
    // because those start at 1. A storyboard sheet's number goes into segment, with track left at
    // 0.
    uint32_t track;
    uint32_t segment;
  };
  case_t const cases[] = {
      {"master.m3u8", stream_name_t::MASTER, 0, 0},
      {"manifest.mpd", stream_name_t::MPD, 0, 0},
      {"track-1.m3u8", stream_name_t::MEDIA_PLAYLIST, 1, 0},
      {"iframes-2.m3u8", stream_name_t::IFRAME_PLAYLIST, 2, 0},
      {"init-8.mp4", stream_name_t::INIT, 8, 0},
      {"seg-1-37.m4s", stream_name_t::SEGMENT, 1, 37},
      {"seg-2-4294967295.m4s", stream_name_t::SEGMENT, 2, 4294967295u},
      {"seg-10-100.m4s", stream_name_t::SEGMENT, 10, 100},
      {"seg-3-1.vtt", stream_name_t::WEBVTT, 3, 1},
      {"seg-4294967295-12.vtt", stream_name_t::WEBVTT, 4294967295u, 12},
      {"thumb.jpg", stream_name_t::THUMBNAIL, 0, 0},
      {"storyboard.vtt", stream_name_t::STORYBOARD, 0, 0},
      {"storyboard-1.jpg", stream_name_t::SHEET, 0, 1},
      {"storyboard-4294967295.jpg", stream_name_t::SHEET, 0, 4294967295u},
      {"images.m3u8", stream_name_t::IMAGES, 0, 0},
  };
  for (case_t const& c : cases) {
    stream_name_t const got = parse_stream_name(c.name);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.track, c.track) << c.name;
    EXPECT_EQ(got.segment, c.segment) << c.name;
    EXPECT_EQ(stream_name(got), c.name);
  }
}

// Names must match whole and in exact case. Numbers are plain decimal from 1 to 4294967295,
// without sign, space or leading zero; 4294967296 has to be refused, not wrapped to 0. A valid
// stem with another form's extension, such as init-1.m4s, is refused too.
TEST(StreamName, NearMissesAreNoStreamingName) {
  char const* const names[] = {
      "",
      "master.m3u",
      "Master.m3u8",
      "master.m3u8x",
      "master.m3u8/",
      "manifest.mpd.gz",
      "track-0.m3u8",   // tracks count from 1
      "track-01.m3u8",  // leading zero
      "track-+1.m3u8",
      "track--1.m3u8",
      "track-1.5.m3u8",
      "track- 1.m3u8",
      "track-.m3u8",
      "track-4294967296.m3u8",  // past 32 bits
      "track-99999999999999999999.m3u8",
      "seg-1-0.m4s",
      "seg-1-01.m4s",
      "seg-1--1.m4s",
      "seg-1-1.m4s/",
      "seg-1.m4s",
      "seg-1-1-1.m4s",
      "seg-1-1.mp4",
      "init-1.m4s",
      "init-1.mp4?",
      "..",
      "../master.m3u8",
      "..%2fmaster.m3u8",
      "iframes-0.m3u8",
      "seg-1-4294967296.m4s",
      "seg-1-0.vtt",
      "seg-1-01.vtt",
      "seg-1.vtt",
      "seg-1-1.VTT",
      "seg-1-1.vtt.gz",
      "seg-1-1.webvtt",
      "track-1.vtt",
      "init-1.vtt",
      "thumb.jpeg",
      "Thumb.jpg",
      "thumb.jpg/",
      "storyboard-0.jpg",
      "storyboard-01.jpg",
      "storyboard-.jpg",
      "storyboard-1.vtt",
      "storyboard.jpg",
      "storyboard-4294967296.jpg",
      "images-1.m3u8",
  };
  for (char const* name : names) EXPECT_EQ(parse_stream_name(name).kind, stream_name_t::NONE) << name;
  // A null name is allowed and gives the same answer as an unknown one.
  EXPECT_EQ(parse_stream_name(nullptr).kind, stream_name_t::NONE);
}

// The query is rebuilt from the parsed options, not copied from the arguments, so its order is
// fixed: start, end, exact. With vbegin=10, start=1 and end=5 become 11 and 15. 0.30000001 is the
// same float as 0.3 and is written in the shorter form. exact is written only beside a clip and
// only when it was given.
TEST(StreamName, ChildrenCarryTheClipAsParsed) {
  struct case_t {
    char const* args;
    char const* query;
  };
  case_t const cases[] = {
      {"", ""},
      {"start=5&end=9.5", "?start=5&end=9.5"},
      {"exact=1&start=2", "?start=2&exact=1"},
      {"ex=0&start=2", "?start=2&exact=0"},
      {"exact=1", ""},                                    // no clip: the whole movie
      {"s=10", "?start=10"},                              // key prefixes are the keys
      {"st=10&e=20", "?start=10&end=20"},
      {"start=1e1&end=2.5e1", "?start=10&end=25"},        // numbers as the parser reads them
      {"start=0.1&end=0.30000001", "?start=0.1&end=0.3"},  // the same float, shortest
      {"vbegin=0&vend=60&start=1", "?start=1&end=60"},    // the window's end is the clip's
      {"vbegin=10&vend=60&start=1&end=5", "?start=11&end=15"},
      {"video=200&start=3", "?start=3"},                  // other keys stay behind
      {"start=1%22&end=2", "?start=1&end=2"},             // nothing but the numbers
      {"start=1&end=2\"\n#EXT", "?start=1&end=2"},        // nothing a playlist line could hold
      {"start=-5&end=3", "?end=3"},
      {"start=abc", ""},
  };
  for (case_t const& c : cases) {
    // Fresh options for each row, so that a key set by one row cannot show up in the next row's
    // query.
    mp4_split_options_t options;
    // Unusable values are not a parse failure: start=abc also returns 1 and simply leaves no clip.
    // The assertion ends the test on failure, since a query built from options that failed to
    // parse would tell nothing.
    ASSERT_EQ(mp4_split_options_set(&options, c.args, static_cast<unsigned int>(strlen(c.args))), 1)
        << c.args;
    EXPECT_EQ(clip_query(options), c.query) << c.args;
  }
}

}  // namespace
