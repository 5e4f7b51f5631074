#!/usr/bin/env bash
# The soak: the release adapter under every load at once, with faults, for
# MINUTES (default 60; fractions allowed, SOAK_SECONDS overrides), plus a
# stretch of descriptor exhaustion on a second adapter. Not part of the test
# command.
#
#   bench/soak.sh            # an hour
#   bench/soak.sh 3          # three minutes
#   SOAK_SECONDS=60 bench/soak.sh
#   SOAK_PERIOD=30 bench/soak.sh 10   # shorter periods: more quiet samples
#
# Writes build/soak/: samples.tsv (every sample), minutes.tsv (one quiet
# sample and the reply counts per period), soak.log (details, failures),
# app.log and exhausted.log (the adapters' standard error) and soak.png (the
# plot). The last line printed is the verdict, "soak: PASS ..." or
# "soak: FAIL: reasons"; the exit status is 0 on PASS.
#
# Load sizes (see bench/soak_load.py --help): SOAK_HELP_CONNS (32),
# SOAK_EXEC_CONNS (4), SOAK_FAULT_CONNS (3), SOAK_BURST (500),
# SOAK_EXHAUST_CLIENTS (100). Every process started here is ended by its pid
# on the way out, Ctrl-C included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-60}"
seconds="${SOAK_SECONDS:-$(awk -v m="$minutes" 'BEGIN { printf "%.0f", m * 60 }')}"
build="$root/build/release"
out="$root/build/soak"
py=/usr/bin/python3
[ -x "$py" ] || py="$(command -v python3)"

"$root/scripts/install-deps.sh"
if ! "$py" -c 'import matplotlib' 2>/dev/null; then
  echo "soak: installing python3-matplotlib for the plot (apt-get)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq python3-matplotlib >/dev/null ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq python3-matplotlib >/dev/null; }
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja --quiet -C "$build" tavisk-app
app="$build/tavisk-app"

mkdir -p "$out"
rm -f "$out"/{samples.tsv,minutes.tsv,soak.log,app.log,exhausted.log,soak.png,verdict.txt}
work="$(mktemp -d /tmp/tavisk-soak.XXXXXX)"
chmod 755 "$work"
mkdir -p "$work/bin" "$work/app" "$work/tmp" "$work/home" "$work/pids"
cp "$root/bench/soak_backend.sh" "$work/bin/tavisk"
chmod 755 "$work/bin/tavisk"
printf '{"app_version":"soak"}' >"$work/app/manifest.json"

app_pid=""
ex_pid=""
gen_pid=""
stop_pid() {  # PID: SIGTERM, then SIGKILL after 5 s; reaped
  local p=$1 i
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
cleanup() {
  stop_pid "$gen_pid"
  stop_pid "$app_pid"
  stop_pid "$ex_pid"
  # The children that the "bg" backend leaves behind, while their pid still
  # names them.
  local f p
  for f in "$work"/pids/bg.*; do
    [ -e "$f" ] || continue
    p="${f##*/bg.}"
    if [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")" = "sleep 7.25 " ]; then
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "soak: FAIL: interrupted"; exit 130' INT TERM

# Both adapters see the stand-in backend first on PATH, a private TMPDIR and
# HOME, no install manifest; no core files from the crashing backends.
ulimit -c 0
export PATH="$work/bin:/usr/bin:/bin" TMPDIR="$work/tmp" HOME="$work/home"
unset APP
sock="$work/app.sock"
ex_sock="$work/exhausted.sock"
(cd "$work/app" && exec "$app" --socket "$sock" --manifest "$work/app/manifest.json" 2>"$out/app.log") &
app_pid=$!
# The second adapter may hold 64 descriptors; the soak holds more connections
# to it than that for a while, then checks that it recovers.
(cd "$work/app" && exec prlimit --nofile=64:64 -- "$app" --socket "$ex_sock" \
  --manifest "$work/app/manifest.json" 2>"$out/exhausted.log") &
ex_pid=$!
for s in "$sock" "$ex_sock"; do
  for ((i = 0; i < 200; i++)); do [ -S "$s" ] && break; sleep 0.05; done
  [ -S "$s" ] || { echo "soak: FAIL: no socket $s"; exit 1; }
done

echo "soak: $seconds s against $app (pid $app_pid; exhausted adapter pid $ex_pid); records in $out"
"$py" "$root/bench/soak_load.py" --socket "$sock" --app-pid "$app_pid" \
  --exhaust-socket "$ex_sock" --exhaust-pid "$ex_pid" --piddir "$work/pids" --out "$out" \
  --seconds "$seconds" --period "${SOAK_PERIOD:-60}" --verdict-file "$out/verdict.txt" \
  --help-conns "${SOAK_HELP_CONNS:-32}" --exec-conns "${SOAK_EXEC_CONNS:-4}" \
  --fault-conns "${SOAK_FAULT_CONNS:-3}" --burst "${SOAK_BURST:-500}" \
  --exhaust-clients "${SOAK_EXHAUST_CLIENTS:-100}" &
gen_pid=$!
wait "$gen_pid" || true
gen_pid=""
verdict="$(cat "$out/verdict.txt" 2>/dev/null || echo "soak: FAIL: the load generator ended without a verdict")"

# An orderly stop after all that: status 0 and the socket gone.
extra=()
if kill -0 "$app_pid" 2>/dev/null; then
  kill -TERM "$app_pid"
  status=0
  for ((i = 0; i < 100; i++)); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    extra+=("the adapter did not stop within 10 s of SIGTERM")
  else
    wait "$app_pid" || status=$?
    [ "$status" -eq 0 ] || extra+=("the adapter exited with status $status after SIGTERM")
    [ ! -e "$sock" ] || extra+=("the adapter left its socket behind")
  fi
  app_pid=""
else
  extra+=("the adapter was gone at the end")
fi

if "$py" "$root/bench/soak_plot.py" "$out"; then
  echo "soak: plot $out/soak.png"
else
  extra+=("no plot")
fi

if [ ${#extra[@]} -gt 0 ]; then
  reasons="$(IFS=';'; echo "${extra[*]}" | sed 's/;/; /g')"
  case "$verdict" in
    "soak: PASS"*) verdict="soak: FAIL: $reasons (${verdict#soak: PASS })" ;;
    *) verdict="soak: FAIL: $reasons; ${verdict#soak: FAIL: }" ;;
  esac
fi
echo "$verdict"
[[ "$verdict" == "soak: PASS"* ]]
