# shellcheck shell=bash
# Helpers shared by scripts/run.sh and scripts/demo.sh (sourced, not run):
# the release build, the loopback file server for the example archive, and
# waiting for a process's log line. Every process started here is stopped by
# its own pid.

# example_build BUILDDIR: installs what is missing and builds tavisk-app and
# tavisk-call (release). Each long step says when it starts and ends, with
# its time; the build shows ninja's progress ([done/total] per target).
example_build() {
  local dir=$1
  . scripts/step-lib.sh
  scripts/install-deps.sh &&
    step "configuring the release build ($dir)" \
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISK_TESTS=OFF >/dev/null &&
    step "building tavisk-app and tavisk-call (release, $dir)" ninja -C "$dir" tavisk-app tavisk-call
}

example_python() {
  if [ -x /usr/bin/python3 ]; then
    echo /usr/bin/python3
  else
    command -v python3
  fi
}

# example_start_server DIR LOG: serves DIR over HTTP on 127.0.0.1, on a port
# that the kernel picks. Sets EXAMPLE_SERVER_PID and EXAMPLE_SERVER_PORT;
# the server's output (one line per request) goes to LOG.
EXAMPLE_SERVER_PID=""
EXAMPLE_SERVER_PORT=""
example_start_server() {
  local dir=$1 log=$2 py i
  py=$(example_python) || { echo "python3 not found (scripts/install-deps.sh installs it)" >&2; return 1; }
  "$py" -u -m http.server --bind 127.0.0.1 --directory "$dir" 0 >"$log" 2>&1 </dev/null &
  EXAMPLE_SERVER_PID=$!
  for ((i = 0; i < 200; i++)); do
    # The background shell creates LOG; until it has, there is nothing to read.
    EXAMPLE_SERVER_PORT=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9][0-9]*\) .*/\1/p' "$log" 2>/dev/null || true)
    [ -n "$EXAMPLE_SERVER_PORT" ] && return 0
    kill -0 "$EXAMPLE_SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "file server did not start; its output:" >&2
  cat "$log" >&2
  example_stop_server
  return 1
}

example_stop_server() {
  if [ -n "$EXAMPLE_SERVER_PID" ]; then
    kill -TERM "$EXAMPLE_SERVER_PID" 2>/dev/null || true
    wait "$EXAMPLE_SERVER_PID" 2>/dev/null || true
    EXAMPLE_SERVER_PID=""
  fi
}

# example_wait_for_line FILE TEXT PID SECONDS: waits until FILE holds TEXT.
# Fails when PID ends first or SECONDS pass.
example_wait_for_line() {
  local file=$1 text=$2 pid=$3 secs=$4 i
  for ((i = 0; i < secs * 20; i++)); do
    grep -q -F -e "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q -F -e "$text" "$file" 2>/dev/null && return 0; return 1; }
    sleep 0.05
  done
  return 1
}

# The adapter fetches from 127.0.0.1: keep any configured HTTP proxy out of it.
example_no_proxy() {
  export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
  export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
}
