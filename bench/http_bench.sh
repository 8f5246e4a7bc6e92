#!/bin/bash
# The module in Apache, nginx's mp4 module and Apache's core handler sending
# a static copy of the same body, side by side on the same two cores, driven
# by wrk from other cores. Prints a Markdown table of rates and ratios, the
# cold first request after the movie changed, and the servers' memory.
#   bench/http_bench.sh [SECONDS]      (10 s a case; movies made once)
# Needs root for the two servers' users only when run as root; installs
# nginx-extras, wrk and curl when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
connections=32
work=${LUMBREL_BENCH_DIR:-$root/build-bench}
movies=$work/movies
run=$work/http
server_cpus=${LUMBREL_BENCH_SERVER_CPUS:-2,3}
client_cpus=${LUMBREL_BENCH_CLIENT_CPUS:-4-7}

need=()
for p in nginx-extras wrk curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
bash scripts/deps.sh

rm -rf "$run"
mkdir -p "$run/media" "$run/static" "$run/nginx"
chmod 0755 "$work" "$run" "$run/media" "$run/static"
cmake -S . -B "$work" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF -DLUMBREL_BENCH=ON \
  -DLUMBREL_MEDIA_PATH="$run/media/stub.mp4" -DLUMBREL_SETTINGS_PATH="$run/settings.conf" >/dev/null
cmake --build "$work" -j "$(nproc)" --target mod_lumbrel lumbrel >/dev/null
bash bench/movies.sh "$movies" two_hours ten_hours

apache_port=18080
nginx_port=18081
moddir=$(apxs -q LIBEXECDIR)
users=""
[ "$(id -u)" -eq 0 ] && users=$'User www-data\nGroup www-data'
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
EnableSendfile On
KeepAlive On
MaxKeepAliveRequests 0
# The module's URL maps to the movie itself, as a static file's does: the
# server's own walk of the file system then costs both the same.
Alias "/video" "$run/media/stub.mp4"
<Location "/video">
    SetHandler example-handler
</Location>
<Directory "$run/media">
    Require all granted
</Directory>
DocumentRoot "$run/static"
<Directory "$run/static">
    Require all granted
</Directory>
CONF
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
  }
}
CONF

stop_servers() {
  [ -f "$run/httpd.pid" ] && kill "$(cat "$run/httpd.pid")" 2>/dev/null || true
  [ -f "$run/nginx/nginx.pid" ] && kill "$(cat "$run/nginx/nginx.pid")" 2>/dev/null || true
  sleep 1
}
trap stop_servers EXIT

# Sum of the resident memory of a server's processes, in MB.
rss_mb() {
  local parent=$1 total=0 kb
  for kb in $(ps -o rss= -p "$parent" --ppid "$parent"); do total=$((total + kb)); done
  echo $((total / 1024))
}

rate() {  # wrk's requests per second for a URL
  taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

start_servers() {
  taskset -c "$server_cpus" /usr/sbin/apache2 -f "$run/httpd.conf" -k start
  taskset -c "$server_cpus" nginx -c "$run/nginx/nginx.conf"
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$apache_port/" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return
    sleep 0.1
  done
}

printf '| case | module req/s | nginx mp4 req/s | static copy req/s | module / static | module / nginx | module RSS after (MB) |\n'
printf '|---|---|---|---|---|---|---|\n'
cases=("two_hours start=3600&end=3660" "two_hours start=7000" "two_hours -" "ten_hours start=18000&end=18020")
current=""
for c in "${cases[@]}"; do
  movie=${c%% *}
  query=${c#* }
  [ "$query" = "-" ] && query=""
  if [ "$movie" != "$current" ]; then
    stop_servers
    cp "$movies/$movie.mp4" "$run/media/stub.mp4"
    ln -sf stub.mp4 "$run/media/movie.mp4"
    start_servers
    current=$movie
  fi
  # The static copy is the module's own body, made by the tool.
  static=$run/static/$movie-$(echo "$query" | tr '&=' '__').mp4
  "$work/lumbrel" -o "$static" "$run/media/stub.mp4" "$query" 2>/dev/null
  chmod 0644 "$static"
  q=${query:+?$query}
  module=$(rate "http://127.0.0.1:$apache_port/video$q")
  apache_rss=$(rss_mb "$(cat "$run/httpd.pid")")
  nginx=$(rate "http://127.0.0.1:$nginx_port/movies/movie.mp4$q")
  copy=$(rate "http://127.0.0.1:$apache_port/$(basename "$static")")
  printf '| %s %s | %s | %s | %s | %.2f | %.2f | %s |\n' "$movie" "${query:-(whole)}" "$module" "$nginx" "$copy" \
    "$(echo "$module / $copy" | bc -l)" "$(echo "$module / $nginx" | bc -l)" "$apache_rss"
done

# The first request after the movie changed: the module prepares it again
# (a new file renamed into place), nginx parses every request anyway.
echo
echo "cold first request after the movie changed (two_hours, start=3600&end=3660, median of 5):"
stop_servers
cp "$movies/two_hours.mp4" "$run/media/stub.mp4"
start_servers
url_q="?start=3600&end=3660"
cold=()
warm_nginx=()
for i in 1 2 3 4 5; do
  cp "$movies/two_hours.mp4" "$run/media/.next.mp4"
  mv "$run/media/.next.mp4" "$run/media/stub.mp4"
  cold+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$apache_port/video$url_q")")
  warm_nginx+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/movies/movie.mp4$url_q")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
m_cold=$(median "${cold[@]}")
m_nginx=$(median "${warm_nginx[@]}")
printf 'module cold %.1f ms, nginx %.1f ms, ratio %.2f\n' "$(echo "$m_cold * 1000" | bc -l)" \
  "$(echo "$m_nginx * 1000" | bc -l)" "$(echo "$m_cold / $m_nginx" | bc -l)"
