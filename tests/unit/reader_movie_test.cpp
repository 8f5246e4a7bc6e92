// Real movies made by ffmpeg, read into box records and compared with what
// ffprobe reports about the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mp4_io_open.h"
#include "mp4_reader_internal.h"
#include "reader_boxes.h"
#include "test_util.h"

using namespace lt;

namespace {

// Two seconds at 25 frames per second make 50 frames, which the keyframe check below relies on.
// Each list is a complete ffmpeg input, so lists can be joined in the order the streams should
// have.
std::vector<std::string> const video_input = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"};
std::vector<std::string> const audio_input = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"};

// Taking the left list by value lets a chain of + grow one temporary while the shared constants
// stay unchanged. Inputs must stand before the output options, because ffmpeg applies an option to
// the next file named.
std::vector<std::string> operator+(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The tests depend on these options: -bf 2 yields the B-frames behind ctts, and -g 25 allows at
// most 25 frames per group, so the 50 frames hold at least two keyframes. Video is track 0 and
// sound track 1.
std::string h264_aac_mp4() {
  return ffmpeg_fixture("reader_h264_aac.mp4", video_input + audio_input +
                                                   std::vector<std::string>{"-c:v", "libx264", "-profile:v", "main",
                                                                            "-bf", "2", "-g", "25", "-pix_fmt",
                                                                            "yuv420p", "-c:a", "aac", "-b:a", "64k"});
}

// The -timecode option makes ffmpeg add a tmcd track after video and sound, so it is found at
// index 2. Little-endian 16-bit PCM is stored in QuickTime under the sample entry type sowt.
std::string pcm_timecode_mov() {
  return ffmpeg_fixture("reader_pcm_tmcd.mov",
                        video_input + audio_input +
                            std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le",
                                                     "-timecode", "00:00:00:00"});
}

std::string audio_only_m4a() {
  return ffmpeg_fixture("reader_audio.m4a", audio_input + std::vector<std::string>{"-c:a", "aac", "-b:a", "96k"});
}

// The subtitle file has to exist before ffmpeg starts, so it is written first. The -f lavfi of
// video_input covers only its own input, not the srt file.
std::string subtitled_mp4() {
  std::string const srt = std::string(LUMBREL_BINARY_DIR) + "/fixtures/reader_sub.srt";
  make_dirs(std::string(LUMBREL_BINARY_DIR) + "/fixtures");
  write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
  return ffmpeg_fixture("reader_text.mp4",
                        video_input + std::vector<std::string>{"-i", srt, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                               "-c:s", "mov_text"});
}

// ffprobe -show_streams as "stream.N.key" -> value, quotes removed.
std::map<std::string, std::string> probe(std::string const& path) {
  // EXPECT is used because a gtest ASSERT can only leave a function that returns void. After a
  // failed run the map holds whatever was printed.
  CommandResult r = run_command({"ffprobe", "-v", "error", "-show_streams", "-of", "flat", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t const eol = r.out.find('\n', pos);
    std::string const line = r.out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? r.out.size() : eol + 1;
    size_t const eq = line.find('=');
    if (eq == std::string::npos || line.rfind("streams.", 0) != 0) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    // The 8 is the length of "streams.": in streams.stream.0.width=160 the equals sign is at 22,
    // so the 14 characters from 8 on give the key stream.0.width.
    values[line.substr(8, eq - 8)] = value;
  }
  return values;
}

uint32_t probe_u32(std::map<std::string, std::string> const& values, std::string const& key) {
  auto it = values.find(key);
  // A missing key is recorded as a failure and 0 is returned, so the caller's comparison still
  // runs. A value that is no number, such as N/A, makes std::stoul throw instead.
  if (it == values.end()) {
    ADD_FAILURE() << "ffprobe did not report " << key;
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(it->second));
}

// "1/12800" -> 12800.
uint32_t probe_timescale(std::map<std::string, std::string> const& values, std::string const& key) {
  // An absent key becomes an empty string, which fails the prefix test just as 1001/30000 does;
  // both give 0.
  std::string const tb = values.count(key) ? values.at(key) : "";
  return tb.rfind("1/", 0) == 0 ? static_cast<uint32_t>(std::stoul(tb.substr(2))) : 0;
}

read_result read_file_moov(std::string const& path, int verbosity = 1) {
  // The payload is a local that is gone on return, so the records handed back must own their
  // bytes. An empty payload records a failure, but read_moov is still called.
  std::string const payload = moov_payload_of(read_file(path));
  EXPECT_FALSE(payload.empty()) << path;
  return read_moov(payload, verbosity);
}

// Nothing is checked on the way down, so call these two only after asserting that the track
// exists; entry_of also needs at least one stsd entry.
stbl_t const& stbl_of(trak_t const& trak) { return *trak.mdia->minf->stbl; }
sample_entry_t const& entry_of(trak_t const& trak) { return stbl_of(trak).stsd->entries[0]; }

bool contains(std::string const& haystack, std::string const& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

TEST(ReaderMovie, H264WithBFramesAndAac) {
  std::string const path = h264_aac_mp4();
  ASSERT_FALSE(path.empty());
  auto const p = probe(path);
  read_result r = read_file_moov(path);
  ASSERT_TRUE(r.moov) << r.out;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.moov->traks.size(), 2u);

  trak_t const& video = *r.moov->traks[0];
  ASSERT_EQ(p.at("stream.0.codec_type"), "video");
  EXPECT_EQ(video.mdia->hdlr->handler_type, fourcc("vide"));
  // tkhd keeps width and height as 16.16 fixed point: 160 pixels are stored as 160 << 16, or
  // 10485760.
  EXPECT_EQ(video.tkhd->width, probe_u32(p, "stream.0.width") << 16);
  EXPECT_EQ(video.tkhd->height, probe_u32(p, "stream.0.height") << 16);
  EXPECT_EQ(video.mdia->mdhd->timescale, probe_timescale(p, "stream.0.time_base"));
  ASSERT_TRUE(video.mdia->hdlr->name);
  EXPECT_EQ(*video.mdia->hdlr->name, p.at("stream.0.tags.handler_name"));
  stbl_t const& vstbl = stbl_of(video);
  ASSERT_TRUE(vstbl.stsz);
  EXPECT_EQ(vstbl.stsz->sample_count, probe_u32(p, "stream.0.nb_frames"));
  ASSERT_TRUE(vstbl.stss);
  EXPECT_GE(vstbl.stss->entry_count, 2u);  // a keyframe every 25 frames
  // Sample numbers keep the 1-based form of the file, whereas first_chunk below is lowered by one,
  // from the stored 1 to 0. Code that combines the two has to allow for this.
  EXPECT_EQ(vstbl.stss->sample_numbers[0], 1u);
  ASSERT_TRUE(vstbl.ctts) << "B-frames need composition offsets";
  ASSERT_TRUE(vstbl.stsc && vstbl.stsc->entry_count > 0);
  EXPECT_EQ(vstbl.stsc->entries[0].first_chunk, 0u);
  ASSERT_TRUE(vstbl.stco && vstbl.stco->entry_count > 0);

  sample_entry_t const& avc1 = entry_of(video);
  EXPECT_EQ(avc1.fourcc, fourcc("avc1"));
  EXPECT_EQ(avc1.nal_unit_length, 4u);
  ASSERT_TRUE(avc1.sps && avc1.pps);
  EXPECT_EQ(avc1.sps[0] & 0x1F, 7);  // NAL unit types of SPS and PPS
  EXPECT_EQ(avc1.pps[0] & 0x1F, 8);
  // Main profile: the record ends with its last picture parameter set.
  EXPECT_EQ(avc1.codec_private_data_length, probe_u32(p, "stream.0.extradata_size"));

  trak_t const& audio = *r.moov->traks[1];
  ASSERT_EQ(p.at("stream.1.codec_type"), "audio");
  EXPECT_EQ(audio.mdia->hdlr->handler_type, fourcc("soun"));
  EXPECT_TRUE(audio.mdia->minf->smhd);
  sample_entry_t const& mp4a = entry_of(audio);
  EXPECT_EQ(mp4a.fourcc, fourcc("mp4a"));
  EXPECT_EQ(mp4a.format_tag, 0xFFu);
  EXPECT_EQ(mp4a.sample_rate, probe_u32(p, "stream.1.sample_rate"));
  // The ISO entry stores the template value 2 for this mono stream (ffprobe
  // takes the real count from the decoder configuration).
  ASSERT_EQ(probe_u32(p, "stream.1.channels"), 1u);
  EXPECT_EQ(mp4a.channel_count, 2u);
  EXPECT_EQ(mp4a.codec_private_data_length, probe_u32(p, "stream.1.extradata_size"));
  EXPECT_NE(mp4a.avg_bitrate, 0u);
  EXPECT_EQ(mp4a.bytes_per_second, mp4a.avg_bitrate / 8);
  EXPECT_EQ(stbl_of(audio).stsz->sample_count, probe_u32(p, "stream.1.nb_frames"));
}

TEST(ReaderMovie, QuickTimeWithPcmAndTimecode) {
  std::string const path = pcm_timecode_mov();
  ASSERT_FALSE(path.empty());
  auto const p = probe(path);
  ASSERT_EQ(p.at("stream.2.codec_tag_string"), "tmcd");
  // Verbosity 3 adds the info lines to the output, so the search for an ignored track covers them
  // as well as the errors.
  read_result r = read_file_moov(path, 3);
  ASSERT_TRUE(r.moov) << r.out;
  // The timecode track is kept, its sample entry uninterpreted.
  EXPECT_FALSE(contains(r.out, "Trak ignored")) << r.out;
  ASSERT_EQ(r.moov->traks.size(), 3u);
  EXPECT_EQ(trak_kind(r.moov->traks[2].get()), track_kind_t::timecode);

  for (unsigned int i = 0; i != 2; ++i) {
    SCOPED_TRACE(i);
    hdlr_t const& hdlr = *r.moov->traks[i]->mdia->hdlr;
    // QuickTime puts a component type where ISO has pre_defined, and stores the name behind a
    // length byte rather than before a zero. The name must still equal what ffprobe prints.
    EXPECT_EQ(hdlr.pre_defined, fourcc("mhlr"));
    ASSERT_TRUE(hdlr.name);
    EXPECT_EQ(*hdlr.name, p.at("stream." + std::to_string(i) + ".tags.handler_name"));
  }
  trak_t const& sound = *r.moov->traks[1];
  EXPECT_EQ(sound.mdia->hdlr->handler_type, fourcc("soun"));
  sample_entry_t const& sowt = entry_of(sound);
  EXPECT_EQ(sowt.fourcc, fourcc("sowt"));
  EXPECT_EQ(sowt.sample_rate, probe_u32(p, "stream.1.sample_rate"));
  EXPECT_EQ(sowt.channel_count, probe_u32(p, "stream.1.channels"));
  EXPECT_EQ(sowt.sample_size, probe_u32(p, "stream.1.bits_per_sample"));
  // The media handler's data handler box inside minf is kept for writing.
  EXPECT_TRUE(sound.mdia->minf->unknown_atoms) << "the minf's own hdlr";
}

// ffmpeg writes AAC in QuickTime as a version 1 sound description whose
// esds sits inside a wave child.
TEST(ReaderMovie, QuickTimeAacFindsEsdsInsideWave) {
  std::string const path =
      ffmpeg_fixture("reader_aac_wave.mov", audio_input + std::vector<std::string>{"-c:a", "aac", "-b:a", "64k"});
  ASSERT_FALSE(path.empty());
  auto const p = probe(path);
  read_result r = read_file_moov(path, 3);
  ASSERT_TRUE(r.moov) << r.out;
  EXPECT_TRUE(contains(r.out, "(info)   version=1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "(info) Atom(wave,")) << r.out;
  sample_entry_t const& mp4a = entry_of(*r.moov->traks[0]);
  EXPECT_EQ(mp4a.format_tag, 0xFFu);
  EXPECT_EQ(mp4a.sample_rate, 48000u);
  // Here the sound entry carries the real channel count, so it can be compared with ffprobe
  // directly, unlike the ISO entry above with its template value.
  EXPECT_EQ(mp4a.channel_count, probe_u32(p, "stream.0.channels"));
  EXPECT_EQ(mp4a.codec_private_data_length, probe_u32(p, "stream.0.extradata_size"));
  EXPECT_NE(mp4a.bytes_per_second, 0u);
}

TEST(ReaderMovie, AudioOnly) {
  std::string const path = audio_only_m4a();
  ASSERT_FALSE(path.empty());
  auto const p = probe(path);
  read_result r = read_file_moov(path);
  ASSERT_TRUE(r.moov) << r.out;
  ASSERT_EQ(r.moov->traks.size(), 1u);
  trak_t const& audio = *r.moov->traks[0];
  EXPECT_EQ(audio.mdia->hdlr->handler_type, fourcc("soun"));
  EXPECT_EQ(audio.mdia->mdhd->timescale, probe_timescale(p, "stream.0.time_base"));
  sample_entry_t const& mp4a = entry_of(audio);
  EXPECT_EQ(mp4a.sample_rate, 48000u);
  EXPECT_EQ(mp4a.format_tag, 0xFFu);
  EXPECT_EQ(mp4a.codec_private_data_length, probe_u32(p, "stream.0.extradata_size"));
}

TEST(ReaderMovie, SubtitleTrackIsKept) {
  std::string const path = subtitled_mp4();
  ASSERT_FALSE(path.empty());
  auto const p = probe(path);
  ASSERT_EQ(p.at("stream.1.codec_type"), "subtitle");
  read_result r = read_file_moov(path, 3);
  ASSERT_TRUE(r.moov) << r.out;
  ASSERT_EQ(r.moov->traks.size(), 2u);
  EXPECT_EQ(r.moov->traks[0]->mdia->hdlr->handler_type, fourcc("vide"));
  EXPECT_EQ(trak_kind(r.moov->traks[1].get()), track_kind_t::text);
  EXPECT_FALSE(contains(r.out, "Trak ignored")) << r.out;
}

// A real movie cut short anywhere inside its moov is refused cleanly (the
// sanitized build checks that no byte past the cut is read).
TEST(ReaderMovie, TruncatedMoovIsRefused) {
  std::string const path = h264_aac_mp4();
  ASSERT_FALSE(path.empty());
  std::string const payload = moov_payload_of(read_file(path));
  ASSERT_GT(payload.size(), 200u);
  // The whole payload has to be accepted first; otherwise the refusals below would prove nothing
  // about the cuts.
  ASSERT_TRUE(read_moov(payload, 0).moov);
  // Cutting exactly between two children of moov leaves a shorter movie.
  std::vector<size_t> boundaries;
  // Each child starts with its 32-bit size, header included, so adding it leads to the next child.
  // Children of 108 and 900 bytes give the boundaries 108 and 1008. The walk relies on sizes that
  // are neither 0 nor the 1 that announces a 64-bit size.
  for (size_t pos = 0; pos < payload.size();) {
    pos += read_32(reinterpret_cast<unsigned char const*>(payload.data() + pos));
    boundaries.push_back(pos);
  }
  // A step of 7 is odd, so successive cuts fall at all four positions within a 32-bit field
  // without trying every length.
  for (size_t cut = 1; cut < payload.size(); cut += 7) {
    size_t const kept = payload.size() - cut;
    if (std::find(boundaries.begin(), boundaries.end(), kept) != boundaries.end()) continue;
    read_result r = read_moov(payload.substr(0, kept), 0);
    EXPECT_FALSE(r.moov) << "cut " << cut;
  }
}

TEST(ReaderMovie, OpensThroughMp4Open) {
  std::string const path = h264_aac_mp4();
  ASSERT_FALSE(path.empty());
  // The caller supplies the file size, measured here by reading the whole file; the context
  // returned is released with mp4_close.
  mp4_context_t* context = mp4_open(path.c_str(), read_file(path).size(), OPEN_ALL, 0);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->moov);
  EXPECT_EQ(context->moov->traks.size(), 2u);
  mp4_close(context);
}
