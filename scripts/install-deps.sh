#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test tavisk-app.
# Idempotent; quiet when everything is present.
set -euo pipefail
# The package build (scripts/package.sh, dpkg-buildpackage) needs dpkg-dev,
# debhelper and bash-completion (dh_bash-completion; the package check runs
# the completion too), the package check binutils, man-db and groff-base;
# the manual-page test needs man-db and groff-base; the staging test that
# checks the order of syncs and the marker needs strace; scripts/lint.sh
# needs clang-format and clang-tidy (these give clang-format-14 and
# clang-tidy-14, and the unversioned names as links). lintian is left out
# (over 140 more packages): scripts/package.sh runs it when it is installed.
pkgs=(build-essential cmake ninja-build clang libclang-rt-14-dev libcurl4-openssl-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev tar gzip openssl curl ca-certificates procps python3
      dpkg-dev debhelper bash-completion binutils man-db groff-base strace
      clang-format clang-tidy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
. "$(dirname "$0")/step-lib.sh"
# On a fresh Debian 12 this is about 165 packages with their dependencies
# (the compilers, clang for the fuzzers, the test libraries).
echo "install-deps: ${#missing[@]} Debian package(s) missing: ${missing[*]}" >&2
step "install-deps: updating the package lists (apt-get update)" apt_get update -qq
step "install-deps: installing them and their dependencies (apt-get install; a few minutes on a fresh machine)" \
  apt_get install -y -qq "${missing[@]}"
