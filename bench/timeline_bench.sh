#!/bin/bash
# A camera's recordings served as a timeline, side by side with what a
# recorder does without it (ffmpeg's concat writing an export) and with
# Apache sending static copies of the same bytes. Prints each figure and
# its ratio; the cameras (bench/cameras.sh) are made once.
#   bench/timeline_bench.sh [SECONDS] [GROUP ...]   (10 s a rate)
# GROUP (default: all of them):
#   export    the hour of one-minute 720p files: first byte against ffmpeg's
#             concat, whole-answer and Range rates against a static copy,
#             the one-minute export
#   spans     spans.json of a year of hourly files: the first request after
#             a start (without and with LumbrelTimelineCache's store)
#             against listing the tree, repeats against a copy
#   memory    Apache's memory answering a 24-hour export, one and four at once
#   timelapse the 24-hour keyframe timelapse's first byte against the hour's
# LUMBREL_BENCH_SENDFILE=Off runs Apache as its default configuration does.
# LUMBREL_BENCH_PROBES=On gives the hour and the day LumbrelTimelineCache,
# its stores written by one start before the starts measured.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
shift || true
all_groups="export spans memory timelapse"
groups=${*:-$all_groups}
wanted() { case " $groups " in *" $1 "*) return 0 ;; esac; return 1; }

work=${LUMBREL_BENCH_DIR:-$root/build-bench}
cams=$work/cameras
run=$work/timeline
server_cpus=${LUMBREL_BENCH_SERVER_CPUS:-2,3}
client_cpus=${LUMBREL_BENCH_CLIENT_CPUS:-4-7}
port=${LUMBREL_BENCH_APACHE_PORT:-18082}
# On, or Off as Apache's default configuration has it.
sendfile=${LUMBREL_BENCH_SENDFILE:-On}
kept_probes=""
[ "${LUMBREL_BENCH_PROBES:-Off}" = On ] && kept_probes="LumbrelTimelineCache \"$work/timeline/probes\""
moddir=$(apxs -q LIBEXECDIR)
users=""
[ "$(id -u)" -eq 0 ] && users=$'User www-data\nGroup www-data'

bash scripts/deps.sh --test >/dev/null
need=()
for p in wrk curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -ne 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B "$work" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF -DLUMBREL_BENCH=ON >/dev/null
cmake --build "$work" -j "${LUMBREL_BENCH_JOBS:-6}" --target mod_lumbrel >/dev/null
sh bench/cameras.sh "$cams" hour day year
rm -rf "$run"
mkdir -p "$run/static" "$run/probes"
chmod 0755 "$work" "$run" "$run/static" "$cams"
chmod 0777 "$run/probes"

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
EnableSendfile $sendfile
KeepAlive On
MaxKeepAliveRequests 0
<Location "/hour">
    SetHandler example-handler
    LumbrelTimeline "$cams/hour" "%Y-%m-%d/%H-%M-%S.mp4"
    $kept_probes
</Location>
<Location "/day">
    SetHandler example-handler
    LumbrelTimeline "$cams/day" "%Y-%m-%d/%H-%M-%S.mp4"
    LumbrelTimelineMaxExport 86400
    $kept_probes
</Location>
<Location "/year">
    SetHandler example-handler
    LumbrelTimeline "$cams/year" "%Y-%m-%d/%H-%M-%S.mp4"
    LumbrelTimelineMaxRange 31622400
</Location>
<Location "/kept">
    SetHandler example-handler
    LumbrelTimeline "$cams/year" "%Y-%m-%d/%H-%M-%S.mp4"
    LumbrelTimelineMaxRange 31622400
    LumbrelTimelineCache "$run/probes"
</Location>
DocumentRoot "$run/static"
<Directory "$run/static">
    Require all granted
</Directory>
CONF

stop_server() {
  [ -f "$run/httpd.pid" ] || return 0
  local pid
  pid=$(cat "$run/httpd.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$run/httpd.pid"
}
trap stop_server EXIT
start_server() {
  stop_server
  taskset -c "$server_cpus" /usr/sbin/apache2 -f "$run/httpd.conf" -k start
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return
    sleep 0.1
  done
  echo "timeline_bench: the server did not answer" >&2
  exit 1
}
url() { echo "http://127.0.0.1:$port$1"; }
if [ -n "$kept_probes" ]; then
  start_server
  curl -s -o /dev/null "$(url /hour/cam1/spans.json)"
  curl -s -o /dev/null "$(url /day/cam1/spans.json)"
  echo "the hour's and the day's probes kept by LumbrelTimelineCache: $(ls "$work/timeline/probes" | wc -l) stores"
fi
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
ratio() { printf '%.3f' "$(echo "$1 / $2" | bc -l)"; }
ms() { printf '%.1f' "$(echo "$1 * 1000" | bc -l)"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
rate() {
  local out
  out=$(taskset -c "$client_cpus" wrk -t2 -c"${connections:-4}" -d"${seconds}s" "$@")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "timeline_bench: $1: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ')" >&2
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
rss_mb() {
  local pid total=0 kb
  pid=$(cat "$run/httpd.pid")
  for kb in $(ps -o rss= -p "$pid" --ppid "$pid"); do total=$((total + kb)); done
  echo $((total / 1024))
}
# The first byte of a request made right after the server started.
first_byte() {
  local t=()
  for _ in 1 2 3 4 5; do
    start_server
    t+=("$(curl -s -o /dev/null -w '%{time_starttransfer}' "$(url "$1")")")
  done
  median "${t[@]}"
}
# ffmpeg's concat of the files listed on standard input into one faststart
# export, as a recorder builds one: its wall time, median of 5.
concat_time() {
  local list=$run/list.txt t=() a b
  sed "s/.*/file '&'/" > "$list"
  for _ in 1 2 3 4 5; do
    a=$(date +%s.%N)
    taskset -c "$server_cpus" ffmpeg -y -nostdin -v error -f concat -safe 0 -i "$list" -c copy \
      -movflags +faststart "$run/concat.mp4"
    b=$(date +%s.%N)
    t+=("$(echo "$b - $a" | bc -l)")
  done
  rm -f "$run/concat.mp4"
  median "${t[@]}"
}

echo "machine: $(nproc) cores, server on $server_cpus, clients on $client_cpus, EnableSendfile $sendfile; load average $(load)"

if wanted export; then
  hour="/hour/cam1/export.mp4?from=2027-01-02T14:00:00Z&to=2027-01-02T15:00:00Z"
  minute="/hour/cam1/export.mp4?from=2027-01-02T14:10:00Z&to=2027-01-02T14:11:00Z"
  for f in "$cams"/hour/cam1/2027-01-02/*.mp4; do cat "$f" >/dev/null; done
  m_hour=$(first_byte "$hour")
  c_hour=$(ls "$cams"/hour/cam1/2027-01-02/*.mp4 | concat_time)
  m_min=$(first_byte "$minute")
  c_min=$(echo "$cams/hour/cam1/2027-01-02/14-10-00.mp4" | concat_time)
  echo
  echo "export, first byte after a start against ffmpeg's concat (median of 5; load $(load)):"
  echo "| export | module first byte | ffmpeg concat | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| hour (60 files) | $(ms "$m_hour") ms | $(ms "$c_hour") ms | $(ratio "$m_hour" "$c_hour") | at most 0.01 |"
  echo "| one minute | $(ms "$m_min") ms | $(ms "$c_min") ms | $(ratio "$m_min" "$c_min") | at most 0.05 |"
  start_server
  curl -s -o "$run/static/hour.mp4" "$(url "$hour")"
  chmod 0644 "$run/static/hour.mp4"
  size=$(stat -c %s "$run/static/hour.mp4")
  mid=$((size / 2))
  range="Range: bytes=$mid-$((mid + 1048575))"
  curl -s -o /dev/null "$(url "$hour")"
  r_mod=$(rate "$(url "$hour")")
  r_copy=$(rate "$(url /hour.mp4)")
  g_mod=$(connections=32 rate "$(url "$hour")" -H "$range")
  g_copy=$(connections=32 rate "$(url /hour.mp4)" -H "$range")
  echo
  echo "export of the hour ($((size / 1048576)) MB) against a static copy (load $(load)):"
  echo "| request | module req/s | static copy req/s | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| whole answer, 4 connections | $r_mod | $r_copy | $(ratio "$r_mod" "$r_copy") | at least 0.8 |"
  echo "| 1 MiB Range in the middle, 32 connections | $g_mod | $g_copy | $(ratio "$g_mod" "$g_copy") | at least 0.8 |"
  echo "Apache's memory after: $(rss_mb) MB"
fi

if wanted spans; then
  spans="/year/cam1/spans.json?from=2026-01-01T00:00:00Z&to=2027-01-01T00:00:00Z"
  tree=()
  for _ in 1 2 3 4 5; do
    a=$(date +%s.%N)
    find "$cams/year/cam1" -name '*.mp4' -printf '%P %s %T@\n' >/dev/null
    b=$(date +%s.%N)
    tree+=("$(echo "$b - $a" | bc -l)")
  done
  m_tree=$(median "${tree[@]}")
  m_first=$(first_byte "$spans")
  # The same camera where LumbrelTimelineCache keeps the probes: a first
  # start writes the store, the starts measured read it.
  kept=${spans/\/year/\/kept}
  start_server
  curl -s -o /dev/null "$(url "$kept")"
  m_kept=$(first_byte "$kept")
  start_server
  curl -s -o "$run/static/spans.json" "$(url "$spans")"
  chmod 0644 "$run/static/spans.json"
  r_mod=$(rate "$(url "$spans")")
  r_copy=$(rate "$(url /spans.json)")
  echo
  echo "spans.json of 8,760 hourly files (load $(load)):"
  echo "| request | module | against | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| first after a start | $(ms "$m_first") ms | find of the tree $(ms "$m_tree") ms | $(ratio "$m_first" "$m_tree") | at most 2, and 1 s |"
  echo "| first after a start, LumbrelTimelineCache | $(ms "$m_kept") ms | find of the tree $(ms "$m_tree") ms | $(ratio "$m_kept" "$m_tree") | at most 2, and 1 s |"
  echo "| repeats | $r_mod req/s | static copy $r_copy req/s | $(ratio "$r_mod" "$r_copy") | at least 0.8 |"
fi

# Apache's largest memory while N slow clients take the 24-hour export.
export_memory() {
  local n=$1 day="/day/cam1/export.mp4?from=2027-01-02T00:00:00Z&to=2027-01-03T00:00:00Z" peak=0 r pids=()
  start_server
  local idle
  idle=$(rss_mb)
  for _ in $(seq "$n"); do
    curl -s -o /dev/null --limit-rate 20M "$(url "$day")" &
    pids+=($!)
  done
  while kill -0 "${pids[0]}" 2>/dev/null; do
    r=$(rss_mb)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  wait "${pids[@]}" || true
  echo "| $n at once | $idle MB | $peak MB | $((peak - idle)) MB |"
}
if wanted memory; then
  echo
  echo "Apache's memory answering the 24-hour export (1,440 files, about 6 M samples; load $(load)):"
  echo "| exports | idle | largest while sending | more than idle |"
  echo "|---|---|---|---|"
  export_memory 1
  export_memory 4
fi

if wanted timelapse; then
  lapse="/day/cam1/export.mp4?from=2027-01-02T00:00:00Z&to=2027-01-03T00:00:00Z&speed=600"
  hour="/hour/cam1/export.mp4?from=2027-01-02T14:00:00Z&to=2027-01-02T15:00:00Z"
  m_lapse=$(first_byte "$lapse")
  m_hour=$(first_byte "$hour")
  echo
  echo "keyframe timelapse of 24 h at speed=600 against the export of an hour, first byte (load $(load)):"
  echo "| timelapse | hour export | ratio | target |"
  echo "|---|---|---|---|"
  echo "| $(ms "$m_lapse") ms | $(ms "$m_hour") ms | $(ratio "$m_lapse" "$m_hour") | at most 2 |"
fi
echo
echo "load average at the end: $(load)"
