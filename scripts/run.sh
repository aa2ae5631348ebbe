#!/usr/bin/env bash
# The main job: builds everything, starts the camera extension, lists the
# camera, records its grey placeholder, then pushes the test pattern into it
# the way the host application does and records and snapshots what a capture
# client sees. Results land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)"

bin=build/release
mkdir -p out
export CMIO_RUNTIME_DIR="${CMIO_RUNTIME_DIR:-$(mktemp -d /tmp/orvik-run.XXXXXX)}"

"$bin/camera-extension/QuorvaneOrvikCamera" &
camera=$!
feeder=""
cleanup() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null || true
  kill "$camera" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== placeholder: 2 s from the camera with nothing fed"
"$bin/tools/capture/orvik-capture" record --device Quorvane --wait 5 --seconds 2 --output out/placeholder.y4m

echo "== cameras"
"$bin/tools/capture/orvik-capture" list

echo "== test pattern: pushed at 30 fps, recorded by a capture client"
"$bin/tools/feed/orvik-feed" --pattern --seconds 6 &
feeder=$!
sleep 1
"$bin/tools/capture/orvik-capture" record --device Quorvane --seconds 3 --output out/pattern.y4m
"$bin/tools/capture/orvik-capture" snapshot --device Quorvane --output out/pattern.png
wait "$feeder"
feeder=""

if command -v ffprobe >/dev/null; then
  echo "== ffprobe out/pattern.y4m"
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=width,height,pix_fmt,nb_read_frames -of default=nw=1 out/pattern.y4m
fi
echo "Done: out/placeholder.y4m, out/pattern.y4m, out/pattern.png"
