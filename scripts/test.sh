#!/usr/bin/env bash
# Builds and runs every test: an ASan+UBSan build of everything, the
# concurrency tests again under ThreadSanitizer, and a release (NDEBUG) build
# so no test relies on assert.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== Format"
scripts/check-format.sh

echo "== Layering (CONTRIBUTING.md's dependency table)"
scripts/check-layering.py

jobs=$(nproc)
# Every cache option the runs below rely on is given each time: a folder that
# another script configured differently (e.g. with tests off) is set right.
common=(-G Ninja -DORVIK_WERROR=ON -DORVIK_BUILD_TESTS=ON -DORVIK_BUILD_FUZZ=OFF)
# ccache (scripts/setup.sh installs it) keeps rebuilds of an unchanged file
# cheap across the three builds' re-runs and across checkouts of the tree.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A run that finds no tests fails instead of passing.
ctest_args=(--output-on-failure --no-tests=error -j "$jobs" --timeout 600)

echo "== ASan + UBSan build"
cmake -S . -B build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DORVIK_SANITIZE=address,undefined -DORVIK_BUILD_BENCH=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan "${ctest_args[@]}"

echo "== ThreadSanitizer build (concurrency tests)"
cmake -S . -B build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=thread \
  -DORVIK_BUILD_BENCH=OFF
# Only the test executables labelled "concurrency" (each test is named after its target).
mapfile -t tsan_targets < <(ctest --test-dir build/tsan -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
if [ ${#tsan_targets[@]} -eq 0 ]; then
  echo "no tests labelled concurrency were found" >&2
  exit 1
fi
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan "${ctest_args[@]}" -L concurrency

echo "== Release build"
cmake -S . -B build/release "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DORVIK_SANITIZE= \
  -DORVIK_BUILD_BENCH=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release "${ctest_args[@]}"

echo "== clang-tidy over platform/ (release build's compile commands)"
scripts/check-tidy.sh build/release

echo "== Fuzzing the wire protocol's parsers (20 s each)"
scripts/fuzz.sh 20
