#!/usr/bin/env bash
# Resident memory of the adapter while 48 "argument bomb" requests are
# handled at once: each a 1 MiB tavisk.exec frame holding about 350,000
# empty arguments (more than execve takes, so every one ends in an err
# reply), or with SHAPE "members" a 1 MiB tavisk.scan frame whose payload
# holds about 116,000 small members besides "path" (each run of the
# backend then answers), or with SHAPE "value" a tavisk.scan frame whose
# "path" is one string of nearly 1 MiB (longer than execve takes), or with
# SHAPE "fit" a tavisk.exec frame of as many empty arguments as the
# adapter's count of execve's space lets through under an 8 MiB stack limit
# (a 2 MiB argument space): the whole vector is built and started, and the
# kernel refuses it (E2BIG) for the few bytes the path and environment add.
#
#   bench/argument_bomb.sh APP [FRAMES] [SHAPE]
#
# Runs APP without an install manifest, quiet and then with
# TAVISK_APP_VERBOSE=1, with a backend "tavisk" (/bin/true) on PATH. All
# FRAMES (default 48) connections send their frame before any reply is
# read. Prints, per mode, VmHWM before and after, its growth per frame, and
# the first reply.
set -euo pipefail
app=$(realpath "$1")
frames=${2:-48}
shape=${3:-args}
work=$(mktemp -d /tmp/argument-bomb-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin"
ln -s /bin/true "$work/bin/tavisk"
for verbose in 0 1; do
  rm -f "$work/s.sock"
  env -i PATH="$work/bin:/usr/bin:/bin" TAVISK_APP_VERBOSE=$verbose \
    "$app" --socket "$work/s.sock" --manifest "$work/none.json" 2>"$work/err.txt" &
  pid=$!
  for _ in $(seq 100); do [ -S "$work/s.sock" ] && break; sleep 0.1; done
  python3 - "$work/s.sock" "$pid" "$frames" "$verbose" "$shape" <<'PY'
import socket, struct, sys
sock, pid, frames, verbose, shape = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]

def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

if shape == "members":
    # Four-character keys: '"k0a1":0,' is 9 bytes a member.
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    head = b'{"type":"req","req_id":"bomb","method":"tavisk.scan","payload":{"path":"."'
    tail = b'}}'
    members = []
    size = len(head) + len(tail)
    n = 0
    while size + 9 <= (1 << 20):
        key = "".join(digits[(n // 36 ** i) % 36] for i in range(4))
        members.append(b',"%s":0' % key.encode())
        size += 9
        n += 1
    body = head + b"".join(members) + tail
    count = n
elif shape == "fit":
    # Each empty argument takes its NUL and a pointer; argv[0], its pointer
    # and the closing null pointer take 17 bytes more.
    count = ((2 << 20) - 17) // 9
    head = b'{"type":"req","req_id":"bomb","method":"tavisk.exec","payload":{"args":['
    tail = b']}}'
    body = head + b",".join([b'""'] * count) + tail
elif shape == "value":
    head = b'{"type":"req","req_id":"bomb","method":"tavisk.scan","payload":{"path":"'
    tail = b'"}}'
    body = head + b"a" * ((1 << 20) - len(head) - len(tail)) + tail
    count = 1
else:
    head = b'{"type":"req","req_id":"bomb","method":"tavisk.exec","payload":{"args":['
    tail = b'""]}}'
    body = head + b'"",' * (((1 << 20) - len(head) - len(tail)) // 3) + tail
    count = body.count(b',') + 1
frame = struct.pack(">I", len(body)) + body
before = hwm()
conns = []
for _ in range(frames):
    c = socket.socket(socket.AF_UNIX)
    c.connect(sock)
    c.sendall(frame)
    conns.append(c)

def read_exact(c, n):
    out = b""
    while len(out) < n:
        chunk = c.recv(n - len(out))
        if not chunk:
            raise SystemExit("connection closed")
        out += chunk
    return out

replies = [read_exact(c, struct.unpack(">I", read_exact(c, 4))[0]) for c in conns]
after = hwm()
print(f"verbose={verbose} frames={frames} frame_bytes={len(body)} {shape}={count}")
print(f"  hwm_before_kb={before} hwm_after_kb={after} growth_kb={after - before}"
      f" per_frame_kb={(after - before) / frames:.0f} per_frame_over_frame={(after - before) * 1024 / frames / len(body):.2f}")
print(f"  reply: {replies[0][:200].decode()}")
PY
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
done
