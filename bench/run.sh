#!/usr/bin/env bash
# The benchmark: builds tavisk-app and the bench programs in release mode
# (build/release-bench), then measures every figure beside its limit, both
# in the same round, round after round (the order of the two alternates), and
# prints the medians over the rounds with the ratio program/limit (the median
# of the per-round ratios) against its target.
#
#   bench/run.sh                       # ROUNDS=5, BENCH_SECONDS=2
#   ROUNDS=9 BENCH_SECONDS=3 bench/run.sh
#   BENCH_ONLY="help startup" bench/run.sh   # groups: help exec json startup staging memory
#   BENCH_APP=/path/to/tavisk-app bench/run.sh   # measure another adapter binary
#
# Ratios only: absolute times on a shared 2-core machine drift; both sides of
# a ratio share the drift. Raw per-round numbers go to $BENCH_OUT (default
# build/release-bench/bench-results.txt). Needs nginx for the staging figure
# (installed with apt-get when missing and run as root). Not a test: nothing
# here asserts, the table only reports.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${ROUNDS:-5}"
SECS="${BENCH_SECONDS:-2}"
ONLY="${BENCH_ONLY:-help exec json startup staging memory}"
build="$root/build/release-bench"
out="${BENCH_OUT:-$build/bench-results.txt}"

want() { [[ " $ONLY " == *" $1 "* ]]; }

"$root/scripts/install-deps.sh"
if want staging && ! command -v nginx >/dev/null; then
  echo "installing nginx for the staging figure" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null
fi

# GCC 12 at -O3 reports false "maybe uninitialized" warnings inside
# std::string code; they say nothing about this code and would stop the
# -Werror build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISK_BENCH=ON -DTAVISK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null
ninja -C "$build" bench_all >/dev/null

# The adapter measured: the one just built, unless BENCH_APP names another
# (an older build, say); the bench programs are always the ones just built.
app="$build/tavisk-app"
if [ -n "${BENCH_APP:-}" ]; then
  app="$(realpath "$BENCH_APP")"  # absolute: the servers start in other directories
  [ -x "$app" ] || { echo "BENCH_APP: $app is not an executable" >&2; exit 1; }
fi
b="$build/bench"
work="$(mktemp -d /tmp/tavisk-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The trivial backend, as "tavisk" first on PATH for the adapter; the
# spawner starts the same file.
mkdir -p "$work/bin" "$work/empty" "$work/tmp" "$work/dl"
cp "$b/trivial_backend" "$work/bin/tavisk"
export PATH="$work/bin:$PATH"
export TMPDIR="$work/tmp"
unset APP
printf '{"version":"0.0.0-bench"}' >"$work/version.json"
json_bytes=921600  # a JSON string of 900 KiB: the reply still fits a frame
"$work/bin/tavisk" json "$json_bytes" | tr -d '\n' >"$work/json900.json"

# Long-running servers for the socket figures, started in an empty
# directory (no install manifest).
wait_sock() { for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done; echo "no socket $1" >&2; exit 1; }
if want help || want exec || want json; then
  (cd "$work/empty" && exec "$app" --socket "$work/app.sock" 2>"$work/app.log") &
  pids+=($!)
  "$b/frame_server" --socket "$work/frame.sock" 2>"$work/frame.log" &
  pids+=($!)
  "$b/frame_server" --socket "$work/frame-writev.sock" --writev 1 2>"$work/frame-writev.log" &
  pids+=($!)
  wait_sock "$work/app.sock"
  wait_sock "$work/frame.sock"
  wait_sock "$work/frame-writev.sock"
fi

# nginx on a free loopback port, private config, stopped by pid.
port=""
if want staging; then
  mkdir -p "$work/www" "$work/nginx/tmp"
  head -c $((64 << 20)) /dev/urandom >"$work/www/asset64"
  head -c $((256 << 20)) /dev/urandom >"$work/www/asset256"
  chmod -R a+rX "$work/www"
  sha64="$(sha256sum "$work/www/asset64" | cut -d' ' -f1)"
  sha256="$(sha256sum "$work/www/asset256" | cut -d' ' -f1)"
  for p in $(seq 18080 18180); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
  done
  [ -n "$port" ] || { echo "no free port" >&2; exit 1; }
  t="$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $t/body; proxy_temp_path $t/proxy; fastcgi_temp_path $t/fastcgi;
  uwsgi_temp_path $t/uwsgi; scgi_temp_path $t/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/asset64" && break; sleep 0.1; done
fi

: >"$out"
# record FIGURE ROUND PROGRAM LIMIT [CHECK]
record() { echo "$1 $2 $3 $4 ${5:-ok}" >>"$out"; }
field() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p" <<<"$2"; }
# An ok/FAIL word from a load run: every reply checked, none bad, lost or
# misordered.
verdict() { [[ "$1" == *"bad=0 misordered=0 lost=0"* ]] && echo ok || echo FAIL; }

client() {  # SOCKET CONNS METHOD EXPECT-ARGS...
  local sock=$1 conns=$2 method=$3
  shift 3
  "$b/bench_client" --socket "$sock" --conns "$conns" --seconds "$SECS" --method "$method" "$@" || true
}
spawner() {  # WORKERS EXPECT-FILE ARGS...
  local workers=$1 expect=$2
  shift 2
  local a=()
  for x in "$@"; do a+=(--arg "$x"); done
  "$b/spawner" --backend "$work/bin/tavisk" --workers "$workers" --seconds "$SECS" --expect-file "$expect" \
    ${SPAWNER_OPTS:-} "${a[@]}" || true
}

# pair FIGURE ROUND "program command" "limit command" FIELD: runs both, in an
# order that alternates with the round, and records FIELD of each.
pair() {
  local fig=$1 r=$2 prog=$3 lim=$4 f=$5 po lo
  if ((r % 2)); then
    lo="$(eval "$lim")"
    po="$(eval "$prog")"
  else
    po="$(eval "$prog")"
    lo="$(eval "$lim")"
  fi
  local check=ok
  [ "$(verdict "$po")" = ok ] && [ "$(verdict "$lo")" = ok ] || check=FAIL
  record "$fig" "$r" "$(field "$f" "$po")" "$(field "$f" "$lo")" "$check"
  [ "$f" = rps ] && [[ "$fig" == help_rps_1 ]] &&
    record help_p50_1 "$r" "$(field p50_us "$po")" "$(field p50_us "$lo")" "$check"
  return 0
}

for r in $(seq 1 "$ROUNDS"); do
  echo "round $r/$ROUNDS" >&2
  if want help; then
    for c in 1 16 256; do
      pair "help_rps_$c" "$r" "client $work/app.sock $c tavisk.help --expect-help unknown" \
        "client $work/frame.sock $c tavisk.help --expect-help unknown" rps
      pair "help_writev_rps_$c" "$r" "client $work/app.sock $c tavisk.help --expect-help unknown" \
        "client $work/frame-writev.sock $c tavisk.help --expect-help unknown" rps
    done
  fi
  if want exec; then
    for c in 1 16; do
      pair "version_rps_$c" "$r" \
        "client $work/app.sock $c tavisk.version --expect-payload-file $work/version.json" \
        "spawner $c $work/version.json tavisk version" rps
      pair "exec_rps_$c" "$r" \
        "client $work/app.sock $c tavisk.exec --payload '{\"args\":[\"version\"]}' --expect-payload-file $work/version.json" \
        "spawner $c $work/version.json version" rps
    done
  fi
  if want json; then
    pair json900_rps_1 "$r" \
      "client $work/app.sock 1 tavisk.exec --payload '{\"args\":[\"json\",\"$json_bytes\"]}' --expect-payload-file $work/json900.json" \
      "spawner 1 $work/json900.json json $json_bytes" rps
    # 4 MiB of output (the capture limit, so nothing is cut) that trims to
    # a 25-byte value; the limit trims and checks the value too.
    pair pad4MiB_rps_1 "$r" \
      "client $work/app.sock 1 tavisk.exec --payload '{\"args\":[\"pad\",\"4194304\"]}' --expect-payload-file $work/version.json" \
      "SPAWNER_OPTS='--check-json 1' spawner 1 $work/version.json pad 4194304" rps
  fi
  startup_us=""
  if want startup || want staging; then
    s_app="$(cd "$work/empty" && "$b/startup_timer" -- "$app" --socket "$work/start.sock" || true)"
    s_min="$("$b/startup_timer" -- "$b/min_listener" --socket "$work/min.sock" || true)"
    startup_us="$(field us "$s_app")"
    record startup_us "$r" "$startup_us" "$(field us "$s_min")"
  fi
  if want staging; then
    declare -A peak=()
    for size in 256 64; do
      d="$work/app-$r-$size"
      mkdir -p "$d"
      sha_var="sha$size"
      cat >"$d/install.json" <<EOF
{"schema":1,"app":"bench","version":"1","command":"tavisk-asset","assets":[{"role":"data","os":"linux","arch":"amd64","url":"http://127.0.0.1:$port/asset$size","sha256":"${!sha_var}","exec_path":"data/asset$size"}]}
EOF
      if [ "$size" = 256 ] && ((r % 2)); then
        c_out="$("$b/startup_timer" --exit 1 -- curl -sf -o "$work/dl/asset" "http://127.0.0.1:$port/asset256" || true)"
        rm -f "$work/dl/asset"
      fi
      st="$("$b/startup_timer" -- "$app" --socket "$work/stage.sock" --manifest "$d/manifest.json" || true)"
      if [ "$size" = 256 ] && ! ((r % 2)); then
        c_out="$("$b/startup_timer" --exit 1 -- curl -sf -o "$work/dl/asset" "http://127.0.0.1:$port/asset256" || true)"
        rm -f "$work/dl/asset"
      fi
      check=ok
      cmp -s "$d/data/asset$size" "$work/www/asset$size" || check=FAIL
      peak[$size]="$(field maxrss_kb "$st")"
      if [ "$size" = 256 ]; then
        stage_us="$(awk -v a="$(field us "$st")" -v b="$startup_us" 'BEGIN { printf "%.1f", a - b }')"
        record staging256_us "$r" "$stage_us" "$(field us "$c_out")" "$check"
      fi
      rm -rf "$d"
    done
    record staging_peak_rss_kb "$r" "${peak[256]}" "${peak[64]}"
  fi
  if want memory; then
    m="$(cd "$work/empty" && "$b/mem_probe" --app "$app" --socket "$work/mem.sock" --conns 1000 --big 16 \
      --big-bytes 4194304 --settle 1 || true)"
    record mem_idle_rss_kb "$r" "$(field idle_rss_kb "$m")" -
    record mem_1000conns_rss_delta_kb "$r" "$(field conns_rss_delta_kb "$m")" -
    record mem_1000conns_vm_delta_kb "$r" "$(field conns_vm_delta_kb "$m")" -
    record mem_after_4MiB_calls_rss_kb "$r" "$(field after_rss_kb "$m")" -
    record mem_after_conns_closed_rss_kb "$r" "$(field closed_rss_kb "$m")" -
    record mem_1000called_rss_delta_kb "$r" "$(field called_rss_delta_kb "$m")" -
    record mem_1000called_vm_delta_kb "$r" "$(field called_vm_delta_kb "$m")" -
  fi
done

# The table: medians over rounds; ratio = median of per-round program/limit.
# Targets: "ratio>=X", "ratio<=X", or "value<=X" (absolute, in the figure's
# unit) for the memory figures that have no limit program; "info" for a
# figure shown without a target.
targets='
help_rps_1 ratio>=0.90 frame_server
help_rps_16 ratio>=0.90 frame_server
help_rps_256 ratio>=0.90 frame_server
help_p50_1 ratio<=1.15 frame_server
help_writev_rps_1 ratio>=0.95 frame_writev
help_writev_rps_16 ratio>=0.95 frame_writev
help_writev_rps_256 ratio>=0.95 frame_writev
version_rps_1 ratio>=0.90 spawner
version_rps_16 ratio>=0.90 spawner
exec_rps_1 ratio>=0.90 spawner
exec_rps_16 ratio>=0.90 spawner
json900_rps_1 ratio>=0.85 spawner
pad4MiB_rps_1 ratio>=0.80 spawner
startup_us ratio<=2.0 min_listener
staging256_us ratio<=1.10 curl_-o
staging_peak_rss_kb ratio<=1.10 same,64MiB
mem_idle_rss_kb value<=4096 -
mem_1000conns_rss_delta_kb value<=20480 -
mem_1000conns_vm_delta_kb value<=1572864 -
mem_after_4MiB_calls_rss_kb value<12288 -
mem_after_conns_closed_rss_kb info -
mem_1000called_rss_delta_kb value<=10240 -
mem_1000called_vm_delta_kb info -
'
awk -v targets="$targets" -v rounds="$ROUNDS" '
function median(list,   a, n, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  if (n == 0) return ""
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
BEGIN {
  n = split(targets, lines, "\n")
  for (i = 1; i <= n; i++) {
    if (split(lines[i], f, " ") < 3) continue
    order[++nf] = f[1]; tgt[f[1]] = f[2]; limname[f[1]] = f[3]
  }
}
{
  fig = $1; prog[fig] = prog[fig] " " $3; lim[fig] = lim[fig] " " $4
  if ($4 != "-" && $4 + 0 != 0 && $3 != "") ratio[fig] = ratio[fig] " " ($3 / $4)
  if ($5 != "ok") bad[fig]++
}
END {
  printf "%-30s %14s %14s %-13s %8s %-13s %s\n", "figure", "program", "limit", "limit is", "ratio", "target", "result"
  for (i = 1; i <= nf; i++) {
    fig = order[i]
    if (!(fig in prog)) continue
    p = median(prog[fig]); l = (lim[fig] ~ /-/) ? "-" : median(lim[fig])
    t = tgt[fig]; x = t; sub(/^[a-z]+[<>=]+/, "", x); x += 0
    if (t ~ /^ratio/) { v = median(ratio[fig]); vs = sprintf("%.3f", v) } else { v = p; vs = "-" }
    if (t == "info") { printf "%-30s %14s %14s %-13s %8s %-13s %s\n", fig, p, l, limname[fig], "-", "-", "(no target)"; continue }
    if (t ~ /<=/) ok = (v <= x); else if (t ~ />=/) ok = (v >= x); else if (t ~ /</) ok = (v < x); else ok = (v > x)
    res = ok ? "pass" : "MISS"
    if (bad[fig]) res = res " (" bad[fig] " round(s) with bad/lost replies)"
    printf "%-30s %14s %14s %-13s %8s %-13s %s\n", fig, p, l, limname[fig], vs, t, res
  }
  printf "(%d rounds; program and limit medians; throughput in requests/s, times in microseconds, memory in KiB)\n", rounds
}' "$out"
