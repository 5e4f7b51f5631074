#!/usr/bin/env bash
# The static checks on src/, each quiet when clean:
#   scripts/lint.sh format       every src/**/*.{h,cc} as .clang-format lays it out
#   scripts/lint.sh tidy [DIR]   clang-tidy (.clang-tidy's checks) on every src/**/*.cc,
#                                compiled as DIR/compile_commands.json says (build/asan)
# scripts/test.sh runs both; the status is 0 only when nothing was found.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

case ${1:-} in
  format)
    find src \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z |
      xargs -0 clang-format-14 --dry-run --Werror
    ;;
  tidy)
    db=${2:-build/asan}
    if [ ! -f "$db/compile_commands.json" ]; then
      echo "lint: $db/compile_commands.json is missing: configure that build first" >&2
      exit 1
    fi
    export db
    # One file a process, as many at once as there are cores. The build's
    # GCC-only warning flags (-Wno-restrict, -Wno-maybe-uninitialized) are
    # unknown to clang: they are let through, not reported. A clean file says
    # nothing; a file with findings prints them without clang's
    # "N warnings generated." count.
    find src -name '*.cc' -print0 | sort -z |
      xargs -0 -n 1 -P "$(nproc)" bash -c '
        out=$(clang-tidy-14 -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option "$1" 2>&1) && exit 0
        printf "%s\n" "$out" | grep -v "^[0-9]* warnings\{0,1\} generated\.$" >&2
        exit 1' lint-tidy
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy [BUILD_DIR]" >&2
    exit 2
    ;;
esac
