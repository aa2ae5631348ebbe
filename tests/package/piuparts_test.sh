#!/usr/bin/env bash
# piuparts_test.sh SOURCE_DIR BUILD_DIR: Debian's own install and purge
# test of the package of BUILD_DIR (piuparts), in a copy of the minimal
# Debian 12 root fresh_root_test.sh caches. It checks what our tests do
# not: files left or changed outside the package after purge, and dpkg's
# state. The upgrade test is off: it needs the package in an archive.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cache=${ORVIK_FRESH_ROOT_CACHE:-/var/cache/orvik-fresh-root}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "piuparts needs root"
# What it checks does not depend on the build type: the release build's
# run is enough, and a sanitizer build's package only adds minutes.
if [ -n "$(sed -n 's/^ORVIK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
  skip "a sanitizer build (the release build's package is tested)"
fi
command -v piuparts >/dev/null || skip "piuparts is missing (scripts/setup.sh installs it)"
[ -f "$cache/base/.complete" ] || skip "no cached root in $cache (fresh_root_test makes it)"
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/\{0,1\}$/\1/p' /etc/apt/sources.list.d/debian.sources \
  2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
probe=$(mktemp)
if ! timeout 30 /usr/lib/apt/apt-helper download-file "$mirror/dists/bookworm/Release" "$probe" \
  >/dev/null 2>&1; then
  rm -f "$probe"
  skip "no Debian mirror reachable at $mirror"
fi
rm -f "$probe"

exec 8>"$cache/lock"
flock -w 900 8 || fail "another run holds $cache/lock"
work=$(mktemp -d /var/tmp/orvik-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT
deb=$("$src/scripts/package.sh" --build-dir "$build" 2>"$work/package.log") ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh"; }
cp "$deb" "$work/"
if ! piuparts --existing-chroot="$cache/base" -d bookworm -m "$mirror" --no-upgrade-test \
  --tmpdir="$work" -l "$work/piuparts.log" "$work/$(basename "$deb")" >"$work/out.log" 2>&1; then
  grep -E 'ERROR|FAIL' "$work/piuparts.log" >&2 || tail -n 40 "$work/out.log" >&2
  fail "piuparts"
fi
grep -E 'PASS' "$work/piuparts.log"
echo "PASSED ($SECONDS s)"
