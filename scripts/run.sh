#!/usr/bin/env bash
# The main job: installs what is needed, builds, and launches Quorvane Camera
# Orvik.
#
#   scripts/run.sh             on a desktop: starts the application.
#                              Without a display (DISPLAY and WAYLAND_DISPLAY
#                              unset): runs the real application under Xvfb and
#                              drives it as a person would (see below).
#   scripts/run.sh --headless  the driven run, even on a desktop.
#   scripts/run.sh --pattern   the command-line demo without the application:
#                              starts the camera extension by hand and pushes
#                              the test pattern with orvik-feed.
#   --keep-raw                 (with any of the above) also keep the capture
#                              client's raw Y4M recordings in out/; they are
#                              large (about 90 MB a second at 1080p).
#
# The driven run uses private folders (runtime, XDG config and data) in a
# temporary folder, so nothing of the user's own installation is touched. With
# real input events (xdotool) it clicks "Install camera", allows the extension
# in the approval dialog, presses Space (and allows camera access), lets it
# push, presses Space again, clicks "Remove camera". Meanwhile a capture client
# records what the camera shows. Results land in out/: app-capture.mp4 (what
# the capture client saw, H.264), app-pattern.png and app-grey.png (what it
# saw while pushing and after the stop), app-window-pushing.png and
# app-window.png (screenshots of the window), app-window-access.png (the
# camera-access dialog), app.log (the application's log lines); with
# --keep-raw also app-capture.y4m. Temporary folders are removed however the
# run ends.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
keep_raw=0
usage="usage: scripts/run.sh [--headless | --pattern] [--keep-raw]"
for arg in "$@"; do
  case "$arg" in
    --headless) mode=headless ;;
    --pattern) mode=pattern ;;
    --keep-raw) keep_raw=1 ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) printf 'run.sh: unknown argument "%s"\n%s\n' "$arg" "$usage" >&2; exit 2 ;;
  esac
done
if [ "$mode" = auto ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=desktop; else mode=headless; fi
fi

scripts/setup.sh
# A new build folder gets only what runs; an existing one keeps its settings
# (scripts/test.sh builds the tests in the same folder).
if [ -f build/release/CMakeCache.txt ]; then
  cmake -S . -B build/release
else
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_BENCH=OFF
fi
cmake --build build/release -j "$(nproc)"

bin=build/release
app="$bin/QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik"
capture="$bin/tools/capture/orvik-capture"
mkdir -p out

# record_clip NAME ARGS...: the capture client records (orvik-capture record
# ARGS...) straight into out/NAME.mp4 (H.264); with --keep-raw the Y4M also
# goes to out/NAME.y4m. Its messages go to $state/NAME.log.
record_clip() {
  local name=$1
  shift
  local raw=/dev/null
  [ "$keep_raw" = 1 ] && raw="out/$name.y4m"
  "$capture" record "$@" --output - 2>"$state/$name.log" | tee "$raw" |
    ffmpeg -loglevel error -y -f yuv4mpegpipe -i - -c:v libx264 -preset veryfast -crf 23 \
      -pix_fmt yuv420p -movflags +faststart "out/$name.mp4"
}

if [ "$mode" = desktop ]; then
  exec "$app"
fi

if [ "$mode" = pattern ]; then
  camera=""
  feeder=""
  state=$(mktemp -d /tmp/orvik-run.XXXXXX)
  trap 'kill $camera $feeder 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$state"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -m 700 "$state/runtime"
  export CMIO_RUNTIME_DIR="$state/runtime"
  "$bin/camera-extension/QuorvaneOrvikCamera" &
  camera=$!
  echo "== placeholder: 2 s from the camera with nothing fed"
  record_clip placeholder --device Quorvane --wait 5 --seconds 2
  echo "== cameras"
  "$capture" list
  echo "== test pattern: pushed at 30 fps by orvik-feed, recorded by a capture client"
  "$bin/tools/feed/orvik-feed" --pattern --seconds 6 &
  feeder=$!
  sleep 1
  record_clip pattern --device Quorvane --seconds 3
  "$capture" snapshot --device Quorvane --output out/pattern.png
  wait "$feeder"
  feeder=""
  echo "Done: out/placeholder.mp4, out/pattern.mp4, out/pattern.png"
  [ "$keep_raw" = 1 ] && echo "Raw: out/placeholder.y4m, out/pattern.y4m"
  exit 0
fi

# ---- the driven run under Xvfb ----
for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: no display, and $tool is not installed: run scripts/setup.sh (package xvfb / xdotool)," >&2
    echo "or start it on a desktop (DISPLAY or WAYLAND_DISPLAY set)." >&2
    exit 1
  fi
done

state=$(mktemp -d /tmp/orvik-app-run.XXXXXX)
mkdir -m 700 "$state/runtime"
export CMIO_RUNTIME_DIR="$state/runtime" XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
  XDG_STATE_HOME="$state/state"
unset WAYLAND_DISPLAY

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '== %s\n' "$*"; }
fail() { printf 'run.sh: %s\n' "$*" >&2; [ -f out/app.log ] && tail -n 20 out/app.log >&2; exit 1; }
# Waits (up to $2 s) until the application's log has a line containing $1.
wait_log() {
  local deadline=$((SECONDS + ${2:-20}))
  until grep -qF -- "$1" out/app.log; do
    [ $SECONDS -lt $deadline ] || fail "no \"$1\" in the application's log"
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
    sleep 0.1
  done
}
# Screenshot of the window.
shoot() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  ffmpeg -loglevel error -y -f x11grab -video_size "${WIDTH}x${HEIGHT}" -i "$DISPLAY+$X,$Y" -frames:v 1 "$1"
}
# Keyboard focus follows the pointer on a bare X server; a click makes Qt
# take the window as the active one again.
# The first window named like $1 (a pattern), waiting up to 30 s. A search
# ends with an X error (BadWindow) when a window it looks at goes away
# meanwhile, as Qt's short-lived start-up windows do: search again.
find_window() {
  local deadline=$((SECONDS + 30)) found
  while [ $SECONDS -lt $deadline ]; do
    found=$(timeout 10 xdotool search --sync --name "$1" 2>/dev/null | head -n 1) || true
    [ -z "$found" ] || { echo "$found"; return 0; }
  done
  return 1
}
point_at() { xdotool mousemove --window "$1" "${2:-20}" "${3:-20}"; }
activate() { point_at "$window" 260 200; xdotool click 1; }

step "Xvfb"
# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 20))
until grep -q '^[0-9]' "$state/display" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "Xvfb did not start: $(cat "$state/xvfb.log")"
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$state/display")"
until xdotool getdisplaygeometry >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || fail "display $DISPLAY not reachable: $(cat "$state/xvfb.log")"
  sleep 0.1
done
echo "display $DISPLAY"

step "the extension manager (private folders in $state)"
# It writes a byte to its ready fd once it serves its socket.
mkfifo "$state/sysextd.ready"
"$bin/platform/sysext/orvik-sysextd" --ready-fd 3 3>"$state/sysextd.ready" >"$state/sysextd.log" 2>&1 &
pids+=($!)
read -r -N 1 -t 30 _ <"$state/sysextd.ready" || fail "the extension manager did not start: $(cat "$state/sysextd.log")"

step "the application"
"$app" >out/app.log 2>&1 &
app_pid=$!
pids+=("$app_pid")
window=$(find_window '^Quorvane Camera Orvik$') ||
  fail "the window did not appear"
echo "window $window"

# The view's layout (16-point inset, 12 points between rows): the first row
# holds Install (from x 16) and Remove (from about x 115); the push button
# starts the second row.
step "click \"Install camera\""
point_at "$window" 40 28
xdotool click 1
wait_log "Activation requested for"
wait_log "Needs approval:"
step "allow the extension in the approval dialog"
prompt=$(find_window '^Camera Extension Blocked$') ||
  fail "no approval dialog"
point_at "$prompt"
xdotool key Return
wait_log "Camera installed." 30

"$capture" list
step "a capture client records the camera"
record_clip app-capture --device Quorvane --wait 10 --seconds 9 &
capture_pid=$!
pids+=("$capture_pid")

step "press Space (and allow camera access)"
activate
xdotool key space
# The private folders start with nothing decided: the camera-access dialog,
# modal to the window, comes up; Return allows.
sleep 1
shoot out/app-window-access.png
xdotool key Return
wait_log "Connected to the sink stream"
sleep 3
"$capture" snapshot --device Quorvane --output out/app-pattern.png
shoot out/app-window-pushing.png

step "press Space again"
activate
xdotool key space
wait_log "Stopped pushing"
sleep 1.5
"$capture" snapshot --device Quorvane --output out/app-grey.png
wait "$capture_pid" || true

step "click \"Remove camera\""
point_at "$window" 150 28
xdotool click 1
wait_log "Camera removed."
shoot out/app-window.png

step "what happened"
sed -n 's/.*QuorvaneOrvik: /  /p' out/app.log
echo "capture client: $(tail -n 1 "$state/app-capture.log")"
if command -v ffprobe >/dev/null; then
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of default=nw=1 out/app-capture.mp4
fi
echo "cameras now:"
"$capture" list
printf "Done: out/app-capture.mp4, out/app-pattern.png, out/app-grey.png, out/app-window-access.png,\n  out/app-window-pushing.png, out/app-window.png, out/app.log\n"
[ "$keep_raw" = 1 ] && echo "Raw: out/app-capture.y4m"
exit 0
