#!/usr/bin/env bash
# Checks the package with lintian (any error or warning fails) and that its
# module was built without the test seams, then
# installs it into a clean Debian 12 root (debootstrap, chroot),
# enables it with a2enmod, has the root's own Apache serve a trim and compares
# it with the packaged tool's body; applies the README's quick start (the
# shipped lumbrel-recordings.conf as it is) and runs its check commands,
# comparing what they print with what the README shows; then removes and
# purges the package and checks that the settings file (which the module
# made, folder and all) and the movie are left as they were.
#   bash scripts/package-test.sh DEB
# Needs root and the Debian archive (for debootstrap and the dependencies).
# The bootstrapped root is kept as a tarball in $LUMBREL_ROOT_CACHE
# (/var/cache/lumbrel-test) for a week; each run unpacks a fresh copy of it.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "${1:?usage: package-test.sh DEB}")
work=${LUMBREL_SCRATCH:-/tmp/lumbrel-it}/package-root
cache=${LUMBREL_ROOT_CACHE:-/var/cache/lumbrel-test}
base=$cache/bookworm-minbase.tar
query='start=2&end=5'

fail() { echo "package test: $*" >&2; exit 1; }

# The README's quick-start check: the "$ command" lines of the console block
# after the line that introduces it, each with the lines it must print
# ("…" in them stands for anything). Written to $1 as records: the command,
# then its expected lines, then a line "%%".
quick_start_checks() {
  awk -v out="$1" '
    /^Check it with a cut, a playlist and a refusal/ { found = 1; next }
    found && /^```console$/ { inside = 1; next }
    inside && /^```$/ { if (n) print "%%" > out; exit }
    inside && /^\$ / { if (n) print "%%" > out; print substr($0, 3) > out; n++; next }
    inside { print > out }
  ' README.md
  [ -s "$1" ] || fail "no quick-start check in README.md"
}

# Whether $1 is $2 with each "…" standing for any text.
like() {
  local line=$1 rest=$2 piece first=1
  while [[ $rest == *…* ]]; do
    piece=${rest%%…*}
    rest=${rest#*…}
    if [ $first = 1 ]; then
      [[ $line == "$piece"* ]] || return 1
      line=${line#"$piece"}
      first=0
    else
      [[ $line == *"$piece"* ]] || return 1
      line=${line#*"$piece"}
    fi
  done
  if [ $first = 1 ]; then [ "$line" = "$rest" ]; else [[ $line == *"$rest" ]]; fi
}

# Runs each check of the file $1 inside the root, as root in /root.
run_quick_start_checks() {
  local command="" expected=() got line i
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "$command" ]; then command=$line; expected=(); continue; fi
    if [ "$line" != "%%" ]; then expected+=("$line"); continue; fi
    echo "  \$ $command"
    got=$(chroot "$root" sh -c "cd /root && $command") || fail "the README's check failed: $command"
    mapfile -t lines <<<"$got"
    [ "${#lines[@]}" -eq "${#expected[@]}" ] ||
      fail "the README's check printed ${#lines[@]} lines, not ${#expected[@]}: $command"$'\n'"$got"
    for i in "${!expected[@]}"; do
      like "${lines[$i]}" "${expected[$i]}" ||
        fail "the README's check printed"$'\n'"  ${lines[$i]}"$'\n'"where it shows"$'\n'"  ${expected[$i]}"
      echo "    ${lines[$i]}"
    done
    command=""
  done < "$1"
}

# Lintian's own profile for this machine's release; its informational and
# pedantic tags are not asked for. The build's .changes beside the package
# names the debug symbols package too.
changes=${deb%.deb}.changes
[ -f "$changes" ] || changes=$deb
echo "package test: lintian $(basename "$changes")"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh --test installs it)"
status=0
findings=$(lintian --fail-on error,warning "$changes" 2>/dev/null) || status=$?
if grep -E '^[EW]: ' <<<"$findings" >&2 || [ "$status" -ne 0 ]; then
  fail "lintian found errors or warnings (exit status $status)"
fi

# The tests' seams (LUMBREL_TEST_SEAMS) belong to the test build alone.
seams=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*/mod_lumbrel.so' | grep -ac LUMBREL_TEST_ || true)
[ "$seams" = 0 ] || fail "the packaged module was built with the test seams"

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: the rest skipped: debootstrap and chroot need root"
  exit 0
fi

mkdir -p "$cache"
if [ -z "$(find "$base" -mtime -7 2>/dev/null)" ]; then
  echo "package test: bootstrapping a Debian 12 root"
  rm -rf "$cache/root"
  debootstrap --variant=minbase --cache-dir=/var/cache/apt/archives bookworm "$cache/root" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
  tar -C "$cache/root" -cf "$base.new" . && mv "$base.new" "$base" && rm -rf "$cache/root"
fi
rm -rf "$work" && mkdir -p "$work"
root=$work/root
mkdir "$root" && tar -C "$root" -xf "$base"

# The archive the build machine uses; no service starts while installing.
cp /etc/resolv.conf "$root/etc/"
rm -f "$root/etc/apt/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -f "$list" ]; then cp "$list" "$root$list"; fi
done
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod +x "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"

# Each step runs in a mount namespace of its own, so /proc and the bind
# mounts go away with it whatever happens. The step's script runs on the
# build machine's side, with `chroot "$root" …` for what runs inside.
in_ns() {  # in_ns [UNSHARE_OPTIONS...] -- SCRIPT
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  root=$root work=$work unshare --mount --fork "${opts[@]}" bash -euc '
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind /var/cache/apt/archives "$root/var/cache/apt/archives"
    eval "$1"' in_ns "$1"
}
export -f fail like run_quick_start_checks

name=$(basename "$deb")
echo "package test: apt-get install ./$name apache2 in a clean root"
# Apache itself is only recommended, as by Debian's other modules.
in_ns -- '
  chroot "$root" apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "/tmp/'"$name"'" apache2 curl \
    >"$root/tmp/install.log" 2>&1 || { tail -20 "$root/tmp/install.log"; fail "the package did not install"; }
  chroot "$root" dpkg-query -W -f="  \${Package} \${Version} \${Architecture}\n" libapache2-mod-lumbrel apache2 libconfig9'

# The manual page, and documentation of the installed system only: nothing
# of the source tree's scripts.
[ -f "$root/usr/share/man/man1/lumbrel.1.gz" ] || fail "no manual page for lumbrel"
docs=$root/usr/share/doc/libapache2-mod-lumbrel
for doc in README.Debian DIRECTIVES.md DEPLOYMENT.md; do
  [ -f "$docs/$doc" ] || [ -f "$docs/$doc.gz" ] || fail "no $doc"
done
# The quick start's files as the source tree has them.
for example in lumbrel-recordings.conf lumbrel-cors.conf; do
  cmp -s "$docs/examples/$example" "docs/examples/$example" || fail "examples/$example is not docs/examples/$example"
done
if zgrep -l 'scripts/' "$docs"/* 2>/dev/null; then fail "the installed documentation names scripts that are not installed"; fi
chroot "$root" lumbrel --version | grep -q '^lumbrel (mod_lumbrel) ' || fail "lumbrel --version"

# The appliance's movie and a recording for the quick start: the package
# puts nothing below /srv, and the module makes its settings folder itself.
mkdir -p "$root/srv/web" "$root/srv/recordings"
[ ! -e "$root/srv/apache_mod_tamsel" ] || fail "the root has a settings folder before the module ran"
echo "ServerName 127.0.0.1" > "$root/etc/apache2/conf-enabled/servername.conf"
for movie in web/stub.mp4:8 recordings/cam1.mp4:30; do
  ffmpeg -nostdin -y -v error -f lavfi -i "testsrc=size=64x48:rate=10:duration=${movie#*:}" \
    -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=${movie#*:}" -c:v libx264 -g 10 -keyint_min 10 \
    -sc_threshold 0 -c:a aac -b:a 16k "$root/srv/${movie%:*}"
  chmod 0644 "$root/srv/${movie%:*}"
done
quick_start_checks "$work/quick-start-checks"

# Apache runs in a network namespace of its own (port 80 there is free) and
# a PID namespace, so nothing it starts outlives the step.
echo "package test: apache2ctl start, a2enmod lumbrel, apache2ctl graceful, GET /video?$query"
in_ns --net --pid -- '
  ip link set lo up
  chroot "$root" apache2ctl start
  [ ! -e "$root/etc/apache2/mods-enabled/lumbrel.load" ] || fail "installing enabled the module by itself"
  chroot "$root" a2enmod -q lumbrel
  chroot "$root" apache2ctl graceful
  url="http://127.0.0.1/video?'"$query"'"
  for _ in $(seq 50); do  # the graceful restart takes a moment
    curl -s --max-time 5 -D "$root/tmp/headers" -o "$root/tmp/served.mp4" "$url" || true
    grep -qi "^X-Mod-Lumbrel:" "$root/tmp/headers" 2>/dev/null && break
    sleep 0.2
  done
  grep -qi "^X-Mod-Lumbrel:" "$root/tmp/headers" && head -1 "$root/tmp/headers" | grep -q " 200 " ||
    { cat "$root/tmp/headers" >&2; fail "no 200 from the module"; }
  chroot "$root" lumbrel -o /tmp/tool.mp4 /srv/web/stub.mp4 "'"$query"'"
  cmp "$root/tmp/served.mp4" "$root/tmp/tool.mp4" || fail "the served body differs from the tool'"'"'s"
  echo "  served $(stat -c %s "$root/tmp/served.mp4") bytes, the same as the packaged tool'"'"'s"

  echo "package test: the README'"'"'s quick start: lumbrel-recordings.conf as shipped, a2enconf, graceful"
  chroot "$root" cp /usr/share/doc/libapache2-mod-lumbrel/examples/lumbrel-recordings.conf /etc/apache2/conf-available/
  chroot "$root" a2enconf -q lumbrel-recordings
  chroot "$root" apache2ctl graceful
  for _ in $(seq 50); do  # until the restarted server serves the folder
    curl -s --max-time 5 -D "$root/tmp/headers" -o /dev/null "http://127.0.0.1/recordings/cam1.mp4" || true
    grep -qi "^X-Mod-Lumbrel:" "$root/tmp/headers" 2>/dev/null && break
    sleep 0.2
  done
  grep -qi "^X-Mod-Lumbrel:" "$root/tmp/headers" || { cat "$root/tmp/headers" >&2; fail "the folder is not served"; }
  run_quick_start_checks "$work/quick-start-checks"
  chroot "$root" lumbrel -o /tmp/tool-cut.mp4 /srv/recordings/cam1.mp4 "start=10&end=20"
  cmp "$root/root/cut.mp4" "$root/tmp/tool-cut.mp4" || fail "the quick start'"'"'s cut differs from the tool'"'"'s"
  chroot "$root" apache2ctl stop'

settings=$root/srv/apache_mod_tamsel/apache_mod_tamsel.conf
[ -f "$settings" ] || fail "the module did not create its settings file"
before=$(sha256sum "$settings" "$root/srv/web/stub.mp4")
for action in remove purge; do
  echo "package test: apt-get $action"
  in_ns -- 'chroot "$root" apt-get -o DPkg::Lock::Timeout=600 '"$action"' -y -q libapache2-mod-lumbrel >/dev/null'
  [ ! -e "$root/usr/lib/apache2/modules/mod_lumbrel.so" ] || fail "$action left the module"
  [ ! -e "$root/etc/apache2/mods-enabled/lumbrel.load" ] || fail "$action left the module enabled"
  [ "$(sha256sum "$settings" "$root/srv/web/stub.mp4")" = "$before" ] || fail "$action changed the settings file or the movie"
done
[ ! -e "$root/etc/apache2/mods-available/lumbrel.load" ] || fail "purge left lumbrel.load"
rm -rf "$work"
echo "package test: passed"
