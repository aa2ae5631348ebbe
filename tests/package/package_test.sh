#!/usr/bin/env bash
# package_test.sh SOURCE_DIR BUILD_DIR: see CMakeLists.txt. Leaves the machine
# as it found it: the package is purged on every exit path, and everything
# the installed programs start lives in a PID namespace that ends with the
# test.
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
name=quorvane-camera-orvik

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installs a package with apt-get: run the tests as root"
for tool in apt-get dpkg-deb lintian desktop-file-validate appstreamcli help2man Xvfb xdotool \
  unshare mount hardening-check; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
# One such test at a time on this machine, whichever build folder runs it.
exec 9>/tmp/orvik-package-test.lock
flock -w 600 9 || fail "another package test holds /tmp/orvik-package-test.lock"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
  skip "$name is installed on this machine; the test would remove it"
fi

# Short: the camera socket lies some 70 bytes below it, and a Unix socket
# address holds 107.
work=$(mktemp -d /tmp/opt.XXXXXX)
installed=0
cleanup() {
  local status=$?
  [ -n "${lintian_pid:-}" ] && { kill "$lintian_pid" 2>/dev/null || true; wait "$lintian_pid" 2>/dev/null || true; }
  if [ "$installed" = 1 ]; then
    flock /tmp/apt.lock apt-get purge -y -q "$name" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; status=1; }
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== package ($SECONDS s)"
deb=$("$src/scripts/package.sh" --build-dir "$build" 2>"$work/package.log") ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; }
echo "$deb"
[ -f "$deb" ] || fail "no package at \"$deb\""

# lintian takes its time: it runs while the package is used, and is
# waited for at the end.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 &
lintian_pid=$!

echo "== desktop entry and metainfo, as packaged ($SECONDS s)"
dpkg-deb -x "$deb" "$work/tree"
desktop-file-validate "$work/tree/usr/share/applications/org.quorvane.CameraOrvik.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/org.quorvane.CameraOrvik.metainfo.xml" ||
  fail "appstreamcli validate"
for f in usr/bin/quorvane-camera-orvik usr/bin/orvik-ctl usr/bin/orvik-feed usr/bin/orvik-capture \
  usr/bin/orvik-sysextd usr/libexec/quorvane/orvik-approval-prompt \
  usr/libexec/quorvane/orvik-sysext-enter usr/libexec/quorvane/orvik-camera-gate \
  usr/libexec/quorvane/orvik-feed-input \
  usr/share/man/man1/orvik-ctl.1.gz usr/share/bash-completion/completions/orvik-ctl \
  usr/lib/quorvane/QuorvaneCameraOrvik.app/Contents/Library/SystemExtensions/QuorvaneOrvikCamera.systemextension/Contents/MacOS/QuorvaneOrvikCamera; do
  [ -e "$work/tree/$f" ] || fail "the package has no /$f"
done

echo "== hardening of every binary ($SECONDS s)"
# Fortify only where the build could have it: a sanitizer build replaces
# the same libc functions, and glibc fortifies optimised code only.
sanitize=$(sed -n 's/^ORVIK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
# Control flow protection cannot be had on Debian 12: its own start files
# (crt1.o, ...) carry no IBT/SHSTK note, so no program linked there has one.
hardening_skip=(--nocfprotection)
if [ -n "$sanitize" ] || [ "$build_type" = Debug ]; then
  hardening_skip+=(--nofortify)
  echo "(fortify not checked: a ${sanitize:+$sanitize }${build_type} build)"
fi
binaries=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  binaries=$((binaries + 1))
  hardening-check --quiet "${hardening_skip[@]}" "$f" || fail "hardening-check ${f#"$work/tree"}"
done < <(find "$work/tree" -type f -print0)
[ "$binaries" -gt 0 ] || fail "no binaries in the package"
[ -z "$(find "$work/tree/usr/bin" -name 'orvik-sysext-enter' -o -name 'orvik-approval-prompt')" ] ||
  fail "an internal helper is in /usr/bin"

echo "== apt-get install ($SECONDS s)"
installed=1
flock /tmp/apt.lock apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
dpkg -L "$name" >"$work/files"

echo "== manual pages, as man shows them ($SECONDS s)"
# Each page titled with its own name and a whole footer, and each usage line
# of the program's --help starting a line of its own (not run together into
# one filled paragraph). The window's executable calls itself by its bundle
# name; its page, by the launcher's.
for page in orvik-ctl orvik-feed orvik-capture orvik-sysextd quorvane-camera-orvik; do
  shown=$(MANWIDTH=200 man -l "/usr/share/man/man1/$page.1.gz" 2>/dev/null | sed 's/  */ /g; s/^ //')
  title="${page^^}(1)"
  head -n 1 <<<"$shown" | grep -q "^$title .* $title\$" ||
    fail "man $page: title line \"$(head -n 1 <<<"$shown")\""
  tail -n 1 <<<"$shown" | grep -q "^Quorvane [0-9.]* .* $title\$" ||
    fail "man $page: footer \"$(tail -n 1 <<<"$shown")\""
  while IFS= read -r usage; do
    awk -v want="$usage" 'index($0, want) == 1 { found = 1 } END { exit !found }' <<<"$shown" ||
      fail "man $page: no line starts with \"$usage\""
  done < <(env -u DISPLAY -u WAYLAND_DISPLAY "$page" --help 2>&1 |
    awk -v name="$page" 'NR == 1 { sub(/^usage: /, "") ; print; next }
                         $0 ~ "^ +" name " " { sub(/^ +/, ""); print; next }
                         /^ +/ { next } { exit }' |
    sed 's/  */ /g; s/^QuorvaneCameraOrvik /quorvane-camera-orvik /')
done

echo "== the installed application, with $build hidden ($SECONDS s)"
# A new mount namespace hides the build folder under an empty tmpfs; a new
# PID namespace ends every process started there when the drive ends.
unshare --mount --pid --fork --mount-proc \
  bash "$src/tests/package/drive_installed_app.sh" "$build" "$work/drive" ||
  fail "driving the installed application"

echo "== apt-get purge ($SECONDS s)"
flock /tmp/apt.lock apt-get purge -y -q "$name" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge"; }
installed=0
left=()
while IFS= read -r f; do
  # Folders the package shares with others (/usr/bin, ...) stay.
  if [ -e "$f" ] && ! [ -d "$f" ]; then left+=("$f"); fi
  case "$f" in
    /usr/lib/quorvane* | /usr/share/doc/$name*) [ -e "$f" ] && left+=("$f") ;;
  esac
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left under /usr after purge: ${left[*]}"

echo "== lintian ($SECONDS s)"
lintian_status=0
wait "$lintian_pid" || lintian_status=$?
lintian_pid=""
grep -v "running with root privileges" "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"
if [ ${#hardening_skip[@]} -eq 1 ] && grep -E ' hardening-no-' "$work/lintian.log"; then
  fail "lintian finds binaries without hardening"
fi
if grep -E ' (typo-in-manual-page|spelling-error-in-binary|manpage-has-bad-whatis-entry)' \
  "$work/lintian.log"; then
  fail "lintian finds faults in the manual pages or messages"
fi
echo "PASSED ($SECONDS s)"
