#!/usr/bin/env bash
# Builds and runs every test: an ASan+UBSan build of everything, the
# concurrency tests again under ThreadSanitizer, and a release (NDEBUG) build
# so no test relies on assert.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
common=(-G Ninja -DORVIK_WERROR=ON -DORVIK_BUILD_BENCH=ON)

echo "== ASan + UBSan build"
cmake -S . -B build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

echo "== ThreadSanitizer build (concurrency tests)"
cmake -S . -B build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=thread -DORVIK_BUILD_BENCH=OFF
# Only the test executables labelled "concurrency" (each test is named after its target).
mapfile -t tsan_targets < <(ctest --test-dir build/tsan -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency --timeout 300

echo "== Release build"
cmake -S . -B build/release "${common[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300

echo "== Fuzzing the wire protocol's parsers (20 s each)"
scripts/fuzz.sh 20
