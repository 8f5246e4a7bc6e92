#!/usr/bin/env bash
# Builds the Debian packages libapache2-mod-lumbrel and
# libapache2-mod-lumbrel-pictures from the working tree.
#   bash scripts/package.sh          for this machine's architecture
#   bash scripts/package.sh armhf    cross-built (also arm64)
# The package lands in build-deb/ARCH/; install it with
#   apt-get install ./build-deb/ARCH/libapache2-mod-lumbrel_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
arch=${1:-$(dpkg --print-architecture)}
out=$root/build-deb/$arch

version=$(sed -n 's/^project(mod_lumbrel VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -S Version)
[ "$version" = "$packaged" ] || { echo "package: debian/changelog says $packaged, CMakeLists.txt $version" >&2; exit 1; }

dpkg_args=(-b -us -uc)
cmake_args=""
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  # Only what debian/control asks for, so that a board can build its own.
  dpkg-checkbuilddeps >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 build-dep -y -q "$root"
else
  source scripts/cross-env.sh
  cross_prepare "$arch"
  cmake_args="${cross_cmake_args[*]}"
  # The build dependencies are met by the build machine's packages, ARCH's
  # multiarch ones and the unpacked headers of cross-env.sh, which dpkg
  # cannot see.
  dpkg_args+=(-a"$arch" -d)
fi

# Built from a copy, so the tree gets no debian/ build leftovers and the
# package lands in its own folder.
rm -rf "$out" && mkdir -p "$out/src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./fuzz/corpus-run -cf - . | tar -C "$out/src" -xf -
(cd "$out/src" && LUMBREL_CMAKE_ARGS="$cmake_args" dpkg-buildpackage "${dpkg_args[@]}" -j"$(nproc)") > "$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; echo "package: failed, the whole log is $out/build.log" >&2; exit 1; }
rm -rf "$out/src"
deb=$out/libapache2-mod-lumbrel_${version}_$arch.deb
[ -f "$deb" ] || { echo "package: no $deb" >&2; exit 1; }
echo "package: $deb"
