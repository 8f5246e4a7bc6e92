#!/bin/sh
# Builds the fuzz targets in build-fuzz and runs them for the given number
# of seconds in all, shared among them (the movie readers, the whole
# dispatch, and the picture road where libavcodec is installed). Fails on a crash, a leak or a hang; the input that did it
# is left in build-fuzz/artifacts.
#   fuzz/run.sh SECONDS
set -eu
seconds=${1:?usage: run.sh SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-fuzz
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets="fuzz_mp4_open fuzz_mp4_process"
pkg-config --exists libavcodec libavutil libswscale libturbojpeg && targets="$targets fuzz_picture"
cmake --build "$build" -j8 --target $targets
if [ ! -f "$build/seeds.stamp" ]; then
  "$here/make_corpus.sh" "$build/seeds" && touch "$build/seeds.stamp"
fi
mkdir -p "$build/artifacts"
jobs=${FUZZ_JOBS:-$(( $(nproc) > 8 ? 4 : 2 ))}
count=$(echo $targets | wc -w)
share=$(( seconds / count > 0 ? seconds / count : 1 ))
cd "$build"
for target in $targets; do
  # Each target grows its own corpus; inputs that once failed are seeds too.
  mkdir -p "$here/corpus-run/$target"
  ./$target -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -fork="$jobs" -dict="$here/mp4.dict" -artifact_prefix="$build/artifacts/" \
    "$here/corpus-run/$target" "$build/seeds" "$here/regressions"
done
