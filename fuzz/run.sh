#!/bin/sh
# Builds the movie reader fuzz target in build-fuzz and runs it for the
# given number of seconds on all cores but one. Fails on a crash; the
# crashing input is left in build-fuzz/artifacts.
#   fuzz/run.sh SECONDS
set -eu
seconds=${1:?usage: run.sh SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-fuzz
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j8 --target fuzz_mp4_open
if [ ! -f "$build/seeds.stamp" ]; then
  "$here/make_corpus.sh" "$build/seeds" && touch "$build/seeds.stamp"
fi
mkdir -p "$here/corpus-run" "$build/artifacts"
jobs=${FUZZ_JOBS:-$(( $(nproc) > 8 ? 4 : 2 ))}
cd "$build"
exec ./fuzz_mp4_open -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -fork="$jobs" -dict="$here/mp4.dict" -artifact_prefix="$build/artifacts/" \
  "$here/corpus-run" "$build/seeds"
