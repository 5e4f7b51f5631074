#!/usr/bin/env bash
# Builds the unit suite for another processor with Debian's cross compiler
# and runs it on this machine under emulation:
#
#   scripts/cross-test.sh arm64 [SUITE_ARGS...]
#
# 1. Installs what is missing, as scripts/install-deps.sh does (one apt-get
#    update, then apt-get install; quiet when everything is present): the
#    cross compiler g++-aarch64-linux-gnu, qemu-user-static, and the arm64
#    development packages beside the native ones (dpkg --add-architecture
#    arm64; libcurl4-openssl-dev:arm64, libssl-dev:arm64, libgtest-dev:arm64,
#    libgmock-dev:arm64, and libstdc++6:arm64, which the programs load at run
#    time: the cross compiler's copy is not on the arm64 loader's path).
# 2. Configures build/cross-arm64 with cmake/aarch64-linux-gnu.cmake, a debug
#    build without sanitizers (they do not run under qemu-user), and builds
#    the suite, tavisk-app and tavisk-call.
# 3. Lets the kernel run arm64 programs through qemu: mounts binfmt_misc and
#    registers the handler of /usr/lib/binfmt.d/qemu-aarch64.conf unless it is
#    there already. It stays registered until the machine restarts. The suite
#    needs it: it starts the arm64 adapter and re-executes itself as a fake
#    backend. Where the handler cannot be registered (a container without
#    the right to), the suite runs with qemu-aarch64-static in front of it,
#    and the tests that start an arm64 program fail.
# 4. Runs the suite, less the tests listed in `excluded` below; SUITE_ARGS go
#    to it (--gtest_filter=... there replaces the list).
#
# NINJA_JOBS, when set, is the number of parallel build jobs (default: the
# number of cores). Exits with the suite's status. Needs root, or sudo, for
# steps 1 and 3.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/step-lib.sh

if [ $# -lt 1 ]; then
  echo "usage: $0 arm64 [SUITE_ARGS...]" >&2
  exit 2
fi
arch=$1
shift
case $arch in
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 ;;
  *) echo "cross-test: unknown architecture $arch (known: arm64)" >&2; exit 2 ;;
esac
build=build/cross-$arch
jobs=${NINJA_JOBS:-$(nproc)}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Tests that cannot work under qemu-user (seen with Debian 12's qemu 7.2),
# each with its reason; the rest of the suite runs unchanged.
excluded=(
  # qemu-user runs the spawn's clone(CLONE_VM | CLONE_VFORK) as a plain fork:
  # an exec that fails in the child (missing file, no exec bit, a directory)
  # is not reported back, the start succeeds and the child exits with 127.
  # The argument bomb's reply comes from execve refusing a vector too long
  # (E2BIG), such a failed exec: under qemu-user it is an exit with 127.
  "RunnerTest.RunFailures"
  "RunProcessTest.SpawnFailures"
  "ArgumentBombTest.RefusedWithTheStartsReplyInBoundedMemory"
  # For the same reason the child's report of the step that failed (written
  # into memory it shares with the parent) never reaches the parent: every
  # start through the failing seam looks like a success.
  "SpawnTest.EachFailedStepNamesItsCallAndLeavesNothing"
  # They find the thread blocked in a call through /proc/TID/syscall, which
  # shows the host's (x86-64) call numbers under qemu-user; the probe waits
  # 20 s each time and the write test probes hundreds of times.
  "WriteAll.WholeBufferThroughShortWritesAndSignals"
  "ReadFile.RetriesOpenAndReadInterruptedBySignals"
  # qemu-user starts threads of its own: under the test's thread limit qemu
  # itself aborts ("qemu_thread_create: Resource temporarily unavailable")
  # before the adapter can report its failure.
  "ExhaustionTest.NoThreadAtStartUpIsAFatalLine"
  # It bounds the adapter's resident memory, and qemu's translated code and
  # its own buffers add about 100 MiB to it.
  "ExhaustionTest.HalfSentFramesHoldNoUnsentMemory"
)

install_missing() {
  local pkgs=(cmake ninja-build pkg-config tar gzip openssl binutils "g++-$triplet" qemu-user-static
              "libcurl4-openssl-dev:$arch" "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch"
              "libstdc++6:$arch")
  local missing=() p
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "cross-test: installing ${#missing[@]} Debian package(s) and their dependencies: ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -q -x "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}"
}

configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triplet.cmake" >/dev/null
}

# Returns 0 when the kernel starts an arm64 program through qemu.
binfmt_ready() {
  "$build/tavisk-app" --help >/dev/null 2>&1
}

register_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-$qemu.conf
  binfmt_ready && return 0
  if [ ! -e "$dir/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$dir" || return 1
  fi
  if [ -e "$dir/qemu-$qemu" ]; then
    # Present but disabled.
    echo 1 | $SUDO tee "$dir/qemu-$qemu" >/dev/null || return 1
  else
    sed -n '/^:/p' "$conf" | head -n 1 | $SUDO tee "$dir/register" >/dev/null || return 1
  fi
  binfmt_ready
}

step "installing the $arch cross compiler, qemu-user and $arch libraries" install_missing
step "configuring $build" configure
step "building the $arch suite ($build)" ninja -C "$build" -j"$jobs" tavisk_tests tavisk-app tavisk-call

runner=()
if ! register_binfmt; then
  echo "cross-test: the kernel cannot run $arch programs through qemu (binfmt_misc): running the suite" \
    "with qemu-$qemu-static in front of it; tests that start an $arch program fail" >&2
  runner=("qemu-$qemu-static")
  export QEMU_LD_PREFIX=/usr/$triplet
fi

filter=()
if [ ${#excluded[@]} -gt 0 ]; then
  filter=("--gtest_filter=-$(IFS=:; echo "${excluded[*]}")")
fi
# The example app that the demo test stages is packaged for the adapter's
# processor, not this machine's.
export EXAMPLE_ARCH=$arch
step "running the $arch suite under emulation" "${runner[@]}" "$build/tavisk_tests" --gtest_brief=1 "${filter[@]}" "$@"
