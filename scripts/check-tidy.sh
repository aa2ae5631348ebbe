#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over platform/'s sources with
# the compile commands of a configured build folder (default build/release).
# Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-tidy: $build/compile_commands.json not found (configure $build first)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files 'platform/*.cpp')
# SPA's headers use GNU statement expressions in their macros; that is theirs.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
    --extra-arg=-Wno-gnu-statement-expression --extra-arg=-Wno-unknown-warning-option
echo "tidy: ${#files[@]} files clean"
