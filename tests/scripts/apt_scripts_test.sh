#!/usr/bin/env bash
# The project's scripts on a busy machine: every apt-get waits for the lock,
# and the cross-build set-up lists the build machine's own packages it would
# upgrade and refuses unless asked to (LUMBREL_CROSS_UPGRADE=1) or in CI.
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

[ "$failures" -eq 0 ] && echo "apt scripts: passed"
exit $((failures != 0))
