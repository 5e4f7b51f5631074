#!/usr/bin/env bash
# The full test suite: installs what is missing, checks the layout of src/
# with clang-format, builds the debug build with AddressSanitizer +
# UndefinedBehaviorSanitizer, runs clang-tidy on src/ as that build compiles
# it (both through scripts/lint.sh) and runs every test, then runs
# the concurrency tests again under ThreadSanitizer, runs each fuzzer
# briefly, runs a sampled slice of the fault injection (strict: any run that
# is not OK fails it), and last builds the Debian package and checks it
# (scripts/check-package.sh). With CROSS=1 it then builds the suite for
# arm64 and runs it under emulation (scripts/cross-test.sh arm64), and
# builds and checks the arm64 package (scripts/check-package.sh --arch arm64).
#
# Every stage runs even when an earlier one failed (a build that fails ends
# the run). Each test, each fuzz target, the clang-format and the clang-tidy
# check, the fault-injection slice and the package check count once;
# the output ends with the names of whatever failed and the line
# "N passed, M failed". The exit status is 0 only when M is 0.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/step-lib.sh
jobs=$(nproc)

passed=0
failures=()
summary() {
  if [ ${#failures[@]} -eq 0 ]; then
    echo "all tests passed"
  else
    echo "failed:"
    printf '  %s\n' "${failures[@]}"
  fi
  echo "$passed passed, ${#failures[@]} failed"
}
abort() {
  failures+=("$1")
  summary
  exit 1
}

# Quiet when nothing is missing; otherwise it announces and times its steps.
scripts/install-deps.sh || abort "install-deps"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Builds one sanitizer configuration of the suite and the adapter.
build_suite() {
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVISK_SANITIZE="$2" >/dev/null &&
    ninja -C "build/$1" -j"$jobs" tavisk_tests tavisk-app
}

# Runs a GoogleTest binary with a JSON report and counts its tests; a run
# that ends without its report (a sanitizer abort, a crash) counts once as
# failed under its label.
run_gtest() {
  local label=$1 bin=$2
  shift 2
  local report="$bin.report.json"
  rm -f "$report"
  "$bin" --gtest_brief=1 --gtest_output="json:$report" "$@"
  count_report "$label" "$report" $?
}

# Counts the tests of a GoogleTest JSON report; `rc` is the run's status.
count_report() {
  local label=$1 report=$2 rc=$3
  if [ ! -s "$report" ]; then
    failures+=("$label: ended with status $rc before its report")
    return
  fi
  local line
  while IFS= read -r line; do
    case $line in
      "passed "*) passed=$((passed + ${line#passed })) ;;
      "failed "*) failures+=("$label: ${line#failed }") ;;
    esac
  done < <(python3 - "$report" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
ok = 0
for suite in report.get("testsuites", []):
    for t in suite.get("testsuite", []):
        if t.get("result", "COMPLETED") != "COMPLETED" or t.get("status") != "RUN":
            continue
        if t.get("failures"):
            print("failed %s.%s" % (suite["name"], t["name"]))
        else:
            ok += 1
print("passed %d" % ok)
EOF
  )
  if [ "$rc" -ne 0 ] && ! printf '%s\n' "${failures[@]}" | grep -q "^$label: "; then
    failures+=("$label: exited with status $rc with no failed test")
  fi
}

# The layout of src/ as .clang-format has it (counts once).
if step "checking the layout of src/ (clang-format)" scripts/lint.sh format; then
  passed=$((passed + 1))
else
  failures+=("clang-format (scripts/lint.sh format lists the lines)")
fi

step "building the suite (ASan+UBSan, build/asan)" build_suite asan address || abort "build (ASan+UBSan)"

# clang-tidy's checks on src/, compiled as the ASan build is (counts once).
if step "clang-tidy on src/ (build/asan/compile_commands.json)" scripts/lint.sh tidy build/asan; then
  passed=$((passed + 1))
else
  failures+=("clang-tidy (scripts/lint.sh tidy lists the findings)")
fi
step "running the suite (ASan+UBSan)" run_gtest asan build/asan/tavisk_tests

# The same suite's concurrency tests under ThreadSanitizer.
step "building the suite (TSan, build/tsan)" build_suite tsan thread || abort "build (TSan)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
step "running the concurrency tests (TSan)" run_gtest tsan build/tsan/tavisk_tests \
  --gtest_filter='*Concurren*:*Parallel*:*Load*'

# A short run of every fuzzer; each target counts once.
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export FUZZ_SECONDS
rm -f build/fuzz/fuzz-*.status
step "fuzzing each target for ${FUZZ_SECONDS} s (build/fuzz)" scripts/fuzz.sh
for status in build/fuzz/fuzz-*.status; do
  [ -f "$status" ] || { failures+=("fuzz: no target ran"); break; }
  t=${status#build/fuzz/fuzz-}
  t=${t%.status}
  if [ "$(cat "$status")" = ok ]; then passed=$((passed + 1)); else failures+=("fuzz $t"); fi
done

# A sampled slice of the fault injection (scripts/fault-inject.sh): one
# libc call at a time fails in the release adapter; any run that is not OK
# (a crash, a hang, a leak, a success in disguise) fails the slice, which
# counts once.
if step "fault injection, the sampled slice (build/release-fi)" env FAULT_STRICT=1 scripts/fault-inject.sh; then
  passed=$((passed + 1))
else
  failures+=("fault injection slice (details under build/fault/)")
fi

# The Debian package: its files, dependencies and manual pages, and a
# tavisk.help round trip between the binaries unpacked from it.
if step "building and checking the package" scripts/check-package.sh; then
  passed=$((passed + 1))
else
  failures+=("package check")
fi

# The suite built for arm64 and run under emulation, and the arm64 package,
# only with CROSS=1: they install the cross compiler, qemu-user and the arm64
# libraries and take several minutes more.
run_cross() {
  local report="build/cross-$1/tavisk_tests.report.json"
  rm -f "$report"
  scripts/cross-test.sh "$1" --gtest_output="json:$report"
  count_report "$1 (emulated)" "$report" $?
}
if [ "${CROSS:-0}" = 1 ]; then
  step "building the arm64 suite and running it under emulation" run_cross arm64
  if step "building and checking the arm64 package" scripts/check-package.sh --arch arm64; then
    passed=$((passed + 1))
  else
    failures+=("package check (arm64)")
  fi
fi

summary
[ ${#failures[@]} -eq 0 ]
