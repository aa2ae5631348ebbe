#!/usr/bin/env bash
# fresh_root_test.sh SOURCE_DIR BUILD_DIR: see CMakeLists.txt. The package
# of BUILD_DIR on a stock Debian 12: a minimal root (debootstrap minbase,
# cached in $ORVIK_FRESH_ROOT_CACHE, default /var/cache/orvik-fresh-root,
# with the .debs apt downloaded), copied for each run, the package installed
# with apt-get there; everything runs in that copy as the root of its own
# mount and PID namespaces, so this
# machine's /usr is never touched.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cache=${ORVIK_FRESH_ROOT_CACHE:-/var/cache/orvik-fresh-root}
suite=bookworm

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "makes and enters a Debian root: run the tests as root"
if [ -n "$(sed -n 's/^ORVIK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
  skip "a sanitizer build: its binaries need the sanitizer runtimes a stock system lacks"
fi
for tool in debootstrap unshare pivot_root dpkg-deb chroot flock; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/\{0,1\}$/\1/p' /etc/apt/sources.list.d/debian.sources \
  2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian}/debian-security
probe=$(mktemp)
if ! timeout 30 /usr/lib/apt/apt-helper download-file "$mirror/dists/$suite/Release" "$probe" \
  >/dev/null 2>&1; then
  rm -f "$probe"
  skip "no Debian mirror reachable at $mirror"
fi
rm -f "$probe"

mkdir -p "$cache/archives/partial"
exec 8>"$cache/lock"
flock -w 900 8 || fail "another run holds $cache/lock"

# The base root: made once, its package lists refreshed daily.
base=$cache/base
if ! [ -f "$base/.complete" ]; then
  echo "== debootstrap $suite into $base ($SECONDS s)"
  rm -rf "$base" "$base.new"
  debootstrap --variant=minbase --cache-dir="$cache/archives" "$suite" "$base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap"; }
  printf 'deb %s %s main\ndeb %s %s-updates main\ndeb %s %s-security main\n' \
    "$mirror" "$suite" "$mirror" "$suite" "$security" "$suite" >"$base.new/etc/apt/sources.list"
  mv "$base.new" "$base"
  touch -d @0 "$base/.lists"
  touch "$base/.complete"
fi
cp /etc/resolv.conf "$base/etc/resolv.conf"
if [ -n "$(find "$base/.lists" -mmin +1440)" ]; then
  echo "== apt-get update in the base root ($SECONDS s)"
  chroot "$base" apt-get update -q >"$cache/update.log" 2>&1 ||
    { tail -n 20 "$cache/update.log" >&2; fail "apt-get update in the base root"; }
  touch "$base/.lists"
fi

work=$(mktemp -d /var/tmp/orvik-fresh-root.XXXXXX)
cleanup() {
  local status=$?
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== packages: this build and a newer build of it ($SECONDS s)"
number=$(sed -n 's/^ORVIK_BUILD_NUMBER:[A-Z]*=//p' "$build/CMakeCache.txt")
number=${number:-1}
mkdir -p "$work/debs" "$work/out"
old=$("$src/scripts/package.sh" --build-dir "$build" 2>"$work/package.log") ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh"; }
cp "$old" "$work/debs/old.deb"
new=$("$src/scripts/package.sh" --build-dir "$build" --build-number $((number + 1)) \
  2>"$work/package.log") || { cat "$work/package.log" >&2; fail "scripts/package.sh (newer)"; }
mv "$new" "$work/debs/new.deb"

# ORVIK_FRESH_ROOT_MODES chooses (when working on the later steps, say).
for mode in ${ORVIK_FRESH_ROOT_MODES:-depends recommends}; do
  echo "== a fresh root, $mode ($SECONDS s)"
  # The copy is an overlay on the cached root: nothing to copy, and what
  # the run writes goes to $layer only. dpkg may skip its fsyncs in a root
  # thrown away afterwards.
  layer=$work/root-$mode
  mkdir -p "$layer/upper/etc/dpkg/dpkg.cfg.d" "$layer/work" "$layer/root"
  echo force-unsafe-io >"$layer/upper/etc/dpkg/dpkg.cfg.d/orvik-test-unsafe-io"
  cp "$src/tests/package/fresh_root_inside.sh" "$layer/upper/inside.sh"
  mkdir -p "$layer/upper/debs" "$layer/upper/out"
  # Root in mount and PID namespaces of its own, entered with pivot_root,
  # not chroot: the kernel gives no user namespace to a chrooted process,
  # and the manager's sandbox needs one. Its /proc is fresh and whole for
  # the same reason (bwrap's, partly covered, would not do). What the test
  # starts ends with the namespace; the maintainer scripts see only it.
  # shellcheck disable=SC2016 # the inner shell expands its variables
  unshare --mount --pid --fork --propagation private env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    BASE="$base" LAYER="$layer" ARCHIVES="$cache/archives" DEBS="$work/debs" OUT="$work/out" MODE="$mode" \
    bash -c '
      set -e
      ROOT=$LAYER/root
      mount -t overlay overlay \
        -o "lowerdir=$BASE,upperdir=$LAYER/upper,workdir=$LAYER/work" "$ROOT"
      mount -t proc proc "$ROOT/proc"
      mount --rbind /dev "$ROOT/dev"
      mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
      mount -t tmpfs -o mode=0755 tmpfs "$ROOT/run"
      mount --bind "$ARCHIVES" "$ROOT/var/cache/apt/archives"
      mount --bind -o ro "$DEBS" "$ROOT/debs"
      mount --bind "$OUT" "$ROOT/out"
      mkdir -p "$ROOT/.old-root"
      cd "$ROOT"
      pivot_root . .old-root
      umount -l /.old-root
      rmdir /.old-root
      export DEBIAN_FRONTEND=noninteractive
      exec bash /inside.sh "$MODE"
    ' </dev/null || fail "in the $mode root"
  rm -rf "$layer"
done
echo "PASSED ($SECONDS s)"
