#!/usr/bin/env bash
# Memory of `orvik-feed --pattern` pushing into the camera, next to a
# GStreamer test-source producer of the same picture (videotestsrc, 1080p
# NV12 at 30 fps, into fakesink) when gst-launch-1.0 is there: VmRSS and
# its parts (anonymous, file-backed, shared memory) from /proc/<pid>/status
# after a few seconds of pushing, and the shared libraries mapped.
#
# Usage: bench/feed_rss.sh [build folder, default build/release] [rounds, default 3]
#        ORVIK_FEED=path/to/orvik-feed bench/feed_rss.sh ...   (another build's feeder)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
rounds=${2:-3}
feed=${ORVIK_FEED:-$build/tools/feed/orvik-feed}
work=$(mktemp -d /tmp/orvik-feed-rss.XXXXXX)
extension_pid=
cleanup() {
  [ -n "$extension_pid" ] && kill "$extension_pid" 2>/dev/null && wait "$extension_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export CMIO_RUNTIME_DIR="$work/runtime"
mkdir -p "$CMIO_RUNTIME_DIR"
chmod 700 "$CMIO_RUNTIME_DIR"
"$build/camera-extension/QuorvaneOrvikCamera" >"$work/extension.log" 2>&1 &
extension_pid=$!
for _ in $(seq 100); do
  ls "$CMIO_RUNTIME_DIR"/providers/*.sock >/dev/null 2>&1 && break
  sleep 0.1
done

# "VmRSS anon file shmem libraries" of a running process, in kB.
memory_of() {
  local pid=$1
  awk '/^VmRSS|^RssAnon|^RssFile|^RssShmem/ {printf "%s ", $2}' "/proc/$pid/status"
  awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l
}

measure() {
  local name=$1
  shift
  "$@" >/dev/null 2>"$work/$name.log" &
  local pid=$!
  sleep 4
  local figures
  figures=$(memory_of "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v name="$name" -v round="$round" -v figures="$figures" 'BEGIN {
    split(figures, f, " ")
    printf "%-12s %3d  RSS %6.1f MB  (anonymous %5.1f, file %5.1f, shared memory %4.1f)  %3d libraries\n",
      name, round, f[1] / 1024, f[2] / 1024, f[3] / 1024, f[4] / 1024, f[5]
  }'
}

echo "orvik-feed: $feed"
for round in $(seq "$rounds"); do
  measure orvik-feed "$feed" --pattern
  if command -v gst-launch-1.0 >/dev/null; then
    measure gstreamer gst-launch-1.0 -q videotestsrc is-live=true \
      ! video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1 ! fakesink
  fi
done
