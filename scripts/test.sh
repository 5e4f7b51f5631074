#!/usr/bin/env bash
# The full test suite: installs what is missing, builds the debug build with
# AddressSanitizer + UndefinedBehaviorSanitizer and runs every test, then runs
# the concurrency tests again under ThreadSanitizer, runs each fuzzer
# briefly, and last builds the Debian package and checks it
# (scripts/check-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVISK_SANITIZE=address >/dev/null
ninja -C build/asan -j"$jobs" tavisk_tests tavisk-app
build/asan/tavisk_tests --gtest_brief=1

# The same suite's concurrency tests under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVISK_SANITIZE=thread >/dev/null
ninja -C build/tsan -j"$jobs" tavisk_tests tavisk-app
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  build/tsan/tavisk_tests --gtest_brief=1 --gtest_filter='*Concurren*:*Parallel*:*Load*'

# A short run of every fuzzer, when they are built.
if [ -x scripts/fuzz.sh ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-10} scripts/fuzz.sh
fi
# The Debian package: its files, dependencies and manual pages, and a
# tavisk.help round trip between the binaries unpacked from it.
scripts/check-package.sh
echo "all tests passed"
