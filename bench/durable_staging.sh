#!/usr/bin/env bash
# What making staged assets durable costs at start-up, beside the physical
# limit on the same file system in the same run.
#
#   bench/durable_staging.sh BEFORE_APP AFTER_APP STARTUP_TIMER [DIR]
#
# BEFORE_APP and AFTER_APP are two tavisk-app binaries (without and with the
# syncs); STARTUP_TIMER is bench/startup_timer (times a start until its
# "listening on" line). DIR (default: a fresh directory under the working
# directory) holds the app roots, TMPDIR and the dd target, so all of them
# lie on one file system. A 256 MiB asset of random bytes is served by
# python3's http.server on 127.0.0.1 and staged into a fresh app root, as a
# single file and as a tar.gz holding it. ROUNDS (default 3) alternates the
# binaries; `sync` runs before every timed step so that no earlier dirty
# data is written back inside it.
#
# Prints one line per measurement and the medians:
#   start_single_us / start_archive_us   before and after
#   dd_fsync_us                         dd bs=1M conv=fsync of the same bytes
#   dd_sync_only_us                     what that dd spends on the sync: the
#                                       same write without it, then a dd
#                                       count=0 conv=notrunc,fsync of the file
#   syncfs_us / fsync_members_us        after unpacking the archive with tar:
#                                       one syncfs against an fsync of every
#                                       member and directory
set -euo pipefail
before=$(realpath "$1")
after=$(realpath "$2")
timer=$(realpath "$3")
base=${4:-$PWD}
rounds=${ROUNDS:-3}
mib=${MIB:-256}
work=$(mktemp -d "$base/durable-bench-XXXXXX")
srv=""
cleanup() {
  if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/srv" "$work/tmp" "$work/src/bin"
head -c $((mib << 20)) /dev/urandom >"$work/srv/asset"
cp "$work/srv/asset" "$work/src/bin/tool"
chmod 0755 "$work/src/bin/tool"
tar -czf "$work/srv/asset.tgz" -C "$work/src" bin
sha_single=$(sha256sum "$work/srv/asset" | cut -d' ' -f1)
sha_archive=$(sha256sum "$work/srv/asset.tgz" | cut -d' ' -f1)
port=$((20000 + RANDOM % 20000))
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$work/srv" >/dev/null 2>&1 &
srv=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.2
done
echo "file system: $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }'), asset ${mib} MiB, rounds $rounds"

now_us() { date +%s%6N; }
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }

# One start of `bin` staging `kind` into a fresh app root; prints its us.
start() {
  local bin=$1 kind=$2 root="$work/app-$RANDOM$RANDOM"
  mkdir -p "$root"
  if [ "$kind" = single ]; then
    echo "{\"command\":\"tool\",\"assets\":[{\"os\":\"linux\",\"arch\":\"amd64\",\"url\":\"http://127.0.0.1:$port/asset\",\"sha256\":\"$sha_single\",\"exec_path\":\"bin/tool\"}]}" >"$root/install.json"
  else
    echo "{\"command\":\"tool\",\"assets\":[{\"os\":\"linux\",\"arch\":\"amd64\",\"url\":\"http://127.0.0.1:$port/asset.tgz\",\"sha256\":\"$sha_archive\",\"unpack\":\"tar.gz\",\"exec_path\":\"bin/tool\"}]}" >"$root/install.json"
  fi
  echo '{"app_version":"1"}' >"$root/manifest.json"
  sync
  local out
  out=$(TMPDIR="$work/tmp" "$timer" -- "$bin" --socket "$root/s.sock" --manifest "$root/manifest.json")
  field us "$out"
  rm -rf "$root"
}

# dd of the asset into a new file with conv=fsync; prints the whole us and
# the us of its sync alone (the same write, then a dd that only fsyncs).
dd_us() {
  rm -f "$work/dd.out"
  sync
  local t0 t1 t2 t3
  t0=$(now_us)
  dd if="$work/srv/asset" of="$work/dd.out" bs=1M conv=fsync status=none
  t1=$(now_us)
  rm -f "$work/dd.out"
  sync
  dd if="$work/srv/asset" of="$work/dd.out" bs=1M status=none
  t2=$(now_us)
  dd if=/dev/null of="$work/dd.out" count=0 conv=notrunc,fsync status=none
  t3=$(now_us)
  echo "$((t1 - t0)) $((t3 - t2))"
  rm -f "$work/dd.out"
}

# Unpacks the archive, then times one way of making it durable.
unpacked_sync_us() {
  local how=$1 dir="$work/unpack"
  rm -rf "$dir"
  mkdir -p "$dir"
  sync
  tar -xzf "$work/srv/asset.tgz" -C "$dir"
  local t0 t1
  t0=$(now_us)
  if [ "$how" = syncfs ]; then
    sync -f "$dir"
  else
    # What an fsync per member that tar reports would do: every file, then
    # every directory (deepest first), each with a call of its own.
    python3 - "$dir" <<'PY'
import os, sys
root = sys.argv[1]
dirs = []
for d, _, files in os.walk(root):
    dirs.append(d)
    for f in files:
        fd = os.open(os.path.join(d, f), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
for d in reversed(dirs):
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
PY
  fi
  t1=$(now_us)
  echo $((t1 - t0))
  rm -rf "$dir"
}

declare -A all
add() { all[$1]="${all[$1]:-} $2"; echo "$1 $2"; }
for r in $(seq "$rounds"); do
  add before_single_us "$(start "$before" single)"
  add after_single_us "$(start "$after" single)"
  add before_archive_us "$(start "$before" archive)"
  add after_archive_us "$(start "$after" archive)"
  read -r dd_all dd_sync <<<"$(dd_us)"
  add dd_fsync_us "$dd_all"
  add dd_sync_only_us "$dd_sync"
  add syncfs_us "$(unpacked_sync_us syncfs)"
  add fsync_members_us "$(unpacked_sync_us members)"
done

median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A m
echo "medians:"
for k in before_single_us after_single_us before_archive_us after_archive_us dd_fsync_us dd_sync_only_us syncfs_us \
  fsync_members_us; do
  m[$k]=$(median "${all[$k]}")
  echo "  $k ${m[$k]}"
done
dd_sync=${m[dd_sync_only_us]}
for kind in single archive; do
  added=$((m[after_${kind}_us] - m[before_${kind}_us]))
  awk -v a="$added" -v s="$dd_sync" -v k="$kind" \
    'BEGIN { printf "  %s: durability adds %d us; dd spends %d us on the sync; ratio %.2f (limit 1.20)\n", k, a, s, (s > 0 ? a / s : 0) }'
done
