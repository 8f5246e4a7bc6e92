#!/bin/sh
# Makes the small reference movies kept in this folder. They are committed,
# not remade by the tests: answers.tsv records the bodies the engine gave
# for them, and a movie made by another ffmpeg would differ.
#   tests/reference/make_movies.sh
set -eu
cd "$(dirname "$0")"
ff() { out=$1; shift; ffmpeg -y -nostdin -v error "$@" "$out"; }
v="-f lavfi -i testsrc=duration=6:size=64x48:rate=25"
a="-f lavfi -i sine=frequency=440:sample_rate=22050:duration=6"
a2="-f lavfi -i sine=frequency=880:sample_rate=16000:duration=6"
x264="-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -threads 1"
aac="-c:a aac -b:a 24k -ac 1"
printf '1\n00:00:01,000 --> 00:00:02,500\nfirst\n\n2\n00:00:04,000 --> 00:00:05,000\nsecond\n\n' > subs.srt
ff faststart.mp4 $v $a $x264 $aac -movflags +faststart
ff moov_end.mp4 $v $a $x264 $aac
ff bframes.mp4 $v $a -c:v libx264 -preset medium -bf 3 -g 25 -pix_fmt yuv420p -threads 1 $aac
ff irregular.mp4 $v $a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -g 1000 \
   -sc_threshold 0 -force_key_frames 0,1.3,2,3.5,4.1 $aac
ff quicktime.mov $v $a $x264 $aac
ff audio.mp4 $a $aac
ff video.mp4 $v $x264
ff tracks.mp4 $v $a $a2 -i subs.srt -map 0:v -map 1:a -map 2:a -map 3:s $x264 $aac -c:s mov_text
ff fragmented.mp4 $v $a $x264 $aac -movflags frag_keyframe+empty_moov
ff fragmented_moov.mp4 $v $a $x264 $aac -movflags frag_keyframe
ff smooth.ismv $v $a $x264 $aac -f ismv
rm -f subs.srt
