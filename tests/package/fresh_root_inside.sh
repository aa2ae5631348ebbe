#!/bin/bash
# fresh_root_inside.sh MODE, run by fresh_root_test.sh as root under bwrap
# in a copy of a minimal Debian 12 root (its own PID namespace; the packages
# in /debs, logs to /out). MODE: "depends" installs with
# --no-install-recommends, "recommends" with Recommends and then also
# upgrades and purges with the camera running.
set -euo pipefail
mode=$1
name=quorvane-camera-orvik
out=/out/$mode
mkdir -p "$out"
user=person
home=/home/$user
runtime=/run/user/1000
ext_root=$home/.local/share/orvik/SystemExtensions

fail() {
  echo "FAILED ($mode): $*" >&2
  for log in "$out"/*.log "$home"/.local/state/orvik/sysext/*.log; do
    [ -f "$log" ] && { echo "---- $log" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}
step() { echo "== $mode: $* ($SECONDS s)"; }

# As the person, in a login-like environment of their own: "${as_user[@]}"
# CMD (a command prefix, not a function, so that CMD & gives CMD's pid).
as_user=(setpriv --reuid=1000 --regid=1000 --init-groups -- env -i HOME="$home" USER="$user"
  LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8)
# Frames in a Y4M file.
frames_in() { if [ -f "$1" ]; then grep -ao FRAME "$1" | wc -l; else echo 0; fi; }
# Processes whose program is one of the files listed in $1, or a camera
# extension installed for the person: "PID EXE" lines.
running_programs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    if grep -qxF -- "${exe% (deleted)}" "$1" || [[ $exe == "$ext_root"/* ]]; then
      echo "${p#/proc/} $exe"
    fi
  done
}

step "apt-get install"
opts=(--no-install-recommends)
[ "$mode" = recommends ] && opts=()
apt-get install -y -q "${opts[@]}" /debs/old.deb >"$out/install.log" 2>&1 || fail "apt-get install"
grep -E '^(Need to get|[0-9]+ upgraded)' "$out/install.log" || true
dpkg-query -W -f='${Version}\n' "$name"

useradd -m -u 1000 -s /bin/bash "$user"
install -d -m 0700 -o 1000 -g 1000 "$runtime"
cd "$home"

step "the window, offscreen"
# The scene graph's first line is logged once the window exists and its
# QML loaded; a missing QML module ends the program before that.
"${as_user[@]}" env QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=qt.scenegraph.general=true \
  quorvane-camera-orvik >"$out/app.log" 2>&1 &
app=$!
deadline=$((SECONDS + 60))
until grep -q '^qt.scenegraph.general:' "$out/app.log"; do
  kill -0 "$app" 2>/dev/null || fail "the application ended: $(cat "$out/app.log")"
  [ $SECONDS -lt $deadline ] || fail "the window did not load within 60 s"
  sleep 0.2
done
sleep 2
kill -0 "$app" 2>/dev/null || fail "the application ended after loading: $(cat "$out/app.log")"
if grep -E 'is not installed|qrc:/' "$out/app.log"; then
  fail "the application reported errors"
fi
kill "$app"
wait "$app" 2>/dev/null || true

step "the camera, installed with orvik-ctl"
"${as_user[@]}" orvik-ctl extensions developer-mode on >"$out/ctl.log" 2>&1 || fail "developer-mode on"
"${as_user[@]}" orvik-ctl extensions activate /usr/lib/quorvane/QuorvaneCameraOrvik.app >>"$out/ctl.log" 2>&1 ||
  fail "orvik-ctl extensions activate"
# The pattern through the camera's sink, as the window pushes it.
"${as_user[@]}" orvik-feed --pattern >"$out/feed.log" 2>&1 &
"${as_user[@]}" orvik-capture record --device Quorvane --frames 10 --wait 30 --output "$home/first.y4m" \
  >"$out/capture.log" 2>&1 || fail "orvik-capture recorded nothing"
[ "$(frames_in "$home/first.y4m")" -ge 10 ] || fail "fewer than 10 frames recorded"
echo "recorded $(frames_in "$home/first.y4m") frames"

manager_log=$home/.local/state/orvik/sysext/orvik-sysextd.log
if [ "$mode" = recommends ] && grep 'without their own namespaces' "$manager_log"; then
  fail "with bubblewrap installed, the camera runs without its namespaces"
fi
[ "$mode" = recommends ] || { echo "PASSED ($mode, $SECONDS s)"; exit 0; }

step "upgrade to a newer build while the camera runs"
dpkg -L "$name" >"$out/files.old"
"${as_user[@]}" orvik-capture record --device Quorvane --seconds 600 --output "$home/long.y4m" \
  >"$out/long.log" 2>&1 &
recorder=$!
deadline=$((SECONDS + 30))
until [ "$(frames_in "$home/long.y4m")" -ge 3 ]; do
  [ $SECONDS -lt $deadline ] || fail "the long recording got no frames"
  sleep 0.2
done
apt-get install -y -q /debs/new.deb >"$out/upgrade.log" 2>&1 || fail "apt-get upgrade"
grep '^quorvane-camera-orvik:' "$out/upgrade.log" || true
dpkg-query -W -f='${Version}\n' "$name"
# Frames go on, or come back within 5 s to a client that opens the camera
# again (the old recorder saw the camera go while the manager restarted).
before=$(frames_in "$home/long.y4m")
sleep 1
if kill -0 "$recorder" 2>/dev/null && [ "$(frames_in "$home/long.y4m")" -gt "$before" ]; then
  echo "the recording went on through the upgrade"
else
  "${as_user[@]}" orvik-capture record --device Quorvane --frames 3 --wait 5 --output "$home/after.y4m" \
    >"$out/after.log" 2>&1 || fail "no frames within 5 s of the upgrade"
  echo "frames back after the upgrade"
fi
# Every program of the package that runs is the new one, or was named.
while read -r pid exe; do
  case "$exe" in
    *" (deleted)")
      grep -q "^quorvane-camera-orvik: ${exe% (deleted)} (pid $pid" "$out/upgrade.log" ||
        fail "pid $pid runs the old ${exe% (deleted)} and nothing said how to restart it"
      ;;
  esac
done < <(running_programs "$out/files.old")
running_programs "$out/files.old" >"$out/running-after-upgrade"
grep -q ' /usr/bin/orvik-sysextd$' "$out/running-after-upgrade" ||
  fail "no extension manager runs after the upgrade"

step "purge while the camera runs"
kill "$recorder" 2>/dev/null || true
"${as_user[@]}" orvik-capture record --device Quorvane --frames 2 --wait 10 --output /dev/null \
  >"$out/before-purge.log" 2>&1 || fail "the camera did not run before the purge"
dpkg -L "$name" >"$out/files"
running_programs "$out/files" >"$out/running-before-purge"
apt-get purge -y -q "$name" >"$out/purge.log" 2>&1 || fail "apt-get purge"
sleep 1
running_programs "$out/files" >"$out/running-after-purge"
[ ! -s "$out/running-after-purge" ] ||
  fail "still running after purge: $(cat "$out/running-after-purge")"
# A login runs the autostart entries: none may name a program that is gone
# unless its TryExec= makes the session skip it.
for entry in "$home"/.config/autostart/*.desktop /etc/xdg/autostart/*.desktop; do
  [ -f "$entry" ] || continue
  try=$(sed -n 's/^TryExec=//p' "$entry" | head -n 1)
  if [ -n "$try" ] && ! [ -x "$try" ]; then continue; fi
  prog=$(sed -n 's/^Exec=//p' "$entry" | head -n 1 | sed 's/^"\([^"]*\)".*/\1/; s/ .*//')
  [ -x "$prog" ] || fail "after purge, $entry runs $prog, which is gone, at every login"
done
echo "PASSED ($mode, $SECONDS s)"
