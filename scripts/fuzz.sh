#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/fuzz) and runs each for FUZZ_SECONDS
# seconds (default 60) on a working copy of its seed corpus. Fails when any
# target finds a crash, a leak, a timeout or a broken property; the input
# that did it is kept under build/fuzz/artifacts/<target>/.
#   FUZZ_SECONDS=300 scripts/fuzz.sh            every target, 5 minutes each
#   FUZZ_TARGETS="json frame" scripts/fuzz.sh    some of them
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"frame json payload argv manifest tar_listing cli"}
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVISK_FUZZ=ON -DTAVISK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS" \
  >/dev/null
ninja -C "$build" $(for t in $targets; do echo "fuzz_$t"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in $targets; do
  work="$build/corpus-work/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  # The committed seeds join what earlier runs found; they are never written.
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  log="$build/fuzz-$t.log"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" >"$log" 2>&1; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s)"
  else
    echo "fuzz $t: FAILED (log: $log)"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
