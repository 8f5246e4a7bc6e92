// Codec strings from sample descriptions: configuration boxes built by
// hand for the fields that decide each string, and movies made by ffmpeg
// for what real encoders write.
#include "codec_string.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mp4_io.h"
#include "mp4_io_open.h"
#include "playlist_rules.h"
#include "test_util.h"

namespace {

using lt::be16;
using lt::be32;
using lt::box;

// The handler decides two things in these tests: which rules codec_string applies and how many
// fixed bytes entry() puts before the children.
constexpr uint32_t vide = MP4_FOURCC('v', 'i', 'd', 'e');
constexpr uint32_t soun = MP4_FOURCC('s', 'o', 'u', 'n');

// Reads four characters without a length check, so a shorter name must not be passed; "ac-3" and
// "Opus" both fill it exactly.
uint32_t type_of(char const* t) { return MP4_FOURCC(t[0], t[1], t[2], t[3]); }

// A description of the given type whose body is the fixed fields (visual,
// or sound of version 0) and then children.
sample_entry_t entry(uint32_t handler, char const* type, std::string const& children) {
  // The fixed fields stay zero. Children therefore begin at byte 78 of a picture's description and
  // at byte 28 of a sound's.
  std::string body(handler == vide ? 78 : 28, '\0');
  body += children;
  // Only the type, length and body are filled in. Fields that a parser would derive from the body,
  // such as the channel count or the decoder configuration, are set by the tests that need them.
  sample_entry_t e;
  e.fourcc = type_of(type);
  e.len = static_cast<uint32_t>(body.size());
  e.buf.reset(new unsigned char[body.size()]);
  memcpy(e.buf.get(), body.data(), body.size());
  return e;
}

// Takes ints so that values above 127 need no cast, and appends them one at a time so that zero
// bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Each row is asked for in both dialects, which differ only for Opus and FLaC, where DASH wants
// lower case. An empty expectation means that no string may be made up when the configuration is
// absent, cut short or of the wrong kind.
TEST(CodecString, FromConfigurationBoxes) {
  struct case_t {
    uint32_t handler;
    char const* type;
    std::string children;
    char const* hls;
    char const* dash;
  };
  // Byte 1 gives profile 1 in the main tier. The compatibility flags 0x60000000 are written with
  // their bits reversed, which makes 6; 0xB0 is the one constraint byte left once trailing zeros
  // are dropped, and the last byte is level 93. A row below cuts that last byte off.
  std::string const hvcc = bytes({1, 0x01, 0x60, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0, 93});
  // In 0x22 the bit 0x20 selects the high tier, hence H120, and the low five bits give profile 2.
  // The flags 0x20000000 reversed make 4.
  std::string const hvcc_high = bytes({1, 0x22, 0x20, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 120});
  // For AV1 the second byte holds the profile in its top three bits and the level in the other
  // five: 0x28 is profile 1, level 8. In the third byte 0x80 is the high tier, 0x40 more than 8
  // bits and 0x20 twelve bits, so 0xCC reads as H and 10, and 0xEC as H and 12. For VP9 the
  // profile and level follow four bytes of version and flags, and the upper half of the next byte
  // is the depth: 0xA0 gives 10.
  case_t const cases[] = {
      {vide, "hvc1", box("hvcC", hvcc + std::string(10, '\0')), "hvc1.1.6.L93.B0", "hvc1.1.6.L93.B0"},
      {vide, "hev1", box("hvcC", hvcc_high), "hev1.2.4.H120.90", "hev1.2.4.H120.90"},
      {vide, "hvc1", box("hvcC", hvcc.substr(0, 12)), "", ""},  // no level
      {vide, "av01", box("av1C", bytes({0x81, 0x04, 0x0C, 0})), "av01.0.04M.08", "av01.0.04M.08"},
      {vide, "av01", box("av1C", bytes({0x81, 0x28, 0xCC, 0})), "av01.1.08H.10", "av01.1.08H.10"},
      {vide, "av01", box("av1C", bytes({0x81, 0x48, 0xEC, 0})), "av01.2.08H.12", "av01.2.08H.12"},
      {vide, "av01", box("av1C", bytes({0x01, 0x04, 0x0C, 0})), "", ""},  // no marker
      {vide, "vp09", box("vpcC", bytes({1, 0, 0, 0, 0, 10, 0x80, 1, 1, 1, 0, 0})), "vp09.00.10.08",
       "vp09.00.10.08"},
      {vide, "vp09", box("vpcC", bytes({1, 0, 0, 0, 2, 41, 0xA0, 1, 1, 1, 0, 0})), "vp09.02.41.10",
       "vp09.02.41.10"},
      {vide, "vp09", box("vpcC", bytes({1, 0, 0, 0, 0})), "", ""},  // cut short
      {vide, "av01", box("free", "") + box("av1C", bytes({0x81, 0x04, 0x0C, 0})), "av01.0.04M.08",
       "av01.0.04M.08"},
      {vide, "av01", "", "", ""},  // no configuration
      {vide, "mp4v", box("esds", std::string(20, '\0')), "", ""},
      {soun, "ac-3", box("dac3", bytes({0x10, 0x3D, 0xE0})), "ac-3", "ac-3"},
      {soun, "ec-3", box("dec3", bytes({0x06, 0x00, 0x20, 0x0F, 0x00})), "ec-3", "ec-3"},
      {soun, "Opus", box("dOps", bytes({0, 2, 1, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0})), "Opus", "opus"},
      {soun, "fLaC", lt::full_box("dfLa", 0, 0, std::string(38, '\0')), "fLaC", "flac"},
      {soun, "alac", lt::full_box("alac", 0, 0, std::string(24, '\0')), "alac", "alac"},
      {soun, "Opus", "", "", ""},
      {soun, "ac-3", box("dec3", ""), "", ""},
      {soun, "twos", "", "", ""},
      {vide, "hvc1", be32(0x7FFFFFFF) + std::string("hvcC"), "", ""},  // a child larger than the description
  };
  for (case_t const& c : cases) {
    sample_entry_t const e = entry(c.handler, c.type, c.children);
    EXPECT_EQ(codec_string(c.handler, e, codec_dialect_t::hls), c.hls) << c.type << " " << c.hls;
    EXPECT_EQ(codec_string(c.handler, e, codec_dialect_t::dash), c.dash) << c.type << " " << c.dash;
    // Rows that expect no string are left out, as an empty string is no codec to parse.
    if (c.hls[0] != 0) {
      EXPECT_TRUE(lt::parsable_codec(c.hls)) << c.hls;
    }
  }
}

TEST(CodecString, AudioObjectTypeOfTheDecoderConfiguration) {
  struct case_t {
    uint16_t format_tag;
    std::string dsi;
    char const* expected;
  };
  // The first five bits of the configuration are the object type: 0x12 is 00010 010, so 2, and
  // 0x2B is 00101 011, so 5. The value 31 is an escape, after which six more bits are added to 32:
  // 0xF8 0x20 gives 32 + 1 = 33. With the tag 0x55 the string comes without any configuration.
  case_t const cases[] = {
      {0xFF, bytes({0x12, 0x10}), "mp4a.40.2"},         // AAC LC
      {0xFF, bytes({0x2B, 0x92, 0x08}), "mp4a.40.5"},   // HE-AAC
      {0xFF, bytes({0xF8, 0x20, 0x00}), "mp4a.40.33"},  // escaped object type
      {0xFF, bytes({0xF8}), ""},                        // escape cut short
      {0xFF, bytes({0x00, 0x00}), ""},                  // no object type
      {0xFF, "", ""},                                   // no configuration
      {0x55, "", "mp4a.40.34"},                         // MPEG audio
      {0x00, bytes({0x12, 0x10}), ""},                  // not an audio stream the esds named
  };
  for (case_t const& c : cases) {
    sample_entry_t e = entry(soun, "mp4a", "");
    e.format_tag = c.format_tag;
    // The entry borrows the bytes of the row, which outlives it. A row without a configuration
    // passes null and length 0.
    e.codec_private_data = c.dsi.empty() ? nullptr : reinterpret_cast<unsigned char const*>(c.dsi.data());
    e.codec_private_data_length = static_cast<uint32_t>(c.dsi.size());
    EXPECT_EQ(codec_string(soun, e, codec_dialect_t::hls), c.expected) << c.expected;
  }
  // A video track's mp4a description is no sound.
  EXPECT_EQ(codec_string(vide, entry(vide, "mp4a", ""), codec_dialect_t::hls), "");
}

// The channels a playlist names: the decoder configuration's, not the
// description's count (an MP4 of AAC says 2 there for mono sound too).
TEST(CodecString, ChannelsOfTheDecoderConfiguration) {
  struct case_t {
    char const* type;
    uint16_t format_tag;
    std::string dsi;       // an mp4a's decoder configuration
    std::string children;  // other descriptions' boxes
    uint32_t expected;
  };
  case_t const cases[] = {
      {"mp4a", 0xFF, bytes({0x12, 0x10}), "", 2},                    // AAC LC, stereo
      {"mp4a", 0xFF, bytes({0x12, 0x08}), "", 1},                    // mono
      {"mp4a", 0xFF, bytes({0x12, 0x38}), "", 8},                    // 7.1
      {"mp4a", 0xFF, bytes({0x17, 0x80, 0x56, 0x22, 0x08}), "", 1},  // frequency written out
      {"mp4a", 0xFF, bytes({0xF8, 0x28, 0x20}), "", 1},              // escaped object type
      {"mp4a", 0xFF, bytes({0x11, 0x80}), "", 6},  // configuration 0: the description's count
      {"mp4a", 0xFF, bytes({0x12}), "", 6},        // cut short
      {"mp4a", 0x55, bytes({0x12, 0x08}), "", 6},  // MPEG audio has no such configuration
      {"Opus", 0, "", box("dOps", bytes({0, 1, 1, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0})), 1},
      {"Opus", 0, "", box("dOps", bytes({0})), 6},                 // cut short
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x3D, 0xE0})), 6},  // 3/2 and LFE
      // AC-3's and E-AC-3's descriptions say 2 whatever the sound; their
      // configurations' coding mode and LFE tell.
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x10, 0xE0})), 2},              // 2/0
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x08, 0xE0})), 1},              // 1/0
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x14, 0xE0})), 3},              // 2/0 and LFE
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x00, 0xE0})), 2},              // 1+1, two mono programmes
      {"ac-3", 0, "", box("dac3", bytes({0x10, 0x30, 0xE0})), 4},              // 2/2
      {"ac-3", 0, "", box("dac3", bytes({0x10})), 6},                          // cut short: the description's
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x0F, 0x00})), 6},  // 3/2 and LFE
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x04, 0x00})), 2},  // 2/0
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x02, 0x00})), 1},  // 1/0
      // 3/2 and LFE with a dependent substream adding Lrs/Rrs: 7.1.
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x0F, 0x02, 0x80})), 8},
      // 2/0 with a dependent substream adding Lc/Rc and Cs.
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x04, 0x03, 0x40})), 5},
      // Two programmes, each 2/0: the main one's channels.
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x01, 0x20, 0x04, 0x00, 0x20, 0x04, 0x00})), 2},
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20, 0x04, 0x02})), 2},  // chan_loc cut short
      {"ec-3", 0, "", box("dec3", bytes({0x06, 0x00, 0x20})), 6},              // cut short: the description's
  };
  for (case_t const& c : cases) {
    sample_entry_t e = entry(soun, c.type, c.children);
    e.channel_count = 6;
    e.format_tag = c.format_tag;
    e.codec_private_data = c.dsi.empty() ? nullptr : reinterpret_cast<unsigned char const*>(c.dsi.data());
    e.codec_private_data_length = static_cast<uint32_t>(c.dsi.size());
    EXPECT_EQ(sound_channels(e), c.expected) << c.type << " case " << (&c - cases);
  }
}

// The first track's codec string in a movie ffmpeg made.
std::string movie_codec(std::string const& name, std::vector<std::string> const& args) {
  std::string const path = lt::ffmpeg_fixture(name, args);
  // The texts in parentheses can never equal an expected codec string, so a movie that was not
  // made or not read fails the caller's comparison and names the cause.
  if (path.empty()) return "(no movie)";
  std::unique_ptr<mp4_context_t> ctx(mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
  if (!ctx || !ctx->moov || !ctx->moov->traks[0]) return "(not read)";
  // Points into ctx, which has to stay open until the string has been made.
  trak_t const* trak = ctx->moov->traks[0].get();
  return codec_string(trak->mdia->hdlr->handler_type, trak->mdia->minf->stbl->stsd->entries[0],
                      codec_dialect_t::hls);
}

TEST(CodecString, FromMoviesEncodersWrite) {
  std::vector<std::string> const picture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1"};
  std::vector<std::string> const sound = {"-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=48000:duration=1"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(movie_codec("codec_avc.mp4", with(picture, {"-c:v", "libx264", "-profile:v", "high", "-level",
                                                        "3.0", "-pix_fmt", "yuv420p"})),
            "avc1.64001e");
  EXPECT_EQ(movie_codec("codec_avc_baseline.mp4", with(picture, {"-c:v", "libx264", "-profile:v", "baseline",
                                                                 "-level", "2.1", "-pix_fmt", "yuv420p"})),
            "avc1.42c015");
  EXPECT_EQ(movie_codec("codec_aac.mp4", with(sound, {"-c:a", "aac"})), "mp4a.40.2");
  EXPECT_EQ(movie_codec("codec_ac3.mp4", with(sound, {"-c:a", "ac3"})), "ac-3");
  EXPECT_EQ(movie_codec("codec_eac3.mp4", with(sound, {"-c:a", "eac3"})), "ec-3");
  EXPECT_EQ(movie_codec("codec_opus.mp4", with(sound, {"-c:a", "libopus"})), "Opus");
  EXPECT_EQ(movie_codec("codec_flac.mp4", with(sound, {"-c:a", "flac", "-strict", "-2"})), "fLaC");
  EXPECT_EQ(movie_codec("codec_alac.mp4", with(sound, {"-c:a", "alac"})), "alac");
  EXPECT_EQ(movie_codec("codec_mp3.mp4", with(sound, {"-c:a", "libmp3lame"})), "mp4a.40.34");
  // ffmpeg's MP4 says 2 channels in every AAC description; the
  // configuration tells mono.
  for (char const* channels : {"1", "2"}) {
    std::string const path =
        lt::ffmpeg_fixture(std::string("codec_aac_") + channels + ".mp4", with(sound, {"-c:a", "aac", "-ac", channels}));
    ASSERT_FALSE(path.empty());
    std::unique_ptr<mp4_context_t> ctx(mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
    ASSERT_TRUE(ctx && ctx->moov && ctx->moov->traks[0]);
    sample_entry_t const& e = ctx->moov->traks[0]->mdia->minf->stbl->stsd->entries[0];
    EXPECT_EQ(e.channel_count, 2u);
    EXPECT_EQ(sound_channels(e), static_cast<uint32_t>(channels[0] - '0'));
  }
  // Nor do its AC-3 and E-AC-3 descriptions: 2 for 5.1 and for mono.
  struct dolby_t {
    char const* name;
    char const* codec;
    char const* channels;
    uint32_t expected;
  };
  for (dolby_t const& d :
       {dolby_t{"codec_ac3_51.mp4", "ac3", "6", 6}, dolby_t{"codec_eac3_51.mp4", "eac3", "6", 6},
        dolby_t{"codec_eac3_1.mp4", "eac3", "1", 1}}) {
    SCOPED_TRACE(d.name);
    std::string const path = lt::ffmpeg_fixture(d.name, with(sound, {"-ac", d.channels, "-c:a", d.codec}));
    ASSERT_FALSE(path.empty());
    std::unique_ptr<mp4_context_t> ctx(mp4_open(path.c_str(), get_filesize(path.c_str()), OPEN_ALL, 0));
    ASSERT_TRUE(ctx && ctx->moov && ctx->moov->traks[0]);
    sample_entry_t const& e = ctx->moov->traks[0]->mdia->minf->stbl->stsd->entries[0];
    EXPECT_EQ(e.channel_count, 2u);
    EXPECT_EQ(sound_channels(e), d.expected);
  }
  // Level and constraint bytes follow the encoder's choices: the form is
  // what counts, with the profile asked for.
  std::string const hevc =
      movie_codec("codec_hevc.mp4", with(picture, {"-c:v", "libx265", "-x265-params", "log-level=none",
                                                   "-tag:v", "hvc1", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(hevc.rfind("hvc1.1.6.L", 0), 0u) << hevc;
  EXPECT_TRUE(lt::parsable_codec(hevc)) << hevc;
  std::string const av1 = movie_codec(
      "codec_av1.mp4", with(picture, {"-c:v", "libsvtav1", "-preset", "12", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(av1.rfind("av01.0.", 0), 0u) << av1;
  EXPECT_TRUE(lt::parsable_codec(av1)) << av1;
  EXPECT_EQ(av1.substr(av1.size() - 3), ".08") << av1;
  std::string const vp9 =
      movie_codec("codec_vp9.mp4", with(picture, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
                                                  "8", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(vp9.rfind("vp09.00.", 0), 0u) << vp9;
  EXPECT_TRUE(lt::parsable_codec(vp9)) << vp9;
}

// The picture players show: the track header's size (pixel aspect
// included), its sides swapped by a matrix that turns it a quarter.
TEST(CodecString, ThePictureAsShown) {
  constexpr uint32_t one = 0x10000;
  constexpr uint32_t minus_one = 0xFFFF0000;
  struct case_t {
    char const* what;
    uint32_t matrix_abcd[4];
    uint32_t width;  // 16.16, the header's
    uint32_t height;
    uint32_t shown_width;
    uint32_t shown_height;
  };
  case_t const cases[] = {
      {"upright", {one, 0, 0, one}, 64 * one, 36 * one, 64, 36},
      {"turned 90 degrees", {0, minus_one, one, 0}, 64 * one, 36 * one, 36, 64},
      {"turned 270 degrees", {0, one, minus_one, 0}, 64 * one, 36 * one, 36, 64},
      {"turned 180 degrees", {minus_one, 0, 0, minus_one}, 64 * one, 36 * one, 64, 36},
      {"mirrored across the diagonal", {0, one, one, 0}, 64 * one, 36 * one, 36, 64},
      {"pixels 4:3 wide", {one, 0, 0, one}, 0x555555, 36 * one, 85, 36},
      {"pixels 4:3 wide, turned", {0, one, minus_one, 0}, 0x555555, 36 * one, 36, 85},
      {"half a pixel rounds up", {one, 0, 0, one}, 64 * one + one / 2, 36 * one, 65, 36},
      {"no size in the header: the coded one, turned", {0, minus_one, one, 0}, 0, 0, 32, 48},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    tkhd_t tkhd;
    tkhd.matrix[0] = c.matrix_abcd[0];
    tkhd.matrix[1] = c.matrix_abcd[1];
    tkhd.matrix[3] = c.matrix_abcd[2];
    tkhd.matrix[4] = c.matrix_abcd[3];
    tkhd.matrix[8] = 0x40000000;
    tkhd.width = c.width;
    tkhd.height = c.height;
    picture_size_t const shown = shown_picture(&tkhd, 48, 32);
    EXPECT_EQ(shown.width, c.shown_width);
    EXPECT_EQ(shown.height, c.shown_height);
  }
  picture_size_t const none = shown_picture(nullptr, 48, 32);
  EXPECT_EQ(none.width, 48u);
  EXPECT_EQ(none.height, 32u);
}

}  // namespace
