#!/bin/sh
# Makes the seed corpus of the movie reader fuzz target: small movies of
# the kinds the readers know, made with ffmpeg.
#   fuzz/make_corpus.sh DIR
set -eu
out=${1:?usage: make_corpus.sh DIR}
mkdir -p "$out"
ff() { ffmpeg -y -nostdin -v error "$@"; }
video="-f lavfi -i testsrc=size=32x32:rate=10:duration=0.5"
audio="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5"

# H.264 with B-frames (ctts, stss) and AAC (esds) in MP4.
ff $video $audio -c:v libx264 -bf 2 -g 4 -c:a aac -b:a 16k "$out/h264_aac.mp4"
# QuickTime: PCM sound, a timecode track, 'mhlr' handlers.
ff $video $audio -c:v libx264 -c:a pcm_s16le -timecode 00:00:00:00 "$out/pcm_tmcd.mov"
# AAC in QuickTime: a version 1 sound description with a wave child.
ff $audio -c:a aac -b:a 16k "$out/aac_wave.mov"
# MPEG-4 part 2 video and MP3 sound (esds in both kinds of entry).
ff $video $audio -c:v mpeg4 -c:a libmp3lame -ar 22050 "$out/mpeg4_mp3.mp4"
# Audio only, and a text track that the reader drops.
ff $audio -c:a aac -b:a 16k "$out/audio.m4a"
printf '1\n00:00:00,000 --> 00:00:00,400\nhi\n' > "$out/.sub.srt"
ff $video -i "$out/.sub.srt" -c:v libx264 -c:s mov_text "$out/text.mp4"
rm -f "$out/.sub.srt"
# A fragmented movie (mvex, moof, mfra).
ff $video -c:v libx264 -g 2 -movflags frag_keyframe+empty_moov "$out/fragmented.mp4"
# Fragments of two tracks based on their moof, with composition offsets.
ff $video $audio -c:v libx264 -bf 2 -g 4 -c:a aac -b:a 16k \
  -movflags frag_keyframe+empty_moov+default_base_moof "$out/fragmented_av.mp4"
# The movie holds the first fragment's samples in its own tables.
ff $video $audio -c:v libx264 -g 4 -c:a aac -b:a 16k -movflags frag_keyframe "$out/fragmented_in_moov.mp4"
# Smooth Streaming: fragments closed by a random access index (tfra).
ff $video $audio -c:v libx264 -g 4 -c:a aac -b:a 16k "$out/smooth.ismv"
ls -l "$out"
