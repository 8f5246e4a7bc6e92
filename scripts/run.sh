#!/usr/bin/env bash
# Runs the module in a real Apache on 127.0.0.1:8080 with a sample movie.
# Installs what is missing, builds, puts a sample movie (and a small
# fragment index beside it) at the media path when none is there, and a
# sample camera's recordings in the folder "recordings" beside it (an
# existing file is never touched), then serves in the foreground until
# Ctrl-C: the movie below /video, the camera below /rec.
#   bash scripts/run.sh [MOVIE]   serves MOVIE (or $LUMBREL_MOVIE) instead,
#                                 without a rebuild (LumbrelMovie)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
port=${LUMBREL_PORT:-8080}
movie=${1:-${LUMBREL_MOVIE:-}}
if [ -n "$movie" ]; then
  [ -f "$movie" ] || { echo "run: no movie file $movie" >&2; exit 1; }
  movie=$(realpath "$movie")
fi

bash scripts/deps.sh
# Only the module and the tool: the tests need what `deps.sh --test` adds.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

media=$(sed -n 's/^LUMBREL_MEDIA_PATH:STRING=//p' build/CMakeCache.txt)
settings=$(sed -n 's/^LUMBREL_SETTINGS_PATH:STRING=//p' build/CMakeCache.txt)
# Fragment index records: three big-endian 64-bit values key, offset, size.
be64() { printf "%016x" "$1" | sed 's/../\\x&/g' | xargs -0 printf; }
if [ -z "$movie" ] && [ ! -e "$media" ]; then
  echo "run: making a 60-second sample movie at $media"
  mkdir -p "$(dirname "$media")"
  tmp="$(dirname "$media")/.sample-$$.mp4"
  ffmpeg -nostdin -y -v error \
    -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 60 -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
    -c:a aac -b:a 64k -movflags +faststart "$tmp"
  chmod 0644 "$tmp"
  mv -n "$tmp" "$media"
  rm -f "$tmp"
  # Keys 100, 200, 300: the first three 64 KiB pieces of the movie.
  if [ ! -e "$media.0.rxs" ]; then
    for i in 0 1 2; do
      be64 $(( (i + 1) * 100 )); be64 $(( i * 65536 )); be64 65536
    done > "$media.0.rxs"
    chmod 0644 "$media.0.rxs"
  fi
fi
# A camera's recordings as a recorder writes them: 30-second files named by
# their start in UTC, from ten minutes ago, three back to back, a gap of a
# minute, three more. The picture's counter runs on across the files.
recordings="$(dirname "$media")/recordings"
if [ ! -e "$recordings" ]; then
  echo "run: making a sample camera's recordings in $recordings/sample"
  tmp="$recordings.tmp-$$"
  first=$(( $(date +%s) / 60 * 60 - 600 ))
  for offset in 0 30 60 150 180 210; do
    name="$tmp/sample/$(date -u -d "@$(( first + offset ))" +%Y-%m-%d/%H-%M-%S).mp4"
    mkdir -p "$(dirname "$name")"
    ffmpeg -nostdin -y -v error \
      -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
      -ss "$offset" -t 30 -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
      -c:a aac -b:a 64k -movflags +faststart "$name"
  done
  chmod -R a+rX "$tmp"
  mv -T -n "$tmp" "$recordings" 2>/dev/null || true
  rm -rf "$tmp"
fi
served=${movie:-$media}
movie_line=""
if [ -n "$movie" ]; then movie_line="    LumbrelMovie \"$movie\""; fi
# The pictures' decoder as built here (none: the pictures answer 404).
picture_line=""
if [ -x "$root/build/lumbrel-picture-decoder" ]; then
  picture_line="LumbrelPictureDecoder \"$root/build/lumbrel-picture-decoder\""
fi
# The module keeps its settings file here; it creates the file itself.
mkdir -p "$(dirname "$settings")"

conf_dir=$(mktemp -d /tmp/lumbrel-run-XXXXXX)
chmod 0755 "$conf_dir"
trap 'rm -rf "$conf_dir"' EXIT
moddir=$(apxs -q LIBEXECDIR)
user_lines=""
if [ "$(id -u)" -eq 0 ]; then
  user_lines=$'User www-data\nGroup www-data'
fi
cat > "$conf_dir/httpd.conf" <<CONF
ServerRoot "$conf_dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$conf_dir/httpd.pid"
DefaultRuntimeDir "$conf_dir"
Mutex file:$conf_dir default
ErrorLog /dev/stderr
LogLevel warn
LoadModule mpm_event_module $moddir/mod_mpm_event.so
LoadModule authz_core_module $moddir/mod_authz_core.so
LoadModule example_module $root/build/mod_lumbrel.so
$user_lines
$picture_line
LogFormat "%h \"%r\" %>s %b" brief
CustomLog /dev/stdout brief
<Location "/video">
    SetHandler example-handler
$movie_line
</Location>
<Location "/rec">
    SetHandler example-handler
    LumbrelTimeline "$recordings" "%Y-%m-%d/%H-%M-%S.mp4"
</Location>
CONF

cat <<MSG
Serving $served on http://127.0.0.1:$port/video (Ctrl-C stops)
  curl -s -o whole.mp4  'http://127.0.0.1:$port/video'
  curl -s -o part.mp4   'http://127.0.0.1:$port/video?start=5&end=9'
  curl -s -I            'http://127.0.0.1:$port/video?start=10'
  ffprobe -v error -show_format 'http://127.0.0.1:$port/video?start=20&end=30'
  curl -s -o frag.bin   'http://127.0.0.1:$port/video?video=200'   # from $served.0.rxs
  ffplay 'http://127.0.0.1:$port/video/master.m3u8'                # HLS
  ffplay 'http://127.0.0.1:$port/video/manifest.mpd?start=10&end=40' # DASH of a clip
  curl -s -o thumb.jpg  'http://127.0.0.1:$port/video/thumb.jpg?t=12&w=320'
  curl -s               'http://127.0.0.1:$port/video/storyboard.vtt'    # sheets: storyboard-N.jpg
The sample camera's recordings, from $recordings:
  http://127.0.0.1:$port/rec/sample/                               # the page to browse them
  curl -s 'http://127.0.0.1:$port/rec/'                            # the cameras
MSG
apache2 -f "$conf_dir/httpd.conf" -DFOREGROUND &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$conf_dir"' EXIT INT TERM
wait $pid
