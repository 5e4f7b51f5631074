# Sourced by the scripts: a long step says when it starts and when it is
# done, with its time, on standard error.
#   step "building (ASan+UBSan)" ninja -C build/asan tavisk_tests
# runs the command and returns its status.
step() {
  local what=$1 t0=$SECONDS rc=0
  shift
  echo "==> $what" >&2
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "==> $what: done in $((SECONDS - t0)) s" >&2
  else
    echo "==> $what: FAILED (status $rc) after $((SECONDS - t0)) s" >&2
  fi
  return "$rc"
}
