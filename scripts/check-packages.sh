#!/usr/bin/env bash
# What scripts/test.sh checks beyond the plain and sanitized builds: the
# Debian package of this machine's architecture installed into a clean root
# (scripts/package-test.sh), and the armhf build under qemu
# (scripts/arm-check.sh).
#   bash scripts/check-packages.sh NATIVE_TOOL
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:?usage: check-packages.sh NATIVE_TOOL}
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)

echo "== Debian package for $arch, installed into a clean root"
bash scripts/package.sh
bash scripts/package-test.sh "build-deb/$arch/libapache2-mod-lumbrel_${version}_$arch.deb"

bash scripts/arm-check.sh "$native"
