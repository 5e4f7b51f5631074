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

# apt-get without questions and without the chatter of a quiet install: its
# standard output is dropped, and debconf's note that apt-utils is missing
# (harmless: configuration only waits until the packages are unpacked) is
# taken out of its standard error. Runs through sudo when not root.
#   apt_get install -y -qq cmake
apt_get() {
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 >/dev/null |
    { grep -v '^debconf: delaying package configuration, since apt-utils is not installed' >&2 || true; }
  return "${PIPESTATUS[0]}"
}
