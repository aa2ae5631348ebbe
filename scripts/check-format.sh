#!/usr/bin/env bash
# Fails when clang-format would change any tracked C++ file (the style in
# .clang-format). With --fix it formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u |
    sed 's/^/needs clang-format: /' >&2
  echo "run scripts/check-format.sh --fix to format them" >&2
  exit 1
fi
echo "format: ${#files[@]} files clean"
