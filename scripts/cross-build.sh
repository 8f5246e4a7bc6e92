#!/usr/bin/env bash
# Cross-builds the tree (module, tool, tests) for another Debian architecture
# with Debian's cross toolchain; tests then run under qemu user mode
# (`ctest` in the build folder).
#   bash scripts/cross-build.sh ARCH [BUILD_DIR] [CMAKE_ARGS...]
# ARCH: armhf or arm64. BUILD_DIR: build-ARCH when not given.
# ARMv6 boards need the board's own libraries: cmake/armv6.cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: cross-build.sh ARCH [BUILD_DIR] [CMAKE_ARGS...]}
build=${2:-build-$arch}
shift $(( $# < 2 ? $# : 2 ))

bash scripts/deps.sh --test
source scripts/cross-env.sh
cross_prepare "$arch"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cross_cmake_args[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
