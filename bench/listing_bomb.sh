#!/usr/bin/env bash
# Stages a hostile archive through the real binary and reports peak RSS, the
# size of the fatal message and the exit status. The archive (written by
# bench/listing_bomb.py: MEMBERS members with NAME_BYTES-byte GNU long
# names, 200 x 1,000,000 by default) is served by python3's http.server on
# 127.0.0.1 and pinned by its digest in a throw-away install.json.
#   bench/listing_bomb.sh build/release/tavisk-app
#   MEMBERS=2000 bench/listing_bomb.sh build/release/tavisk-app
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/listing-bomb-XXXXXX)
srv=""
cleanup() {
  if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/srv" "$work/app"
sha=$(python3 "$here/listing_bomb.py" "$work/srv/bomb.tgz" --members "${MEMBERS:-200}" --name-bytes "${NAME_BYTES:-1000000}")
port=$((20000 + RANDOM % 20000))
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$work/srv" >/dev/null 2>&1 &
srv=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.2
done
cat >"$work/app/install.json" <<J
{"schema":1,"app":"bomb","version":"1","command":"tool","assets":[{"role":"bin","os":"linux","arch":"amd64","url":"http://127.0.0.1:$port/bomb.tgz","sha256":"$sha","unpack":"tar.gz","exec_path":"tool"}]}
J
rc=0
APP="$work/app" /usr/bin/time -v -o "$work/time.txt" "$bin" --socket "$work/app/s.sock" 2>"$work/stderr.txt" || rc=$?
echo "exit status: $rc"
grep -E "Maximum resident|Elapsed" "$work/time.txt"
# tar's error lines are part of the one fatal message, so count all of it.
echo "fatal message bytes: $(wc -c <"$work/stderr.txt")"
echo "ends with: $(tail -c 40 "$work/stderr.txt")"
