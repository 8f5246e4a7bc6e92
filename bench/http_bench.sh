#!/bin/bash
# The module in Apache, nginx's mp4 module and Apache's core handler sending
# a static copy of the same body, side by side on the same two cores, driven
# by wrk from other cores. Prints Markdown tables of rates and ratios, the
# cold first request after the movie changed, and the servers' memory.
#   bench/http_bench.sh [SECONDS] [GROUP ...]     (10 s a case; movies made once)
# GROUP (default: all of them, or LUMBREL_BENCH_CASES="library cold"):
#   cuts      one movie's cuts, EnableSendfile On
#   cuts-off  the same cuts with EnableSendfile Off (Apache's default)
#   cold      the first request after the movie changed, two and ten hours
#   library   random cuts of eight distinct movies, at three cache sizes
#   streaming media segments (the ten-hour movie, a 720p recording as
#             ffmpeg interleaves it and fragmented) and the ten-hour movie's
#             media playlist against static copies of the same bytes, with
#             EnableSendfile On and Off; its first media playlist
#             after the movie changed against nginx's cut, and random
#             segments of the library's movies with Apache's memory after
# Needs root for the two servers' users only when run as root; installs
# nginx-extras, wrk and curl when they are missing.
set -euo pipefail

# The Lua lines that give each wrk thread its own fixed seed (BASE plus the
# thread's number), so that a run asks the same sequence every time.
wrk_seeds() {
  cat <<LUA
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", $1 + threads)
end
function init(args)
  math.randomseed(seed)
end
LUA
}
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
[ $# -gt 0 ] && shift
all_groups="cuts cuts-off cold library streaming"
if [ $# -gt 0 ]; then
  groups="$*"
else
  groups=${LUMBREL_BENCH_CASES:-$all_groups}
fi
for g in $groups; do
  case " $all_groups " in
    *" $g "*) ;;
    *) echo "http_bench: unknown case group $g (groups: $all_groups)" >&2; exit 2 ;;
  esac
done
wanted() { case " $groups " in *" $1 "*) return 0 ;; esac; return 1; }

connections=32
work=${LUMBREL_BENCH_DIR:-$root/build-bench}
movies=$work/movies
library=$work/library
run=$work/http
server_cpus=${LUMBREL_BENCH_SERVER_CPUS:-2,3}
client_cpus=${LUMBREL_BENCH_CLIENT_CPUS:-4-7}
# LumbrelMovieCache of the library runs; "default" leaves the directive out.
library_caches=${LUMBREL_BENCH_LIBRARY_CACHES:-default 16M 0}

need=()
for p in nginx-extras wrk curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
bash scripts/deps.sh --test

rm -rf "$run"
mkdir -p "$run/media" "$run/static" "$run/nginx"
chmod 0755 "$work" "$run" "$run/media" "$run/static"
cmake -S . -B "$work" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF -DLUMBREL_BENCH=ON \
  -DLUMBREL_MEDIA_PATH="$run/media/stub.mp4" -DLUMBREL_SETTINGS_PATH="$run/settings.conf" >/dev/null
cmake --build "$work" -j "${LUMBREL_BENCH_JOBS:-6}" --target mod_lumbrel lumbrel >/dev/null
bash bench/movies.sh "$movies" two_hours ten_hours hd_two_minutes hd_fragmented

# The library: distinct files (a cache keyed by the file's identity sees
# hard links as one movie), made once beside the movies.
library_movies=()
for i in 1 2 3 4 5 6; do library_movies+=("two_hours_$i 7200"); done
for i in 1 2; do library_movies+=("ten_hours_$i 36000"); done
if wanted library || wanted streaming; then
  mkdir -p "$library"
  chmod 0755 "$library"
  for m in "${library_movies[@]}"; do
    name=${m%% *}
    src=$movies/${name%_*}.mp4
    dst=$library/$name.mp4
    if [ ! -f "$dst" ] || [ "$(stat -c %s "$dst")" != "$(stat -c %s "$src")" ]; then
      cp --reflink=auto "$src" "$dst.tmp"
      mv "$dst.tmp" "$dst"
    fi
    chmod 0644 "$dst"
  done
  # Random 20-second cuts of random movies; each wrk thread has its own
  # fixed seed, so a run asks the same sequence of cuts every time.
  {
    echo 'local movies = {'
    for m in "${library_movies[@]}"; do echo "  {\"${m%% *}.mp4\", ${m#* }},"; done
    echo '}'
    wrk_seeds 2112
    cat <<'LUA'
function request()
  local movie = movies[math.random(#movies)]
  local start = math.random(0, movie[2] - 20)
  return wrk.format("GET", "/library/" .. movie[1] .. "?start=" .. start .. "&end=" .. (start + 20))
end
LUA
  } > "$run/library.lua"
fi

# Other ports where another run uses these.
apache_port=${LUMBREL_BENCH_APACHE_PORT:-18080}
nginx_port=${LUMBREL_BENCH_NGINX_PORT:-18081}
moddir=$(apxs -q LIBEXECDIR)
users=""
[ "$(id -u)" -eq 0 ] && users=$'User www-data\nGroup www-data'

# Apache's configuration for EnableSendfile $1 and LumbrelMovieCache $2
# ("default": no directive).
write_httpd_conf() {
  local cache=""
  [ "$2" != "default" ] && cache="LumbrelMovieCache $2"
  cat > "$run/httpd.conf" <<CONF
ServerRoot "$run"
ServerName 127.0.0.1
Listen 127.0.0.1:$apache_port
PidFile "$run/httpd.pid"
DefaultRuntimeDir "$run"
Mutex file:$run default
ErrorLog "$run/error.log"
LogLevel warn
LoadModule mpm_event_module $moddir/mod_mpm_event.so
LoadModule authz_core_module $moddir/mod_authz_core.so
LoadModule alias_module $moddir/mod_alias.so
LoadModule example_module $work/mod_lumbrel.so
$users
EnableSendfile $1
KeepAlive On
MaxKeepAliveRequests 0
$cache
# The module's URL maps to the movie itself, as a static file's does: the
# server's own walk of the file system then costs both the same.
Alias "/video" "$run/media/stub.mp4"
<Location "/video">
    SetHandler example-handler
</Location>
<Directory "$run/media">
    Require all granted
</Directory>
# The library: every movie of a directory, the way nginx's mp4; serves it.
Alias "/library" "$library"
<Directory "$library">
    Require all granted
    <FilesMatch "\.mp4\$">
        SetHandler example-handler
        LumbrelMovie mapped
    </FilesMatch>
</Directory>
DocumentRoot "$run/static"
<Directory "$run/static">
    Require all granted
</Directory>
CONF
}
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user www-data;"
cat > "$run/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes 2;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $run/nginx;
  proxy_temp_path $run/nginx;
  fastcgi_temp_path $run/nginx;
  uwsgi_temp_path $run/nginx;
  scgi_temp_path $run/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location /movies/ {
      alias $run/media/;
      mp4;
      mp4_buffer_size 1m;
      mp4_max_buffer_size 64m;
    }
    location /library/ {
      alias $library/;
      mp4;
      mp4_buffer_size 1m;
      mp4_max_buffer_size 64m;
    }
  }
}
CONF

# Waits (at most 10 s) until process $1 is gone.
wait_gone() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "http_bench: process $1 did not stop" >&2
  return 1
}

stop_servers() {
  local f pid
  for f in "$run/httpd.pid" "$run/nginx/nginx.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    wait_gone "$pid"
    rm -f "$f"
  done
}
trap stop_servers EXIT

# Starts both servers, Apache with EnableSendfile $1 and LumbrelMovieCache
# $2, and waits (at most 10 s) until both answer.
start_servers() {
  stop_servers
  write_httpd_conf "$1" "$2"
  taskset -c "$server_cpus" /usr/sbin/apache2 -f "$run/httpd.conf" -k start
  taskset -c "$server_cpus" nginx -c "$run/nginx/nginx.conf"
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$apache_port/" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return
    sleep 0.1
  done
  echo "http_bench: the servers did not answer" >&2
  exit 1
}

# Sum of the resident memory of the processes ps selects, in MB.
rss_mb() {
  local total=0 kb
  for kb in $(ps -o rss= "$@"); do total=$((total + kb)); done
  echo $((total / 1024))
}
apache_rss() { local pid; pid=$(cat "$run/httpd.pid"); rss_mb -p "$pid" --ppid "$pid"; }
nginx_workers_rss() { rss_mb --ppid "$(cat "$run/nginx/nginx.pid")"; }

rate() {  # wrk's requests per second for a URL (wrk's further arguments after it)
  local out
  out=$(taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"${seconds}s" "$@")
  # A rate of refusals or broken connections is no rate: say so beside it.
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "http_bench: $1: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ')" >&2
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs;" \
  "servers on cores $server_cpus, wrk -t4 -c$connections on $client_cpus, ${seconds} s a run"

# One movie's cuts, Apache with EnableSendfile $1; the static copy is
# served under the same setting.
cuts_table() {
  echo
  echo "EnableSendfile $1 (load average $(load)):"
  printf '| case | module req/s | nginx mp4 req/s | static copy req/s | module / static | module / nginx | module RSS after (MB) |\n'
  printf '|---|---|---|---|---|---|---|\n'
  local cases=("two_hours start=3600&end=3660" "two_hours start=7000" "two_hours -" "ten_hours start=18000&end=18020")
  local current="" c movie query static q module rss nginx copy
  for c in "${cases[@]}"; do
    movie=${c%% *}
    query=${c#* }
    [ "$query" = "-" ] && query=""
    if [ "$movie" != "$current" ]; then
      stop_servers
      cp "$movies/$movie.mp4" "$run/media/stub.mp4"
      ln -sf stub.mp4 "$run/media/movie.mp4"
      start_servers "$1" default
      current=$movie
    fi
    # The static copy is the module's own body, made by the tool.
    static=$run/static/$movie-$(echo "$query" | tr '&=' '__').mp4
    "$work/lumbrel" -o "$static" "$run/media/stub.mp4" "$query" 2>/dev/null
    chmod 0644 "$static"
    q=${query:+?$query}
    module=$(rate "http://127.0.0.1:$apache_port/video$q")
    rss=$(apache_rss)
    nginx=$(rate "http://127.0.0.1:$nginx_port/movies/movie.mp4$q")
    copy=$(rate "http://127.0.0.1:$apache_port/$(basename "$static")")
    printf '| %s %s | %s | %s | %s | %s | %s | %s |\n' "$movie" "${query:-(whole)}" "$module" "$nginx" "$copy" \
      "$(ratio "$module" "$copy")" "$(ratio "$module" "$nginx")" "$rss"
  done
}

median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }

# The movie replaced by a new copy, renamed into place.
fresh_copy() {
  cp "$movies/$1.mp4" "$run/media/.next.mp4"
  sync "$run/media/.next.mp4"  # its write-back is not the first request's cost
  mv "$run/media/.next.mp4" "$run/media/stub.mp4"
}

# The first request after the movie changed: the module prepares it again
# (a new file renamed into place), nginx parses every request anyway.
cold_case() {
  local movie=$1 query=$2 cold=() warm_nginx=() m_cold m_nginx
  echo
  echo "cold first request after the movie changed ($movie, $query, median of 5; load average $(load)):"
  stop_servers
  cp "$movies/$movie.mp4" "$run/media/stub.mp4"
  ln -sf stub.mp4 "$run/media/movie.mp4"
  start_servers On default
  # Both servers answer the cut for a second first: a worker's first large
  # answer faults in its buffers, which nginx's steady per-request time
  # does not include (about 14 ms instead of 2.7 ms on the ten-hour movie).
  taskset -c "$client_cpus" wrk -t2 -c4 -d1s "http://127.0.0.1:$nginx_port/movies/movie.mp4?$query" >/dev/null
  taskset -c "$client_cpus" wrk -t2 -c4 -d1s "http://127.0.0.1:$apache_port/video?$query" >/dev/null
  # Each server's request follows a copy of its own, so that neither finds
  # what the other's request read still in the processor's caches.
  for _ in 1 2 3 4 5; do
    fresh_copy "$movie"
    cold+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$apache_port/video?$query")")
    fresh_copy "$movie"
    warm_nginx+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/movies/movie.mp4?$query")")
  done
  m_cold=$(median "${cold[@]}")
  m_nginx=$(median "${warm_nginx[@]}")
  printf 'module cold %.1f ms, nginx %.1f ms, ratio %.2f\n' "$(echo "$m_cold * 1000" | bc -l)" \
    "$(echo "$m_nginx * 1000" | bc -l)" "$(ratio "$m_cold" "$m_nginx")"
}

# Random cuts of the library's movies, Apache with each cache size against
# nginx on the same files; each row starts both servers afresh.
library_table() {
  local cache module rss nginx nginx_rss first=${library_movies[0]%% *}.mp4 s
  echo
  echo "library: six two-hour and two ten-hour movies, random 20-second cuts (load average $(load)):"
  printf '| LumbrelMovieCache | module req/s | nginx mp4 req/s | module / nginx | Apache RSS after (MB) | nginx workers RSS after (MB) |\n'
  printf '|---|---|---|---|---|---|\n'
  for cache in $library_caches; do
    start_servers On "$cache"
    for s in "$apache_port" "$nginx_port"; do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$s/library/$first?start=10&end=30")" = 200 ] ||
        { echo "http_bench: the library is not served on port $s" >&2; exit 1; }
    done
    module=$(rate "http://127.0.0.1:$apache_port" -s "$run/library.lua")
    rss=$(apache_rss)
    nginx=$(rate "http://127.0.0.1:$nginx_port" -s "$run/library.lua")
    nginx_rss=$(nginx_workers_rss)
    printf '| %s | %s | %s | %s | %s | %s |\n' "$cache" "$module" "$nginx" "$(ratio "$module" "$nginx")" "$rss" "$nginx_rss"
  done
}

# Streaming: media segments in the middle of a movie and the video's media
# playlist, each against Apache sending the same bytes as a static file,
# with EnableSendfile $1; then (with it On) the ten-hour movie's media
# playlist's first request after the movie changed (prepared again, its
# segment list made) against nginx's 20-second cut of the same movie
# (which parses the whole moov).
streaming_rows() {  # MOVIE RESOURCE...
  local movie=$1 name static module rss copy
  shift
  stop_servers
  cp "$movies/$movie.mp4" "$run/media/stub.mp4"
  start_servers "$sendfile" default
  for name in "$@"; do
    static=$run/static/stream-$name
    curl -s -o "$static" "http://127.0.0.1:$apache_port/video/$name"
    chmod 0644 "$static"
    module=$(rate "http://127.0.0.1:$apache_port/video/$name")
    rss=$(apache_rss)
    copy=$(rate "http://127.0.0.1:$apache_port/$(basename "$static")")
    printf '| %s | %s (%s bytes) | %s | %s | %s | %s |\n' "$movie" "$name" "$(stat -c %s "$static")" "$module" \
      "$copy" "$(ratio "$module" "$copy")" "$rss"
  done
}

streaming_table() {
  local sendfile=$1 cold=() warm_nginx=() m_cold m_nginx
  echo
  echo "streaming, EnableSendfile $sendfile (load average $(load)):"
  printf '| movie | resource | module req/s | static copy req/s | module / static | module RSS after (MB) |\n'
  printf '|---|---|---|---|---|---|\n'
  streaming_rows ten_hours seg-1-3000.m4s seg-2-3000.m4s track-1.m3u8
  streaming_rows hd_two_minutes seg-1-10.m4s seg-2-10.m4s
  streaming_rows hd_fragmented seg-1-10.m4s seg-2-10.m4s
  [ "$sendfile" = On ] || return 0
  stop_servers
  cp "$movies/ten_hours.mp4" "$run/media/stub.mp4"
  ln -sf stub.mp4 "$run/media/movie.mp4"
  start_servers On default
  # nginx's workers answer the cut for a second first, as in cold_case.
  taskset -c "$client_cpus" wrk -t2 -c4 -d1s "http://127.0.0.1:$nginx_port/movies/movie.mp4?start=18000&end=18020" >/dev/null
  for _ in 1 2 3 4 5; do
    fresh_copy ten_hours
    cold+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$apache_port/video/track-1.m3u8")")
    fresh_copy ten_hours
    warm_nginx+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/movies/movie.mp4?start=18000&end=18020")")
  done
  m_cold=$(median "${cold[@]}")
  m_nginx=$(median "${warm_nginx[@]}")
  printf 'first media playlist after the movie changed %.1f ms, nginx cut %.1f ms, ratio %.2f (median of 5)\n' \
    "$(echo "$m_cold * 1000" | bc -l)" "$(echo "$m_nginx * 1000" | bc -l)" "$(ratio "$m_cold" "$m_nginx")"
}

# Random media segments of the library's movies (random movie, track and
# segment number), at the default cache, Apache started afresh: the rate
# and the memory of all its processes after. The segment counts come from
# the movies' own media playlists, read first.
library_segments() {
  local m name track count module rss
  start_servers On default
  {
    echo 'local segments = {'
    for m in "${library_movies[@]}"; do
      name=${m%% *}.mp4
      for track in $(curl -sf "http://127.0.0.1:$apache_port/library/$name/master.m3u8" |
        grep -oE 'track-[0-9]+' | sort -u | cut -d- -f2); do
        count=$(curl -sf "http://127.0.0.1:$apache_port/library/$name/track-$track.m3u8" | grep -c '^seg-')
        [ "$count" -gt 0 ] || { echo "http_bench: no segments in $name track $track" >&2; exit 1; }
        echo "  {\"$name\", $track, $count},"
      done
    done
    echo '}'
    wrk_seeds 4224
    cat <<'LUA'
function request()
  local s = segments[math.random(#segments)]
  return wrk.format("GET", "/library/" .. s[1] .. "/seg-" .. s[2] .. "-" .. math.random(s[3]) .. ".m4s")
end
LUA
  } > "$run/library_segments.lua"
  # Apache started afresh: the memory after is the load's, not the rows'.
  stop_servers
  start_servers On default
  module=$(rate "http://127.0.0.1:$apache_port" -s "$run/library_segments.lua")
  rss=$(apache_rss)
  echo
  echo "library: random media segments of the eight movies ($(grep -c '^  {' "$run/library_segments.lua") renditions), default cache (load average $(load)):"
  printf '| module req/s | Apache RSS after (MB) |\n|---|---|\n| %s | %s |\n' "$module" "$rss"
}

if wanted cuts; then cuts_table On; fi
if wanted cuts-off; then cuts_table Off; fi
if wanted cold; then
  cold_case two_hours "start=3600&end=3660"
  cold_case ten_hours "start=18000&end=18020"
fi
if wanted library; then library_table; fi
if wanted streaming; then
  streaming_table On
  streaming_table Off
  library_segments
fi
echo
echo "load average at the end: $(load)"
