#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/fuzz) and runs each for FUZZ_SECONDS
# seconds (default 60) on a working copy of its seed corpus. Fails when any
# target finds a crash, a leak, a timeout or a broken property; the input
# that did it is kept under build/fuzz/artifacts/<target>/.
#   FUZZ_SECONDS=10 scripts/fuzz.sh             the short run of the test command
#   FUZZ_SECONDS=300 scripts/fuzz.sh            deep: every target, 5 minutes each
#   FUZZ_TARGETS="json frame" scripts/fuzz.sh    some of them
#   FUZZ_WORKERS=1 scripts/fuzz.sh               one process per target
# Targets run one after another, each on FUZZ_WORKERS processes (default:
# the number of cores, at most 2; a number given is taken as it is, at
# least 1) that share its corpus, each pinned to a core of its own (more
# workers than cores share them round the cores): a target whose input
# hands work between threads (the request loop) then switches threads on
# one core instead of waking another.
# Per target it prints executions (all workers together), executions per
# second, coverage (cov: and ft: of libFuzzer's final stats, the highest of
# the workers) and the findings. A target's extra libFuzzer flags (such as
# -max_len) live in fuzz/<target>.options.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# Every fuzz/<target>_fuzzer.cc by default, so that a new target is run
# without being listed here too.
targets=${FUZZ_TARGETS:-$(cd fuzz && ls -- *_fuzzer.cc | sed 's/_fuzzer\.cc$//' | tr '\n' ' ')}
if [ -n "${FUZZ_WORKERS:-}" ]; then
  [[ $FUZZ_WORKERS =~ ^[0-9]+$ ]] || { echo "fuzz: FUZZ_WORKERS is not a number: $FUZZ_WORKERS" >&2; exit 2; }
  workers=$FUZZ_WORKERS
else
  workers=$(nproc)
  [ "$workers" -gt 2 ] && workers=2
fi
[ "$workers" -lt 1 ] && workers=1
cores=$(nproc)
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVISK_FUZZ=ON -DTAVISK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS" \
  >/dev/null
ninja -C "$build" $(for t in $targets; do echo "fuzz_$t"; done)

# A 64 MiB quarantine (256 by default) keeps freed memory poisoned long
# enough for one input while it costs less to recycle.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target on its workers; its summary goes to
# $build/fuzz-<target>.summary and its status to $build/fuzz-<target>.status.
run_one() {
  local t=$1
  local work="$build/corpus-work/$t"
  local artifacts="$build/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  # The committed seeds join what earlier runs found; they are never written.
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  local opts=()
  if [ -f "fuzz/$t.options" ]; then read -r -a opts <"fuzz/$t.options"; fi
  local stamp="$build/fuzz-$t.start"
  : >"$stamp"
  rm -f "$build/fuzz-$t".*.log
  local pids=() w
  for ((w = 0; w < workers; w++)); do
    local pin=()
    if command -v taskset >/dev/null; then pin=(taskset -c $((w % cores))); fi
    "${pin[@]}" "$build/fuzz/fuzz_$t" "${opts[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" >"$build/fuzz-$t.$w.log" 2>&1 &
    pids+=($!)
  done
  local status=ok runs=0 cov=0 ft=0 n c f
  for ((w = 0; w < workers; w++)); do
    wait "${pids[$w]}" || status=FAILED
    local log="$build/fuzz-$t.$w.log"
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    c=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo 0)
    f=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo 0)
    runs=$((runs + ${n:-0}))
    [ "${c:-0}" -gt "$cov" ] && cov=$c
    [ "${f:-0}" -gt "$ft" ] && ft=$f
  done
  local findings
  findings=$(find "$artifacts" -type f -newer "$stamp" | wc -l)
  printf 'fuzz %-12s %-6s %10s runs in %ss (%s/s)  cov: %s ft: %s  findings: %s\n' "$t" "$status" "$runs" \
    "$seconds" "$((runs / seconds))" "$cov" "$ft" "$findings" | tee "$build/fuzz-$t.summary"
  echo "$status" >"$build/fuzz-$t.status"
}

for t in $targets; do
  run_one "$t"
done

failed=()
for t in $targets; do
  if [ "$(cat "$build/fuzz-$t.status")" != ok ]; then
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  for log in "$build/fuzz-$t".*.log; do
    if grep -q 'stat::number_of_executed_units' "$log" && ! grep -q -e '==ERROR' -e 'property failed' "$log"; then
      continue
    fi
    echo "--- fuzz $t (log: $log)"
    tail -n 40 "$log"
  done
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
