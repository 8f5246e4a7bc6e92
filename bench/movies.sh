#!/bin/sh
# Makes the benchmark movies once in the folder given (kept there):
#   one_minute.mp4 ten_minutes.mp4 two_hours.mp4 ten_hours.mp4
# 25 fps H.264 at 32x32 (-preset ultrafast -g 50) and mono AAC at 22050 Hz,
# moov in front. The ten-hour movie takes several minutes.
#   hd_two_minutes.mp4 hd_fragmented.mp4
# A camera's recording: two minutes of 720p H.264 at 2 Mbit/s and stereo
# AAC at 128 kbit/s, interleaved picture by picture as ffmpeg writes it,
# and the same streams as a fragmented recording (a fragment a keyframe).
#   bench/movies.sh DIR [NAME ...]
set -eu
dir=${1:?usage: movies.sh DIR [NAME ...]}
shift
mkdir -p "$dir"
[ $# -gt 0 ] || set -- one_minute ten_minutes two_hours ten_hours
for name in "$@"; do
  case $name in
    one_minute) seconds=60 ;;
    ten_minutes) seconds=600 ;;
    two_hours) seconds=7200 ;;
    ten_hours) seconds=36000 ;;
    hd_two_minutes) seconds=120 ;;
    hd_fragmented) seconds=120 ;;
    *) echo "movies.sh: unknown movie $name" >&2; exit 2 ;;
  esac
  out=$dir/$name.mp4
  [ -s "$out" ] && continue
  echo "movies.sh: making $out" >&2
  case $name in
    hd_two_minutes)
      ffmpeg -y -nostdin -v error -f lavfi -i "testsrc2=duration=$seconds:size=1280x720:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
        -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 4M -g 50 -pix_fmt yuv420p \
        -c:a aac -b:a 128k -ac 2 -movflags +faststart "$out.tmp.mp4"
      mv "$out.tmp.mp4" "$out"
      continue ;;
    hd_fragmented)
      sh "$0" "$dir" hd_two_minutes
      ffmpeg -y -nostdin -v error -i "$dir/hd_two_minutes.mp4" -c copy \
        -movflags frag_keyframe+empty_moov+default_base_moof "$out.tmp.mp4"
      mv "$out.tmp.mp4" "$out"
      continue ;;
  esac
  ffmpeg -y -nostdin -v error -f lavfi -i "testsrc=duration=$seconds:size=32x32:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=$seconds" \
    -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 \
    -movflags +faststart "$out.tmp.mp4"
  mv "$out.tmp.mp4" "$out"
done
