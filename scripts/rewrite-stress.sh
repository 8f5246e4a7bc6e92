#!/usr/bin/env bash
# The module under AddressSanitizer and UndefinedBehaviorSanitizer in a real
# Apache, while a writer rewrites the movie in place (the same inode:
# truncated, then written again, as `cp` over it does) many times a second
# and clients cut and stream it. Passes when no sanitizer reported anything,
# the server never lost a process, and every answer was whole (200, its
# body as long as it said), refused (415 for a movie caught half written,
# 500 for one changed while it was read) or cut short while it was sent.
#   scripts/rewrite-stress.sh [SECONDS]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-15}
clients=8
work=${LUMBREL_STRESS_DIR:-$root/build-stress}
run=$work/run
rm -rf "$run"
mkdir -p "$run/media"

cmake -S . -B "$work" -DCMAKE_BUILD_TYPE=Debug -DLUMBREL_SANITIZE=ON -DLUMBREL_TESTS=OFF \
  -DLUMBREL_MEDIA_PATH="$run/media/stub.mp4" -DLUMBREL_SETTINGS_PATH="$run/settings/settings.conf" >/dev/null
cmake --build "$work" -j "$(nproc)" --target mod_lumbrel >/dev/null

# Two versions of one movie of the same length: the writer swaps them, so
# a read may find either, or a file cut short while it is written again.
for v in 1 2; do
  ffmpeg -v error -y -f lavfi -i "testsrc=duration=600:size=64x48:rate=25" \
    -f lavfi -i "sine=frequency=$((300 * v)):sample_rate=22050:duration=600" \
    -c:v libx264 -preset ultrafast -g $((25 * v)) -pix_fmt yuv420p -c:a aac -ac 1 \
    -movflags +faststart "$run/version$v.mp4"
done
cp "$run/version1.mp4" "$run/media/stub.mp4"
mkdir -p "$run/settings"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
moddir=$(apxs -q LIBEXECDIR)
users=""
[ "$(id -u)" -eq 0 ] && users=$'User www-data\nGroup www-data'
chmod 0755 "$work" "$run" "$run/media"
mkdir -p "$run/sanitizers"
chmod 0777 "$run/settings" "$run/sanitizers"  # the server's user writes there
cat > "$run/httpd.conf" <<CONF
ServerRoot "$run"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$run/httpd.pid"
DefaultRuntimeDir "$run"
Mutex file:$run default
ErrorLog "$run/error.log"
LogLevel warn
LoadModule mpm_event_module $moddir/mod_mpm_event.so
LoadModule authz_core_module $moddir/mod_authz_core.so
LoadModule example_module $work/mod_lumbrel.so
$users
StartServers 2
ThreadsPerChild 16
KeepAlive On
<Location "/video">
    SetHandler example-handler
    Require all granted
</Location>
CONF

asan=$(gcc -print-file-name=libasan.so)
# Leaks at the server's exit are its own pools', not the module's.
export ASAN_OPTIONS="detect_leaks=0:log_path=$run/sanitizers/asan:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$run/sanitizers/ubsan"
LD_PRELOAD=$asan /usr/sbin/apache2 -f "$run/httpd.conf" -k start
stop() {
  [ -f "$run/httpd.pid" ] && kill "$(cat "$run/httpd.pid")" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/video" && break
  sleep 0.1
done

# The writer: in place, never by rename, as fast as it goes with a pause
# of 20 ms between rewrites.
python3 - "$run/media/stub.mp4" "$run/version1.mp4" "$run/version2.mp4" "$seconds" <<'PY' &
import sys, time
path, a, b, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
versions = [open(a, "rb").read(), open(b, "rb").read()]
end = time.time() + seconds
n = 0
while time.time() < end:
    with open(path, "r+b") as f:
        f.truncate(0)
        data = versions[n % 2]
        for at in range(0, len(data), 65536):
            f.write(data[at:at + 65536])
            f.flush()
    n += 1
    time.sleep(0.02)
print(f"rewrite-stress: {n} rewrites in place", file=sys.stderr)
PY
writer=$!

# The clients: cuts of every kind and streaming resources, each answer's
# status and whether its body was as long as its headers said.
queries=("start=5&end=9" "start=312" "start=3.3&end=7.1&exact=1" "end=40" "" "start=200&end=421" "start=100&end=500")
streams=("master.m3u8" "track-1.m3u8" "seg-1-2.m4s" "seg-2-3.m4s" "init-1.mp4" "manifest.mpd")
client() {
  local i=0 deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    local url
    if [ $((i % 2)) -eq 0 ]; then
      url="http://127.0.0.1:$port/video?${queries[$((i / 2 % ${#queries[@]}))]}"
    else
      url="http://127.0.0.1:$port/video/${streams[$((i / 2 % ${#streams[@]}))]}"
    fi
    curl -s -o /dev/null -w '%{http_code} %{exitcode}\n' --max-time 10 "$url" || true
    i=$((i + 1))
  done
}
for c in $(seq "$clients"); do client > "$run/client$c.log" & done
wait "$writer"
wait
stop
trap - EXIT
for _ in $(seq 100); do [ -f "$run/httpd.pid" ] || break; sleep 0.1; done

failed=0
if [ -n "$(ls "$run/sanitizers")" ]; then
  echo "rewrite-stress: the sanitizers reported:" >&2
  head -n 60 "$run"/sanitizers/* >&2
  failed=1
fi
if grep -E "AddressSanitizer|runtime error|exit signal|corrupted" "$run/error.log" >&2; then
  failed=1
fi
# Whole: 200 and curl content. Refused: 415 (a movie caught half written)
# or 500 (changed while it was read). Cut short: the connection closed
# before the body's end (curl's 18 partial file, 52 empty reply, 56
# receive failure), which is how a change found while sending shows.
statuses=$(cat "$run"/client*.log | sort | uniq -c | tr '\n' ' ')
echo "rewrite-stress: answers by status and curl's exit code: $statuses"
bad=$(cat "$run"/client*.log | awk '!(($1 == "200" && $2 == "0") || (($1 == "415" || $1 == "500") && $2 == "0") ||
                                      $2 == "18" || $2 == "52" || $2 == "56")' | wc -l)
if [ "$bad" -ne 0 ]; then
  echo "rewrite-stress: $bad answers neither whole, refused nor cut short:" >&2
  cat "$run"/client*.log | awk '!(($1 == "200" && $2 == "0") || (($1 == "415" || $1 == "500") && $2 == "0") ||
                                 $2 == "18" || $2 == "52" || $2 == "56")' | sort | uniq -c >&2
  failed=1
fi
total=$(cat "$run"/client*.log | wc -l)
if [ "$total" -lt $((clients * 10)) ]; then
  echo "rewrite-stress: only $total requests were answered" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "rewrite-stress: passed ($total requests, $clients clients, $seconds s)"
exit "$failed"
