#!/bin/sh
# Makes the benchmark cameras once in the folder given (kept there), each a
# camera directory below DIR/NAME named "%Y-%m-%d/%H-%M-%S.mp4":
#   hour  cam1: 60 one-minute files from 2027-01-02T14:00:00Z, 720p H.264 at
#         2 Mbit/s (a keyframe every 2 s) and AAC, cut by ffmpeg's segment
#         muxer as a recorder writes them (several minutes to encode)
#   day   cam1: 1,440 one-minute files from 2027-01-02T00:00:00Z, 25 fps
#         H.264 at 32x32 and 48 kHz AAC: a day's samples (about 6 M) at a
#         small size; one minute encoded once, each file its own copy
#   year  cam1: 8,760 hourly files from 2026-01-01T00:00:00Z, each a 64x64
#         movie of one picture a minute (60 in all): what a listing reads
#   bench/cameras.sh DIR [NAME ...]
set -eu
dir=${1:?usage: cameras.sh DIR [NAME ...]}
shift
mkdir -p "$dir"
[ $# -gt 0 ] || set -- hour day year

# Copies one movie to every name "date time" read from standard input.
spread() {
  src=$1 cam=$2
  while read -r day time; do
    mkdir -p "$cam/$day"
    cp "$src" "$cam/$day/$time.mp4"
  done
}

for name in "$@"; do
  cam=$dir/$name/cam1
  [ -f "$dir/$name/.done" ] && continue
  echo "cameras.sh: making $cam" >&2
  rm -rf "$dir/$name"
  mkdir -p "$cam"
  tmp=$dir/$name.tmp
  rm -rf "$tmp"
  mkdir -p "$tmp"
  case $name in
    hour)
      ffmpeg -y -nostdin -v error -f lavfi -i "testsrc2=duration=3600:size=1280x720:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3600" \
        -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 4M -g 50 -keyint_min 50 \
        -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 \
        -f segment -segment_time 60 -reset_timestamps 1 -segment_format mp4 \
        -segment_format_options movflags=+faststart "$tmp/%02d.mp4"
      mkdir -p "$cam/2027-01-02"
      for i in $(seq 0 59); do
        mv "$tmp/$(printf %02d "$i").mp4" "$cam/2027-01-02/14-$(printf %02d "$i")-00.mp4"
      done ;;
    day)
      ffmpeg -y -nostdin -v error -f lavfi -i "testsrc=duration=60:size=32x32:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=60" \
        -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 \
        -movflags +faststart "$tmp/minute.mp4"
      for h in $(seq 0 23); do for m in $(seq 0 59); do
        printf '2027-01-02 %02d-%02d-00\n' "$h" "$m"
      done; done | spread "$tmp/minute.mp4" "$cam" ;;
    year)
      ffmpeg -y -nostdin -v error -f lavfi -i "testsrc=size=64x64:rate=1/60" -t 3600 \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart "$tmp/hour.mp4"
      start=$(date -u -d 2026-01-01T00:00:00Z +%s)
      for i in $(seq 0 8759); do
        date -u -d "@$((start + i * 3600))" '+%Y-%m-%d %H-%M-%S'
      done | spread "$tmp/hour.mp4" "$cam" ;;
    *) echo "cameras.sh: unknown camera set $name" >&2; exit 2 ;;
  esac
  rm -rf "$tmp"
  chmod -R a+rX "$dir/$name"
  touch "$dir/$name/.done"
done
