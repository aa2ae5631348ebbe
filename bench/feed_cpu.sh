#!/usr/bin/env bash
# CPU per frame of orvik-feed feeding the camera from a 1080p H.264 file
# (decode + one unscaled conversion to NV12) and from a 720p one (decode +
# scale to 1920x1080 NV12), against ffmpeg doing the same decode and
# conversion into a null output, in the same run.
#
# Usage: bench/feed_cpu.sh [build folder, default build/release] [seconds, default 10]
# Needs ffmpeg, python3, and orvik-feed and QuorvaneOrvikCamera built there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
seconds=${2:-10}
work=$(mktemp -d /tmp/orvik-feed-bench.XXXXXX)
extension_pid=
cleanup() {
  [ -n "$extension_pid" ] && kill "$extension_pid" 2>/dev/null && wait "$extension_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# CPU seconds (user + system) of a command and everything it started.
cpu_of() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{r.ru_utime + r.ru_stime:.3f}")
PY
}

frames=$((seconds * 30))
echo "making ${seconds} s clips at 30 fps in $work"
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" \
  -c:v libx264 -preset fast -pix_fmt yuv420p "$work/1080p.mp4"
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=s=1280x720:r=30:d=$seconds" \
  -c:v libx264 -preset fast -pix_fmt yuv420p "$work/720p.mp4"

export CMIO_RUNTIME_DIR="$work/runtime"
mkdir -p "$CMIO_RUNTIME_DIR"
"$build/camera-extension/QuorvaneOrvikCamera" >"$work/extension.log" 2>&1 &
extension_pid=$!
for _ in $(seq 100); do
  "$build/tools/capture/orvik-capture" list 2>/dev/null | grep -q Quorvane && break
  sleep 0.1
done

startup=$(cpu_of "$build/tools/feed/orvik-feed" --input "$work/720p.mp4" --seconds 0.05)
printf '%-6s %-58s %11s %13s\n' clip what "CPU total s" "per frame ms"
for clip in 1080p 720p; do
  feed=$(cpu_of "$build/tools/feed/orvik-feed" --input "$work/$clip.mp4")
  if [ "$clip" = 1080p ]; then filter="format=nv12"; else filter="scale=1920:1080:flags=bicubic,format=nv12"; fi
  ff=$(cpu_of ffmpeg -v error -nostdin -i "$work/$clip.mp4" -vf "$filter" -f null -)
  for row in "orvik-feed (into the camera)|$feed" "ffmpeg -vf $filter -f null -|$ff"; do
    what=${row%|*}; cpu=${row#*|}
    printf '%-6s %-58s %11s %13s\n' "$clip" "$what" "$cpu" \
      "$(python3 -c "print(f'{$cpu * 1000 / $frames:.2f}')")"
  done
done
printf 'orvik-feed start-up and tear-down alone (a 0.05 s run): %s s CPU\n' "$startup"
