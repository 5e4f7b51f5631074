#!/usr/bin/env bash
# Checks the Debian package of tavisk-app: builds it with scripts/package.sh
# (or takes the .deb given as the argument), then checks
#   - its files: the two binaries (stripped, mode 0755), the two manual pages
#     (gzip'd, rendering with man -l without a warning), the bash completion
#     of tavisk-call, the copyright file and the changelog, owned by root,
#     none dated after the changelog, and nothing else; beside it, the
#     -dbgsym package with the debugging symbols of both binaries (by
#     build id);
#   - its control fields: the version of debian/changelog, which project()
#     in CMakeLists.txt repeats, the architecture it was built for (this
#     machine's, or ARCH), and a Depends that names the package of every
#     library the binaries link and of every library they open with dlopen
#     (the sonames written in the binary: libcurl.so.4 and libcrypto.so.3),
#     but neither tar nor gzip (essential); ca-certificates recommended;
#   - that the binaries unpacked with dpkg -x into a scratch root start: the
#     unpacked tavisk-app listens on a socket in a temporary directory, the
#     unpacked tavisk-call gets the tavisk.help document from it, and SIGTERM
#     ends the adapter with status 0 and removes its socket;
#   - that the bash completion offers the methods of that help document,
#     no more and no fewer, and completes options and their values;
#   - when it built the package itself, that it is reproducible: the same
#     sources exported with git archive (scripts/export-sources.sh) into a
#     directory on another file system and built there by dpkg-buildpackage
#     alone, with SOURCE_DATE_EPOCH unset and the suite left out (nocheck),
#     give the same .deb and -dbgsym .deb, byte for byte. This second build
#     costs about as much as the first less the suite
#     (CHECK_PACKAGE_REPRO=0 skips it).
# Then it checks itself: a copy of the package whose Depends lacks libcurl4
# must fail the dependency check.
#
# With --arch ARCH (arm64) it builds and checks the package for ARCH
# (scripts/package.sh --arch ARCH) and runs its binaries under emulation,
# with qemu-user (qemu-aarch64-static) in front of them; the libraries of
# ARCH must be installed (scripts/package.sh --arch ARCH installs them, and
# scripts/cross-test.sh ARCH installs qemu-user).
#
# Usage: scripts/check-package.sh [--arch ARCH] [DEB]
# Exits with 1 when a check fails, naming each failure.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/step-lib.sh

built_here=0
arch=$(dpkg --print-architecture)
package_args=()
run=()
if [ "${1:-}" = --arch ] && [ $# -ge 2 ]; then
  if [ "$2" != "$arch" ]; then
    package_args=(--arch "$2")
    run=("qemu-$(dpkg-architecture -a"$2" -qDEB_HOST_GNU_CPU 2>/dev/null)-static")
  fi
  arch=$2
  shift 2
fi
if [ $# -ge 1 ]; then
  deb=$1
else
  step "building the package (scripts/package.sh ${package_args[*]})" scripts/package.sh "${package_args[@]}" ||
    { echo "check-package: scripts/package.sh failed" >&2; exit 1; }
  deb=build/package/tavisk-app_$(dpkg-parsechangelog -SVersion)_$arch.deb
  built_here=1
fi
[ -f "$deb" ] || { echo "check-package: no package: $deb" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavisk-check-package.XXXXXX") || exit 1
app_pid=""
again_mount=""
again_dirs=()
cleanup() {
  if [ -n "$app_pid" ]; then
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  [ -n "$again_mount" ] && umount "$again_mount"
  [ ${#again_dirs[@]} -eq 0 ] || rm -rf "${again_dirs[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() {
  echo "check-package: FAILED: $*" >&2
  failed=$((failed + 1))
}

# --- files ---------------------------------------------------------------
want_files="./usr/bin/tavisk-app
./usr/bin/tavisk-call
./usr/share/bash-completion/completions/tavisk-call
./usr/share/doc/tavisk-app/changelog.gz
./usr/share/doc/tavisk-app/copyright
./usr/share/man/man1/tavisk-app.1.gz
./usr/share/man/man1/tavisk-call.1.gz"
# dpkg-deb -c: mode owner/group size date time name
listing=$(dpkg-deb -c "$deb") || { echo "check-package: dpkg-deb -c failed" >&2; exit 1; }
got_files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[ "$got_files" = "$want_files" ] || fail "files differ from the expected list:
$(diff <(echo "$want_files") <(echo "$got_files"))"
awk '$2 != "root/root" {print "  " $6 " owned by " $2}' <<<"$listing" | grep . &&
  fail "files not owned by root/root"
for bin in tavisk-app tavisk-call; do
  grep -q -E "^-rwxr-xr-x .* \./usr/bin/$bin\$" <<<"$listing" || fail "usr/bin/$bin is not mode 0755"
done
# No file is dated after the changelog (SOURCE_DATE_EPOCH, which dpkg takes
# from it, clamps every newer time), whenever it was built.
changelog_time=$(date -u -d "$(dpkg-parsechangelog -SDate)" '+%Y-%m-%d %H:%M')
awk -v last="$changelog_time" '$4 " " $5 > last {print "  " $6 " dated " $4 " " $5}' <<<"$listing" | grep . &&
  fail "files dated after the changelog's date, $changelog_time"

root=$work/root
dpkg -x "$deb" "$root" || { echo "check-package: dpkg -x failed" >&2; exit 1; }
for bin in tavisk-app tavisk-call; do
  if readelf -S -W "$root/usr/bin/$bin" | grep -q -E '\.symtab|\.debug_'; then
    fail "usr/bin/$bin is not stripped"
  fi
done
for page in tavisk-app tavisk-call; do
  gz="$root/usr/share/man/man1/$page.1.gz"
  gzip -t "$gz" 2>/dev/null || { fail "$page.1.gz is not gzip data"; continue; }
  warnings=$(MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man --warnings -l "$gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page.1.gz warns: $warnings"
done

# The debugging symbols, by build id, in the -dbgsym package beside it.
dbgsym=$(dirname "$deb")/tavisk-app-dbgsym_$(dpkg-deb -f "$deb" Version)_${arch}.deb
if [ ! -f "$dbgsym" ]; then
  fail "no $dbgsym beside the package"
else
  dbg_listing=$(dpkg-deb -c "$dbgsym")
  for bin in tavisk-app tavisk-call; do
    id=$(readelf -n "$root/usr/bin/$bin" | sed -n 's/.*Build ID: *//p')
    [ -n "$id" ] || { fail "usr/bin/$bin has no build id"; continue; }
    grep -q -F "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$dbg_listing" ||
      fail "$(basename "$dbgsym") lacks the symbols of usr/bin/$bin (build id $id)"
  done
fi

# --- control fields ------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(dpkg-parsechangelog -SVersion)
[ "$(field Package)" = tavisk-app ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version (debian/changelog)"
grep -q -F "project(tavisk-app VERSION $version " CMakeLists.txt ||
  fail "project() in CMakeLists.txt does not say VERSION $version, as debian/changelog does"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture), not $arch"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Package names in Depends, one per line, alternatives included.
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/:.*//; s/[[:space:]]//g' | grep .)
grep -q -x -F ca-certificates <<<"$(field Recommends | tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g')" ||
  fail "ca-certificates is not recommended"
for essential in tar gzip; do
  grep -q -x -F "$essential" <<<"$dep_names" && fail "Depends names the essential package $essential"
done
# Every soname the binaries need: linked (NEEDED) and opened with dlopen
# (sonames written in the binary; the compiler may store such a string
# without a NUL between it and the text before it, so it is searched for
# inside the strings).
sonames=$(for bin in tavisk-app tavisk-call; do
  readelf -d -W "$root/usr/bin/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  strings -a "$root/usr/bin/$bin" | grep -o -E 'lib[A-Za-z0-9_+-]*\.so\.[0-9]+'
done | sort -u)
for want in libcurl.so.4 libcrypto.so.3 libc.so.6 libstdc++.so.6; do
  grep -q -x -F "$want" <<<"$sonames" || fail "the binaries do not name $want (is the list of sonames read right?)"
done
for so in $sonames; do
  owner=$(dpkg -S "*/$so" 2>/dev/null | grep -v '^diversion' | sed 's/[:,].*//' | sort -u)
  if [ -z "$owner" ]; then
    fail "no installed package holds $so, so its dependency cannot be checked"
    continue
  fi
  ok=0
  for p in $owner; do grep -q -x -F "$p" <<<"$dep_names" && ok=1; done
  [ "$ok" -eq 1 ] || fail "Depends lacks $(echo $owner) (for $so): $depends"
done

# --- the unpacked binaries run -------------------------------------------
app="$root/usr/bin/tavisk-app"
call="$root/usr/bin/tavisk-call"
"${run[@]}" "$app" --help >/dev/null 2>"$work/help.txt"
rc=$?
[ "$rc" -eq 0 ] && grep -q -e '-socket string' "$work/help.txt" || fail "tavisk-app --help: status $rc"
# No install.json in the working directory: nothing is staged, and the
# adapter listens at once.
mkdir "$work/run"
# Made before the adapter starts, so that the wait below never reads a log
# that its shell has not created yet.
: >"$work/app.log"
(cd "$work/run" && exec env -u APP "${run[@]}" "$app" --socket "$work/run/app.sock") 2>"$work/app.log" &
app_pid=$!
for ((i = 0; i < 200; i++)); do
  grep -q 'tavisk-app: listening on' "$work/app.log" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.05
done
if grep -q "tavisk-app: listening on $work/run/app.sock" "$work/app.log"; then
  rc=0
  "${run[@]}" "$call" --socket "$work/run/app.sock" --timeout 10s tavisk.help >"$work/help.json" 2>"$work/call.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "tavisk-call tavisk.help: status $rc: $(cat "$work/call.err")"
  for text in '"app":"io.lodray.tavisk"' '"version":"unknown"' '"method":"tavisk.exec"'; do
    grep -q -F "$text" "$work/help.json" || fail "the help document lacks $text"
  done
  kill -TERM "$app_pid"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "tavisk-app ended with status $status after SIGTERM"
  [ -e "$work/run/app.sock" ] && fail "tavisk-app left its socket behind"
else
  fail "the unpacked tavisk-app did not listen; its log: $(cat "$work/app.log")"
fi

# --- bash completion -----------------------------------------------------
# What the completion of tavisk-call offers for a command line (a trailing
# space starts a new word), one word per line, sorted.
completion=$root/usr/share/bash-completion/completions/tavisk-call
completeLine() {
  bash --norc --noprofile -c '
    . /usr/share/bash-completion/bash_completion || exit 1
    . "$1" || exit 1
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$2 COMP_POINT=${#2}
    _tavisk_call tavisk-call "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$1"
}
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  fail "bash-completion is not installed: cannot check the completion of tavisk-call"
elif [ -s "$work/help.json" ]; then
  methods=$(grep -o -E '"method":"[^"]*"' "$work/help.json" | sed 's/^"method":"//; s/"$//' | sort -u)
  [ -n "$methods" ] || fail "no methods in the help document"
  got=$(completeLine "tavisk-call --socket s ")
  [ "$got" = "$methods" ] || fail "the completion's methods differ from the help document's:
$(diff <(echo "$methods") <(echo "$got"))"
  mkdir -p "$work/complete/sockets"
  : >"$work/complete/plain"
  # line | what it must offer (space-separated)
  while IFS='|' read -r line want; do
    got=$(completeLine "$line" | tr '\n' ' ')
    [ "${got% }" = "$want" ] || fail "completing '$line' offers '${got% }', not '$want'"
  done <<CASES
tavisk-call --ti|--timeout
tavisk-call --socket s --pretty tavisk.h|tavisk.help
tavisk-call --socket s tavisk.exec |-
tavisk-call --socket s tavisk.exec - |
tavisk-call --timeout 2s --socket s -- tavisk.st|tavisk.status
tavisk-call --repeat |
tavisk-call --timeout 9|90s
tavisk-call --socket $work/complete/|$work/complete/sockets
CASES
fi

# --- reproducible --------------------------------------------------------
# What differs between two packages, for the failure message.
debDifference() {
  local a=$1 b=$2
  diff <(dpkg-deb -f "$a") <(dpkg-deb -f "$b")
  diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b")
  diff <(dpkg-deb --ctrl-tarfile "$a" | tar -xOf - ./md5sums) <(dpkg-deb --ctrl-tarfile "$b" | tar -xOf - ./md5sums)
}

# A directory for the second build on another file system than the first
# one's, so that nothing of the file system (a directory's size, the order
# of a listing, a time's precision) can reach the package unnoticed: a tmpfs
# of its own where this user may mount one (and the first build is not on
# one), else a scratch directory on the
# first of TMPDIR, /dev/shm, /tmp and /var/tmp that lies on another file
# system, else (with a warning) one beside the first build. Sets `again`.
otherFileSystemDir() {
  local dir=$work/again here base
  mkdir -p "$dir"
  here=$(stat -f -c %T . 2>/dev/null)
  if [ "$here" != tmpfs ] && [ "$(id -u)" -eq 0 ] &&
    mount -t tmpfs -o size=2g,mode=0700 tavisk-check-package "$dir" 2>/dev/null; then
    again_mount=$dir
    echo "check-package: the second build runs on a tmpfs mounted at $dir" >&2
    again=$dir
    return
  fi
  for base in "${TMPDIR:-}" /dev/shm /tmp /var/tmp; do
    [ -n "$base" ] && [ -d "$base" ] && [ -w "$base" ] || continue
    [ "$(stat -f -c %T "$base" 2>/dev/null)" != "$here" ] || continue
    dir=$(mktemp -d "$base/tavisk-check-package-again.XXXXXX") || continue
    again_dirs+=("$dir")
    echo "check-package: the second build runs on $(stat -f -c %T "$base") ($dir), the first on $here" >&2
    again=$dir
    return
  done
  echo "check-package: WARNING: no other file system to build on; the second build runs on $here too" >&2
  again=$work/again
}

# dpkg-buildpackage alone in the exported tree: the date comes from its
# debian/changelog, nothing from this tree or this environment.
buildAgain() {
  local tree=$1 args=(-us -uc -b)
  [ "$arch" = "$(dpkg --print-architecture)" ] || args=(-a "$arch" -Pcross,nocheck -us -uc -b)
  env -C "$tree" -u SOURCE_DATE_EPOCH DEB_BUILD_OPTIONS="nocheck parallel=${NINJA_JOBS:-$(nproc)}" \
    dpkg-buildpackage "${args[@]}" >"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log" >&2; return 1; }
}

if [ "$built_here" -eq 1 ] && [ "${CHECK_PACKAGE_REPRO:-1}" != 0 ]; then
  otherFileSystemDir
  tree=$again/tavisk-app-$version
  if ! scripts/export-sources.sh "$tree"; then
    fail "could not export the sources into $tree"
  elif [ -d "$tree/.git" ]; then
    fail "the export $tree holds .git"
  elif ! step "building the package again in $tree (dpkg-buildpackage, SOURCE_DATE_EPOCH unset)" buildAgain "$tree"; then
    fail "the second build, in $tree, failed (its output is above)"
  else
    for built in "$deb" "$dbgsym"; do
      other=$again/$(basename "$built")
      if cmp -s "$built" "$other"; then
        echo "check-package: the build in another directory gave the same $(basename "$built"), byte for byte" >&2
      else
        why=$(debDifference "$built" "$other" 2>&1)
        fail "two builds of the same sources in two directories differ: $(basename "$built"): ${why:-in the archive headers, not in a file}"
      fi
    done
  fi
fi

# --- the check itself ----------------------------------------------------
# A package that forgets libcurl4 must not pass the dependency check.
if [ -z "${CHECK_PACKAGE_INNER:-}" ]; then
  bad="$work/bad"
  dpkg-deb -R "$deb" "$bad" &&
    sed -i 's/, *libcurl4[^,]*//; s/^Depends: *libcurl4[^,]*, */Depends: /' "$bad/DEBIAN/control" &&
    dpkg-deb --root-owner-group --build "$bad" "$work/bad.deb" >/dev/null
  if grep -q libcurl4 "$bad/DEBIAN/control"; then
    fail "could not take libcurl4 out of a copy of the package"
  elif CHECK_PACKAGE_INNER=1 scripts/check-package.sh --arch "$arch" "$work/bad.deb" >"$work/bad.log" 2>&1; then
    fail "a package without libcurl4 in Depends passed the check"
  elif ! grep -q 'Depends lacks libcurl4 (for libcurl.so.4)' "$work/bad.log"; then
    fail "a package without libcurl4 failed for another reason: $(cat "$work/bad.log")"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "check-package: $failed check(s) failed for $deb" >&2
  exit 1
fi
echo "check-package: $deb: files, dependencies, manual pages, completion and a tavisk.help round trip are as expected"
