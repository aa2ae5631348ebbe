#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each
# for a while. Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Corpora grow in build-fuzz/corpus/<target> (seeded from fuzz/corpus/<target>
# and make_fuzz_seeds); crashes land in build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_client_messages fuzz_provider_messages fuzz_importer fuzz_properties
           fuzz_device_tree fuzz_media_input fuzz_consumer_format)
fi
build=build-fuzz

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_SANITIZE=address,undefined -DORVIK_BUILD_FUZZ=ON \
  -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target make_fuzz_seeds "${targets[@]}"

"$build/fuzz/make_fuzz_seeds" "$build/seeds"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "$build/seeds/$target" ] && seeds+=("$build/seeds/$target")
  [ -d "fuzz/corpus/$target" ] && seeds+=("fuzz/corpus/$target")
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$target" "$corpus" "${seeds[@]}" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/$target.log"; then
    failed+=("$target")
    tail -n 40 "$build/$target.log"
  else
    grep -E "^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$build/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]} (inputs in $build/crashes/)"
  exit 1
fi
echo "no crashes"
