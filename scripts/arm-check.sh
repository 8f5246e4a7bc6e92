#!/usr/bin/env bash
# The armhf build checked under qemu user mode: cross-builds the module, the
# tool and the unit tests for armhf, runs the unit and engine tests through
# qemu-arm, and compares the armhf tool's bodies with the build machine's
# tool over a table of movies x queries, byte for byte.
#   bash scripts/arm-check.sh NATIVE_TOOL [BUILD_DIR]
# NATIVE_TOOL: the tool of a plain build (build-test/lumbrel in scripts/test.sh).
# Movies are made in $LUMBREL_SCRATCH/arm (or /tmp/lumbrel-it/arm).
set -euo pipefail
cd "$(dirname "$0")/.."
native=$(realpath "${1:?usage: arm-check.sh NATIVE_TOOL [BUILD_DIR]}")
build=${2:-build-armhf}
scratch=${LUMBREL_SCRATCH:-/tmp/lumbrel-it}/arm
jobs=$(nproc)

echo "== armhf: cross-build"
source scripts/cross-env.sh
cross_prepare armhf
# Optimised like the plain build, without the debug information nobody
# reads under the emulator (a third of the compile time). The pictures are
# asked for, not left to what is found: cross_prepare installed their
# libraries, so a build without them (or a folder that cached them off)
# fails here instead of leaving the picture tests unrun.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${cross_cmake_args[@]}" \
  -DLUMBREL_PICTURES=ON \
  -DLUMBREL_MEDIA_PATH="$scratch/media/stub.mp4" \
  -DLUMBREL_SETTINGS_PATH="$scratch/settings/apache_mod_tamsel.conf" >/dev/null
unit_tests=$(basename -s .cpp tests/unit/*_test.cpp)
# shellcheck disable=SC2086  # one target per word
cmake --build "$build" -j "$jobs" --target mod_lumbrel lumbrel $unit_tests
qemu=$(command -v qemu-arm)

echo "== armhf: unit and engine tests under qemu-arm"
# Tests that cannot work under the emulator, each with the reason printed.
skips=(
  "SupportCommands.StartsProgramsWithExactArguments|posix_spawnp under qemu-user does not report a missing program"
  "SupportCommands.MissingV4l2CtlLeavesBusInfoEmpty|posix_spawnp under qemu-user does not report a missing program"
)
direct=0
"$build/lumbrel" >/dev/null 2>&1 || direct=$?
if [ "$direct" -ge 126 ]; then  # the kernel could not start it
  skips+=("Tool\\..*|they start the armhf tool as a child process, which this kernel runs only with qemu registered in binfmt_misc (the table below runs the tool through qemu-arm)")
  skips+=("TimelineCuts\\..*|they run the armhf tool as a child process too (the same reason)")
  skips+=("Timeline\\.EveryAnswerShowsTheFirstKeptSampleAtTheSameMoment|it runs the armhf tool as a child process too (the same reason)")
  # The engine's answers that tests compare with ffmpeg's decode come from the tool as well.
  for t in "TrackReferences\\.Answer.*" "AvSync\\..*" "TextTracks\\..*" "LongMovies\\..*" \
           "FragmentedMovies\\.FragmentPerFrameDecodesClean"; do
    skips+=("$t|it runs the armhf tool as a child process too (the same reason)")
  done
fi
exclude=""
for s in "${skips[@]}"; do
  echo "skipped under qemu: ${s%%|*}: ${s#*|}"
  exclude+="${exclude:+|}^${s%%|*}\$"
done
echo "not run under qemu: the integration tests (label integration), which need an armhf Apache"
(cd "$build" && ctest -j "$jobs" -L unit -E "$exclude" --output-on-failure --timeout 900)

echo "== armhf: tool bodies against the native tool's"
rm -rf "$scratch" && mkdir -p "$scratch/movies" "$scratch/out"
movies=$scratch/movies
sh fuzz/make_corpus.sh "$movies" >/dev/null
ff() { ffmpeg -y -nostdin -v error "$@"; }
# Eight seconds with a keyframe every second, so that time ranges cut inside.
ff -f lavfi -i testsrc=size=64x48:rate=10:duration=8 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=8 \
  -c:v libx264 -bf 2 -g 10 -keyint_min 10 -sc_threshold 0 -c:a aac -b:a 16k "$movies/keyframes.mp4"
ff -f lavfi -i testsrc=size=64x48:rate=10:duration=4 -c:v flv1 "$movies/movie.flv"
# A fragment index beside the long movie: key, offset, size (big-endian).
record() { printf '%016x%016x%016x' "$@" | xxd -r -p; }
{ record 100 0 64; record 200 1000 500; } > "$movies/keyframes.mp4.0.rxs"

queries=(
  "" "start=0.2&end=0.4" "start=0.3" "end=0.25" "start=2&end=5" "s=3.5" "start=7.5"
  "adaptive=1&start=1" "vbegin=1&vend=6&start=1&end=3" "vbegin=1&vend=2&start=0&end=5"
  "start=5&end=2" "format=ts" "video=200" "video=999"
  "input=flv" "input=flv&start=1000" "input=flv&start=99999999"
)
run() {  # run TOOL... OUT MOVIE QUERY: exit code and message, one line
  local n=$(($# - 3)) out=${*: -3:1} movie=${*: -2:1} query=${*: -1} rc=0 err
  err=$("${@:1:n}" -o "$out" "$movie" "$query" 2>&1 >/dev/null) || rc=$?
  echo "$rc ${err//$'\n'/ }"
}
cases=0 differ=0
declare -A served
for movie in "$movies"/*; do
  [[ $movie == *.rxs ]] && continue
  name=$(basename "$movie")
  for q in "${queries[@]}"; do
    cases=$((cases + 1))
    a=$(run "$native" "$scratch/out/native" "$movie" "$q")
    b=$(run "$qemu" "$build/lumbrel" "$scratch/out/armhf" "$movie" "$q")
    touch "$scratch/out/native" "$scratch/out/armhf"
    if [ "$a" = "$b" ] && cmp -s "$scratch/out/native" "$scratch/out/armhf"; then
      verdict=same
    else
      verdict=DIFFERENT differ=$((differ + 1))
    fi
    [ "${a%% *}" = 0 ] && served[$name]=1
    printf '%-9s %-22s %-32s %s  %s\n' "$verdict" "$name" "${q:-(none)}" \
      "$(sha256sum < "$scratch/out/native" | cut -c1-12)" "${a#* }"
    rm -f "$scratch/out/native" "$scratch/out/armhf"
  done
done
unserved=()
for movie in "$movies"/*; do
  name=$(basename "$movie")
  [[ $name == *.rxs ]] || [ -n "${served[$name]:-}" ] || unserved+=("$name")
done
echo "armhf table: $cases cases, $differ different"
[ ${#unserved[@]} -eq 0 ] || { echo "no query answered 200 for: ${unserved[*]}" >&2; exit 1; }
[ "$differ" -eq 0 ]
