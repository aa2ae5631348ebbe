#!/usr/bin/env bash
# Builds the Debian package of Quorvane Camera Orvik and prints the path of
# the .deb it made.
#
#   scripts/package.sh                   a release build of its own in
#                                        build/package/build (hardened with
#                                        dpkg-buildflags); the package lands
#                                        in build/package/
#   scripts/package.sh --build-dir DIR   packages an existing, built build
#                                        folder (the tests use theirs); the
#                                        package lands in DIR/package/
#
# Everything goes under /usr: the application bundle in /usr/lib/quorvane/,
# the launcher quorvane-camera-orvik and the tools in /usr/bin, the desktop
# entry, the icon, the AppStream metainfo, manual pages and bash completion.
# Depends come from the binaries (dpkg-shlibdeps); PipeWire, which the camera
# loads at run time, is recommended.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage="usage: scripts/package.sh [--build-dir DIR]"
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { echo "package.sh: --build-dir needs a folder" >&2; exit 2; }
                 build=$2; shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument \"$1\"" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done

for tool in dpkg-deb dpkg-shlibdeps help2man; do
  command -v "$tool" >/dev/null || {
    echo "package.sh: $tool is missing: run scripts/setup.sh" >&2
    exit 1
  }
done

if [ -z "$build" ]; then
  build=build/package/build
  out=$root/build/package
  compression=(-Zxz)
  launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Debian's hardening flags (fortify, stack protector, relro, bindnow).
  CFLAGS="$(dpkg-buildflags --get CFLAGS)" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS)" \
    CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_BENCH=OFF -DORVIK_BUILD_FUZZ=OFF -DORVIK_SANITIZE= \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" >&2
else
  [ -f "$build/CMakeCache.txt" ] || { echo "package.sh: $build is not a build folder" >&2; exit 1; }
  build=$(cd "$build" && pwd)
  out=$build/package
  # Test builds are large (sanitizers) and made often: quick compression.
  compression=(-Zgzip -z6)
  # The manual pages are part of the default target; build them if missing.
  cmake --build "$build" --target orvik_man_pages >&2
fi

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
name=quorvane-camera-orvik
upstream=$(sed -n 's/^project(QuorvaneCameraOrvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build_number=$(cache ORVIK_BUILD_NUMBER)
version="$upstream-${build_number:-1}"
arch=$(dpkg --print-architecture)

mkdir -p "$out"
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
tree=$stage/root
DESTDIR=$tree cmake --install "$build" --prefix /usr --strip >/dev/null

# Documentation Debian asks for: copyright and the changelog.
doc=$tree/usr/share/doc/$name
install -d -m 0755 "$doc"
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Quorvane Camera Orvik
Source: https://quorvane.org/camera-orvik

Files: *
Copyright: 2026 Quorvane
License: proprietary
 All rights reserved. Distributed by Quorvane with its camera software.
EOF
{
  echo "$name ($version) unstable; urgency=medium"
  echo
  echo "  * Build $build_number of Quorvane Camera Orvik $upstream."
  echo
  echo " -- Quorvane <camera-orvik@quorvane.org>  $(LC_ALL=C date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} >"$doc/changelog.Debian"
gzip -9n "$doc/changelog.Debian"

# Permissions as Debian wants them, whatever the umask was.
find "$tree" -type d -exec chmod 0755 {} +
find "$tree" -type f -exec chmod 0644 {} +
find "$tree/usr/bin" "$tree/usr/lib/quorvane" -type f -path '*bin/*' -exec chmod 0755 {} +
find "$tree/usr/lib/quorvane" -type f -path '*/Contents/MacOS/*' -exec chmod 0755 {} +
# Internal helpers (orvik-feed-input, which orvik-feed runs for --input).
find "$tree/usr/libexec/quorvane" -type f -exec chmod 0755 {} +

# Shared-library dependencies of every ELF file; dpkg-shlibdeps reads a
# debian/control of the package being built.
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
done < <(find "$tree" -type f -print0)
mkdir -p "$stage/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O --ignore-missing-info "${elves[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

installed_size=$(du -sk --apparent-size "$tree" | cut -f1)
mkdir -p "$tree/DEBIAN"
cat >"$tree/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: Quorvane <camera-orvik@quorvane.org>
Installed-Size: $installed_size
Depends: $depends
Recommends: libpipewire-0.3-0, pipewire
Section: video
Priority: optional
Homepage: https://quorvane.org/camera-orvik
Description: virtual camera with a test pattern, and its tools
 Quorvane Camera Orvik installs the Quorvane virtual camera for the current
 user and pushes a moving test pattern into it; any capture client then sees
 it as a camera.
 .
 The command-line tools come with it: orvik-ctl controls camera extensions
 and camera access, orvik-feed feeds the camera from a video file or device,
 orvik-capture lists, records and photographs cameras.
EOF
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group "${compression[@]}" --build "$tree" "$deb" >/dev/null
echo "$deb"
