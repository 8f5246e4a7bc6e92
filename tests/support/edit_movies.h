// Movies with edit lists, made with ffmpeg once per build, shared by the
// timeline tests of the engine and those through Apache and Chromium.
#ifndef LUMBREL_EDIT_MOVIES_H
#define LUMBREL_EDIT_MOVIES_H

#include <string>

namespace lt {

// 20 s of 128x96 pictures at 25 fps (every one tells apart from the
// others), keyframes every 2 s, a mono AAC sound; the moov after the media.
std::string edit_source_movie();
// What "ffmpeg -ss 7.32 -c copy" makes of it: the media from the keyframe
// at 6 s, an edit that skips its first 1.32 s (shown t = media t + 1.32).
// The cut lies on a frame: players drop a picture that an edit starts
// inside of, which would blur what the tests see.
std::string edit_copy_cut_movie();

}  // namespace lt

#endif
