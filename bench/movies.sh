#!/bin/sh
# Makes the benchmark movies once in the folder given (kept there):
#   one_minute.mp4 ten_minutes.mp4 two_hours.mp4 ten_hours.mp4
# 25 fps H.264 at 32x32 (-preset ultrafast -g 50) and mono AAC at 22050 Hz,
# moov in front. The ten-hour movie takes several minutes.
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
    *) echo "movies.sh: unknown movie $name" >&2; exit 2 ;;
  esac
  out=$dir/$name.mp4
  [ -s "$out" ] && continue
  echo "movies.sh: making $out" >&2
  ffmpeg -y -nostdin -v error -f lavfi -i "testsrc=duration=$seconds:size=32x32:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=$seconds" \
    -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 \
    -movflags +faststart "$out.tmp.mp4"
  mv "$out.tmp.mp4" "$out"
done
