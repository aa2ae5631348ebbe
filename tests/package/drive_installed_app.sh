#!/usr/bin/env bash
# drive_installed_app.sh BUILD_DIR WORK_DIR, run by package_test.sh as PID 1
# of its own PID and mount namespaces: hides BUILD_DIR, then drives the
# installed application under Xvfb as a person would: Install camera, allow
# it in the approval dialog, push the test pattern (a capture client takes a
# picture), stop, Remove camera.
set -euo pipefail
build=$1
work=$2
fail() {
  echo "FAILED: $*" >&2
  for log in app.log xvfb.log; do
    [ -f "$work/$log" ] && { echo "---- $log" >&2; tail -n 30 "$work/$log" >&2; }
  done
  for log in "$work"/state/orvik/sysext/*.log; do
    [ -f "$log" ] && { echo "---- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

mount -t tmpfs -o size=1m,mode=0700 orvik-hidden "$build"
[ -z "$(ls -A "$build")" ] || fail "the build folder is still visible"
cd /

mkdir -p "$work/home" && mkdir -m 0700 "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_STATE_HOME=$work/state CMIO_RUNTIME_DIR=$work/runtime
unset WAYLAND_DISPLAY QT_QPA_PLATFORM ORVIK_SYSEXTD ORVIK_APPROVAL_PROMPT
export PATH=/usr/bin:/bin
# A sanitizer build installed: libdbus's lasting buffer in the approval
# prompt is not a leak of ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Waits up to $2 s for a line holding $1 in the application's log.
wait_log() {
  local deadline=$((SECONDS + ${2:-60}))
  until grep -qF -- "$1" "$work/app.log"; do
    [ $SECONDS -lt $deadline ] || fail "no \"$1\" in the application's log"
    kill -0 "$app" 2>/dev/null || fail "the application ended"
    sleep 0.1
  done
}
find_window() {
  local deadline=$((SECONDS + 30)) found
  while [ $SECONDS -lt $deadline ]; do
    found=$(timeout 10 xdotool search --sync --name "$1" 2>/dev/null | head -n 1) || true
    [ -z "$found" ] || { echo "$found"; return 0; }
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
deadline=$((SECONDS + 20))
until grep -q '^[0-9]' "$work/display" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "Xvfb did not start"
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$work/display")"
until xdotool getdisplaygeometry >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || fail "display $DISPLAY not reachable"
  sleep 0.1
done

# Camera access decided beforehand, with the installed tool.
orvik-ctl camera-access grant org.quorvane.CameraOrvik >/dev/null

# The launcher on PATH, as the menu entry would start it.
quorvane-camera-orvik >"$work/app.log" 2>&1 &
app=$!
window=$(find_window '^Quorvane Camera Orvik$') || fail "the window did not appear"

xdotool mousemove --window "$window" 40 28 click 1
wait_log "Needs approval:"
prompt=$(find_window '^Camera Extension Blocked$') || fail "no approval dialog"
xdotool mousemove --window "$prompt" 20 20 key Return
wait_log "QuorvaneOrvik: Camera installed."

echo "processes running:"
exes=()
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  exes+=("$exe")
done
printf '  %s\n' "${exes[@]}" | sort -u
want_app=/usr/lib/quorvane/QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik
for want in "$want_app" /usr/bin/orvik-sysextd; do
  printf '%s\n' "${exes[@]}" | grep -qxF "$want" || fail "$want is not running"
done
printf '%s\n' "${exes[@]}" |
  grep -qx "$XDG_DATA_HOME/orvik/SystemExtensions/.*/QuorvaneOrvikCamera" ||
  fail "the installed camera extension is not running"
if printf '%s\n' "${exes[@]}" | grep -F "$build/"; then
  fail "a program of the build folder runs"
fi
grep -qxF 'Exec="/usr/bin/orvik-sysextd"' "$XDG_CONFIG_HOME/autostart/orvik-sysextd.desktop" ||
  fail "the autostart entry does not name /usr/bin/orvik-sysextd: $(cat "$XDG_CONFIG_HOME/autostart/orvik-sysextd.desktop")"

xdotool mousemove --window "$window" 260 200 click 1 key space
wait_log "QuorvaneOrvik: Connected to the sink stream"
orvik-capture snapshot --device Quorvane --wait 10 --output "$work/pushing.png" ||
  fail "the installed orvik-capture took no picture"
xdotool mousemove --window "$window" 260 200 click 1 key space
wait_log "QuorvaneOrvik: Stopped pushing"

xdotool mousemove --window "$window" 150 28 click 1
wait_log "QuorvaneOrvik: Camera removed."
echo "install, push and remove done by the installed application"
