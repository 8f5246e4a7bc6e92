// Movies with edit lists, made with ffmpeg once per build, shared by the
// timeline tests of the engine and those through Apache and Chromium.
#ifndef LUMBREL_EDIT_MOVIES_H
#define LUMBREL_EDIT_MOVIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lt {

class TempDir;

// 20 s of 128x96 pictures at 25 fps (every one tells apart from the
// others), keyframes every 2 s, a mono AAC sound; the moov after the media.
std::string edit_source_movie();
// What "ffmpeg -ss 7.32 -c copy" makes of it: the media from the keyframe
// at 6 s, an edit that skips its first 1.32 s (shown t = media t + 1.32).
// The cut lies on a frame: players drop a picture that an edit starts
// inside of, which would blur what the tests see.
std::string edit_copy_cut_movie();

// The source with a sound that starts 0.5 s late: an empty edit ahead of
// it (0.453 s: ffmpeg shows the priming), none ahead of the pictures.
std::string delayed_sound_movie();
// The source with every track's edits replaced: media 0-5 s shown from 0,
// then media 10-15 s shown from 5 s (the sound with its priming).
std::string two_edit_movie();
// The big-endian 32-bit number at `at` of a file's bytes.
uint32_t be32_at(std::string const& bytes, size_t at);

// 10 s of 128x96 pictures at 25 fps with keyframes every 2 s, a sound,
// cues that start and end between keyframes (first cue 0.5-3 s, second
// 3-6.5 s, third 7-9 s) and three chapters (Intro at 0, Middle at 3 s, End
// at 7 s; a chapter list and a chapter track, as ffmpeg writes both).
std::string subtitled_movie();
// 60 s of 320x240 pictures (about 1.6 MB) with a sound, two cues (5-20 s,
// 50-58 s) and two chapters (One at 0, Two at 30 s), whose chapter track's
// samples ffmpeg writes at the front of the file.
std::string long_chaptered_movie();

struct shown_frame {
  double at;  // seconds on the file's timeline
  std::string hash;
};

// Every picture the file shows, decoded as players decode it (edit lists
// honoured), with its hash.
std::vector<shown_frame> shown_frames(std::string const& path);

// One number ffprobe shows for the entry ("format=duration"), of a stream
// ("v:0") when one is named; -1 when it shows none.
double probe_number(std::string const& path, std::string const& entry, std::string const& stream = "");

struct answer_t {
  bool ok = false;
  std::string path;
  std::string message;
};

// The engine's answer, as the module sends it (through the tool), in dir.
answer_t answer(TempDir const& dir, std::string const& movie, std::string const& query);

// What ffmpeg complains of while decoding the file's pictures and sound.
std::string decode_errors(std::string const& path);

}  // namespace lt

#endif
