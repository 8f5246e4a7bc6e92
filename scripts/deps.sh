#!/usr/bin/env bash
# Installs what building, running and testing mod_lumbrel needs on Debian 12.
# Does nothing when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  apache2 apache2-dev libapr1-dev libaprutil1-dev
  libconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg curl xxd
  varnish
  chromium nodejs
  vlc-bin vlc-plugin-base mpv
  debhelper debootstrap lintian
  crossbuild-essential-armhf qemu-user
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm installs the browser players of the streaming tests (scripts/players.sh);
# some nodejs builds carry it, Debian's comes as its own package.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
# Waits for a lock another apt-get holds instead of failing at once.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
