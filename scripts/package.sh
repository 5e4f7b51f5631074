#!/usr/bin/env bash
# Builds the Debian package of tavisk-app and tavisk-call into build/package/:
#
#   build/package/tavisk-app_VERSION_ARCH.deb
#
# from a release build of its own (build/package/build) with Debian's
# hardening flags (dpkg-buildflags), installed with `cmake --install` into
# a scratch root under /usr. The binaries are stripped, the manual pages
# compressed with gzip -9n, and /usr/share/doc/tavisk-app holds the copyright
# file and changelog.Debian.gz. The upstream version comes from project()
# in CMakeLists.txt; DEB_REVISION (default 1) is the Debian revision.
#
# ARCH is this machine's architecture, or the one given with --arch (arm64),
# built with Debian's cross compiler and cmake/TRIPLET.cmake in
# build/package/build-ARCH (scripts/cross-test.sh ARCH installs the cross
# compiler and the libraries of ARCH).
#
# Dependencies: dpkg-shlibdeps finds the libraries that the binaries link
# (libc6, libstdc++6, libgcc-s1). It cannot see those that the adapter opens
# with dlopen on its first fetch, libcurl.so.4 and libcrypto.so.3, so libcurl4
# and libssl3 are declared by hand. ca-certificates is recommended: HTTPS
# fetches verify against the system's trusted roots, but an install manifest
# with http:// URLs, or none at all, needs no roots. tar and gzip, which
# unpack tar.gz assets, are essential packages and so are not declared.
#
# NINJA_JOBS, when set, is passed to ninja as -j (its default is the number
# of cores plus two).
#
# lintian (when installed) checks the result and any warning or error fails
# this script; LINTIAN=0 skips it. The package carries one lintian override,
# for initial-upload-closes-no-bugs: the package is not uploaded to Debian,
# so its first changelog entry has no ITP bug to close.
#
# Reproducible: the package's one date (the changelog's, the copyright
# year, and every file's time, which dpkg-deb clamps to SOURCE_DATE_EPOCH)
# is taken from SOURCE_DATE_EPOCH when it is set, else from the last commit
# when the tree is the top of a git work tree, else from the current time
# with a warning, since two such builds then differ in those dates. A tree
# without git (git archive, a release tarball) is built reproducibly with
#   SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) scripts/package.sh
# run where the commit is known. The build flags map the tree's path out of
# the binaries, so two trees of the same sources in two directories give
# the same .deb, byte for byte (scripts/check-package.sh checks it).
#
# Needs: cmake, ninja, g++, dpkg-dev (dpkg-deb, dpkg-shlibdeps,
# dpkg-buildflags, dpkg-architecture), binutils (strip), gzip. Run as any
# user: file ownership in the package is root:root (--root-owner-group).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/step-lib.sh
src=$PWD
out=$src/build/package
build=$out/build
native_arch=$(dpkg --print-architecture)
arch=$native_arch
case "${1:-}" in
  "") ;;
  --arch) [ $# -eq 2 ] && arch=$2 || { echo "usage: $0 [--arch ARCH]" >&2; exit 2; } ;;
  *) echo "usage: $0 [--arch ARCH]" >&2; exit 2 ;;
esac
cross=()
strip=strip
if [ "$arch" != "$native_arch" ]; then
  # dpkg-buildflags and dpkg-shlibdeps follow DEB_HOST_ARCH.
  export DEB_HOST_ARCH=$arch
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  [ -f "cmake/$triplet.cmake" ] || { echo "package: no cmake/$triplet.cmake for --arch $arch" >&2; exit 1; }
  cross=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake")
  strip=$triplet-strip
  build=$out/build-$arch
fi
root=$out/root
pkg=tavisk-app

version=$(sed -n 's/^project(tavisk-app VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project(tavisk-app VERSION ...) in CMakeLists.txt" >&2; exit 1; }
debversion="$version-${DEB_REVISION:-1}"
maintainer="tavisk-app maintainers <maintainers@users.noreply.c-seed-63443bda.example>"

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  [[ $SOURCE_DATE_EPOCH =~ ^[0-9]{1,11}$ ]] ||
    { echo "package: SOURCE_DATE_EPOCH is not a number of seconds: $SOURCE_DATE_EPOCH" >&2; exit 1; }
  epoch=$SOURCE_DATE_EPOCH
  epoch_from="SOURCE_DATE_EPOCH"
# Only this tree's own repository: a tree exported into a directory of
# another repository must not take that repository's date.
elif cdup=$(git rev-parse --show-cdup 2>/dev/null) && [ -z "$cdup" ] &&
  epoch=$(git log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
  epoch_from="the last commit"
else
  epoch=$(date +%s)
  epoch_from="the current time"
  echo "package: WARNING: no SOURCE_DATE_EPOCH and no git history here: the package is dated now," \
    "and another build of the same tree will differ in its dates; set SOURCE_DATE_EPOCH for a reproducible build" >&2
fi
export SOURCE_DATE_EPOCH=$epoch
echo "package: dated $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC') (SOURCE_DATE_EPOCH=$epoch, from $epoch_from)" >&2

# Debian's default build flags with every hardening feature (PIE, bindnow,
# fortify, stack protector); file-prefix-map keeps build paths out of the
# binaries.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

step "configuring the package build ($build)" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISK_TESTS=OFF "${cross[@]}" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
step "building tavisk-app and tavisk-call (release, hardened)" ninja -C "$build" ${NINJA_JOBS:+-j"$NINJA_JOBS"} tavisk-app tavisk-call

rm -rf "$root"
DESTDIR="$root" cmake --install "$build" >/dev/null
for bin in tavisk-app tavisk-call; do
  [ -x "$root/usr/bin/$bin" ] || { echo "package: cmake --install did not install usr/bin/$bin" >&2; exit 1; }
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$bin"
done
gzip -9n "$root"/usr/share/man/man1/*.1

doc=$root/usr/share/doc/$pkg
mkdir -p "$doc"
year=$(date -u -d "@$epoch" +%Y)
date_r=$(date -u -R -d "@$epoch")
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tavisk-app
Upstream-Contact: $maintainer

Files: *
Copyright: $year the tavisk-app authors
License: other
 The authors have not published licence terms for tavisk-app yet. Ask them
 (Upstream-Contact) before passing the programs on.
EOF
cat <<EOF | gzip -9n >"$doc/changelog.Debian.gz"
$pkg ($debversion) unstable; urgency=medium

  * Package tavisk-app and tavisk-call with their manual pages.

 -- $maintainer  $date_r
EOF

overrides=$root/usr/share/lintian/overrides
mkdir -p "$overrides"
cat >"$overrides/$pkg" <<EOF
# Not uploaded to Debian: there is no ITP bug to close.
$pkg: initial-upload-closes-no-bugs
EOF

# Linked libraries, as dpkg-shlibdeps sees them. It wants a debian/control
# beside it; an empty one in a scratch directory serves.
shlib_dir=$out/shlibdeps
rm -rf "$shlib_dir"
mkdir -p "$shlib_dir/debian"
: >"$shlib_dir/debian/control"
shlibs=$(cd "$shlib_dir" && dpkg-shlibdeps -O "$root/usr/bin/tavisk-app" "$root/usr/bin/tavisk-call" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlib_dir"
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# Opened with dlopen: libcurl.so.4 (CURLOPT_PROTOCOLS_STR needs 7.85) and
# libcrypto.so.3.
depends="$shlibs, libcurl4 (>= 7.85.0), libssl3 (>= 3.0.0)"

# Installed-Size as dpkg-gencontrol counts it: each file's size in KiB,
# rounded up, and 1 for each directory or link. du would count what the
# directories take on the file system the build runs on (4096 bytes on ext4,
# under 100 on a tmpfs), so two builds on two file systems would differ.
installed_size=$(find "$root/usr" -mindepth 1 -printf '%y %s\n' |
  awk '{ if ($1 == "f") kib += int(($2 + 1023) / 1024); else kib += 1 } END { print kib + 0 }')
mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<EOF
Package: $pkg
Version: $debversion
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Recommends: ca-certificates
Section: utils
Priority: optional
Description: adapter that serves the tavisk scanning tool on a Unix socket
 tavisk-app is the adapter that the lodray daemon starts for the app
 io.lodray.tavisk. It stages the backend tool tavisk (HTTP download,
 SHA-256 pin check, tar.gz unpack, install steps) and then offers it as
 JSON methods on a Unix-domain socket, running the tool once per request
 under a deadline. tavisk-call is a command-line client for that socket.
EOF
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" "$root/DEBIAN" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/*

deb=$out/${pkg}_${debversion}_${arch}.deb
rm -f "$out/${pkg}"_*_"$arch".deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: $deb"

if [ "${LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  # Warnings and errors fail the build; informational tags are shown.
  step "checking the package with lintian" lintian --fail-on error,warning --info "$deb"
fi
