#!/usr/bin/env bash
# Installs what mod_lumbrel needs on Debian 12, with apt; does nothing when
# everything is there already.
#   bash scripts/deps.sh          building and running (scripts/run.sh): the
#                                 compiler, cmake, Apache and its headers,
#                                 libconfig, libavcodec, libswscale and
#                                 libturbojpeg for the pictures, ffmpeg for
#                                 the sample movie and curl for the example
#                                 requests
#   bash scripts/deps.sh --test   also what the tests need (scripts/test.sh):
#                                 GoogleTest, clang, Varnish, Chromium and
#                                 npm for the browser players, VLC, mpv and
#                                 GStreamer, the packaging tools,
#                                 the armhf cross toolchain and qemu
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config
  apache2 apache2-dev libapr1-dev libaprutil1-dev
  libconfig-dev
  libavcodec-dev libswscale-dev libturbojpeg0-dev
  ffmpeg curl
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xxd python3
  varnish
  chromium nodejs
  vlc-bin vlc-plugin-base mpv
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  debhelper debootstrap lintian
  crossbuild-essential-armhf qemu-user
)

case "${1:-}" in
  "") packages=("${run_packages[@]}") ;;
  --test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm installs the browser players of the streaming tests (scripts/players.sh);
# some nodejs builds carry it, Debian's comes as its own package.
if [ "${1:-}" = --test ]; then
  command -v npm >/dev/null || missing+=(npm)
fi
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
