#!/usr/bin/env bash
# Figures of the application (QuorvaneCameraOrvik) under Xvfb:
#   - start-up time: from starting the process to its window being mapped
#     (the X server's MapNotify, seen by xev), several runs;
#   - resident memory (VmRSS) when the window is shown, and while pushing;
#   - CPU while pushing at 30 fps, per thread, from each thread's schedstat
#     run time over a measuring window: the main thread (QML UI, the model,
#     the platform's main queue), Qt's scene-graph render thread if there is
#     one, the pusher's queue (test-pattern rendering and enqueueing), the
#     camera client library's IO thread, the rest;
#   - the window's share of that: the process's CPU while pushing with the
#     window shown against unmapped (xdotool windowunmap / windowmap), side by
#     side in alternating rounds, and their ratio.
#
#   bench/app_figures.sh [build folder (default build/release)] [seconds (default 10)]
#
# Uses private folders (runtime, XDG config and data): developer mode on and
# camera access granted there, so no dialog comes up.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-10}
app="$build/QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik"
ctl="$build/tools/ctl/orvik-ctl"
for f in "$app" "$ctl"; do
  [ -x "$f" ] || { echo "app_figures.sh: $f not built" >&2; exit 1; }
done

state=$(mktemp -d /tmp/orvik-app-bench.XXXXXX)
mkdir -m 700 "$state/runtime"
export CMIO_RUNTIME_DIR="$state/runtime" XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
  XDG_STATE_HOME="$state/state"
unset WAYLAND_DISPLAY
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  if [ -f "$state/runtime/sysextd.lock" ]; then
    kill "$(head -n 1 "$state/runtime/sysextd.lock")" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

wait_for() {  # file text seconds
  local deadline=$((SECONDS + ${3:-20}))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "app_figures.sh: no \"$2\" in $1" >&2; exit 1; }
    sleep 0.05
  done
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$state/display" >/dev/null 2>&1 &
pids+=($!)
deadline=$((SECONDS + 20))
until grep -q '^[0-9]' "$state/display" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { echo "app_figures.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$state/display")"

# Every map of a window on the screen, time-stamped as it arrives.
xev -root -event substructure 2>/dev/null | while IFS= read -r line; do
  case "$line" in MapNotify*) echo "$EPOCHREALTIME" ;; esac
done >"$state/maps" &
pids+=($!)

"$ctl" extensions developer-mode on >/dev/null
"$ctl" camera-access grant org.quorvane.CameraOrvik >/dev/null

echo "== start-up to a mapped window (5 runs)"
startups=()
for run in 1 2 3 4 5; do
  before=$(wc -l <"$state/maps")
  t0=$EPOCHREALTIME
  "$app" >"$state/app-$run.log" 2>&1 &
  pid=$!
  until [ "$(wc -l <"$state/maps")" -gt "$before" ]; do sleep 0.005; done
  t1=$(sed -n "$((before + 1))p" "$state/maps")
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
  startups+=("$ms")
  rss_shown=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
  echo "run $run: ${ms} ms, RSS ${rss_shown} kB"
  if [ "$run" -lt 5 ]; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
done
pids+=("$pid")
median=$(printf '%s\n' "${startups[@]}" | sort -n | sed -n 3p)
echo "median start-up: ${median} ms"

# A search ends with an X error when a window it looks at goes away meanwhile.
window=
until [ -n "$window" ]; do
  window=$(xdotool search --name '^Quorvane Camera Orvik$' 2>/dev/null | head -n 1) || true
done
xdotool mousemove --window "$window" 40 28 click 1
wait_for "$state/app-5.log" "Camera installed." 30
xdotool mousemove --window "$window" 260 200 click 1
xdotool key space
wait_for "$state/app-5.log" "Connected to the sink stream" 30
sleep 2

# Run time of each thread (ns) and its name.
sample() {
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(cut -d' ' -f1 "$task/schedstat")" "$(tr ' ' '_' <"$task/comm")"
  done
}
sample >"$state/before"
t0=$EPOCHREALTIME
sleep "$seconds"
sample >"$state/after"
t1=$EPOCHREALTIME
rss_pushing=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")

echo "== CPU while pushing at 30 fps, ${seconds} s (percent of one core)"
join <(sort "$state/before") <(sort "$state/after") | awk -v pid="$pid" -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
  {
    ns = $4 - $2; name = $3
    if ($1 == pid) group = "main thread (UI, model, main queue)"
    else if (name ~ /QSGRender/) group = "rendering: Qt scene-graph render thread"
    else if (name ~ /llvmpipe/) group = "rendering: Mesa llvmpipe (software GL) threads"
    else if (name ~ /push/) group = "pusher queue (render + enqueue)"
    else if (name ~ /cmio|client|io/) group = "camera client IO thread"
    else group = "other threads"
    cpu[group] += ns; total += ns
  }
  END {
    for (g in cpu) printf "  %-45s %6.2f %%\n", g, cpu[g] / (wall * 1e9) * 100
    printf "  %-45s %6.2f %%\n", "whole process", total / (wall * 1e9) * 100
  }' | sort
echo "RSS: ${rss_shown} kB with the window shown, ${rss_pushing} kB while pushing"

# The window's share: the process's CPU while pushing with the window shown
# against the same with it unmapped (nothing to draw), side by side in
# alternating rounds so the machine's load falls on both alike. User+system
# ticks of the whole process from /proc/PID/stat (fields 14 and 15, counted
# after the parenthesised command name).
ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
hz=$(getconf CLK_TCK)
shown_ticks=0 shown_wall=0 hidden_ticks=0 hidden_wall=0
echo "== CPU while pushing, window shown / unmapped, ${seconds} s each, 3 rounds (percent of one core)"
for round in 1 2 3; do
  for state_name in shown unmapped; do
    if [ "$state_name" = shown ]; then xdotool windowmap "$window"; else xdotool windowunmap "$window"; fi
    sleep 1
    a=$(ticks); t0=$EPOCHREALTIME
    sleep "$seconds"
    b=$(ticks); t1=$EPOCHREALTIME
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    pct=$(awk -v d=$((b - a)) -v hz="$hz" -v w="$wall" 'BEGIN { printf "%.2f", d / hz / w * 100 }')
    echo "  round $round, $state_name: ${pct} %"
    if [ "$state_name" = shown ]; then
      shown_ticks=$((shown_ticks + b - a)); shown_wall=$(awk -v s="$shown_wall" -v w="$wall" 'BEGIN { print s + w }')
    else
      hidden_ticks=$((hidden_ticks + b - a)); hidden_wall=$(awk -v s="$hidden_wall" -v w="$wall" 'BEGIN { print s + w }')
    fi
  done
done
xdotool windowmap "$window"
awk -v st="$shown_ticks" -v sw="$shown_wall" -v ht="$hidden_ticks" -v hw="$hidden_wall" -v hz="$hz" 'BEGIN {
  shown = st / hz / sw * 100; hidden = ht / hz / hw * 100
  printf "  shown %.2f %%, unmapped %.2f %%: app CPU while pushing, window shown / unmapped = %.2f\n", shown, hidden, (hidden > 0 ? shown / hidden : 0)
}'
sleep 1

xdotool mousemove --window "$window" 260 200 click 1
xdotool key space
wait_for "$state/app-5.log" "Stopped pushing" 30
xdotool mousemove --window "$window" 150 28 click 1
wait_for "$state/app-5.log" "Camera removed." 30
