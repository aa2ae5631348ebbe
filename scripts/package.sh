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
#   --build-number N                     the package's version says build N
#                                        (default: the build's); the upgrade
#                                        test makes a newer package with it
#
# Everything goes under /usr: the application bundle in /usr/lib/quorvane/,
# the launcher quorvane-camera-orvik and the tools in /usr/bin, internal
# helpers in /usr/libexec/quorvane/, the desktop
# entry, the icon, the AppStream metainfo, manual pages and bash completion.
# Depends come from the binaries (dpkg-shlibdeps) and from the list below of
# what no binary links: QML modules, plugins, programs run by name.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage="usage: scripts/package.sh [--build-dir DIR] [--build-number N]"
build=""
build_number=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { echo "package.sh: --build-dir needs a folder" >&2; exit 2; }
                 build=$2; shift 2 ;;
    --build-dir=*) build=${1#*=}; shift ;;
    --build-number) [ $# -ge 2 ] || { echo "package.sh: --build-number needs a number" >&2; exit 2; }
                    build_number=$2; shift 2 ;;
    --build-number=*) build_number=${1#*=}; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
  # Debian's flags, all of its hardening included (bindnow is only in
  # +all). CMake reads no CPPFLAGS, and CFLAGS/LDFLAGS only at the first
  # configure: they go in as its own variables. The project's own hardening
  # (cmake/hardening.cmake) is there in every build anyway.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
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
[ -n "$build_number" ] || build_number=$(cache ORVIK_BUILD_NUMBER)
case "${build_number:-1}" in
  *[!0-9]*) echo "package.sh: the build number must be a number, not \"$build_number\"" >&2; exit 2 ;;
esac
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
[ ! -d "$tree/usr/libexec" ] || find "$tree/usr/libexec" -type f -exec chmod 0755 {} +
find "$tree/usr/lib/quorvane" -type f -path '*/Contents/MacOS/*' -exec chmod 0755 {} +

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

# What the binaries need at run time without linking it, each with why.
# dpkg-shlibdeps cannot see these: a missing one shows only when the program
# runs (the window never opens on a system without the QML modules).
runtime_depends=(
  # The window's QML imports: QtQuick, QtQuick.Controls (and the Templates
  # and the styles it is built on), QtQuick.Layouts; Controls loads
  # QtQuick.Window, QtQml.Models and QtQml.WorkerScript in turn.
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript
  # (The X11 and offscreen platform plugins of the window and of the
  # approval prompt come with libqt6gui6, which both link.)
  # The test pattern (the window's and orvik-feed's) draws its text with a
  # font found through fontconfig; DejaVu Sans Mono is its fallback face.
  fonts-dejavu-core
)
# Wanted on a desktop, but the package works without them:
#   bubblewrap          the manager runs each camera extension in its own
#                       namespaces with bwrap; without it only the inner
#                       walls (no_new_privs, Landlock, seccomp) contain it
#   pipewire, wireplumber, libpipewire-0.3-0
#                       the camera also shows up as a PipeWire node for
#                       browsers and the camera portal (the library is
#                       loaded at run time, the daemon and its session
#                       manager serve it); without them the camera serves
#                       this system's own capture clients only
#   qt6-wayland         the window and the approval prompt as Wayland
#                       clients; without it they go through XWayland
recommends=(bubblewrap pipewire wireplumber libpipewire-0.3-0 qt6-wayland)
depends="$depends$(printf ', %s' "${runtime_depends[@]}")"

installed_size=$(du -sk --apparent-size "$tree" | cut -f1)
mkdir -p "$tree/DEBIAN"
cat >"$tree/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: Quorvane <camera-orvik@quorvane.org>
Installed-Size: $installed_size
Depends: $depends
Recommends: $(IFS=,; echo "${recommends[*]}" | sed 's/,/, /g')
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
# Maintainer scripts: what runs of the package is stopped before its files
# go, and restarted after an upgrade (scripts/debian/). Each carries the
# shared functions in place of its marker: dpkg runs them as lone files.
# The programs they look for are the package's ELF files.
programs=$(for f in "${elves[@]}"; do echo "${f#"$tree"}"; done | sort)
for script in prerm postrm postinst; do
  awk -v shared="scripts/debian/running-programs.sh" -v programs="$programs" '
    /^#ORVIK_RUNNING_PROGRAMS#$/ {
      while ((getline line < shared) > 0) {
        if (line == "#ORVIK_PROGRAM_LIST#") print programs; else print line
      }
      close(shared)
      next
    }
    { print }' "scripts/debian/$script" >"$tree/DEBIAN/$script"
  chmod 0755 "$tree/DEBIAN/$script"
done
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group "${compression[@]}" --build "$tree" "$deb" >/dev/null
echo "$deb"
