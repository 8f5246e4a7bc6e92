#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test.
#   build-test  plain build; unit tests and the tests through a real Apache
#   build-asan  unit and engine tests under AddressSanitizer + UBSan
#   build-stress the module under AddressSanitizer + UBSan in a real Apache
#               while its movie is rewritten in place (scripts/rewrite-stress.sh)
#   build-tsan  the support library's tests (log, settings, commands) under
#               ThreadSanitizer
#   fuzz        a short libFuzzer run over the movie parser
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh --test

# The test builds serve and configure from a scratch folder, never /srv.
# Several checkouts may test side by side: each picks its own scratch folder.
scratch=${LUMBREL_SCRATCH:-/tmp/lumbrel-it}
rm -rf "$scratch"
paths=(-DLUMBREL_MEDIA_PATH=$scratch/media/stub.mp4
       -DLUMBREL_SETTINGS_PATH=$scratch/settings/apache_mod_tamsel.conf)

echo "== plain build and all tests"
# With the test seams: the tests hold a preparation open until their
# requests wait for it, instead of hoping that they overlap.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_TEST_SEAMS=ON "${paths[@]}" >/dev/null
cmake --build build-test -j "$jobs"
(cd build-test && ctest -j "$jobs" --output-on-failure --timeout 900)

echo "== unit and engine tests under sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMBREL_SANITIZE=ON -DLUMBREL_WITH_MODULE=OFF "${paths[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$jobs" -L unit --output-on-failure --timeout 900)

echo "== the module under the sanitizers in Apache while its movie is rewritten in place"
LUMBREL_STRESS_DIR="$root/build-stress" bash scripts/rewrite-stress.sh "${LUMBREL_STRESS_SECONDS:-15}"

echo "== support library tests under ThreadSanitizer"
# The support library holds the state every thread of a server shares (its
# singletons, the log threshold, the ring ids); its tests start the
# concurrent first uses and appends for TSan to check.
tsan_targets=(support_log_test support_settings_test support_commands_test)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMBREL_TSAN=ON -DLUMBREL_WITH_MODULE=OFF "${paths[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest -j "$jobs" -R '^Support' --output-on-failure --timeout 900)
bash scripts/check-packages.sh build-test/lumbrel

if [ -x fuzz/run.sh ]; then
  echo "== fuzzing the movie parser briefly"
  bash fuzz/run.sh "${LUMBREL_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
