#!/usr/bin/env bash
# Fault injection: runs the release tavisk-app with an LD_PRELOAD shim
# (tests/fault/fault_shim.c) that makes the Nth call of one libc function
# fail with one errno, and checks that every such failure is handled as a
# failure: a right reply or a clear err reply, a dated fatal line at
# start-up, never a success in disguise, a crash, a hang or a leak.
#
# Scenarios (FAULT_SCENARIOS picks some):
#   start    start-up without a manifest (APP is an empty directory, the
#            stand-in backend tests/fault/bin/tavisk comes from PATH), then
#            tavisk.help and tavisk.version; calls counted from exec
#   calls    the same start, then mixed calls: help, version, exec with
#            200 KiB of standard input, exec with 349 KB of output, a status
#            64, two err replies; calls counted once the adapter listens
#            (the shim's arm file is created then)
#   staging  the example backend's archive staged from a file server on
#            127.0.0.1, then help and version
#   refusal  an archive with an absolute member name, which start-up must
#            refuse
# A clean run of each scenario (the shim only counting) gives the right
# replies, the adapter's descriptors, threads and children after the calls,
# and each function's call count. Then, per function and errno, the runs
# fail call N for N from 1 to that count (at most FAULT_CAP, 200, of them,
# evenly spread; the deep sweep also a little beyond it, since calls that
# depend on timing vary by a few), and each run is classified
# (scripts/fault_inject.py says how):
#   OK     a right reply, a clear err reply, or a dated fatal line at
#          start-up with a nonzero exit
#   CRASH  death by a signal or a sanitizer report
#   HANG   a bound passed (15 s to listen, 10 s per call, 5 s after SIGTERM)
#   LEAK   descriptors, threads or children above the clean run's after the
#          calls, or a temporary download left behind silently
#   WRONG  a success with wrong content, exit 0 or listening after a failed
#          staging, staged files that do not match the pin, a dropped
#          connection with nothing logged, the service ended by EINTR,
#          EAGAIN or exhaustion
# The output is the list of runs that were not OK, the matrix (runs per
# scenario, function and errno, how many fired, and each class) and, last,
# "N runs: OK a, CRASH b, HANG c, LEAK d, WRONG e". Each run that was not OK
# leaves its command, the adapter's log, the site of the fault (a backtrace)
# and the calls under build/fault/SCENARIO-FUNCTION-ERRNO-nN/.
#
# The default is a slice of the first FAULT_PER_PAIR (4) call numbers of
# every function and errno: 1 to 3 minutes on 2 cores. Alone it is
# informative: the exit status is 0 whatever the runs found, unless
# FAULT_STRICT=1, with which any run that is not OK makes it 1; the test
# command (scripts/test.sh) runs the slice strict. A setup failure (build, clean run) is exit 2.
#
#   scripts/fault-inject.sh                         the default slice
#   FAULT_SECONDS=900 scripts/fault-inject.sh       the deep sweep for 15 min
#   FAULT_ONLY=calls:write:EIO:12 scripts/fault-inject.sh   one run again
#   FAULT_SCENARIOS="calls" FAULT_FUNCS="read write" scripts/fault-inject.sh
#   FAULT_JOBS=1 ...                                runs one at a time
#
# The build is build/release-fi (CMAKE_BUILD_TYPE=Release): the sanitizer
# runtimes interpose the same functions as the shim. Every adapter, backend
# and client started here is ended by its pid (adapters with their process
# group) when the script ends, Ctrl-C included; the file server is a thread
# of the driver. NINJA_JOBS, when set, is passed to ninja as -j.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/step-lib.sh
build=build/release-fi
step "configuring the fault-injection build ($build)" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISK_TESTS=ON >/dev/null
step "building tavisk-app, tavisk-call and the fault shim (release, $build)" \
  ninja -C "$build" ${NINJA_JOBS:+-j"$NINJA_JOBS"} tavisk-app tavisk-call tavisk_fault_shim
mkdir -p build/fault
exec python3 scripts/fault_inject.py --repo "$PWD" --build "$PWD/$build" --out "$PWD/build/fault"
