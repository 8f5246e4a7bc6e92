#!/usr/bin/env bash
# The project's scripts on a busy machine: every apt-get waits for the lock,
# and the cross-build set-up lists the build machine's own packages it would
# upgrade and refuses unless asked to (LUMBREL_CROSS_UPGRADE=1) or in CI.
# scripts/deps.sh installs what running needs, and the test stack only when
# asked (--test); scripts/run.sh builds with what it installs.
#   bash tests/scripts/apt_scripts_test.sh SOURCE_DIR
# apt-get is replaced by a recorder that answers the simulation from a file,
# so nothing is installed; dpkg and dpkg-query are the machine's own.
set -uo pipefail
source_dir=${1:?usage: apt_scripts_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Every apt-get command of the scripts carries the lock timeout (lines that
# only print or explain a command are not commands).
while IFS= read -r line; do
  fail "apt-get without the lock timeout: $line"
done < <(grep -rn --include='*.sh' --include=run 'apt-get' "$source_dir/scripts" "$source_dir/bench" "$source_dir/fuzz" \
           "$source_dir/tests/reference" "$source_dir/.ci" 2>/dev/null |
         grep -v 'DPkg::Lock::Timeout=600' | grep -Ev ':[0-9]+:[[:space:]]*(#|echo )')

host=$(dpkg --print-architecture)
mkdir -p "$work/bin"
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$APT_LOG"
case " $* " in
  *" -s "*) cat "$APT_SIMULATION" ;;
esac
STUB
chmod +x "$work/bin/apt-get"

# cross_install for a package that is certainly not installed; prints the
# exit status, then what it said on standard error.
run_install() {  # run_install SIMULATION [VAR=VALUE...]
  local simulation=$1
  shift
  printf '%s' "$simulation" > "$work/simulation"
  : > "$work/log"
  env -u CI -u LUMBREL_CROSS_UPGRADE "$@" PATH="$work/bin:$PATH" APT_LOG="$work/log" \
    APT_SIMULATION="$work/simulation" bash -c '
      source "$1/scripts/cross-env.sh"
      cross_install lumbrel-no-such-package:armhf >/dev/null' run "$source_dir" 2> "$work/err"
  echo "$?"
}

upgrading="Inst libc6 [2.36-9+deb12u4] (2.36-9+deb12u15 Debian-Security:12/stable-security [$host])
Inst libssl3:$host [3.0.15-1] (3.0.17-1 Debian:12/stable [$host])
Inst libc6:armhf (2.36-9+deb12u15 Debian-Security:12/stable-security [armhf])
Inst libfoo:armhf [1.0] (1.1 Debian:12/stable [armhf])
Conf libc6 (2.36-9+deb12u15 Debian-Security:12/stable-security [$host])
"
fresh="Inst libc6:armhf (2.36-9+deb12u15 Debian-Security:12/stable-security [armhf])
Conf libc6:armhf (2.36-9+deb12u15 Debian-Security:12/stable-security [armhf])
"

# Refused by default, after naming the host's upgrades (and only those).
status=$(run_install "$upgrading")
[ "$status" = 1 ] || fail "upgrading the host's packages was not refused (status $status)"
grep -q '^  libc6 2.36-9+deb12u4 -> 2.36-9+deb12u15$' "$work/err" || fail "libc6's upgrade is not named: $(cat "$work/err")"
grep -q "^  libssl3:$host 3.0.15-1 -> 3.0.17-1\$" "$work/err" || fail "libssl3's upgrade is not named: $(cat "$work/err")"
grep -q 'libfoo' "$work/err" && fail "a foreign package is named as the host's: $(cat "$work/err")"
grep -q 'LUMBREL_CROSS_UPGRADE=1' "$work/err" || fail "the refusal does not say how to allow it"
grep -q 'install -y' "$work/log" && fail "installed although refused"

# Allowed when asked, and in CI.
for allow in LUMBREL_CROSS_UPGRADE=1 CI=true; do
  status=$(run_install "$upgrading" "$allow")
  [ "$status" = 0 ] || fail "$allow: refused (status $status): $(cat "$work/err")"
  grep -q 'install -y' "$work/log" || fail "$allow: nothing installed"
done
status=$(run_install "$upgrading" LUMBREL_CROSS_UPGRADE=yes)
[ "$status" = 1 ] || fail "LUMBREL_CROSS_UPGRADE=yes allowed the upgrades"

# Nothing of the host's upgraded: installed without a word.
status=$(run_install "$fresh")
[ "$status" = 0 ] || fail "a plain install was refused (status $status): $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "a plain install printed: $(cat "$work/err")"
grep -q 'install -y' "$work/log" || fail "a plain install installed nothing"

# Every call of the set-up waited for the lock.
while IFS= read -r call; do
  case "$call" in
    "-o DPkg::Lock::Timeout=600 "*) ;;
    *) fail "apt-get called without the lock timeout: $call" ;;
  esac
done < "$work/log"

# deps.sh on a machine that has nothing (dpkg-query knows no package) or
# everything (npm too); PATH holds only the stubs and what the script itself runs,
# so that npm counts as missing too.
run_set=(build-essential cmake pkg-config apache2 apache2-dev libapr1-dev libaprutil1-dev libconfig-dev ffmpeg curl)
test_set=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev xxd python3 varnish chromium nodejs npm
          debhelper debootstrap lintian crossbuild-essential-armhf qemu-user)
mkdir -p "$work/deps-bin"
cp "$work/bin/apt-get" "$work/deps-bin/"
for tool in bash cat grep id; do ln -s "$(command -v "$tool")" "$work/deps-bin/$tool"; done
printf '#!%s\nexec "$@"\n' "$(command -v bash)" > "$work/deps-bin/sudo"
run_deps() {  # run_deps INSTALLED(yes|no) [ARGS...]: the install list, one a line
  local installed=$1
  shift
  printf '#!%s\n[ "%s" = yes ] && echo "install ok installed"\nexit 0\n' "$(command -v bash)" "$installed" \
    > "$work/deps-bin/dpkg-query"
  rm -f "$work/deps-bin/npm"
  if [ "$installed" = yes ]; then printf '#!/bin/true\n' > "$work/deps-bin/npm"; fi
  chmod +x "$work/deps-bin/"*
  : > "$work/log"
  PATH="$work/deps-bin" APT_LOG="$work/log" APT_SIMULATION=/dev/null \
    "$(command -v bash)" "$source_dir/scripts/deps.sh" "$@" >/dev/null 2>"$work/err" || echo "exit status $?" >> "$work/err"
  sed -n 's/.* install -y -q --no-install-recommends //p' "$work/log" | tr ' ' '\n'
}
listed() { grep -qx -- "$1" <<<"$2"; }

installs=$(run_deps no)
[ -s "$work/err" ] && fail "deps.sh: $(cat "$work/err")"
for p in "${run_set[@]}"; do listed "$p" "$installs" || fail "deps.sh does not install $p"; done
for p in "${test_set[@]}"; do listed "$p" "$installs" && fail "deps.sh installs $p, which only the tests need"; done
installs=$(run_deps no --test)
[ -s "$work/err" ] && fail "deps.sh --test: $(cat "$work/err")"
for p in "${run_set[@]}" "${test_set[@]}"; do listed "$p" "$installs" || fail "deps.sh --test does not install $p"; done
for args in "" --test; do
  # shellcheck disable=SC2086  # no argument or one
  run_deps yes $args >/dev/null
  [ ! -s "$work/log" ] || fail "deps.sh $args called apt-get with everything installed: $(cat "$work/log")"
done
run_deps no --tests >/dev/null
grep -q 'usage: deps.sh \[--test\]' "$work/err" || fail "deps.sh --tests was not refused: $(cat "$work/err")"
grep -qx 'bash scripts/deps.sh --test' "$source_dir/scripts/test.sh" || fail "test.sh does not ask deps.sh for the test stack"

# run.sh's configuration works without the test stack: GoogleTest and
# Google Benchmark hidden from CMake, as on a machine with only deps.sh's
# run set.
configure=$(grep -m1 '^cmake -S \. -B build ' "$source_dir/scripts/run.sh")
if [ -z "$configure" ]; then
  fail "run.sh has no 'cmake -S . -B build' line"
elif command -v cmake >/dev/null; then
  read -ra words <<<"${configure% >/dev/null}"
  args=()
  for word in "${words[@]:5}"; do args+=("$word"); done
  (cd "$source_dir" && cmake -S . -B "$work/run-build" "${args[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON) > "$work/configure.log" 2>&1 ||
    fail "run.sh's configuration needs the test stack: $(tail -5 "$work/configure.log")"
fi

[ "$failures" -eq 0 ] && echo "apt scripts: passed"
exit $((failures != 0))
