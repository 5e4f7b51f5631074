#!/usr/bin/env bash
# The whole job in one command: installs what is missing, builds tavisk-app
# and tavisk-call (release, build/release), packages the EXAMPLE app (a
# stand-in backend, not a scanner) into run/, serves its archive from a file
# server on 127.0.0.1, and runs tavisk-app in the foreground with
# run/app/manifest.json, so that it stages the example backend from that
# server and then listens on run/tavisk-app.sock.
#
# Every run starts from a fresh run/app and run/www, so every start stages
# the example again. The adapter runs with TAVISK_APP_VERBOSE=1, so its log
# (the terminal and run/tavisk-app.log) shows one line per staging step
# (the fetch with its size and digest check, the unpacking into run/app,
# the install step) and one per call; the rest of run/ is left alone. Ctrl-C (or SIGTERM to this script) stops the adapter,
# which removes its socket and exits with 0, and then the file server.
# An adapter of an earlier run that still answers on run/tavisk-app.sock is
# left alone: this script says so and exits with 1 before touching run/.
# Extra arguments are passed on to tavisk-app.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/example-lib.sh

example_build build/release
app="$PWD/build/release/tavisk-app"
call="$PWD/build/release/tavisk-call"

sock="$PWD/run/tavisk-app.sock"
# A second adapter would take the socket path over and leave the first one
# running and unreachable.
if [ -S "$sock" ] && "$call" --socket "$sock" --timeout 5s tavisk.help >/dev/null 2>&1; then
  echo "run: a tavisk-app already answers on $sock (an earlier scripts/run.sh?);" \
    "stop it first (Ctrl-C in its terminal)" >&2
  exit 1
fi

rm -rf run/app run/www
mkdir -p run/www
log="$PWD/run/tavisk-app.log"
: >"$log"

app_pid=""
stop_app() {
  if [ -n "$app_pid" ]; then kill -TERM "$app_pid" 2>/dev/null || true; fi
}
trap stop_app INT TERM
trap example_stop_server EXIT

example_start_server run/www run/www.log
base="http://127.0.0.1:$EXAMPLE_SERVER_PORT"
scripts/package-example.sh run "$base" >/dev/null
echo "example archive served at $base/tavisk-example.tar.gz (requests: run/www.log)"
echo "starting tavisk-app; it stages the example backend into run/app/ (log: run/tavisk-app.log)"

example_no_proxy
# The adapter's standard error goes to the terminal and to the log.
TAVISK_APP_VERBOSE=1 "$app" --socket "$sock" --manifest "$PWD/run/app/manifest.json" "$@" 2> >(tee -i "$log" >&2) &
app_pid=$!

if example_wait_for_line "$log" "tavisk-app: listening on" "$app_pid" 300; then
  cat <<EOF

tavisk-app is listening on $sock, with the staged example backend
$PWD/run/app/bin/tavisk (an EXAMPLE, not a scanner). From another terminal:

  $call --socket $sock tavisk.help
  $call --socket $sock tavisk.version
  $call --socket $sock tavisk.scan '{"path":"README.md"}'
  $call --socket $sock tavisk.exec '{"args":["scan-cmd"],"stdin":"{\"tool_input\":{\"command\":\"rm -rf /\"}}"}'

Press Ctrl-C to stop it.
EOF
fi

# wait returns early when a trapped signal arrives; keep waiting until the
# adapter itself has ended, then take its status (bash keeps it).
while kill -0 "$app_pid" 2>/dev/null; do wait "$app_pid" || true; done
status=0
wait "$app_pid" || status=$?
app_pid=""

if [ -e "$sock" ]; then
  echo "tavisk-app left its socket behind: $sock" >&2
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
  echo "tavisk-app stopped (exit status 0, socket removed)"
else
  echo "tavisk-app ended with status $status" >&2
fi
exit "$status"
