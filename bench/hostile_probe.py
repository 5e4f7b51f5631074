#!/usr/bin/env python3
"""Hostile probes against a tavisk-app binary: out of descriptors, half-sent
frames, no threads at start-up. Prints the figures; not part of the test
suite.

  bench/hostile_probe.py nofile  APP   # CPU while out of descriptors, then recovery
  bench/hostile_probe.py half    APP [N]  # RSS with N half-sent 1 MiB frames, and after
  bench/hostile_probe.py nproc   APP   # start as nobody under RLIMIT_NPROC 1
"""
import json, os, resource, shutil, signal, socket, struct, subprocess, sys, tempfile, time

def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body

def read_frame(s):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf
    (n,) = struct.unpack(">I", exact(4))
    return json.loads(exact(n))

def help_call(sock_path, timeout=10.0):
    t0 = time.monotonic()
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(frame({"type": "req", "req_id": "h", "method": "tavisk.help"}))
    rep = read_frame(s)
    s.close()
    assert rep["type"] == "reply" and rep["req_id"] == "h", rep
    return time.monotonic() - t0

def start(app, sock_path, preexec=None, env=None):
    p = subprocess.Popen([app, "--socket", sock_path], stderr=subprocess.PIPE,
                         preexec_fn=preexec, env=env)
    line = p.stderr.readline().decode()
    if "listening on" not in line:
        raise SystemExit("adapter did not start: " + line)
    return p

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def nofile(app):
    d = tempfile.mkdtemp()
    sock_path = d + "/a.sock"
    lim = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    p = start(app, sock_path, preexec=lim)
    held = []
    for _ in range(100):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock_path)
        held.append(s)
    time.sleep(0.5)
    c0, t0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(10)
    c1, t1 = cpu_seconds(p.pid), time.monotonic()
    if shutil.which("strace"):
        # Syscalls of the exhausted accept loop over 5 s: a spin shows as
        # thousands of poll/accept4 pairs a second.
        out = subprocess.run(["timeout", "5", "strace", "-c", "-f", "-p", str(p.pid)],
                             stderr=subprocess.PIPE, text=True).stderr
        calls = {l.split()[-1]: l.split()[3] for l in out.splitlines()
                 if l.strip().endswith(("poll", "accept4")) and len(l.split()) >= 5}
        print(f"nofile: in 5 s under strace: {calls.get('poll', '0')} poll, {calls.get('accept4', '0')} accept4")
    print(f"nofile: {c1 - c0:.2f} s CPU in {t1 - t0:.1f} s while out of descriptors "
          f"({(c1 - c0) / (t1 - t0):.3f} s/s)")
    # A queued client, then free the descriptors: how long until it is answered?
    q = socket.socket(socket.AF_UNIX)
    q.settimeout(15)
    q.connect(sock_path)
    q.sendall(frame({"type": "req", "req_id": "q", "method": "tavisk.help"}))
    time.sleep(0.5)
    t_free = time.monotonic()
    for s in held:
        s.close()
    rep = read_frame(q)
    print(f"nofile: queued client answered {time.monotonic() - t_free:.2f} s after descriptors came free "
          f"({rep['type']})")
    p.send_signal(signal.SIGTERM)
    p.wait(10)

def half(app, n):
    d = tempfile.mkdtemp()
    sock_path = d + "/a.sock"
    p = start(app, sock_path)
    base = rss_kib(p.pid)
    held = []
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock_path)
        s.sendall(struct.pack(">I", 1048576) + b"{")
        held.append(s)
    # A help call on a fresh connection is answered once every earlier
    # connection was accepted and its body buffer made.
    first = help_call(sock_path, timeout=120)
    time.sleep(1)
    during = rss_kib(p.pid)
    lat = help_call(sock_path)
    for s in held:
        s.close()
    time.sleep(5)
    after = rss_kib(p.pid)
    print(f"half: {n} half-sent 1 MiB frames: RSS idle {base / 1024:.1f} MiB, held {during / 1024:.1f} MiB, "
          f"5 s after close {after / 1024:.1f} MiB; help answered in {first * 1000:.1f} ms behind the "
          f"{n} connections, then in {lat * 1000:.1f} ms while they are held")
    p.send_signal(signal.SIGTERM)
    p.wait(10)

def nproc(app):
    d = tempfile.mkdtemp()
    os.chmod(d, 0o777)
    sock_path = d + "/a.sock"
    def drop():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        os.setgid(65534)
        os.setuid(65534)
    p = subprocess.run([app, "--socket", sock_path], stderr=subprocess.PIPE, preexec_fn=drop, timeout=20)
    sig = -p.returncode if p.returncode < 0 else 0
    print(f"nproc: exit {p.returncode}{' (signal %d)' % sig if sig else ''}; stderr: {p.stderr.decode().strip()}")

if __name__ == "__main__":
    mode, app = sys.argv[1], sys.argv[2]
    if mode == "nofile":
        nofile(app)
    elif mode == "half":
        half(app, int(sys.argv[3]) if len(sys.argv) > 3 else 1000)
    elif mode == "nproc":
        nproc(app)
    else:
        raise SystemExit(__doc__)
