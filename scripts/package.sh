#!/usr/bin/env bash
# Builds the Debian package of tavisk-app with Debian's own tools, from an
# exported copy of the sources, into build/package/:
#
#   scripts/package.sh               dpkg-buildpackage -us -uc
#                                    (source and binaries for this machine)
#   scripts/package.sh --arch arm64  dpkg-buildpackage -a arm64 -Pcross,nocheck -us -uc -b
#
# which give build/package/tavisk-app_VERSION_ARCH.deb, its
# tavisk-app-dbgsym_VERSION_ARCH.deb and the .changes (with the native
# build, the source package too). The packaging is debian/ (dh with CMake
# and Ninja); the unit suite runs in the build unless DEB_BUILD_OPTIONS
# holds nocheck.
#
# The export, build/package/tavisk-app-VERSION (-ARCH for another
# architecture), holds the files git tracks
# and those it does not ignore, as they stand (edits included):
# scripts/export-sources.sh writes it with git archive.
# dpkg-buildpackage puts what it makes beside the tree it builds, so the
# export keeps it inside build/. The package's date is the changelog's
# (dpkg sets SOURCE_DATE_EPOCH from debian/changelog), so any copy of the
# same sources builds the same package.
#
# First it installs what the build lacks, naming the packages: for another
# architecture, that architecture is added to dpkg (multiarch) and apt-get
# build-dep -a ARCH installs the cross compiler and the ARCH libraries.
#
# NINJA_JOBS, when set, is the number of parallel jobs (default: the
# number of cores). lintian --pedantic (when installed) checks the
# .changes, and any tag that is not overridden fails this script; LINTIAN=0
# skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/step-lib.sh
src=$PWD
out=$src/build/package
native_arch=$(dpkg --print-architecture)
arch=$native_arch
case "${1:-}" in
  "") ;;
  --arch) [ $# -eq 2 ] && arch=$2 || { echo "usage: $0 [--arch ARCH]" >&2; exit 2; } ;;
  *) echo "usage: $0 [--arch ARCH]" >&2; exit 2 ;;
esac

version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
tree=$out/tavisk-app-$version
# A tree of its own for another architecture, so that the two builds can
# run side by side.
[ "$arch" = "$native_arch" ] || tree=$tree-$arch

# Build dependencies, from debian/control.
profiles=()
# --post-clean: the build trees go once the packages are made.
build_args=(-us -uc --post-clean)
if [ "$arch" != "$native_arch" ]; then
  profiles=(-Pcross,nocheck)
  build_args=(-a "$arch" -Pcross,nocheck -us -uc -b --post-clean)
elif [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then
  profiles=(-Pnocheck)
fi
host=()
[ "$arch" = "$native_arch" ] || host=(-a "$arch")
# dpkg-checkbuilddeps leaves out the compiler (build-essential, or for
# another architecture crossbuild-essential-ARCH).
essential=build-essential
[ "$arch" = "$native_arch" ] || essential=crossbuild-essential-$arch
unmet=() essential_missing=0
if ! dpkg-query -W -f='${Status}' "$essential" 2>/dev/null | grep -q "install ok installed"; then
  unmet+=("$essential")
  essential_missing=1
fi
if ! more=$(dpkg-checkbuilddeps "${host[@]}" "${profiles[@]}" 2>&1); then
  unmet+=("${more#dpkg-checkbuilddeps: error: Unmet build dependencies: }")
fi
if [ ${#unmet[@]} -ne 0 ]; then
  for_arch=""
  [ "$arch" = "$native_arch" ] || for_arch=" (for an $arch build)"
  echo "package: missing build dependencies$for_arch: ${unmet[*]}" >&2
  if [ "$arch" != "$native_arch" ] && ! dpkg --print-foreign-architectures | grep -q -x "$arch"; then
    echo "package: adding the architecture $arch to dpkg (multiarch)" >&2
    if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture "$arch"; else sudo dpkg --add-architecture "$arch"; fi
  fi
  step "package: updating the package lists (apt-get update)" apt_get update -qq
  step "package: installing the build dependencies (apt-get build-dep ${host[*]} ${profiles[*]} ./)" \
    apt_get build-dep -y -qq "${host[@]}" "${profiles[@]}" ./
  [ "$essential_missing" -eq 0 ] || step "package: installing $essential" apt_get install -y -qq "$essential"
fi

rm -rf "$tree"
rm -f "$out"/tavisk-app*_"$version"_"$arch".*
[ "$arch" != "$native_arch" ] || rm -f "$out"/tavisk-app_"$version".*
step "exporting the sources ($tree)" scripts/export-sources.sh "$tree"

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${NINJA_JOBS:-$(nproc)}"
# The whole log goes to build/package/build-ARCH.log; shown are the
# debhelper steps as they start, the suite's result and any error.
log=$out/build-$arch.log
build() {
  env -C "$tree" dpkg-buildpackage "${build_args[@]}" 2>&1 | tee "$log" |
    { grep --line-buffered -E '^   (dh_|debian/rules)|tests passed|tests failed|(^|: )(fatal )?error:|Error [0-9]|^dpkg-buildpackage: info: (source|binary)' >&2 || true; }
  return "${PIPESTATUS[0]}"
}
step "dpkg-buildpackage ${build_args[*]} (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)" build ||
  { tail -n 40 "$log" >&2; echo "package: the build failed; its log: $log" >&2; exit 1; }

deb=$out/tavisk-app_${version}_$arch.deb
[ -f "$deb" ] || { echo "package: dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "package: $deb" >&2

if [ "${LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  changes=$out/tavisk-app_${version}_$arch.changes
  # Every tag that is shown fails the build, the pedantic ones too; the
  # overrides in debian/ say why each of theirs is there.
  lint() {
    lintian --pedantic --fail-on error,warning,info,pedantic "$changes" 2>&1 |
      { grep -v '^running with root privileges is not recommended!$' || true; }
    return "${PIPESTATUS[0]}"
  }
  step "checking the package with lintian --pedantic" lint
fi
