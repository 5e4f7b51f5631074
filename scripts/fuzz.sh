#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/fuzz) and runs each for FUZZ_SECONDS
# seconds (default 60) on a working copy of its seed corpus. Fails when any
# target finds a crash, a leak, a timeout or a broken property; the input
# that did it is kept under build/fuzz/artifacts/<target>/.
#   FUZZ_SECONDS=20 scripts/fuzz.sh             the short run of the test command
#   FUZZ_SECONDS=300 scripts/fuzz.sh            deep: every target, 5 minutes each
#   FUZZ_TARGETS="json frame" scripts/fuzz.sh    some of them
#   FUZZ_JOBS=1 scripts/fuzz.sh                  one target at a time
# Targets run FUZZ_JOBS at a time (default: the number of cores, at most 2).
# Per target it prints executions, executions per second, coverage (cov:
# and ft: of libFuzzer's final stats) and the findings. A target's extra
# libFuzzer flags (such as -max_len) live in fuzz/<target>.options.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"frame json json_depth payload argv manifest tar_listing cli request_loop call_args call_reply http_head url paths app_version lookpath"}
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt 2 ] && jobs=2
[ "$jobs" -lt 1 ] && jobs=1
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVISK_FUZZ=ON -DTAVISK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS" \
  >/dev/null
ninja -C "$build" $(for t in $targets; do echo "fuzz_$t"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its summary goes to $build/fuzz-<target>.summary and its
# status to $build/fuzz-<target>.status.
run_one() {
  local t=$1
  local work="$build/corpus-work/$t"
  local artifacts="$build/artifacts/$t/"
  local log="$build/fuzz-$t.log"
  mkdir -p "$work" "$artifacts"
  # The committed seeds join what earlier runs found; they are never written.
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  local opts=()
  if [ -f "fuzz/$t.options" ]; then read -r -a opts <"fuzz/$t.options"; fi
  local status=ok
  local stamp="$build/fuzz-$t.start"
  : >"$stamp"
  if ! "$build/fuzz/fuzz_$t" "${opts[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" >"$log" 2>&1; then
    status=FAILED
  fi
  local runs cov ft findings
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
  findings=$(find "$artifacts" -type f -newer "$stamp" | wc -l)
  printf 'fuzz %-12s %-6s %10s runs in %ss (%s/s)  cov: %s ft: %s  findings: %s\n' "$t" "$status" "${runs:-0}" \
    "$seconds" "$(( ${runs:-0} / seconds ))" "$cov" "$ft" "$findings" >"$build/fuzz-$t.summary"
  echo "$status" >"$build/fuzz-$t.status"
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=()
for t in $targets; do
  cat "$build/fuzz-$t.summary"
  if [ "$(cat "$build/fuzz-$t.status")" != ok ]; then
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  echo "--- fuzz $t (log: $build/fuzz-$t.log)"
  tail -n 40 "$build/fuzz-$t.log"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
